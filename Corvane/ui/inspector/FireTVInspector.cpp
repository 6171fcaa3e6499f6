#include "Corvane/ui/inspector/FireTVInspector.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/inspector/DiscoveryRecoveryControls.h"
#include "Corvane/ui/inspector/TVTrustSheet.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/LayoutRows.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/ui/tv/FireTVPicker.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

const QColor teal(0x30, 0xb0, 0xc7);

QLabel* textLabel(const QString& name, TextStyle style, bool secondary, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    applyTextStyle(label, style, secondary);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QPushButton* button(const QString& name, const QString& title, QWidget* parent)
{
    auto* control = new QPushButton(mnemonicFreeText(title), parent);
    control->setObjectName(name);
    control->setAutoDefault(false);
    return control;
}

// A view made for a place that no longer shows it: hidden at once (which stops its work) and
// deleted once control is back in the event loop.
template <typename View>
void discard(View*& view)
{
    if (!view)
        return;
    view->hide();
    view->deleteLater();
    view = nullptr;
}

QVBoxLayout* column(QWidget* widget, int spacing)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

void setTextIfChanged(QAbstractButton* control, const QString& text)
{
    if (control->text() != text)
        control->setText(text);
}

// The status line's three looks.
enum class StatusLook { hint, problem };

void setStatusLook(QLabel* label, StatusLook look)
{
    const bool problem = look == StatusLook::problem;
    if (label->property("problem").toBool() == problem && label->property("styled").toBool())
        return;
    label->setProperty("problem", problem);
    label->setProperty("styled", true);
    label->setFont(textFont(problem ? TextStyle::callout : TextStyle::caption));
    setTextColor(label, problem ? problemColor() : secondaryTextColor(label->palette()));
    label->setTextInteractionFlags(problem ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
}

} // namespace

FireTVInspector::FireTVInspector(AppModel& model, VlcRemote& remote, bool inMirroring, QWidget* parent)
    : QScrollArea(parent), m_model(model), m_remote(remote), m_inMirroring(inMirroring)
{
    setObjectName(inMirroring ? QStringLiteral("fireTVInspectorEmbedded") : QStringLiteral("fireTVInspector"));
    build();
    bindReactions();
}

FireTVInspector::~FireTVInspector()
{
    // The sheet goes with the panel; that is no answer to the prompt.
    closeTrustDialog();
}

bool FireTVInspector::isActive() const
{
    return m_inMirroring || !m_model.showMirroring();
}

void FireTVInspector::build()
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The panel lies on the control background (the palette's base colour).
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);

    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("inspectorContent"));
    m_content->setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    m_header = new QWidget(m_content);
    m_header->setObjectName(QStringLiteral("inspectorHeader"));
    auto* header = column(m_header, 16);
    auto* title = new SymbolLabel(m_header);
    title->setObjectName(QStringLiteral("fireTVTitle"));
    title->setSymbol(QStringLiteral("tv"));
    title->setText(tr("Fire TV"));
    QFont titleFont = textFont(TextStyle::title3);
    titleFont.setWeight(QFont::DemiBold);
    title->setTextFont(titleFont);
    header->addWidget(title);
    header->addWidget(buildSharing());
    header->addWidget(divider(m_header));
    layout->addWidget(m_header);
    m_header->setVisible(!m_inMirroring);

    m_vlcGroup = new QWidget(m_content);
    m_vlcGroup->setObjectName(QStringLiteral("vlcGroup"));
    auto* vlc = column(m_vlcGroup, 10);
    auto* vlcTitle = textLabel(QStringLiteral("vlcTitle"), TextStyle::headline, false, m_vlcGroup);
    vlcTitle->setText(tr("VLC Remote Control"));
    vlc->addWidget(vlcTitle);
    m_inlineTrustHost = new QWidget(m_vlcGroup);
    m_inlineTrustHost->setObjectName(QStringLiteral("inlineTrustHost"));
    auto* inlineLayout = new QHBoxLayout(m_inlineTrustHost);
    inlineLayout->setContentsMargins(0, 0, 0, 0);
    m_inlineTrustHost->hide();
    vlc->addWidget(m_inlineTrustHost);
    vlc->addWidget(buildConnection());
    layout->addWidget(m_vlcGroup);

    // The divider and the playback controls, shown under the rule of showsPlaybackArea().
    m_playbackArea = new QWidget(m_content);
    m_playbackArea->setObjectName(QStringLiteral("playbackArea"));
    auto* playback = column(m_playbackArea, 16);
    playback->addWidget(divider(m_playbackArea));
    m_playbackArea->hide();
    layout->addWidget(m_playbackArea);
    // The discovery warning with Retry Discovery comes and goes with its cause and takes several
    // lines: at the foot of the panel nothing that can be clicked sits below it, so nothing moves
    // as it shows or goes. Part of the sharing section, so not in the mirroring sheet's panel.
    layout->addWidget(m_recoveryArea);
    layout->addStretch(1);

    setWidget(m_content);
}

