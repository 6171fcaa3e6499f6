/*
 * Builds a fixed-height widget with two alternative children, a progress strip and a readiness
 * column, and fills whichever applies. The constructor creates both, measures them, fixes the
 * height from the taller one and hides them. render() then reads the model, records one of three
 * states in m_shown and makes at most one child visible. Nothing here listens to the model, so
 * render() has to be called after a change to it. The cancel button only passes the request on:
 * the strip stays as it is until the next render().
 */
#include "Corvane/ui/shell/PreparationControls.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/shell/LibraryRules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace corvane::ui {
namespace {

// A caption label of medium weight with a symbol before it.
QWidget* symbolLabel(const QString& name, const QString& symbol, const QString& text, const std::optional<QColor>& colour,
                     QWidget* parent)
{
    auto* label = new QWidget(parent);
    label->setObjectName(name);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    QFont font = textFont(TextStyle::caption);
    font.setWeight(QFont::Medium);
    auto* image = new QLabel(label);
    // Without a given colour the symbol takes the label's text colour of this moment. It is baked
    // into the pixmap, so a later palette change does not recolour it.
    const QColor tint = colour.value_or(textColor(label));
    // The symbol is a square as high as one line of the caption font, so it lines up with the
    // words beside it.
    const int side = QFontMetrics(font).height();
    image->setPixmap(SymbolIcon::icon(symbol, tint).pixmap(QSize(side, side), label->devicePixelRatioF()));
    auto* words = new QLabel(text, label);
    words->setTextFormat(Qt::PlainText);
    words->setFont(font);
    if (colour)
        setTextColor(words, *colour);
    row->addWidget(image);
    row->addWidget(words);
    row->addStretch(1);
    // The container is a plain widget without text of its own, so it needs the words as its
    // accessible name.
    label->setAccessibleName(text);
    return label;
}

QColor teal()
{
    return QColor(0x30, 0xb0, 0xc7);
}

} // namespace

// The switch has no default, so a compiler can warn when a status is added without a text. The
// empty string after it only serves a value outside the enumerators.
QString PreparationControls::readinessText(SeekReadiness::Status status)
{
    switch (status) {
    case SeekReadiness::Status::ready:
        return tr("Preparation usually unnecessary");
    case SeekReadiness::Status::recommended:
        return tr("Preparation may improve seeking");
    case SeekReadiness::Status::unknown:
        return tr("Seek readiness unknown");
    case SeekReadiness::Status::unsupported:
        return tr("Preparation unavailable");
    }
    return {};
}

