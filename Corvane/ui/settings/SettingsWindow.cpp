/*
 * Builds a fixed-size window with four settings tabs and keeps their controls in step with the
 * application model. The constructor creates the panes, restores the stored tab, and only then
 * starts a renderer that calls render() as the model changes. Data flows one way on each side:
 * render() copies model state into widgets, and user actions write to the model or start a
 * coroutine whose effects come back through a later render. The window's own state is three flags,
 * two for running clear operations and one for the history confirmation; changing one is followed
 * by a render.
 */
#include "Corvane/ui/settings/SettingsWindow.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/inspector/DiscoveryRecoveryControls.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/DialogPresenter.h"
#include "Corvane/ui/kit/LayoutRows.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/settings/NetworkInterfacePicker.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikSettingsPanes.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <array>

namespace corvane::ui {

namespace {

struct PaneInfo {
    CorvaneSettingsPane pane;
    // The text saved in the defaults. If it changes, a choice saved under the old text no longer
    // matches and General opens instead.
    const char* raw;
    const char* title;
    const char* symbol;
};

// The order matters: rawValue() uses the enumerator as an index here, and the constructor uses the
// same positions for the pane contents and the tab index. A new pane needs its entry at the
// position of its enumerator and its content at the same place in the constructor's array.
constexpr std::array<PaneInfo, 4> panes{{
    {CorvaneSettingsPane::general, "general", QT_TRANSLATE_NOOP("SettingsWindow", "General"), "gearshape"},
    {CorvaneSettingsPane::sharing, "sharing", QT_TRANSLATE_NOOP("SettingsWindow", "Sharing"), "network"},
    {CorvaneSettingsPane::storage, "storage", QT_TRANSLATE_NOOP("SettingsWindow", "Storage"), "internaldrive"},
    {CorvaneSettingsPane::vossik, "vossik", QT_TRANSLATE_NOOP("SettingsWindow", "Updates"), "arrow.triangle.2.circlepath"},
}};

// The margins of every pane, the maker's Updates pane included.
QMargins paneMargins()
{
    const QStyle* style = QApplication::style();
    return {style->pixelMetric(QStyle::PM_LayoutLeftMargin), style->pixelMetric(QStyle::PM_LayoutTopMargin),
            style->pixelMetric(QStyle::PM_LayoutRightMargin), style->pixelMetric(QStyle::PM_LayoutBottomMargin)};
}

// A pane's form: titled groups of rows, top-aligned.
QWidget* makePane(const QString& objectName)
{
    auto* pane = new QWidget;
    pane->setObjectName(objectName);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(paneMargins());
    layout->setAlignment(Qt::AlignTop);
    return pane;
}

QFormLayout* addSection(QWidget* pane, const QString& title)
{
    auto* group = new QGroupBox(title, pane);
    auto* form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    // The cast relies on the pane coming from makePane(), which gives it a vertical box layout; a
    // pane with another layout must not be passed in.
    static_cast<QVBoxLayout*>(pane->layout())->addWidget(group);
    return form;
}

QLabel* wrappedText(const QString& objectName, const QString& text, TextStyle style, bool secondary)
{
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    // Without this the label guesses the format, and text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, style, secondary);
    return label;
}

QLabel* valueLabel(const QString& objectName)
{
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QPushButton* button(const QString& objectName, const QString& title)
{
    auto* result = new QPushButton(title);
    result->setObjectName(objectName);
    return result;
}

// A control at its own size at the row's leading or trailing edge.
QWidget* aligned(QWidget* control, Qt::Alignment edge)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the spare width, so the control is pushed to the other side and keeps its
    // own size. An edge other than left or right adds no stretch.
    if (edge == Qt::AlignRight)
        layout->addStretch();
    layout->addWidget(control);
    if (edge == Qt::AlignLeft)
        layout->addStretch();
    return row;
}

// render() runs again and again as the model changes, so this helper and the next touch a widget
// only when its value really differs.
void setLabelText(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

void setEnabledIfChanged(QWidget* widget, bool enabled)
{
    if (widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

} // namespace

QString rawValue(CorvaneSettingsPane pane)
{
    return QLatin1String(panes[std::size_t(pane)].raw);
}

// The inverse of rawValue(). The match is exact, case included: "storage" gives the Storage pane,
// while "Storage" gives no value and leaves the fallback to the caller.
std::optional<CorvaneSettingsPane> settingsPane(const QString& rawValue)
{
    for (const PaneInfo& info : panes)
        if (rawValue == QLatin1String(info.raw))
            return info.pane;
    return std::nullopt;
}

SettingsWindow::SettingsWindow(AppModel& model, OpenWindow openWindow, QWidget* parent)
    : QWidget(parent), m_model(model), m_vossik(model.vossik()), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("settingsWindow"));
    vossik::vossikCloseOnKeys(this);
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("settingsTabs"));
    m_tabs->setDocumentMode(true);
    layout->addWidget(m_tabs);