QWidget* FireTVInspector::buildSharing()
{
    m_sharing = new QWidget;
    m_sharing->setObjectName(QStringLiteral("sharingSection"));
    auto* layout = column(m_sharing, 9);

    auto* title = textLabel(QStringLiteral("sharingTitle"), TextStyle::headline, false, m_sharing);
    title->setText(tr("Sharing"));
    layout->addWidget(title);

    m_sharingStatus = new SymbolLabel(m_sharing);
    m_sharingStatus->setObjectName(QStringLiteral("sharingStatus"));
    m_sharingStatus->setTextFont(textFont(TextStyle::callout));
    layout->addWidget(m_sharingStatus);
    // The line under the status and the mirroring message under "Mirror Computer Screen…" come
    // and go with their causes; the room of each is kept from the start (two lines for the
    // Browse instruction, three for the mirroring message), so the buttons below them and the
    // whole VLC section stay put, also when a text shows for the first time. A longer text
    // widens the room once, for as long as the panel lives.
    m_sharingDetailArea = new ReservedArea(m_sharing);
    m_sharingDetailArea->setObjectName(QStringLiteral("sharingDetailArea"));
    m_sharingDetail = textLabel(QStringLiteral("sharingDetail"), TextStyle::caption, true, m_sharingDetailArea);
    m_sharingDetailArea->column()->addWidget(m_sharingDetail);
    m_sharingDetailArea->setFloor(2 * QFontMetrics(m_sharingDetail->font()).lineSpacing());
    layout->addWidget(m_sharingDetailArea);

    auto* row = new QHBoxLayout;
    m_stopping = new QWidget(m_sharing);
    m_stopping->setObjectName(QStringLiteral("stoppingIndicator"));
    auto* stopping = new QHBoxLayout(m_stopping);
    stopping->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new BusySpinner(16, m_stopping);
    spinner->setAccessibleName(tr("Stopping sharing\u2026"));
    stopping->addWidget(spinner);
    auto* stoppingText = textLabel(QStringLiteral("stoppingText"), TextStyle::callout, false, m_stopping);
    stoppingText->setWordWrap(false);
    stoppingText->setText(tr("Stopping sharing\u2026"));
    stopping->addWidget(stoppingText);
    row->addWidget(m_stopping);
    m_startSharing = button(QStringLiteral("startSharingButton"), tr("Start Sharing"), m_sharing);
    m_stopSharing = button(QStringLiteral("stopSharingButton"), tr("Stop Sharing"), m_sharing);
    m_retryNetwork = button(QStringLiteral("retryNetworkButton"), tr("Retry Network"), m_sharing);
    row->addWidget(m_startSharing);
    row->addWidget(m_stopSharing);
    row->addWidget(m_retryNetwork);
    row->addStretch(1);
    layout->addLayout(row);

    // Placed at the panel's foot by build().
    m_recoveryArea = new QWidget;
    m_recoveryArea->setObjectName(QStringLiteral("discoveryRecoveryArea"));
    auto* recovery = column(m_recoveryArea, 16);
    recovery->addWidget(divider(m_recoveryArea));
    m_recovery = new DiscoveryRecoveryControls(m_model, false, m_recoveryArea);
    recovery->addWidget(m_recovery);
    m_recoveryArea->hide();

    // The mirroring block: the button that opens the mirroring sheet, or, while a broadcast
    // starts or runs, its state, its message and receiver line, and its stop.
    m_mirrorIdle = new QWidget(m_sharing);
    m_mirrorIdle->setObjectName(QStringLiteral("mirrorIdleBlock"));
    auto* idle = column(m_mirrorIdle, 9);
    auto* mirrorRow = new QHBoxLayout;
    m_mirror = button(QStringLiteral("mirrorButton"), tr("Mirror Computer Screen\u2026"), m_mirrorIdle);
    m_mirror->setIcon(SymbolIcon::icon(QStringLiteral("rectangle.on.rectangle")));
    mirrorRow->addWidget(m_mirror);
    mirrorRow->addStretch(1);
    idle->addLayout(mirrorRow);
    m_mirrorMessageArea = new ReservedArea(m_mirrorIdle);
    m_mirrorMessageArea->setObjectName(QStringLiteral("mirrorMessageArea"));
    m_mirrorMessage = textLabel(QStringLiteral("mirrorMessage"), TextStyle::caption, false, m_mirrorMessageArea);
    m_mirrorMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(m_mirrorMessage, problemColor());
    m_mirrorMessageArea->column()->addWidget(m_mirrorMessage);
    m_mirrorMessageArea->setFloor(3 * QFontMetrics(m_mirrorMessage->font()).lineSpacing());
    idle->addWidget(m_mirrorMessageArea);
    layout->addWidget(m_mirrorIdle);

    m_mirrorRunning = new QWidget(m_sharing);
    m_mirrorRunning->setObjectName(QStringLiteral("mirrorRunningBlock"));
    auto* running = column(m_mirrorRunning, 9);
    m_mirrorState = new SymbolLabel(m_mirrorRunning);
    m_mirrorState->setObjectName(QStringLiteral("mirrorState"));
    m_mirrorState->setSymbol(QStringLiteral("record.circle"));
    QFont stateFont = textFont(TextStyle::callout);
    stateFont.setWeight(QFont::Medium);
    m_mirrorState->setTextFont(stateFont);
    m_mirrorState->setColor(QColor(0xd7, 0x26, 0x1e));
    running->addWidget(m_mirrorState);
    // The broadcast's message and receiver line change as it starts, goes live, is watched and
    // loses its receiver; their place is kept (three lines of message, two receiver lines at
    // least), so Stop Mirroring below them stays under the pointer.
    m_mirrorTexts = new ReservedArea(m_mirrorRunning);
    m_mirrorTexts->setObjectName(QStringLiteral("mirrorTexts"));
    m_mirrorTexts->column()->setSpacing(running->spacing());
    m_mirrorRunningMessage = textLabel(QStringLiteral("mirrorRunningMessage"), TextStyle::callout, false, m_mirrorTexts);
    m_mirrorRunningMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_mirrorTexts->column()->addWidget(m_mirrorRunningMessage);
    m_mirrorReceiver = textLabel(QStringLiteral("mirrorReceiverStatus"), TextStyle::caption, true, m_mirrorTexts);
    m_mirrorTexts->column()->addWidget(m_mirrorReceiver);
    m_mirrorTexts->setFloor(3 * QFontMetrics(m_mirrorRunningMessage->font()).lineSpacing() + running->spacing()
                            + 2 * QFontMetrics(m_mirrorReceiver->font()).lineSpacing());
    running->addWidget(m_mirrorTexts);
    auto* stopRow = new QHBoxLayout;
    m_stopMirroring = button(QStringLiteral("stopMirroringButton"), tr("Stop Mirroring"), m_mirrorRunning);
    stopRow->addWidget(m_stopMirroring);
    stopRow->addStretch(1);
    running->addLayout(stopRow);
    m_mirrorRunning->hide();
    layout->addWidget(m_mirrorRunning);

    // Opens the mirroring sheet at once (or, while sharing is off, leaves the panel as it is).
    connect(m_mirror, &QPushButton::clicked, this, [this] { m_model.requestMirroring(); });
    connect(m_stopMirroring, &QPushButton::clicked, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->stopMirroring();
        });
    });

    // Each action starts one task on the main thread awaiting the model's operation; the
    // model's own rules decide what a repeated request does.
    connect(m_startSharing, &QPushButton::clicked, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->startSharing();
        });
    });
    connect(m_stopSharing, &QPushButton::clicked, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->stopSharing();
        });
    });
    connect(m_retryNetwork, &QPushButton::clicked, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->refreshNetwork();
        });
    });
    return m_sharing;
}

