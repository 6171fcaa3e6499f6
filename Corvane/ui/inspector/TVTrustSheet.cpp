#include "Corvane/ui/inspector/TVTrustSheet.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

QLabel* wrappedLabel(const QString& name, const QString& plain, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    setPlainText(label, plain);
    label->setWordWrap(true);
    return label;
}

// The fingerprint as a person compares it with the TV: blocks of four digits, eight blocks a
// line. In the fixed-width font the blocks line up; a larger font wraps between blocks, so no
// digit is ever cut off.
QString groupedFingerprint(const QString& fingerprint)
{
    constexpr int block = 4;
    constexpr int blocksPerLine = 8;
    QString grouped;
    for (qsizetype at = 0; at < fingerprint.size(); at += block) {
        if (at > 0)
            grouped += at % (block * blocksPerLine) == 0 ? u'\n' : u' ';
        grouped += fingerprint.mid(at, block);
    }
    return grouped;
}

bool isReturn(const QKeyEvent* event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

TVTrustSheet::TVTrustSheet(RemoteTrust request, VlcRemote& remote, QWidget* parent)
    : QWidget(parent), m_request(std::move(request)), m_remote(&remote)
{
    setObjectName(QStringLiteral("tvTrustSheet"));
    setFixedWidth(sheetWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* title = new SymbolLabel(this);
    title->setObjectName(QStringLiteral("trustTitle"));
    title->setSymbol(QStringLiteral("lock.shield"));
    title->setText(tr("Connect to this Fire TV?"));
    title->setTextFont(textFont(TextStyle::headline));
    layout->addWidget(title);

    layout->addWidget(wrappedLabel(QStringLiteral("trustAdvice"), tr("Continue only if this address matches VLC on your TV."), this));

    // Outside text, shown unchanged and selectable; a long host wraps anywhere.
    m_host = wrappedLabel(QStringLiteral("trustHost"), m_request.host, this);
    QFont medium = textFont(TextStyle::body);
    medium.setWeight(QFont::Medium);
    m_host->setFont(medium);
    m_host->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_host);

    auto* fingerprintGroup = new QVBoxLayout;
    fingerprintGroup->setSpacing(5);
    auto* caption = wrappedLabel(QStringLiteral("fingerprintCaption"), tr("Certificate fingerprint (SHA-256)"), this);
    applyTextStyle(caption, TextStyle::caption, true);
    fingerprintGroup->addWidget(caption);
    m_fingerprint = wrappedLabel(QStringLiteral("trustFingerprint"), groupedFingerprint(m_request.fingerprint), this);
    m_fingerprint->setFont(monospacedFont(TextStyle::caption));
    m_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fingerprintGroup->addWidget(m_fingerprint);
    layout->addLayout(fingerprintGroup);

    auto* remember = wrappedLabel(QStringLiteral("trustRemember"),
        tr("Corvane will remember this certificate before sending your PIN or saved pairing."), this);
    applyTextStyle(remember, TextStyle::caption, true);
    layout->addWidget(remember);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("trustCancelButton"));
    m_trust = new QPushButton(tr("Trust and Continue"), this);
    m_trust->setObjectName(QStringLiteral("trustContinueButton"));
    // No button is a dialog default: Return is answered by the sheet's own rule only.
    for (QPushButton* button : {m_cancel, m_trust}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setProminent(m_trust);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_trust);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &TVTrustSheet::cancel);
    connect(m_trust, &QPushButton::clicked, this, &TVTrustSheet::trustAndContinue);
}

void TVTrustSheet::cancel()
{
    if (m_remote)
        m_remote->cancelTrust(m_request.id);
}

void TVTrustSheet::trustAndContinue()
{
    // Its own task, so the sheet stays responsive while the client goes on connecting.
    spawn(this, [remote = m_remote, id = m_request.id](std::stop_token) -> QCoro::Task<void> {
        if (remote)
            co_await remote->trustAndContinue(id);
    });
}

void TVTrustSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        cancel();
        return;
    }
    if (isReturn(event)) {
        event->accept(); // never handed on to a dialog's default button
        if (m_armed && !event->isAutoRepeat())
            trustAndContinue();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TVTrustSheet::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A key press already queued when the sheet appeared arrives in this turn; presses of the
    // next turn on began after it.
    const quint64 shown = ++m_shownCount;
    QTimer::singleShot(0, this, [this, shown] {
        if (shown == m_shownCount && isVisible())
            m_armed = true;
    });
}

void TVTrustSheet::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    ++m_shownCount;
    m_armed = false;
}

TVTrustDialog::TVTrustDialog(RemoteTrust request, VlcRemote& remote, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("tvTrustDialog"));
    setWindowTitle(tr("Connect to this Fire TV?"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_sheet = new TVTrustSheet(std::move(request), remote, this);
    layout->addWidget(m_sheet);
    setFocusProxy(m_sheet->cancelButton());
}

void TVTrustDialog::keyPressEvent(QKeyEvent* event)
{
    // Keys that reach the dialog itself follow the sheet's rules, never QDialog's (Escape
    // would close it, Return would press a default button).
    if ((event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) || isReturn(event)) {
        QCoreApplication::sendEvent(m_sheet, event);
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace corvane::ui