    // The list is evaluated from left to right and must follow the order of the panes table. All
    // four panes have to exist before the first render, which uses the widgets these functions
    // store in members.
    const std::array<QWidget*, 4> contents{makeGeneral(), makeSharing(), makeStorage(), makeUpdates()};
    for (std::size_t i = 0; i < panes.size(); ++i)
        m_tabs->addTab(contents[i], SymbolIcon::icon(QLatin1String(panes[i].symbol)), tr(panes[i].title));

    // The stored pane; a text that names no pane opens General.
    const CorvaneSettingsPane shown =
        settingsPane(m_model.defaults().string(paneKey)).value_or(CorvaneSettingsPane::general);
    m_tabs->setCurrentIndex(int(shown));
    setWindowTitle(m_tabs->tabText(int(shown)));
    // Connected only after the stored pane has been read and shown. Adding the first tab already
    // makes it current and emits this signal, so an earlier connection would overwrite a stored
    // "storage" with "general" before it was read.
    connect(m_tabs, &QTabWidget::currentChanged, this, &SettingsWindow::selectPane);

    // Created before the first render because render() ends by calling sync() on it. It receives a
    // way to read the flag, a way to write it and a function that builds the dialog; writing the
    // flag schedules a render, so the window and the dialog follow the same state.
    m_historyConfirmation = new DialogPresenter(
        this, [this] { return m_confirmingHistoryClear; },
        [this](bool presented) {
            m_confirmingHistoryClear = presented;
            m_renderer->schedule();
        },
        [this](QWidget* window) { return confirmHistoryClear(window); }, this);

    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->setRender([this] { render(); });
    // The panes are built without model values, so this first pass fills them in before the window
    // is used.
    m_renderer->renderNow();
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::selectPane(int index)
{
    // The tab widget reports -1 when no page is current; the check keeps that from being used as
    // an index into the table.
    if (index < 0 || std::size_t(index) >= panes.size())
        return;
    m_model.defaults().set(paneKey, QLatin1String(panes[std::size_t(index)].raw));
    setWindowTitle(m_tabs->tabText(index));
}

QWidget* SettingsWindow::makeGeneral()
{
    QWidget* pane = makePane(QStringLiteral("generalPane"));
    QFormLayout* form = addSection(pane, tr("Sharing"));
    m_keepAwake = new QCheckBox(tr("Keep this computer awake while sharing"));
    m_keepAwake->setObjectName(QStringLiteral("keepAwakeSwitch"));
    // The signal also fires when code changes the box, which is why render() blocks it there. The
    // comparison spares the model a write of the value it already has.
    connect(m_keepAwake, &QCheckBox::toggled, this, [this](bool on) {
        if (m_model.keepMacAwake() != on)
            m_model.setKeepMacAwake(on);
    });
    form->addRow(m_keepAwake);
    form->addRow(wrappedText(QStringLiteral("keepAwakeNote"), tr("Keep a laptop\u2019s lid open while sharing."),
                             TextStyle::caption, true));
    return pane;
}

QWidget* SettingsWindow::makeSharing()
{
    QWidget* pane = makePane(QStringLiteral("sharingPane"));
    QFormLayout* network = addSection(pane, tr("Local Network"));
    m_libraryName = valueLabel(QStringLiteral("libraryName"));
    m_libraryName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    network->addRow(tr("Library name"), aligned(m_libraryName, Qt::AlignRight));
    // As wide as its longest title needs (a link-local IPv6 address carries its zone too): the
    // menu has the whole row under its label.
    m_picker = new NetworkInterfacePicker;
    m_picker->setMinimumWidth(170);
    auto* pickerLabel = new QLabel(tr("Network interface"));
    // The label sits in a row of its own, so the form does not link it to the menu; the buddy
    // supplies that link for keyboard focus and assistive tools.
    pickerLabel->setBuddy(m_picker);
    network->addRow(pickerLabel);
    network->addRow(aligned(m_picker, Qt::AlignRight));
    m_sharingState = new SymbolLabel;
    m_sharingState->setObjectName(QStringLiteral("sharingState"));
    network->addRow(m_sharingState);
    network->addRow(new DiscoveryRecoveryControls(m_model, false));
    m_checkConnection = button(QStringLiteral("checkConnectionButton"), tr("Check Connection\u2026"));
    connect(m_checkConnection, &QPushButton::clicked, this, [this] {
        // The result shows in the main window's connection-check sheet.
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        // The check starts whether or not a window callback was given; when there is one, the main
        // window is asked for first.
        spawnOn(this, m_model, [](AppModel& model) { return model.checkConnection(); });
    });
    network->addRow(aligned(m_checkConnection, Qt::AlignLeft));

    QFormLayout* access = addSection(pane, tr("Shared Library Access"));
    access->addRow(wrappedText(QStringLiteral("sharedLibraryAccessNote"),
                               tr("Other devices on this local network can browse your shared files while sharing is running."),
                               TextStyle::body, true));
    return pane;
}

QWidget* SettingsWindow::makeStorage()
{
    QWidget* pane = makePane(QStringLiteral("storagePane"));
    QFormLayout* seeking = addSection(pane, tr("Faster Seeking"));
    m_storageLimit = new QComboBox;
    m_storageLimit->setObjectName(QStringLiteral("storageLimitPicker"));
    m_storageLimit->setAccessibleName(tr("Maximum prepared-copy storage"));
    // The number travels as item data because the title is translated. The handler below reads it
    // from there, and render() finds the item to select by it.
    for (int limit : storageLimits)
        m_storageLimit->addItem(tr("%1 GiB").arg(limit), limit);
    // Emitted for a user's choice only, so the selection made in render() does not come back as a
    // write. Choosing the limit already in force changes nothing.
    connect(m_storageLimit, &QComboBox::activated, this, [this](int index) {
        const int limit = m_storageLimit->itemData(index).toInt();
        if (limit != m_model.preparedStorageLimitGiB())
            m_model.setPreparedStorageLimitGiB(limit);
    });
    seeking->addRow(tr("Maximum prepared-copy storage"), aligned(m_storageLimit, Qt::AlignRight));

    m_figures = new QWidget;
    m_figures->setObjectName(QStringLiteral("storageFigures"));
    // The figures are a form; the warning, which comes and goes, sits under it (never a form's
    // last row: a form lays a hidden last row out past the end of its rows), in a room kept for
    // its line while the figures show, so the buttons below stay put as it comes and goes.
    auto* figuresColumn = new QVBoxLayout(m_figures);
    figuresColumn->setContentsMargins(0, 0, 0, 0);
    auto* figures = new QFormLayout;
    figures->setContentsMargins(0, 0, 0, 0);
    figuresColumn->addLayout(figures);
    m_used = valueLabel(QStringLiteral("usedValue"));
    m_completed = valueLabel(QStringLiteral("completedCopiesValue"));
    m_protected = valueLabel(QStringLiteral("protectedValue"));
    figures->addRow(tr("Used"), m_used);
    figures->addRow(tr("Completed copies"), m_completed);
    figures->addRow(tr("Protected for playback"), m_protected);
    m_overLimit = wrappedText(QStringLiteral("storageLimitWarning"),
                              tr("Copies needed for playback exceed this limit. New preparation will wait for space."),
                              TextStyle::caption, false);
    setTextColor(m_overLimit, problemColor());
    auto* overLimitArea = new ReservedArea;
    overLimitArea->setObjectName(QStringLiteral("storageLimitWarningArea"));
    overLimitArea->column()->addWidget(m_overLimit);
    // Measured from the warning's own font, which wrappedText() has set by now; with a line
    // spacing of 15, the area stays at least 15 high while the warning is hidden.
    overLimitArea->setFloor(QFontMetrics(m_overLimit->font()).lineSpacing());
    figuresColumn->addWidget(overLimitArea);
    seeking->addRow(m_figures);

    // The spinner comes back through a reference to the member pointer, so each call fills the
    // member that render() later shows or hides. It starts hidden because no operation is running
    // yet.
    const auto spinnerRow = [](BusySpinner*& spinner, QPushButton* action, const QString& spinnerName) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        spinner = new BusySpinner(16);
        spinner->setObjectName(spinnerName);
        spinner->hide();
        layout->addWidget(spinner, 0, Qt::AlignVCenter);
        layout->addWidget(action, 0, Qt::AlignVCenter);
        layout->addStretch();
        return row;
    };
    m_clearPrepared = button(QStringLiteral("clearPreparedButton"), tr("Clear Unused Prepared Copies"));
    m_clearPrepared->setToolTip(tr("Keeps original files and prepared copies needed for playback."));
    // The two member pointers pair the flag with the operation it guards; render() must read the
    // same flag for this button and its spinner.
    connect(m_clearPrepared, &QPushButton::clicked, this,
            [this] { runClearing(&SettingsWindow::m_clearingPrepared, &AppModel::clearPreparedCopies); });
    seeking->addRow(spinnerRow(m_preparedSpinner, m_clearPrepared, QStringLiteral("clearPreparedSpinner")));