QWidget* FireTVInspector::buildConnection()
{
    m_connection = new QWidget;
    m_connection->setObjectName(QStringLiteral("connectionSection"));
    auto* layout = column(m_connection, 10);

    // A: the saved pairing.
    m_pairedBlock = new QWidget(m_connection);
    m_pairedBlock->setObjectName(QStringLiteral("pairedBlock"));
    auto* paired = column(m_pairedBlock, 10);
    m_pairedState = new SymbolLabel(m_pairedBlock);
    m_pairedState->setObjectName(QStringLiteral("pairedState"));
    paired->addWidget(m_pairedState);
    m_pairedAddress = textLabel(QStringLiteral("pairedAddress"), TextStyle::caption, true, m_pairedBlock);
    m_pairedAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    paired->addWidget(m_pairedAddress);
    m_pairedButtons = new QWidget(m_pairedBlock);
    auto* buttons = new QHBoxLayout(m_pairedButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    m_reconnect = button(QStringLiteral("reconnectButton"), tr("Reconnect"), m_pairedButtons);
    m_forget = button(QStringLiteral("forgetButton"), tr("Forget TV"), m_pairedButtons);
    m_forget->setToolTip(toolTipText(tr("Stop Sharing before switching TVs.")));
    buttons->addWidget(m_reconnect);
    buttons->addWidget(m_forget);
    buttons->addStretch(1);
    paired->addWidget(m_pairedButtons);
    m_changeTV = new QToolButton(m_pairedBlock);
    m_changeTV->setObjectName(QStringLiteral("changeTVDisclosure"));
    m_changeTV->setText(tr("Change TV"));
    m_changeTV->setCheckable(true);
    m_changeTV->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_changeTV->setArrowType(Qt::RightArrow);
    m_changeTV->setAutoRaise(true);
    paired->addWidget(m_changeTV);
    // The TV picker's place while the disclosure is open.
    m_changeTVContent = new QWidget(m_pairedBlock);
    m_changeTVContent->setObjectName(QStringLiteral("changeTVContent"));
    column(m_changeTVContent, 0);
    m_changeTVContent->hide();
    paired->addWidget(m_changeTVContent);
    m_controlExplanation = textLabel(QStringLiteral("controlExplanation"), TextStyle::caption, true, m_pairedBlock);
    paired->addWidget(m_controlExplanation);
    layout->addWidget(m_pairedBlock);

    // B: no pairing. The TV picker's place, or the code entry while VLC asks for a code.
    m_pickerSlot = new QWidget(m_connection);
    m_pickerSlot->setObjectName(QStringLiteral("receiverPickerSlot"));
    column(m_pickerSlot, 0);
    layout->addWidget(m_pickerSlot);

    m_codeEntry = new QWidget(m_connection);
    m_codeEntry->setObjectName(QStringLiteral("codeEntry"));
    auto* entry = column(m_codeEntry, 10);
    m_codeAddress = textLabel(QStringLiteral("codeAddress"), TextStyle::caption, true, m_codeEntry);
    m_codeAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    entry->addWidget(m_codeAddress);
    m_codeField = new QLineEdit(m_codeEntry);
    m_codeField->setObjectName(QStringLiteral("codeField"));
    entry->addWidget(m_codeField);
    auto* pairColumn = new QVBoxLayout;
    pairColumn->setSpacing(8);
    m_pairButton = button(QStringLiteral("pairButton"), tr("Pair with VLC"), m_codeEntry);
    setProminent(m_pairButton);
    m_requestCode = button(QStringLiteral("requestCodeButton"), tr("Request New Code"), m_codeEntry);
    m_cancelCodeRequest = button(QStringLiteral("cancelCodeRequestButton"), tr("Cancel Code Request"), m_codeEntry);
    for (QPushButton* control : {m_pairButton, m_requestCode, m_cancelCodeRequest}) {
        auto* row = new QHBoxLayout;
        row->addWidget(control);
        row->addStretch(1);
        pairColumn->addLayout(row);
    }
    entry->addLayout(pairColumn);
    auto* cancelRow = new QHBoxLayout;
    m_cancelPairing = button(QStringLiteral("cancelPairingButton"), tr("Cancel Pairing"), m_codeEntry);
    cancelRow->addWidget(m_cancelPairing);
    cancelRow->addStretch(1);
    entry->addLayout(cancelRow);
    m_pairingHint = textLabel(QStringLiteral("pairingHint"), TextStyle::caption, true, m_codeEntry);
    entry->addWidget(m_pairingHint);
    layout->addWidget(m_codeEntry);

    // The spinner and the status line come and go as VLC is contacted: they sit under every
    // control of the section, so none moves when they change.
    auto* checkRow = new QHBoxLayout;
    m_checkConnection = button(QStringLiteral("checkConnectionButton"), tr("Check Connection\u2026"), m_connection);
    checkRow->addWidget(m_checkConnection);
    checkRow->addStretch(1);
    layout->addLayout(checkRow);
    m_checkConnection->setVisible(!m_inMirroring);
    m_busy = new BusySpinner(16, m_connection);
    m_busy->setObjectName(QStringLiteral("contactingVLC"));
    m_busy->setAccessibleName(tr("Contacting VLC"));
    layout->addWidget(m_busy);
    m_status = textLabel(QStringLiteral("vlcStatusLine"), TextStyle::caption, true, m_connection);
    layout->addWidget(m_status);

    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        m_model.cancelPreparedPlayback();
        // The saved TV's certificate changed: the saved pairing can no longer be validated,
        // and a connect to its address asks to trust the new certificate, then pairs again
        // (the way through while sharing keeps Forget TV disabled).
        const std::optional<VlcSession>& saved = m_remote.session();
        const bool certificateChanged = saved && m_remote.connectionState() == VlcConnectionState::trustRequired;
        spawn(this, [remote = QPointer<VlcRemote>(&m_remote), certificateChanged,
                     address = saved ? saved->origin.toString() : QString()](std::stop_token) -> QCoro::Task<void> {
            if (remote && certificateChanged)
                co_await remote->connect(address, false);
            else if (remote)
                co_await remote->reconnect();
        });
    });
    // The results show in the main window's connection-check sheet, which the check opens.
    connect(m_checkConnection, &QPushButton::clicked, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model && !model->checkingConnection() && !model->isBusy())
                co_await model->checkConnection();
        });
    });
    connect(m_forget, &QPushButton::clicked, this, [this] {
        m_model.cancelPreparedPlayback();
        m_remote.forget();
    });
    connect(m_changeTV, &QToolButton::toggled, this, [this](bool open) {
        m_choosingAnotherTV = open;
        m_renderer->schedule();
    });
    connect(m_codeField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_pairingCode = text;
        m_renderer->schedule();
    });
    connect(m_codeField, &QLineEdit::returnPressed, this, &FireTVInspector::pair);
    connect(m_pairButton, &QPushButton::clicked, this, &FireTVInspector::pair);
    connect(m_cancelCodeRequest, &QPushButton::clicked, this, [this] {
        clearQueue();
        m_remote.cancelPairingCodeRequest();
        m_renderer->schedule();
    });
    connect(m_requestCode, &QPushButton::clicked, this, [this] {
        spawn(this, [remote = QPointer<VlcRemote>(&m_remote)](std::stop_token) -> QCoro::Task<void> {
            if (remote)
                co_await remote->requestNewPairingCode();
        });
    });
    connect(m_cancelPairing, &QPushButton::clicked, this, [this] { m_remote.cancelTrust(std::nullopt); });
    return m_connection;
}

