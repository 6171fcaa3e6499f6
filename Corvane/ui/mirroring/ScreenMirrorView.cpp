/*
 * Builds a window-modal dialog that picks a screen or window, capture options and a receiver, and
 * starts a live share from them. The controls' handlers store the user's choices in fields and
 * schedule a renderer pass; render() then copies the fields, with the state of the model and the
 * remote, back into the widgets. A listing loop refreshes the sources while the pairing panel is
 * closed, and opening or closing that panel changes the loop's key. A start goes through
 * startAction(), in some cases a confirmation, and then launch(), which checks the state again.
 * build() has to come before bindState(), whose first render uses the widgets.
 */
#include "Corvane/ui/mirroring/ScreenMirrorView.h"

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/DialogPresenter.h"
#include "Corvane/ui/kit/LayoutRows.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

// A wrapping caption in the secondary colour. Callers that need the text on one line turn the
// wrapping off again afterwards.
QLabel* hintLabel(const QString& name, const QString& text, QWidget* parent)
{
    QLabel* label = plainLabel(name, text, parent);
    label->setWordWrap(true);
    applyTextStyle(label, TextStyle::caption, true);
    return label;
}

// The items go in before a caller can connect to the picker, so filling it reaches no handler.
QComboBox* picker(const QString& name, const QString& accessibleName, const QStringList& items, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->setAccessibleName(accessibleName);
    combo->addItems(items);
    return combo;
}

// Passes run often and mostly find the same state, so a label is written only when its text
// differs.
void setLabelText(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

// The sheet's texts.
const char* const vanishedText = QT_TRANSLATE_NOOP("corvane::ui::ScreenMirrorView",
                                                   "The selected source is no longer available. Choose another screen or window.");
// Only marked for translation here. loadSources() looks the text up with tr() when it sets the
// message, so the context in the macro has to stay the class's own name.
const char* const emptyText = QT_TRANSLATE_NOOP("corvane::ui::ScreenMirrorView", "No screens or windows are available to share.");
// Ends in a space because the error's own message is appended to it.
const char* const listingFailedText = QT_TRANSLATE_NOOP("corvane::ui::ScreenMirrorView", "Could not list screens and windows: ");

} // namespace

// Names the receiver picker's segments. The switch has no default, so a compiler can warn about a
// destination added without a label; the empty string after it covers values outside the
// enumeration.
QString mirrorDestinationLabel(MirrorDestination destination)
{
    switch (destination) {
    case MirrorDestination::paired: return ScreenMirrorView::tr("Paired VLC");
    case MirrorDestination::browse: return ScreenMirrorView::tr("VLC Browse");
    case MirrorDestination::browser: return ScreenMirrorView::tr("TV Browser");
    }
    return {};
}

// Puts the sign of the offset into words: 0 gives "No adjustment", 150 gives "150 ms later" and
// -150 gives "150 ms earlier".
QString ScreenMirrorView::audioTimingLabel(int offsetMilliseconds)
{
    if (offsetMilliseconds == 0)
        return tr("No adjustment");
    // Widened before std::abs, because the lowest int has no positive counterpart of the same
    // type.
    const QString magnitude = QString::number(std::abs(qint64(offsetMilliseconds)));
    return offsetMilliseconds > 0 ? tr("%1 ms later").arg(magnitude) : tr("%1 ms earlier").arg(magnitude);
}

// Delegates with a starter that calls the model. It holds the model through a QPointer, so a start
// that comes after the model has been destroyed does nothing.
ScreenMirrorView::ScreenMirrorView(AppModel& model, VlcRemote& remote, QWidget* parent)
    : ScreenMirrorView(model, remote,
                       [model = QPointer<AppModel>(&model)](MirrorSource source, MirrorOptions options,
                                                            bool sendToTV) -> QCoro::Task<void> {
                           if (model)
                               co_await model->startMirroring(std::move(source), options, sendToTV);
                       },
                       parent)
{
}