    QFormLayout* previews = addSection(pane, tr("Previews and Continue Watching"));
    m_clearPreviews = button(QStringLiteral("clearPreviewsButton"), tr("Clear Previews"));
    connect(m_clearPreviews, &QPushButton::clicked, this,
            [this] { runClearing(&SettingsWindow::m_clearingPreviews, &AppModel::clearPreviewCache); });
    previews->addRow(spinnerRow(m_previewsSpinner, m_clearPreviews, QStringLiteral("clearPreviewsSpinner")));
    m_clearHistory = button(QStringLiteral("clearContinueWatchingButton"), tr("Clear Continue Watching\u2026"));
    connect(m_clearHistory, &QPushButton::clicked, this, [this] {
        // The click only records the request. The dialog is handled by the presenter when the
        // scheduled render reaches sync().
        m_confirmingHistoryClear = true;
        m_renderer->schedule();
    });
    previews->addRow(aligned(m_clearHistory, Qt::AlignLeft));
    return pane;
}

QWidget* SettingsWindow::makeUpdates()
{
    vossik::VossikSettingsConfiguration configuration;
    configuration.privacySummary = privacySummary(m_vossik.configuration().isAppStore, m_vossik.supportsRetailServices());
    configuration.showsRecommendations = true;
    // The callback is handed to a pane of another library, so it holds a guarded pointer and does
    // nothing once the window is gone.
    const QPointer<SettingsWindow> self(this);
    auto* pane = new vossik::VossikSettingsPane(m_vossik.actions(), configuration, [self] {
        if (!self)
            return;
        // The app-store edition skips the update window, as does a window created without a
        // callback; the check itself is started in either case.
        if (!self->m_vossik.configuration().isAppStore && self->m_openWindow)
            self->m_openWindow(QStringLiteral("software-update"));
        spawnOn(self, self->m_vossik, [](VossikService& service) { return service.checkForUpdates(true); });
    });
    // Replaces the margins the framework's pane came with, so its content lines up with the other
    // three tabs.
    pane->layout()->setContentsMargins(paneMargins());
    // The framework's pane is taller than the window: it scrolls.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("updatesScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the pane follow the viewport's width instead of keeping its own size. The scroll area
    // takes ownership of the pane in setWidget().
    scroll->setWidgetResizable(true);
    scroll->setWidget(pane);
    return scroll;
}

// The first matching case wins, so the app-store text is used even if retail services are
// supported too. With neither flag set, the text about a distribution provider is returned; the
// sentence on local data opens all three.
QString SettingsWindow::privacySummary(bool appStore, bool retailServices)
{
    const QString local = tr("Your media, filenames, thumbnails, and playback positions stay on your computer and local network.");
    if (appStore)
        return local + u' '
            + tr("The app store handles updates. Vossik receives usage reports only if you turn on sharing. This edition shows no "
                 "Vossik news or recommendations. Website, account and support links open in your browser only when you choose them.");
    if (retailServices)
        return local + u' '
            + tr("Recommendations and their icons are bundled with Corvane and rotate locally. Public update and news checks send "
                 "Corvane\u2019s version, system version, and distribution channel, without an account or device identifier. "
                 "Vossik receives the connection\u2019s IP address.");
    return local + u' '
        + tr("Your distribution provider manages updates. Website, account and support links open in your browser when you choose them.");
}

void SettingsWindow::chooseAddress(const QString& address)
{
    // The picker also reports a choice of the item already shown; returning here keeps that from
    // starting another task.
    if (address == m_model.selectedAddress())
        return;
    // Set before the task starts, because the task compares against it. If A and then B are chosen
    // while the model is busy, both tasks wait; the one for A then finds B selected and stops, and
    // the one for B applies the change.
    m_model.setSelectedAddress(address);
    // Applied when the model is next idle (a choice made during an operation is not lost),
    // and only while it is still the choice: a later one replaces it. The model runs it, so
    // closing the window loses nothing.
    spawn(&m_model, [model = QPointer<AppModel>(&m_model), address](std::stop_token) -> QCoro::Task<void> {
        if (!model)
            co_return;
        co_await model->waitUntilIdle();
        // Everything is tested again after the wait: during it the model may have been destroyed,
        // begun to shut down or been given another address.
        if (model && !model->shuttingDown() && model->selectedAddress() == address)
            co_await model->networkSelectionChanged();
    });
}

void SettingsWindow::runClearing(bool SettingsWindow::*flag, QCoro::Task<void> (AppModel::*operation)())
{
    // The flag holds from the click until the operation returns, whatever its outcome.
    this->*flag = true;
    // Rendered at once rather than scheduled, so the button is already disabled before the
    // operation starts and a second click cannot start it twice.
    m_renderer->renderNow();
    spawn(this, [self = QPointer<SettingsWindow>(this), flag, operation](std::stop_token) -> QCoro::Task<void> {
        co_await (self->m_model.*operation)();
        // The window may have been closed during the wait, so the flag and the renderer are used
        // only if it still exists.
        if (self) {
            // QPointer has no operator for member pointers, so the plain pointer is taken first.
            self.data()->*flag = false;
            self->m_renderer->schedule();
        }
    });
}

QDialog* SettingsWindow::confirmHistoryClear(QWidget* window)
{
    auto* alert = new QMessageBox(window);
    alert->setObjectName(QStringLiteral("clearContinueWatchingAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(tr("Clear all Continue Watching positions?"));
    alert->setInformativeText(tr("This removes the saved resume position for every item on this computer."));
    QPushButton* cancel = alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* clear = alert->addButton(tr("Clear Positions"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("clearPositionsButton"));
    // Cancel answers both Enter and Escape, so the positions are removed only by choosing the
    // other button on purpose.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    const QPointer<AppModel> model(&m_model);
    connect(clear, &QPushButton::clicked, this, [model] {
        if (!model)
            return;
        // The order counts: the history is emptied first so that the save stores the empty state,
        // and the message follows once both calls have returned.
        model->history().clear();
        model->saveHistory();
        model->setStatusMessage(tr("Continue Watching cleared."));
    });
    return alert;
}

// Brings the widgets in line with the model and the window's flags. It can run at any time and any
// number of times, so it must not write settings back: each control is either compared first,
// blocked, or connected to a signal that only a user's choice emits.
void SettingsWindow::render()
{
    const AppModel& model = m_model;
    const bool busy = model.isBusy();

    // General
    if (m_keepAwake->isChecked() != model.keepMacAwake()) {
        const QSignalBlocker blocker(m_keepAwake);
        m_keepAwake->setChecked(model.keepMacAwake());
    }

    // Sharing: the name VLC lists is the one the server advertises.
    setLabelText(m_libraryName, visibleName(m_model.server().name()));
    m_picker->setInputs(model.interfaces(),
                        {[this] { return m_model.selectedAddress(); }, [this](const QString& address) { chooseAddress(address); }},
                        !busy);
    // Active sharing is tested first. A request that is not active yet shows the clock, and the
    // pause symbol is left for when sharing is neither running nor requested.
    m_sharingState->setSymbol(model.isSharing()          ? QStringLiteral("dot.radiowaves.left.and.right")
                              : model.sharingRequested() ? QStringLiteral("clock")
                                                         : QStringLiteral("pause.circle"));
    m_sharingState->setText(model.sharingSummary());
    setEnabledIfChanged(m_checkConnection, !busy && !model.checkingConnection());

    // Storage
    const int limitIndex = m_storageLimit->findData(model.preparedStorageLimitGiB());
    if (m_storageLimit->currentIndex() != limitIndex)
        m_storageLimit->setCurrentIndex(limitIndex);
    const auto& storage = model.preparedStorage();
    // Without a storage report the whole block is hidden, and the labels keep their old texts
    // unseen until a report arrives.
    m_figures->setVisible(storage.has_value());
    if (storage) {
        setLabelText(m_used, formattedByteCount(std::int64_t(storage->byteCount)));
        setLabelText(m_completed, formattedCount(storage->fileCount));
        setLabelText(m_protected, formattedByteCount(std::int64_t(storage->protectedByteCount)));
        m_overLimit->setVisible(storage->exceedsLimit());
    }
    m_preparedSpinner->setVisible(m_clearingPrepared);
    // Besides its own flag and the general busy state, this button waits for running preparation
    // to end; the previews button below does not need to.
    setEnabledIfChanged(m_clearPrepared,
                        !m_clearingPrepared && !busy && model.preparationStatus() != QLatin1String("working"));
    m_previewsSpinner->setVisible(m_clearingPreviews);
    setEnabledIfChanged(m_clearPreviews, !m_clearingPreviews && !busy);
    setEnabledIfChanged(m_clearHistory, !model.continueWatching().isEmpty() && !busy);
    // Comes last, so a confirmation requested through the flag is handled after the controls have
    // been updated.
    m_historyConfirmation->sync();
}

} // namespace corvane::ui