void FireTVInspector::bindReactions()
{
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);

    // The reactions, in this order; none runs for the values the panel first sees.
    m_renderer->onChange([this] { return m_remote.isPaired(); }, [this](bool) { m_choosingAnotherTV = false; });
    m_renderer->onChange([this] { return m_remote.pairingRequired(); }, [this](bool required) {
        if (!required) {
            m_pairingCode.clear();
            clearQueue();
        }
        if (isActive())
            setCodeFocus(required);
    });
    m_renderer->onChange([this] { return m_remote.pairingChallengeRevision(); }, [this](const QUuid&) {
        m_pairingCode.clear();
        clearQueue();
        if (isActive())
            setCodeFocus(m_remote.pairingRequired());
    });
    m_renderer->onChange([this] { return m_remote.canSubmitPairingCode(); }, [this](bool canSubmit) { submitQueuedCode(canSubmit); });
    m_renderer->onChange([this] { return m_remote.isBusy(); }, [this](bool busy) { dropQueueWithoutChallenge(busy); });
    // A change of the two above while the mirroring sheet kept this panel passive would leave
    // a queued code unsent for good (its button disabled): once the sheet closes, both run
    // once on the state as it is.
    if (!m_inMirroring) {
        m_renderer->onChange([this] { return m_model.showMirroring(); }, [this](bool shown) {
            if (shown)
                return;
            submitQueuedCode(m_remote.canSubmitPairingCode());
            dropQueueWithoutChallenge(m_remote.isBusy());
        });
    }
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

