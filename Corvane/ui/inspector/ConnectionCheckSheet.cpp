/*
 * Builds a window-modal dialog that shows the results of a connection check and lets the user run
 * the check again or copy its report. The constructor creates the fixed widgets once, then hands
 * render() to a ViewRenderer that watches AppModel::changed. The model holds the report and the
 * checking state. render() reads both, and showChecks() rebuilds the row list through makeRow()
 * when the checks differ from the last ones shown. The buttons act on the model and leave the
 * widgets alone, so results come back through render().
 */
#include "Corvane/ui/inspector/ConnectionCheckSheet.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/LayoutRows.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvane::ui {

QString ConnectionCheckSheet::symbol(ConnectionCheckStatus status)
{
    switch (status) {
    case ConnectionCheckStatus::passed: return QStringLiteral("checkmark.circle.fill");
    case ConnectionCheckStatus::warning: return QStringLiteral("exclamationmark.triangle.fill");
    case ConnectionCheckStatus::failed: return QStringLiteral("xmark.circle.fill");
    case ConnectionCheckStatus::skipped: return QStringLiteral("minus.circle");
    }
    // Reached only by a value outside the four enumerators, which gets a null name.
    return {};
}

QColor ConnectionCheckSheet::color(ConnectionCheckStatus status) const
{
    switch (status) {
    case ConnectionCheckStatus::passed: return QColor(0x28, 0xa7, 0x45);
    case ConnectionCheckStatus::warning: return problemColor();
    case ConnectionCheckStatus::failed: return QColor(0xd7, 0x26, 0x1e);
    // Skipped has no colour of its own: it leaves the switch and shares the palette's secondary
    // text colour with any unknown value.
    case ConnectionCheckStatus::skipped: break;
    }
    return secondaryTextColor(palette());
}

// The model is held by reference and not owned, while the widgets belong to the dialog through
// their Qt parents.
ConnectionCheckSheet::ConnectionCheckSheet(AppModel& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("connectionCheckSheet"));
    setWindowTitle(tr("Check Connection"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    QLabel* title = plainLabel(QStringLiteral("connectionCheckTitle"), tr("Check Connection"), this);
    title->setFont(sheetTitleFont());
    header->addWidget(title);
    header->addStretch(1);
    m_progress = new BusySpinner(16, this);
    m_progress->setObjectName(QStringLiteral("checkingConnection"));
    m_progress->setAccessibleName(tr("Checking the connection"));
    header->addWidget(m_progress);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    // A push button inside a QDialog is auto-default unless told otherwise, so Enter could press
    // it. All three buttons here turn that off.
    done->setAutoDefault(false);
    // Escape closes the dialog as this button does (QDialog's own cancel key).
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(done);
    layout->addLayout(header);

    QLabel* intro = plainLabel(QStringLiteral("connectionCheckIntro"),
                              tr("Tests this computer\u2019s connection. Confirm playback on your TV."), this);
    applyTextStyle(intro, TextStyle::callout, true);
    layout->addWidget(intro);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("connectionCheckList"));
    // The row container follows the viewport's width, so long messages wrap instead of needing the
    // horizontal bar that is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows = new QWidget(scroll);
    m_rowLayout = new QVBoxLayout(m_rows);
    m_rowLayout->setContentsMargins(8, 0, 8, 0);
    m_rowLayout->setSpacing(0);
    // The stretch takes up spare height under the rows, which keeps a short list at the top.
    m_rowLayout->addStretch(1);
    scroll->setWidget(m_rows);
    layout->addWidget(scroll, 1);

    QLabel* privacy = plainLabel(QStringLiteral("connectionCheckPrivacy"),
        tr("Reports exclude media names, paths, addresses, playback history and credentials."), this);
    applyTextStyle(privacy, TextStyle::caption, true);
    layout->addWidget(privacy);

    auto* footer = new QHBoxLayout;
    m_copy = new QPushButton(tr("Copy Diagnostics"), this);
    m_copy->setObjectName(QStringLiteral("copyDiagnosticsButton"));
    m_copy->setToolTip(tr("Copy the local report to the clipboard. Nothing is uploaded."));
    m_copy->setAutoDefault(false);
    footer->addWidget(m_copy);
    footer->addStretch(1);
    m_checkAgain = new QPushButton(tr("Check Again"), this);
    m_checkAgain->setObjectName(QStringLiteral("checkAgainButton"));
    m_checkAgain->setAutoDefault(false);
    footer->addWidget(m_checkAgain);
    layout->addLayout(footer);

    connect(m_copy, &QPushButton::clicked, this, [this] { m_model.copyDiagnostics(); });
    connect(m_checkAgain, &QPushButton::clicked, this, [this] {
        // The QPointer becomes null if the model is destroyed before the task body runs, and the
        // check is then skipped. The body uses nothing of the sheet itself.
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->checkConnection();
        });
    });

    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->setRender([this] { render(); });
    // Comes last because render() uses the spinner, both footer buttons and the row layout, which
    // must exist by then. It also fills in the current state without waiting for a change.
    m_renderer->renderNow();
}