// Does the construction for both constructors; launch() hands the source, the options and the
// send-to-TV flag to `start`. The last three calls depend on their order: build() makes the
// widgets, bindState() renders them once, and fitHeight() then measures the rows which that render
// left visible.
ScreenMirrorView::ScreenMirrorView(AppModel& model, VlcRemote& remote, StartMirroring start, QWidget* parent)
    : QDialog(parent), m_model(model), m_remote(remote), m_start(std::move(start))
{
    // The receiver a new sheet offers: the paired VLC only while it is connected now.
    m_destination = m_remote.connectionState() == VlcConnectionState::connected ? MirrorDestination::paired
                                                                               : MirrorDestination::browser;
    setObjectName(QStringLiteral("screenMirrorSheet"));
    setWindowTitle(tr("Mirror Computer Screen"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    build();
    bindState();
    fitHeight();
}

ScreenMirrorView::~ScreenMirrorView() = default;

// Makes the widgets and connects them. Whatever depends on state, such as button titles and the
// visibility of rows, is left to render(). The form and the pairing panel share one layout, and
// one of the two shows at a time.
void ScreenMirrorView::build()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    // fitHeight() fixes the dialog's size itself. With the default constraint the layout would
    // also set a minimum size on the window, and the two would compete.
    layout->setSizeConstraint(QLayout::SetNoConstraint);

    auto* title = new SymbolLabel(this);
    title->setObjectName(QStringLiteral("screenMirrorTitle"));
    title->setSymbol(QStringLiteral("rectangle.on.rectangle"));
    QFont titleFont = textFont(TextStyle::title2);
    titleFont.setWeight(QFont::DemiBold);
    title->setTextFont(titleFont);
    title->setText(tr("Mirror Computer Screen"));
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(title);

    // The form mode.
    m_form = new QWidget(this);
    m_form->setObjectName(QStringLiteral("mirrorForm"));
    auto* form = new QVBoxLayout(m_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(12);
    form->addWidget(buildCapture());
    form->addWidget(buildReceiver());
    // The listing's warning and the model's answer to a start come and go above the buttons;
    // two lines are kept for them (more once a longer one has shown), so the start button
    // does not move under the pointer when the answer to its click appears.
    auto* messages = new ReservedArea(m_form);
    messages->setObjectName(QStringLiteral("mirrorMessages"));
    messages->column()->setSpacing(form->spacing());
    m_error = plainLabel(QStringLiteral("mirrorWarning"), {}, messages);
    m_error->setWordWrap(true);
    applyTextStyle(m_error, TextStyle::callout);
    setTextColor(m_error, problemColor());
    messages->column()->addWidget(m_error);
    m_mirrorMessage = plainLabel(QStringLiteral("mirrorMessage"), {}, messages);
    m_mirrorMessage->setWordWrap(true);
    m_mirrorMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    applyTextStyle(m_mirrorMessage, TextStyle::callout, true);
    messages->column()->addWidget(m_mirrorMessage);
    // The floor is measured in the font of the model's message, so this comes after
    // applyTextStyle() has set it.
    messages->setFloor(2 * QFontMetrics(m_mirrorMessage->font()).lineSpacing());
    form->addWidget(messages);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(tr("Cancel"), m_form);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // A push button in a dialog is auto-default, so with the focus on it Enter would press it.
    // Turned off here and on the pairing and back buttons, this leaves Enter to the start button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    m_pair = new QPushButton(m_form);
    m_pair->setObjectName(QStringLiteral("pairButton"));
    m_pair->setAutoDefault(false);
    connect(m_pair, &QPushButton::clicked, this, [this] { setShowingPairing(true); });
    buttons->addWidget(m_pair);
    m_startButton = new QPushButton(m_form);
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setDefault(true);
    setProminent(m_startButton);
    connect(m_startButton, &QPushButton::clicked, this, [this] { startAction(); });
    buttons->addWidget(m_startButton);
    form->addLayout(buttons);
    layout->addWidget(m_form);
    // Each button as wide as its widest title, so a new title moves neither it nor its neighbour.
    const auto widest = [](QPushButton* button, const QStringList& titles) {
        int width = 0;
        for (const QString& title : titles) {
            // Each title is put on the button itself, so that its own font and style give the
            // width. The last one stays there only until the first render() sets the right title.
            button->setText(title);
            width = std::max(width, button->sizeHint().width());
        }
        button->setMinimumWidth(width);
    };
    // These lists repeat the titles that render() sets. A new title has to be added in both
    // places, or the button may grow when it appears.
    widest(m_startButton, {tr("Start Mirroring on TV"), tr("Start for VLC Browse"), tr("Start for TV Browser")});
    widest(m_pair, {tr("Reconnect VLC\u2026"), tr("Pair TV\u2026")});

    layout->addWidget(buildPairingPanel());
}

// Each handler stores one choice in a field and schedules a pass; which dependent rows show is
// decided in render(). The handlers use m_renderer, which bindState() makes later, so nothing may
// set off a connected signal while the section is being built.
QWidget* ScreenMirrorView::buildCapture()
{
    auto* section = new QGroupBox(tr("Capture"), m_form);
    section->setObjectName(QStringLiteral("captureSection"));
    auto* rows = new QFormLayout(section);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    // The progress while the sources are listed, then the source picker, in one place as high
    // as the higher of the two, so the pickers below stay put when the list arrives.
    auto* sourceSlot = new QWidget(section);
    sourceSlot->setObjectName(QStringLiteral("sourceSlot"));
    auto* slot = new QVBoxLayout(sourceSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    slot->setSpacing(0);
    m_progressRow = new QWidget(sourceSlot);
    m_progressRow->setObjectName(QStringLiteral("sourceProgress"));
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new BusySpinner(16, m_progressRow);
    spinner->setAccessibleName(tr("Finding screens and windows\u2026"));
    progress->addWidget(spinner);
    progress->addWidget(plainLabel(QStringLiteral("sourceProgressText"), tr("Finding screens and windows\u2026"), m_progressRow));
    progress->addStretch(1);
    slot->addWidget(m_progressRow);

    m_sourceRow = new QWidget(sourceSlot);
    auto* sourceRow = new QHBoxLayout(m_sourceRow);
    sourceRow->setContentsMargins(0, 0, 0, 0);
    sourceRow->addWidget(plainLabel(QStringLiteral("sourceTitle"), tr("Source"), m_sourceRow));
    m_source = picker(QStringLiteral("sourcePicker"), tr("Source"), {}, m_sourceRow);
    // The picker asks for room for about 20 characters instead of its longest entry. A long window
    // title could otherwise demand more than the sheet's fixed width.
    m_source->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_source->setMinimumContentsLength(20);
    sourceRow->addWidget(m_source, 1);
    slot->addWidget(m_sourceRow);
    sourceSlot->setMinimumHeight(std::max(m_progressRow->sizeHint().height(), m_sourceRow->sizeHint().height()));
    rows->addRow(sourceSlot);
    // `activated` reports the user's choice and not a call of setCurrentIndex(), so refilling the
    // list in renderSources() cannot change m_selected. The item's data is the source's id; the
    // first row carries an empty one, so choosing it selects nothing.
    connect(m_source, &QComboBox::activated, this, [this](int index) {
        m_selected = m_source->itemData(index).toString();
        m_renderer->schedule();
    });

    // The rows follow the order of MirrorQualities::all, so a row number is also an index into
    // that list. Both the handler below and render() rely on this.
    QStringList qualities;
    for (MirrorQuality quality : MirrorQualities::all)
        qualities << MirrorQualities::rawValue(quality);
    m_quality = picker(QStringLiteral("qualityPicker"), tr("Quality"), qualities, section);
    rows->addRow(tr("Quality"), m_quality);
    connect(m_quality, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < int(MirrorQualities::all.size()))
            m_options.quality = MirrorQualities::all.at(index);
        m_renderer->schedule();
    });
    m_frameRate = picker(QStringLiteral("frameRatePicker"), tr("Frame rate"), {tr("30 fps"), tr("60 fps")}, section);
    rows->addRow(tr("Frame rate"), m_frameRate);
    connect(m_frameRate, &QComboBox::activated, this, [this](int index) {
        // Row 1 is 60 fps and any other index counts as 30. render() maps the value back the same
        // way, so the order of the two entries must not change alone.
        m_options.fps = index == 1 ? 60 : 30;
        m_renderer->schedule();
    });
    m_optimize = picker(QStringLiteral("optimizePicker"), tr("Optimize for"), {tr("Lower delay"), tr("Motion detail")}, section);
    rows->addRow(tr("Optimize for"), m_optimize);
    connect(m_optimize, &QComboBox::activated, this, [this](int index) {
        m_options.favorMotionDetail = index == 1;
        m_renderer->schedule();
    });

    m_audio = new QCheckBox(tr("Include system audio"), section);
    m_audio->setObjectName(QStringLiteral("audioToggle"));
    rows->addRow(m_audio);
    // Unlike a picker's `activated`, `toggled` also fires when code changes the box. This is why
    // render() blocks the signals of these controls while it writes to them.
    connect(m_audio, &QCheckBox::toggled, this, [this](bool on) {
        m_options.audio = on;
        m_renderer->schedule();
    });

    // Opens and closes the slider's rows and nothing more: closing it, or turning audio off,
    // leaves the chosen offset in m_options as it was.
    m_audioTiming = new QToolButton(section);
    m_audioTiming->setObjectName(QStringLiteral("audioTimingDisclosure"));
    m_audioTiming->setText(tr("Audio timing"));
    m_audioTiming->setCheckable(true);
    m_audioTiming->setAutoRaise(true);
    m_audioTiming->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    rows->addRow(m_audioTiming);
    connect(m_audioTiming, &QToolButton::toggled, this, [this](bool open) {
        m_showingAudioTiming = open;
        m_renderer->schedule();
    });
    m_audioTimingContent = new QWidget(section);
    m_audioTimingContent->setObjectName(QStringLiteral("audioTimingContent"));
    auto* timing = new QVBoxLayout(m_audioTimingContent);
    timing->setContentsMargins(16, 0, 0, 0);
    timing->setSpacing(5);
    auto* adjustment = new QHBoxLayout;
    adjustment->addWidget(plainLabel(QStringLiteral("adjustmentTitle"), tr("Adjustment"), m_audioTimingContent));
    adjustment->addStretch(1);
    m_audioTimingValue = plainLabel(QStringLiteral("audioTimingValue"), {}, m_audioTimingContent);
    adjustment->addWidget(m_audioTimingValue);
    timing->addLayout(adjustment);
    auto* sliderRow = new QHBoxLayout;
    QLabel* earlier = plainLabel(QStringLiteral("earlierAudio"), tr("Earlier audio"), m_audioTimingContent);
    applyTextStyle(earlier, TextStyle::caption);
    sliderRow->addWidget(earlier);
    m_audioSlider = new QSlider(Qt::Horizontal, m_audioTimingContent);
    m_audioSlider->setObjectName(QStringLiteral("audioTimingSlider"));
    m_audioSlider->setAccessibleName(tr("Audio timing adjustment"));
    // The slider counts steps, not milliseconds, with 0 in the middle for no adjustment; its
    // handler multiplies by audioTimingStep. If a step were 50 ms, position -3 would store -150,
    // and the label would read "150 ms earlier".
    m_audioSlider->setRange(-audioTimingSteps, audioTimingSteps);
    m_audioSlider->setSingleStep(1);
    m_audioSlider->setPageStep(4);
    m_audioSlider->setTickPosition(QSlider::TicksBelow);
    // An interval of half the range gives three ticks: one at each end and one at the middle,
    // where the offset is zero.
    m_audioSlider->setTickInterval(audioTimingSteps);
    sliderRow->addWidget(m_audioSlider, 1);
    QLabel* later = plainLabel(QStringLiteral("laterAudio"), tr("Later audio"), m_audioTimingContent);
    applyTextStyle(later, TextStyle::caption);
    sliderRow->addWidget(later);
    timing->addLayout(sliderRow);
    rows->addRow(m_audioTimingContent);
    connect(m_audioSlider, &QSlider::valueChanged, this, [this](int steps) {
        m_options.audioOffsetMilliseconds = steps * audioTimingStep;
        m_renderer->schedule();
    });

    // Shown for a window only, but its place is kept while audio is on, so choosing a window
    // or a screen moves nothing below it.
    m_audioNotePlace = new ReservedArea(section);
    m_audioNotePlace->setObjectName(QStringLiteral("audioNotePlace"));
    m_audioNote = hintLabel(QStringLiteral("audioNote"), tr("System audio may include sound from other apps."), m_audioNotePlace);
    m_audioNote->setWordWrap(false); // one line at the sheet's width, whatever width it is first laid out at
    m_audioNotePlace->column()->addWidget(m_audioNote);
    // One line in the note's own font, which is enough because its wrapping was turned off above.
    m_audioNotePlace->setFloor(QFontMetrics(m_audioNote->font()).lineSpacing());
    rows->addRow(m_audioNotePlace);

    m_cursor = new QCheckBox(tr("Show mouse cursor"), section);
    m_cursor->setObjectName(QStringLiteral("cursorToggle"));
    rows->addRow(m_cursor);
    connect(m_cursor, &QCheckBox::toggled, this, [this](bool on) {
        m_options.cursor = on;
        m_renderer->schedule();
    });
    return section;
}

// The details are a stack with one page for each destination, and render() picks the page. The
// pages are hints except for the paired one, which shows VLC's state and the Browse check box.
QWidget* ScreenMirrorView::buildReceiver()
{
    // A group box takes an ampersand in its title as the mark of a keyboard shortcut and would not
    // draw it, so this title goes through mnemonicFreeText().
    auto* section = new QGroupBox(mnemonicFreeText(tr("Receiver & sharing")), m_form);
    section->setObjectName(QStringLiteral("receiverSection"));
    // The rows that always show are a form; the current receiver, which comes and goes, sits
    // under it in the section's column. (A form whose last row is hidden lays that row out in a
    // place past the end of its rows: memory that is not its own, read and written on every pass.)
    auto* column = new QVBoxLayout(section);
    auto* rows = new QFormLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(rows);

    // The segments follow allMirrorDestinations, so a segment's index is also an index into that
    // list, for the handler below as for render().
    QStringList labels;
    for (MirrorDestination destination : allMirrorDestinations)
        labels << mirrorDestinationLabel(destination);
    m_receiver = new MediaFilterPicker(labels, section);
    m_receiver->setObjectName(QStringLiteral("receiverPicker"));
    m_receiver->setAccessibleName(tr("Receiver"));
    for (int i = 0; i < m_receiver->count(); ++i)
        m_receiver->segment(i)->setObjectName(QStringLiteral("receiverSegment%1").arg(i));
    rows->addRow(tr("Receiver"), m_receiver);
    connect(m_receiver, &MediaFilterPicker::chosen, this, [this](int index) {
        if (index >= 0 && index < int(allMirrorDestinations.size()))
            m_destination = allMirrorDestinations.at(index);
        m_renderer->schedule();
    });

    // What each receiver adds below the picker, in one place as high as the highest of them,
    // so that choosing a receiver moves nothing below.
    m_receiverDetails = new QStackedWidget(section);
    m_receiverDetails->setObjectName(QStringLiteral("receiverDetails"));
    m_pairedRows = new QWidget(m_receiverDetails);
    m_pairedRows->setObjectName(QStringLiteral("pairedRows"));
    auto* paired = new QFormLayout(m_pairedRows);
    paired->setContentsMargins(0, 0, 0, 0);
    m_vlcState = plainLabel(QStringLiteral("vlcState"), {}, m_pairedRows);
    paired->addRow(tr("VLC"), m_vlcState);
    m_browseToggle = new QCheckBox(tr("Also show in VLC Browse on this TV"), m_pairedRows);
    m_browseToggle->setObjectName(QStringLiteral("browseToggle"));
    paired->addRow(m_browseToggle);
    m_receiverDetails->addWidget(m_pairedRows);
    // The choice is kept while another receiver is selected, but it counts only for the paired
    // one: startAction() and launch() look at it together with the destination.
    connect(m_browseToggle, &QCheckBox::toggled, this, [this](bool on) {
        m_options.browse = on;
        m_renderer->schedule();
    });

    m_browseHint = hintLabel(QStringLiteral("browseHint"),
                             tr("Open VLC on your TV and select the live screen in Browse. Corvane accepts one receiver per "
                                "sharing session."),
                             m_receiverDetails);
    m_receiverDetails->addWidget(m_browseHint);
    m_browserHint = hintLabel(QStringLiteral("browserHint"),
                              tr("Open the address shown after starting in your TV browser. Playback support varies by "
                                 "browser and TV."),
                              m_receiverDetails);
    m_receiverDetails->addWidget(m_browserHint);
    rows->addRow(m_receiverDetails);

    m_currentReceiverRow = new QWidget(section);
    m_currentReceiverRow->setObjectName(QStringLiteral("currentReceiverRow"));
    auto* current = new QHBoxLayout(m_currentReceiverRow);
    current->setContentsMargins(0, 0, 0, 0);
    current->addWidget(plainLabel(QStringLiteral("currentReceiverTitle"), tr("Current receiver"), m_currentReceiverRow));
    current->addStretch(1);
    m_currentReceiver = plainLabel(QStringLiteral("currentReceiver"), {}, m_currentReceiverRow);
    m_currentReceiver->setTextInteractionFlags(Qt::TextSelectableByMouse);
    current->addWidget(m_currentReceiver);
    column->addWidget(m_currentReceiverRow);
    return section;
}

// Makes the panel with its back row alone. setShowingPairing() inserts the pairing inspector above
// that row each time the panel opens and removes it when the panel closes.
QWidget* ScreenMirrorView::buildPairingPanel()
{
    m_pairingPanel = new QWidget(this);
    m_pairingPanel->setObjectName(QStringLiteral("pairingPanel"));
    auto* panel = new QVBoxLayout(m_pairingPanel);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(12);
    auto* row = new QHBoxLayout;
    m_back = new QPushButton(tr("Back to Screen Mirroring"), m_pairingPanel);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setAutoDefault(false);
    connect(m_back, &QPushButton::clicked, this, [this] {
        // Declined first, while the panel is still open: the next call removes the inspector, and
        // with it the place where the user could answer.
        declinePendingTrust();
        setShowingPairing(false);
    });
    row->addWidget(m_back);
    row->addStretch(1);
    QLabel* preserved = hintLabel(QStringLiteral("preservedHint"), tr("Your capture settings are preserved."), m_pairingPanel);
    preserved->setWordWrap(false);
    row->addWidget(preserved);
    panel->addLayout(row);
    // Hidden from the start, so that the panel does not count towards the sheet's height before it
    // is opened.
    m_pairingPanel->hide();
    return m_pairingPanel;
}

// Builds the question for the destination chosen at that moment and returns it without showing it.
// Its start button leads to launch(); Cancel changes nothing in the sheet's choices.
QDialog* ScreenMirrorView::makeConfirmation(QWidget* window)
{
    auto* alert = new QMessageBox(window);
    alert->setObjectName(QStringLiteral("broadcastConfirmation"));
    // The question is the alert's own text, drawn whole; the title bar, which a window manager
    // cuts to its width, names only the sheet it came from.
    alert->setWindowTitle(tr("Mirror Computer Screen"));
    alert->setText(tr("Share your live screen on this network?"));
    alert->setTextFormat(Qt::PlainText);
    alert->setIcon(QMessageBox::NoIcon);
    switch (m_destination) {
    case MirrorDestination::browser:
        alert->setInformativeText(tr("Use a trusted network. Enter the code on the TV you want to use. The broadcast travels "
                                     "over local HTTP."));
        break;
    // The paired receiver gets this question only with "Also show in VLC Browse" checked. Without
    // it, startAction() launches directly.
    case MirrorDestination::paired: alert->setInformativeText(tr("The paired TV can open the broadcast from VLC Browse.")); break;
    case MirrorDestination::browse:
        alert->setInformativeText(tr("Use a trusted network. The first TV to open the live item in VLC receives the "
                                     "broadcast."));
        break;
    }
    // setTextFormat() on the alert covers the main text only. The informative text has its own
    // label, which Qt creates when that text is set, so the lookup has to follow the switch. It
    // goes by Qt's internal object name, and a label that is not found is simply left as it is.
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QPushButton* start = alert->addButton(tr("Start Live Broadcast"), QMessageBox::AcceptRole);
    start->setObjectName(QStringLiteral("startBroadcastButton"));
    QPushButton* cancel = alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelBroadcastButton"));
    // Escape and closing the alert's window count as Cancel, so neither of them can start a
    // broadcast. Enter presses the default button, which is the start button.
    alert->setEscapeButton(cancel);
    alert->setDefaultButton(start);
    // launch() checks the source and the model again, since both may have changed while the
    // question was open.
    connect(start, &QPushButton::clicked, this, [this] { launch(); });
    return alert;
}

// Ties the state to the widgets. The renderer comes first because the presenter's callback and the
// listing loop schedule passes on it, and the first render comes last because render() calls
// sync() on the presenter.
void ScreenMirrorView::bindState()
{
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    // A pairing finished in the panel returns to the form by itself.
    m_renderer->onChange([this] { return m_remote.connectionState(); }, [this](VlcConnectionState state) {
        // Reactions run on a change only, so a panel opened while VLC is already connected stays
        // open. Reactions also run before the render of the same pass, so that render already
        // shows the form again.
        if (state == VlcConnectionState::connected && m_showingPairing)
            setShowingPairing(false);
    });
    m_renderer->setRender([this] { render(); });

    // m_confirmBrowser is the flag behind the question: startAction() sets it, render() has the
    // presenter follow it through sync(), and the second callback writes the presenter's answer
    // back.
    m_confirmation = new DialogPresenter(
        this, [this] { return m_confirmBrowser; },
        [this](bool presented) {
            m_confirmBrowser = presented;
            m_renderer->schedule();
        },
        [this](QWidget* window) { return makeConfirmation(window); }, this);

    // The listing loop, keyed on the pairing panel: it runs while the form shows and the sheet
    // is on screen.
    m_refresh = new KeyedTask<bool>(this, [this](bool showingPairing, std::stop_token stop) {
        return refreshLoop(showingPairing, std::move(stop));
    });
    m_refresh->setKey(m_showingPairing);
    // Run at once and not queued, so that the constructor's fitHeight() measures rows whose texts
    // and visibility are already right.
    m_renderer->renderNow();
}

// Looks the chosen id up in the latest list, so a source that has vanished gives nothing even
// while m_selected still names it. canStart() and launch() both go through here and never act on
// the bare id.
std::optional<MirrorSource> ScreenMirrorView::selection() const
{
    if (m_selected.isEmpty())
        return std::nullopt;
    for (const MirrorSource& source : m_sources)
        if (source.id == m_selected)
            return source;
    return std::nullopt;
}

// Needs a pairing as well as a live connection. When it is false, render() tells the two cases
// apart: paired gives "Reconnect required", unpaired gives "Pairing required".
bool ScreenMirrorView::vlcConnected() const
{
    return m_remote.isPaired() && m_remote.connectionState() == VlcConnectionState::connected;
}

// The conditions that all receivers share: a listed source, sharing switched on, and a model that
// is neither busy nor already mirroring or about to. For the paired receiver render() also asks
// for a connected and idle VLC before it enables the button.
bool ScreenMirrorView::canStart() const
{
    return selection() && m_model.isSharing() && !m_model.isBusy() && !m_model.mirrorActive() && !m_model.mirrorStarting();
}

// A busy remote blocks the dismissal only while the pairing panel is open; from the form the sheet
// can be closed at any time.
bool ScreenMirrorView::dismissBlocked() const
{
    return m_showingPairing && m_remote.isBusy();
}

// Copies state into the widgets and never reads a choice back from them, so it can run any number
// of times. It is the last step of a renderer pass; code that changes state calls
// m_renderer->schedule() and leaves this call to the pass.
void ScreenMirrorView::render()
{
    m_form->setVisible(!m_showingPairing);
    m_pairingPanel->setVisible(m_showingPairing);

    renderSources();
    {
        // Without the blockers the check boxes and the slider would report these writes as if the
        // user had made them, and their handlers would store the values and schedule another pass.
        // The block ends with the braces, so the user's next input gets through.
        const QSignalBlocker quality(m_quality), frameRate(m_frameRate), optimize(m_optimize), audio(m_audio),
            timing(m_audioTiming), slider(m_audioSlider), cursor(m_cursor), browse(m_browseToggle);
        m_quality->setCurrentIndex(int(std::find(MirrorQualities::all.begin(), MirrorQualities::all.end(), m_options.quality)
                                       - MirrorQualities::all.begin()));
        m_frameRate->setCurrentIndex(m_options.fps == 60 ? 1 : 0);
        m_optimize->setCurrentIndex(m_options.favorMotionDetail ? 1 : 0);
        m_audio->setChecked(m_options.audio);
        m_audioTiming->setChecked(m_showingAudioTiming);
        // The reverse of the slider's handler, in whole numbers: an offset between two steps puts
        // the slider on the step nearer to zero, while the label below still gives the exact
        // milliseconds.
        m_audioSlider->setValue(m_options.audioOffsetMilliseconds / audioTimingStep);
        m_cursor->setChecked(m_options.cursor);
        m_browseToggle->setChecked(m_options.browse);
    }
    m_audioTiming->setArrowType(m_showingAudioTiming ? Qt::DownArrow : Qt::RightArrow);
    m_audioTiming->setVisible(m_options.audio);
    // Needs both flags. m_showingAudioTiming is kept while audio is off, so turning audio on again
    // brings the slider back if it was open before.
    m_audioTimingContent->setVisible(m_options.audio && m_showingAudioTiming);
    const QString timingLabel = audioTimingLabel(m_options.audioOffsetMilliseconds);
    setLabelText(m_audioTimingValue, timingLabel);
    m_audioSlider->setAccessibleDescription(timingLabel);
    m_audioNotePlace->setVisible(m_options.audio);
    // The prefix of the id tells a window from a screen. With audio on, an id such as "window-12"
    // shows the note; with other ids only the note's reserved place remains.
    m_audioNote->setVisible(m_options.audio && m_selected.startsWith(QStringLiteral("window-")));

    const bool connected = vlcConnected();
    const bool paired = m_destination == MirrorDestination::paired;
    m_receiver->setSelected(int(std::find(allMirrorDestinations.begin(), allMirrorDestinations.end(), m_destination)
                                - allMirrorDestinations.begin()));
    m_receiverDetails->setCurrentWidget(paired ? m_pairedRows
                                        : m_destination == MirrorDestination::browse ? static_cast<QWidget*>(m_browseHint)
                                                                                       : m_browserHint);
    setLabelText(m_vlcState, connected ? tr("Connected") : m_remote.isPaired() ? tr("Reconnect required") : tr("Pairing required"));
    // Read under the server's lock on every render; no copy is kept.
    const std::optional<QString> receiver = m_model.server().currentReceiverAddress();
    // Without a receiver the whole row goes, title included, and the label is emptied so that it
    // keeps no old address.
    m_currentReceiverRow->setVisible(receiver.has_value());
    setLabelText(m_currentReceiver, receiver.value_or(QString()));

    m_error->setVisible(m_errorMessage.has_value());
    setLabelText(m_error, m_errorMessage.value_or(QString()));
    const QString& mirrorMessage = m_model.mirrorMessage();
    m_mirrorMessage->setVisible(!mirrorMessage.isEmpty());
    setLabelText(m_mirrorMessage, mirrorMessage);

    // Offered only when the paired receiver is chosen and VLC is not connected. A first pairing
    // and a reconnection open the same panel; only the title differs.
    m_pair->setVisible(paired && !connected);
    m_pair->setText(m_remote.isPaired() ? tr("Reconnect VLC\u2026") : tr("Pair TV\u2026"));
    m_pair->setEnabled(!m_remote.isBusy());
    switch (m_destination) {
    case MirrorDestination::paired: m_startButton->setText(tr("Start Mirroring on TV")); break;
    case MirrorDestination::browse: m_startButton->setText(tr("Start for VLC Browse")); break;
    case MirrorDestination::browser: m_startButton->setText(tr("Start for TV Browser")); break;
    }
    // The browse and browser receivers need no connection to VLC. For the paired one the button
    // also waits until VLC is connected and has no work under way.
    m_startButton->setEnabled(canStart() && (!paired || (connected && !m_remote.isBusy())));
    // Going back removes the inspector, so the button is off while VLC is busy, just as reject()
    // holds back a dismissal in that state.
    m_back->setEnabled(!m_remote.isBusy());

    m_confirmation->sync();
}

// Refills the picker only when the list differs from m_listed, the one it was last filled from, so
// a refresh that finds the same sources leaves the entries alone. The count test covers the first
// pass: both lists are then empty and equal, but the "Choose a screen or window" row still has to
// be added.
void ScreenMirrorView::renderSources()
{
    // With no sources and no listing under way, both rows are hidden; the minimum height of their
    // slot keeps the place free.
    m_progressRow->setVisible(m_loading && m_sources.isEmpty());
    m_sourceRow->setVisible(!m_sources.isEmpty());
    const QSignalBlocker blocker(m_source);
    if (m_listed != m_sources || m_source->count() == 0) {
        m_listed = m_sources;
        m_source->clear();
        m_source->addItem(tr("Choose a screen or window"), QString());
        for (const MirrorSource& source : m_sources)
            m_source->addItem(source.title, source.id);
    }
    // An empty m_selected, or an id that is not in the list, ends at row 0, the prompt to choose.
    const int index = m_source->findData(m_selected);
    m_source->setCurrentIndex(index < 0 ? 0 : index);
}

// Switches between the form and the pairing panel. The early return keeps a repeated call from
// making a second inspector. The new key stops the listing loop when the panel opens and starts it
// again when it closes; the visible change follows in the next pass.
void ScreenMirrorView::setShowingPairing(bool shown)
{
    if (m_showingPairing == shown)
        return;
    m_showingPairing = shown;
    if (shown) {
        // A fresh panel each time: its code entry and disclosure start anew.
        m_pairingInspector = new FireTVInspector(m_model, m_remote, true, m_pairingPanel);
        // These two limits bound what the inspector adds to the sheet's height, however much or
        // little it has to show.
        m_pairingInspector->setMinimumHeight(300);
        m_pairingInspector->setMaximumHeight(420);
        // The cast relies on buildPairingPanel() having given the panel a QVBoxLayout. Index 0
        // puts the inspector above the back row, and the stretch gives it the spare height.
        static_cast<QVBoxLayout*>(m_pairingPanel->layout())->insertWidget(0, m_pairingInspector, 1);
    } else if (m_pairingInspector) {
        // Hidden at once, which takes it out of the layout, but deleted only from the event loop,
        // so that a handler of the inspector that may still be running keeps its object.
        m_pairingInspector->hide();
        m_pairingInspector->deleteLater();
        m_pairingInspector = nullptr;
    }
    m_refresh->setKey(shown);
    m_renderer->schedule();
}

// Handles the start button. A start that needs the user's consent only raises m_confirmBrowser
// here; the next pass presents the question, and its start button calls launch().
void ScreenMirrorView::startAction()
{
    // Only a broadcast that nothing but the paired VLC can open starts without asking.
    if (m_destination == MirrorDestination::paired && !m_options.browse) {
        launch();
        return;
    }
    m_confirmBrowser = true;
    m_renderer->schedule();
}

// Reached from the start button or from the confirmation. It repeats the checks because a button's
// enabled state is only as fresh as the last pass, and it returns silently when the source has
// gone or the model cannot start now.
void ScreenMirrorView::launch()
{
    const std::optional<MirrorSource> source = selection();
    if (!source || !canStart())
        return;
    // Worked on as a copy: the flags set below belong to this start and must not alter the check
    // box's state in m_options.
    MirrorOptions options = m_options;
    // The destination decides the flags. Paired with the Browse box checked gives browser false,
    // browse true and sendToTV true; VLC Browse gives false, true, false; the TV browser gives
    // true, false, false, even if the box was left checked.
    options.browser = m_destination == MirrorDestination::browser;
    options.browse = m_destination == MirrorDestination::browse
        || (m_destination == MirrorDestination::paired && m_options.browse);
    const bool sendToTV = m_destination == MirrorDestination::paired;
    // The model's task outlives the sheet, which the model closes when it accepts.
    spawn(&m_model, [start = m_start, source = *source, options, sendToTV](std::stop_token) -> QCoro::Task<void> {
        // Uses captured copies only and no member of the sheet, which may be gone before the start
        // has finished.
        co_await start(source, options, sendToTV);
    });
}

// Lists the sources, waits for refreshPause and lists again until it is stopped or the sheet is
// destroyed. With the pairing panel open it returns at once, so no listing runs behind the panel.
// The function it returns is empty on both paths.
QCoro::Task<std::function<void()>> ScreenMirrorView::refreshLoop(bool showingPairing, std::stop_token stop)
{
    if (showingPairing)
        co_return {};
    // The sheet can be destroyed during any co_await. This guard lives in the coroutine's own
    // frame, so it can still be checked afterwards, and it has to be checked before a member is
    // used again.
    const QPointer<ScreenMirrorView> self(this);
    while (self && !stop.stop_requested()) {
        co_await loadSources(stop);
        if (!self)
            break;
        // A precise timer on the monotonic clock; a stop ends the wait (and the loop) at once.
        co_await sleepFor(refreshPause, stop);
    }
    co_return {};
}

// Does one listing and turns its result into sources, selection and message. Before the await it
// may use members freely; after it, only once `self` has been checked.
QCoro::Task<void> ScreenMirrorView::loadSources(std::stop_token stop)
{
    // A call made while another run is marked as loading returns without listing; the loop simply
    // tries again after its pause.
    if (m_loading)
        co_return;
    // Set only when there is nothing to show yet, so the progress row appears for a first listing
    // or after an empty or failed one, and a routine refresh leaves the picker in view.
    m_loading = m_sources.isEmpty();
    m_renderer->schedule();
    const QPointer<ScreenMirrorView> self(this);
    // Having a value is what marks success: a listing that worked but found nothing holds an empty
    // list, while a failed one holds no list at all.
    std::optional<QList<MirrorSource>> listed;
    QString failure;
    try {
        listed = co_await MirrorSource::available(m_model.mirrorBackend());
    } catch (const MirrorCaptureError& error) {
        failure = error.message();
    }
    if (!self)
        co_return;
    // Asked for before the fields below change, which works because the pass is queued: it runs in
    // a later turn, after this function has set them. The early return for a stopped run is
    // covered as well.
    m_renderer->schedule();
    // A run that was stopped meanwhile keeps nothing of what it found.
    if (stop.stop_requested()) {
        // Has to be cleared here too, or the next run would return at its first check and the
        // progress would stay.
        m_loading = false;
        co_return;
    }
    if (listed) {
        m_errorMessage.reset();
        m_sources = *listed;
        // The first source is chosen for the user once, from the first list that has any. After
        // that a cleared selection stays cleared until the user picks something, so the sheet
        // never switches to another screen or window by itself.
        if (!m_offeredInitialSource && !m_sources.isEmpty()) {
            m_selected = m_sources.first().id;
            m_offeredInitialSource = true;
        }
        // Tells two cases apart. If nothing was chosen there is nothing to report; if an id such
        // as "window-12" was chosen and is no longer listed, the user is told and the id is
        // dropped.
        if (!selection()) {
            if (!m_selected.isEmpty())
                m_errorMessage = tr(vanishedText);
            m_selected.clear();
        }
        // Comes after the check for a vanished source, so when the list is empty this text
        // replaces that one.
        if (m_sources.isEmpty())
            m_errorMessage = tr(emptyText);
    } else {
        // A failure also drops the old list, so selection() gives nothing and the start button
        // goes off. The emptied list makes the next run show the progress again.
        m_sources.clear();
        m_selected.clear();
        m_errorMessage = tr(listingFailedText) + failure;
    }
    m_loading = false;
}

// Does nothing when no request is pending, so the back button and hideEvent() can both call it
// without asking first.
void ScreenMirrorView::declinePendingTrust()
{
    if (m_remote.trustRequest())
        m_remote.cancelTrust();
}

// Wrapped texts make the height depend on the width, so the layout is asked for its height at
// sheetWidth; the plain size hint serves when no row depends on the width. The size is set only
// when it differs, since this runs on each layout request and setting it can lead to further
// layout work.
void ScreenMirrorView::fitHeight()
{
    QLayout* rows = layout();
    const int height = rows->hasHeightForWidth() ? rows->totalHeightForWidth(sheetWidth) : rows->totalSizeHint().height();
    if (size() != QSize(sheetWidth, height))
        setFixedSize(sheetWidth, height);
}

// Showing, hiding or rewording a row makes Qt post a layout request to the sheet, so render() and
// setShowingPairing() do not have to call fitHeight() themselves.
bool ScreenMirrorView::event(QEvent* event)
{
    const bool handled = QDialog::event(event);
    // The sheet's height follows what it shows (the form's rows, or the pairing panel).
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

// Cancel, Escape and closing the window all come through here, so one check covers them. Returning
// without the base call leaves the sheet open.
void ScreenMirrorView::reject()
{
    // The user's dismissal waits while VLC is busy pairing in the panel; the model's close
    // (its flag cleared) always goes through.
    if (dismissBlocked() && m_model.showMirroring())
        return;
    QDialog::reject();
}

// A spontaneous hide comes from the window system, for example when the window is minimised. The
// sheet is then still in use, so the pending prompt is kept.
void ScreenMirrorView::hideEvent(QHideEvent* event)
{
    // A certificate prompt left pending in the pairing panel is declined as the sheet goes.
    if (!event->spontaneous() && m_showingPairing)
        declinePendingTrust();
    QDialog::hideEvent(event);
}

} // namespace corvane::ui