void FireTVInspector::submitQueuedCode(bool canSubmit)
{
    if (!canSubmit || !m_queuedPIN || m_queuedRevision != m_remote.pairingChallengeRevision() || !isActive())
        return;
    // Read and cleared before the task starts, so one queued code is sent at most once.
    const QString code = *m_queuedPIN;
    const QUuid revision = *m_queuedRevision;
    clearQueue();
    spawn(this, [remote = QPointer<VlcRemote>(&m_remote), code, revision](std::stop_token) -> QCoro::Task<void> {
        if (remote)
            co_await remote->pair(code, revision);
    });
}

void FireTVInspector::dropQueueWithoutChallenge(bool busy)
{
    // The code request ended without a challenge; the typed text stays in the field.
    if (!busy && !m_remote.pairingChallengeReady() && m_remote.kind() == VlcKind::android)
        clearQueue();
}

void FireTVInspector::pair()
{
    const QString code = m_pairingCode.trimmed();
    if (!VlcProtocol::validPairingCode(code, m_remote.kind()))
        return;
    const QUuid revision = m_remote.pairingChallengeRevision();
    if (m_remote.waitingForPairingChallenge()) {
        m_queuedPIN = code;
        m_queuedRevision = revision;
        m_renderer->schedule();
        return;
    }
    if (!m_remote.canSubmitPairingCode())
        return;
    spawn(this, [remote = QPointer<VlcRemote>(&m_remote), code, revision](std::stop_token) -> QCoro::Task<void> {
        if (remote)
            co_await remote->pair(code, revision);
    });
}

void FireTVInspector::clearQueue()
{
    m_queuedPIN.reset();
    m_queuedRevision.reset();
}

void FireTVInspector::setCodeFocus(bool focused)
{
    m_pendingFocus = focused;
}

bool FireTVInspector::showsPlaybackArea() const
{
    return !m_inMirroring && m_remote.connectionState() == VlcConnectionState::connected
        && (m_remote.nowPlaying() || m_remote.lastSentURL());
}

std::optional<QString> FireTVInspector::currentReceiverAddress() const
{
    return m_model.server().currentReceiverAddress();
}

void FireTVInspector::render()
{
    if (!m_inMirroring)
        renderSharing();
    renderTrust();
    renderConnection();
    // The TV picker in whichever of its two places shows: the unpaired block or "Change TV".
    renderPicker(m_pickerSlot, m_slotPicker);
    renderPicker(m_changeTVContent, m_changeTVPicker);
    renderPlayback();

    if (m_pendingFocus) {
        const bool focused = *m_pendingFocus;
        m_pendingFocus.reset();
        if (focused)
            m_codeField->setFocus(Qt::OtherFocusReason);
        else if (m_codeField->hasFocus() || window()->focusWidget() == m_codeField)
            m_codeField->clearFocus();
    }
}