void ConnectionCheckSheet::render()
{
    const bool checking = m_model.checkingConnection();
    const std::optional<ConnectionCheckReport>& report = m_model.diagnostics();
    m_progress->setVisible(checking);
    // An earlier report can still be present during a new check, so having one is not enough to
    // enable copying.
    m_copy->setEnabled(report.has_value() && !checking);
    m_checkAgain->setEnabled(!checking && !m_model.isBusy());
    // No report and a report without checks both give an empty list, and so the same empty view.
    const QList<ConnectionCheck> checks = report ? report->checks : QList<ConnectionCheck>();
    // m_shown is unset before the first pass, so that pass goes through even with an empty list.
    // Later, a change that only affects the busy state updates the buttons and keeps the rows.
    if (!m_shown || *m_shown != checks)
        showChecks(checks);
}

void ConnectionCheckSheet::showChecks(const QList<ConnectionCheck>& checks)
{
    // The rows change in one step: the old ones go, the new ones are laid out together.
    clearRows(m_rowLayout);
    // Inserting by index keeps the report's order: three checks land at 0, 1 and 2, ahead of
    // anything still in the layout.
    for (qsizetype index = 0; index < checks.size(); ++index)
        m_rowLayout->insertWidget(int(index), makeRow(checks.at(index)));
    m_shown = checks;
}

QWidget* ConnectionCheckSheet::makeRow(const ConnectionCheck& check)
{
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("check-") + check.id);
    row->setAccessibleName(check.title);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop);

    auto* status = new QLabel(row);
    status->setObjectName(QStringLiteral("statusSymbol"));
    // The fixed width lines up the text column across rows, whatever the symbol's shape.
    status->setFixedWidth(20);
    status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The icon is as tall as a line of the title's font, so the two match in size.
    const int side = QFontMetrics(textFont(TextStyle::headline)).height();
    // The colour is drawn into the pixmap here and stays as it is until the row is rebuilt.
    status->setPixmap(SymbolIcon::icon(symbol(check.status), color(check.status)).pixmap(QSize(side, side)));
    status->setAccessibleName(rawValue(check.status));
    status->setToolTip(rawValue(check.status));
    layout->addWidget(status, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    texts->setContentsMargins(0, 0, 0, 0);
    QLabel* title = plainLabel(QStringLiteral("checkTitle"), check.title, row);
    title->setFont(textFont(TextStyle::headline));
    texts->addWidget(title);
    QLabel* message = plainLabel(QStringLiteral("checkMessage"), check.message, row);
    applyTextStyle(message, TextStyle::body, true);
    message->setWordWrap(true);
    texts->addWidget(message);
    layout->addLayout(texts, 1);
    return row;
}

} // namespace corvane::ui