PreparationControls::PreparationControls(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("preparationControls"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_progressStrip = new QWidget(this);
    m_progressStrip->setObjectName(QStringLiteral("preparationProgress"));
    auto* strip = new QHBoxLayout(m_progressStrip);
    strip->setContentsMargins(16, 10, 16, 0);
    strip->setSpacing(10);
    // The spinner and the bar stand side by side in the layout, but render() shows only one of
    // them at a time.
    m_spinner = new BusySpinner(16, m_progressStrip);
    m_spinner->setAccessibleName(tr("Preparing"));
    m_bar = new QProgressBar(m_progressStrip);
    m_bar->setObjectName(QStringLiteral("preparationBar"));
    // The bar counts in thousandths, and render() scales the model's fraction to match: 0.25
    // becomes 250. The two must change together.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(progressBarWidth);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    m_message = new QLabel(m_progressStrip);
    m_message->setObjectName(QStringLiteral("preparationMessage"));
    // The message comes from the model and is shown literally. QLabel's default format would
    // render a text that looks like markup as rich text.
    m_message->setTextFormat(Qt::PlainText);
    applyTextStyle(m_message, TextStyle::caption, true);
    // A long step text takes the room there is; it never widens the column (which would move
    // the sidebar's edge and everything beside it).
    m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_whenReady = new QLabel(tr("Plays on TV when ready"), m_progressStrip);
    m_whenReady->setObjectName(QStringLiteral("playsWhenReady"));
    applyTextStyle(m_whenReady, TextStyle::caption, true);
    lines->addWidget(m_message);
    lines->addWidget(m_whenReady);
    m_cancel = new QPushButton(tr("Cancel Preparation"), m_progressStrip);
    m_cancel->setObjectName(QStringLiteral("cancelPreparation"));
    strip->addWidget(m_spinner, 0, Qt::AlignVCenter);
    strip->addWidget(m_bar, 0, Qt::AlignVCenter);
    strip->addLayout(lines, 1);
    strip->addWidget(m_cancel, 0, Qt::AlignVCenter);
    connect(m_cancel, &QPushButton::clicked, this, &PreparationControls::cancel);

    m_readinessColumn = new QWidget(this);
    m_readinessColumn->setObjectName(QStringLiteral("readinessColumn"));
    auto* column = new QVBoxLayout(m_readinessColumn);
    column->setContentsMargins(16, 10, 16, 0);
    column->setSpacing(8);
    m_prepared = symbolLabel(QStringLiteral("preparedLabel"), QStringLiteral("checkmark.seal"), tr("Ready for faster seeking"),
                             teal(), m_readinessColumn);
    m_prepared->setToolTip(toolTipText(
        tr("Play on TV uses this prepared copy. Reopen an item already playing in VLC to switch copies.")));
    m_original = symbolLabel(QStringLiteral("originalLabel"), QStringLiteral("doc"), tr("Original file"), std::nullopt,
                             m_readinessColumn);
    m_readiness = new QLabel(m_readinessColumn);
    m_readiness->setObjectName(QStringLiteral("readinessLabel"));
    m_readiness->setTextFormat(Qt::PlainText);
    applyTextStyle(m_readiness, TextStyle::caption, true);
    column->addWidget(m_prepared);
    column->addWidget(m_original);
    column->addWidget(m_readiness);
    column->addStretch(1);
    // Its full height from the start: the copy's state and the readiness load after the row is
    // selected, and a growing column would move the action row above it under the pointer.
    const QMargins margins = column->contentsMargins();
    // render() shows at most one of the two symbol labels, so the sum takes the taller one and a
    // single gap. The readiness label is still empty here, so its line is measured from its font.
    // With symbol labels 18 high and a text line of 15, the result is 10 + 0 + 18 + 8 + 15 = 51.
    m_readinessColumn->setMinimumHeight(margins.top() + margins.bottom()
                                        + qMax(m_prepared->sizeHint().height(), m_original->sizeHint().height())
                                        + column->spacing() + QFontMetrics(m_readiness->font()).height());

    stack->addWidget(m_progressStrip);
    stack->addWidget(m_readinessColumn);
    stack->addStretch(1);
    // The strip keeps the height of its taller form whatever it shows, an empty one included:
    // the action row above it then stays where it is when a row is selected or a preparation
    // starts or ends.
    setFixedHeight(std::max(m_progressStrip->sizeHint().height(), m_readinessColumn->minimumHeight()));
    // Hiding comes after measuring. A layout leaves hidden widgets out of its size hint, so hiding
    // a part of the strip earlier, such as the "Plays on TV when ready" line, would make the fixed
    // height too small. Both children stay hidden until the first render(), which matches the
    // initial Shown::nothing.
    m_progressStrip->hide();
    m_readinessColumn->hide();
}

void PreparationControls::render()
{
    // A running preparation is tested first, so it wins over a selected row that could show its
    // readiness.
    const std::optional<LibraryRow> row = m_model.selectedRow();
    if (m_model.preparationStatus() == QLatin1String("working"))
        m_shown = Shown::progress;
    else if (row && isPreparableRow(*row))
        m_shown = Shown::readiness;
    else
        m_shown = Shown::nothing;

    if (m_shown == Shown::progress) {
        const std::optional<double> progress = m_model.preparationProgress();
        // What counts is whether there is a fraction, not its size: a progress of 0.0 already
        // shows an empty bar instead of the spinner.
        m_spinner->setVisible(!progress);
        m_bar->setVisible(progress.has_value());
        // The fraction is clamped before it is scaled, so the value stays in the bar's range:
        // 0.4567 rounds to 457, and 1.2 gives 1000.
        if (progress)
            m_bar->setValue(int(std::lround(std::clamp(*progress, 0.0, 1.0) * 1000)));
        m_message->setText(m_model.preparationMessage());
        m_whenReady->setVisible(m_model.playWhenPreparationFinishes());
    } else if (m_shown == Shown::readiness) {
        // This has three states, hence the comparisons with true and false: a plain test of the
        // optional would also pass for a held false. True shows the prepared label alone, and
        // false shows the original label with the readiness, if known. An empty value, where the
        // copy's state is not known, hides both symbol labels but still lets the readiness show.
        const std::optional<bool> prepared = m_model.selectedStreamIsPrepared();
        const std::optional<SeekReadiness>& readiness = m_model.selectedReadiness();
        m_prepared->setVisible(prepared == true);
        m_original->setVisible(prepared == false);
        m_readiness->setVisible(prepared != true && readiness.has_value());
        // Without a readiness the label keeps its previous text and tooltip, which does no harm
        // because the line above has hidden it.
        if (readiness) {
            m_readiness->setText(readinessText(readiness->status));
            m_readiness->setToolTip(toolTipText(readiness->message));
        }
    }
    m_progressStrip->setVisible(m_shown == Shown::progress);
    m_readinessColumn->setVisible(m_shown == Shown::readiness);
}

void PreparationControls::cancel()
{
    // At once: the pending play-when-ready request is dropped, the model's request is
    // stopped, then the service's job.
    m_model.cancelPreparation();
}

} // namespace corvane::ui