void FireTVInspector::renderSharing()
{
    const bool sharing = m_model.isSharing();
    const std::optional<QString> receiver = sharing ? currentReceiverAddress() : std::nullopt;
    if (receiver) {
        m_sharingStatus->setSymbol(QStringLiteral("dot.radiowaves.left.and.right"));
        m_sharingStatus->setText(tr("Sharing with %1").arg(*receiver));
        m_sharingStatus->setSelectable(true);
        setTextIfChanged(m_sharingDetail, tr("Stop Sharing to switch TVs."));
        m_sharingDetail->show();
    } else {
        m_sharingStatus->setSymbol(sharing ? QStringLiteral("dot.radiowaves.left.and.right") : QStringLiteral("pause.circle"));
        m_sharingStatus->setText(m_model.sharingSummary());
        m_sharingStatus->setSelectable(false);
        const bool browse = sharing && m_model.mediaLibraryRequested() && !m_model.mirrorActive() && !m_model.mirrorStarting()
            && !m_model.discoveryMessage();
        if (browse)
            // The name the server advertises, which is the name VLC lists.
            setTextIfChanged(m_sharingDetail, tr("In VLC on your TV, open Browse \u2192 Local Network \u2192 %1.").arg(m_model.server().name()));
        m_sharingDetail->setVisible(browse);
    }

    const bool stopping = m_model.stoppingSharing();
    const bool wanted = m_model.sharingRequested() || sharing;
    const bool busy = m_model.isBusy();
    m_stopping->setVisible(stopping);
    m_startSharing->setVisible(!stopping && !wanted);
    m_startSharing->setEnabled(!busy);
    m_stopSharing->setVisible(!stopping && wanted);
    m_retryNetwork->setVisible(!stopping && wanted && !sharing);
    m_retryNetwork->setEnabled(!busy);

    m_recovery->render();
    m_recoveryArea->setVisible(!m_inMirroring && m_recovery->isVisibleTo(m_recoveryArea));

    const bool mirroring = m_model.mirrorActive() || m_model.mirrorStarting();
    const QString& mirrorMessage = m_model.mirrorMessage();
    m_mirrorIdle->setVisible(!mirroring);
    if (!mirroring && m_mirrorRunning->isVisibleTo(this))
        m_mirrorTexts->reset(); // the next broadcast starts from the floor
    m_mirrorRunning->setVisible(mirroring);
    if (mirroring) {
        m_mirrorState->setText(m_model.mirrorStarting() ? tr("Starting Screen Mirroring\u2026") : tr("Screen Mirroring Active"));
        setTextIfChanged(m_mirrorRunningMessage, mirrorMessage);
        const QString& receiverLine = m_model.mirrorReceiverStatus();
        setTextIfChanged(m_mirrorReceiver, receiverLine);
        m_mirrorReceiver->setVisible(!receiverLine.isEmpty());
    } else {
        m_mirror->setEnabled(sharing && !busy && !stopping);
        const QString mirrorReason = sharing ? QString() : tr("Start Sharing to mirror this computer\u2019s screen.");
        if (m_mirror->toolTip() != toolTipText(mirrorReason))
            m_mirror->setToolTip(toolTipText(mirrorReason));
        setTextIfChanged(m_mirrorMessage, mirrorMessage);
        m_mirrorMessage->setVisible(!mirrorMessage.isEmpty());
    }
}

void FireTVInspector::renderTrust()
{
    const std::optional<RemoteTrust>& request = m_remote.trustRequest();
    if (m_inMirroring) {
        // Inline, in place of the whole connection section, until the prompt goes away.
        if (m_inlineTrust && (!request || m_inlineTrust->request().id != request->id)) {
            m_inlineTrust->hide();
            m_inlineTrust->deleteLater();
            m_inlineTrust = nullptr;
        }
        if (request && !m_inlineTrust) {
            m_inlineTrust = new TVTrustSheet(*request, m_remote, m_inlineTrustHost);
            auto* layout = static_cast<QHBoxLayout*>(m_inlineTrustHost->layout());
            layout->addStretch(1);
            layout->addWidget(m_inlineTrust);
            layout->addStretch(1);
        }
        m_inlineTrustHost->setVisible(request.has_value());
        m_connection->setVisible(!request);
        return;
    }
    const std::optional<RemoteTrust> presented = !m_model.showMirroring() ? request : std::nullopt;
    if (m_trustDialog && (!presented || m_trustDialog->sheet()->request().id != presented->id))
        closeTrustDialog();
    if (presented && !m_trustDialog) {
        auto* dialog = new TVTrustDialog(*presented, m_remote, window());
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::finished, this, [this, dialog] { trustDialogClosed(dialog); });
        m_trustDialog = dialog;
        dialog->open(); // window-modal; returns at once
    }
}

void FireTVInspector::closeTrustDialog()
{
    if (!m_trustDialog)
        return;
    // Closed because the prompt went away (or the panel did): not a dismissal.
    TVTrustDialog* dialog = m_trustDialog;
    m_trustDialog = nullptr;
    dialog->disconnect(this);
    dialog->reject();
}

void FireTVInspector::trustDialogClosed(TVTrustDialog* dialog)
{
    if (dialog != m_trustDialog)
        return;
    m_trustDialog = nullptr;
    // Closed by the user some other way than the sheet's buttons: the pending prompt is
    // cancelled, whichever it is now.
    if (!m_inMirroring && !m_model.showMirroring() && m_remote.trustRequest())
        m_remote.cancelTrust(std::nullopt);
    m_renderer->schedule();
}

void FireTVInspector::renderConnection()
{
    const bool paired = m_remote.isPaired();
    const VlcConnectionState state = m_remote.connectionState();
    const bool connected = state == VlcConnectionState::connected;
    const std::optional<VlcKind>& kind = m_remote.kind();
    const bool android = kind == VlcKind::android;
    const bool busy = m_remote.isBusy();

    m_pairedBlock->setVisible(paired);
    if (paired) {
        if (connected) {
            m_pairedState->setSymbol(QStringLiteral("checkmark.shield"));
            m_pairedState->setText(tr("Connected to VLC"));
            m_pairedState->setColor(teal);
        } else {
            m_pairedState->setSymbol(QStringLiteral("tv"));
            m_pairedState->setText(tr("Saved TV pairing"));
            m_pairedState->setColor(secondaryTextColor(palette()));
        }
        setTextIfChanged(m_pairedAddress, m_remote.address());
        // Reconnect stays offered while an operation waits for VLC: it is the way out of one
        // that waits for a TV gone away, and drops it.
        const bool offerChange = !tvHeld();
        m_forget->setEnabled(!busy && offerChange);
        m_changeTV->setVisible(offerChange);
        if (m_changeTV->isChecked() != m_choosingAnotherTV) {
            const QSignalBlocker quiet(m_changeTV);
            m_changeTV->setChecked(m_choosingAnotherTV);
        }
        m_changeTV->setArrowType(m_choosingAnotherTV ? Qt::DownArrow : Qt::RightArrow);
        m_changeTVContent->setVisible(offerChange && m_choosingAnotherTV);
        const bool explain = connected && android && (!m_remote.canObservePlayback() || m_remote.playbackControlForbidden());
        if (explain)
            setTextIfChanged(m_controlExplanation, m_remote.controlExplanation());
        m_controlExplanation->setVisible(explain);
    }

    // The field shows the code entry's text even while hidden, so it never reappears stale.
    if (m_codeField->text() != m_pairingCode)
        m_codeField->setText(m_pairingCode);
    const bool asking = !paired && m_remote.pairingRequired();
    m_pickerSlot->setVisible(!paired && !asking);
    m_codeEntry->setVisible(asking);
    if (asking) {
        const bool waiting = m_remote.waitingForPairingChallenge();
        const bool queued = m_queuedPIN.has_value();
        setTextIfChanged(m_codeAddress, m_remote.address());
        const QString placeholder = kind == VlcKind::vega ? tr("Six-digit PIN") : tr("Pairing code");
        if (m_codeField->placeholderText() != placeholder) {
            m_codeField->setPlaceholderText(placeholder);
            // A placeholder is only a description to a screen reader: the field is named too.
            m_codeField->setAccessibleName(placeholder);
        }
        setTextIfChanged(m_pairButton, waiting ? tr("Pair When Ready") : tr("Pair with VLC"));
        m_pairButton->setEnabled(VlcProtocol::validPairingCode(m_pairingCode, kind)
                                 && (m_remote.canSubmitPairingCode() || waiting) && !queued);
        m_cancelCodeRequest->setVisible(android && waiting);
        m_requestCode->setVisible(android && !waiting);
        m_requestCode->setEnabled(!busy);
        QString hint;
        if (waiting)
            hint = queued ? tr("Your code will be submitted when its matching challenge arrives. Cancel to discard it.")
                          : tr("Watch the TV. You can enter the code now, then choose Pair When Ready.");
        else if (android && !m_remote.pairingChallengeReady())
            hint = tr("Request a new code before pairing. Use the latest prompt on the TV.");
        setTextIfChanged(m_pairingHint, hint);
        m_pairingHint->setVisible(!hint.isEmpty());
    }

    m_busy->setVisible(busy);
    renderStatusLine();
    m_checkConnection->setVisible(!m_inMirroring);
    m_checkConnection->setEnabled(!m_model.checkingConnection() && !m_model.isBusy());
}

void FireTVInspector::renderPicker(QWidget* place, FireTVPicker*& picker)
{
    // A picker's `active` is fixed when it is made: a change of it makes a new one, and so does
    // each new showing of its place, so the picker's own state starts from its initial values
    // (no stale choice or list from an earlier showing).
    const bool shown = place->isVisibleTo(m_content);
    const bool active = isActive();
    if (picker && (!shown || picker->active() != active))
        discard(picker);
    if (shown && !picker) {
        picker = new FireTVPicker(m_model, m_remote, active, place);
        place->layout()->addWidget(picker);
    }
}

void FireTVInspector::renderPlayback()
{
    // Made each time the area shows, so its seek bookkeeping starts afresh; going with the area
    // drops a seek still waiting or a drag under way.
    const bool shown = showsPlaybackArea();
    if (shown && !m_playbackControls) {
        m_playbackControls = new PlaybackControlsView(m_model, m_remote, m_playbackArea);
        m_playbackArea->layout()->addWidget(m_playbackControls);
    } else if (!shown) {
        discard(m_playbackControls);
    }
    m_playbackArea->setVisible(shown);
}

bool FireTVInspector::contradictsCodeEntry(const QString& error) const
{
    // VLC asks for a code, but no code was requested yet: the entry says to request one, so the
    // sentence telling the user to enter the current code is not shown beside it.
    return error == sentence(VlcProtocolError::pairingRequired) && !m_remote.isPaired() && m_remote.pairingRequired()
        && m_remote.kind() == VlcKind::android && !m_remote.waitingForPairingChallenge()
        && !m_remote.pairingChallengeReady();
}

bool FireTVInspector::savedTVUnreachable() const
{
    // The background reconnect after a lost TV alternates between trying (connecting) and
    // failing (unavailable) while the failure's sentence stands: both are one situation, the
    // saved TV cannot be reached, and the line keeps its instruction through every attempt.
    if (!m_remote.isPaired())
        return false;
    const VlcConnectionState state = m_remote.connectionState();
    return state == VlcConnectionState::unavailable
        || (state == VlcConnectionState::connecting && m_remote.errorMessage() == sentence(VlcProtocolError::unavailable));
}

bool FireTVInspector::tvHeld() const
{
    return m_model.mirrorActive() || m_model.mirrorStarting() || currentReceiverAddress().has_value();
}

QString FireTVInspector::shownError(const QString& error) const
{
    // Forget TV is disabled while the TV holds the share: the way through a changed
    // certificate is then Reconnect, which asks to trust the new one.
    if (error == sentence(HTTPClientError::certificateChanged) && m_remote.isPaired() && tvHeld())
        return tr("VLC\u2019s certificate changed. Check the TV address, then choose Reconnect to verify its new "
                  "certificate.");
    return error;
}

QString FireTVInspector::shownStatus(const QString& status) const
{
    // Forgetting the TV leaves the files shared only while sharing runs.
    if (status == VlcRemote::forgottenStatus && !m_model.isSharing())
        return m_model.sharingRequested()
            ? tr("TV forgotten. Your files will be available in VLC Browse again when sharing resumes.")
            : tr("TV forgotten. Choose Start Sharing to make your files available in VLC Browse.");
    return status;
}

void FireTVInspector::renderStatusLine()
{
    const VlcConnectionState state = m_remote.connectionState();
    QString text;
    StatusLook look = StatusLook::hint;
    if (!m_model.fireTVNetworkRevision() && !m_remote.statusMessage().isEmpty() && state != VlcConnectionState::connected) {
        // The network is gone: that, not VLC, is what keeps the TV away (an error from before
        // the loss is not the cause either).
        text = m_remote.statusMessage();
    } else if (savedTVUnreachable()) {
        text = m_remote.kind() == VlcKind::vega
            ? tr("On the TV, open VLC \u2192 Share and enable Wi-Fi sharing. Then choose Reconnect.")
            : tr("On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect.");
    } else if (const std::optional<QString>& error = m_remote.errorMessage(); error && !contradictsCodeEntry(*error)) {
        text = shownError(*error);
        look = StatusLook::problem;
    } else if (!m_remote.statusMessage().isEmpty() && state != VlcConnectionState::connected && !m_remote.trustRequest()) {
        // A pending certificate prompt speaks for itself; the status before it (a connect sets
        // none) is of an earlier step.
        text = shownStatus(m_remote.statusMessage());
    }
    if (!text.isEmpty()) {
        setStatusLook(m_status, look);
        setTextIfChanged(m_status, text);
    }
    m_status->setVisible(!text.isEmpty());
}

void FireTVInspector::hideEvent(QHideEvent* event)
{
    QScrollArea::hideEvent(event);
    // The panel disappears: a queued code goes with it (a minimised window keeps it).
    if (!event->spontaneous())
        clearQueue();
}

} // namespace corvane::ui
