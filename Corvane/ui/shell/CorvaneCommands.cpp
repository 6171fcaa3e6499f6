/*
 * Builds the four menus once and afterwards only updates their items in place. The constructor
 * runs the four build functions, which fill the shared Items pointers and connect the triggers;
 * only then may render() run, since it uses those pointers unchecked. State flows from the model,
 * the VLC client and the maker bridge through render() into titles, symbols, visibility and
 * enabled flags, while a click flows back as a posted task, a direct call or a request to
 * m_openWindow. render() also records which command the sharing item shows, and a click on that
 * item reads the record. install() and installShortcuts() lend the finished items to windows
 * without giving up ownership.
 */
#include "Corvane/ui/shell/CorvaneCommands.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/LibraryRules.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include "maker-framework/VossikMenuActions.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace corvane::ui {

// Plain pointers that own nothing: the actions belong to the menu they were made for, and that
// menu deletes them. They are null until the build function of their menu has run, so an item that
// render() touches must be created there first.
struct CorvaneCommands::Items {
    // File
    QAction* newWindow = nullptr;
    QAction* addFiles = nullptr;
    QAction* addFolder = nullptr;
    QAction* settings = nullptr;
    // Sharing
    QAction* mirror = nullptr;
    QAction* stopMirroring = nullptr;
    // One item for two commands: render() switches its title between start and stop and records
    // the choice in m_sharingItemStops.
    QAction* sharing = nullptr;
    QAction* playFile = nullptr;
    QAction* copyURL = nullptr;
    QAction* prepare = nullptr;
    QAction* prepareAndPlay = nullptr;
    QAction* cancelPreparation = nullptr;
    QAction* refresh = nullptr;
    QAction* showFireTV = nullptr;
    QAction* checkConnection = nullptr;
    // Playback
    QAction* playFolder = nullptr;
    QAction* addToQueue = nullptr;
    QAction* showQueue = nullptr;
    QAction* subtitles = nullptr;
    QAction* allowCompanion = nullptr;
    // Title and symbol come from render(), but the choice between pause and resume is made afresh
    // after the click.
    QAction* pauseResume = nullptr;
    QAction* rewind = nullptr;
    QAction* forward = nullptr;
    // Help
    QAction* help = nullptr;
    QAction* releaseNotes = nullptr;
    QAction* support = nullptr;
    QAction* debugLog = nullptr;
    // The submenu inside Help, owned by the Help menu. Its items have the submenu as parent, not
    // Help.
    QMenu* vossik = nullptr;
    QAction* website = nullptr;
    QAction* account = nullptr;
    QAction* otherApps = nullptr;
    // A separator kept by pointer because render() hides it together with the two retail items;
    // otherwise a line could stay behind with nothing to divide.
    QAction* retailDivider = nullptr;
    QAction* news = nullptr;
    QAction* privacy = nullptr;
    QAction* acknowledgments = nullptr;
    QAction* ffmpegSource = nullptr;
    QAction* checkForUpdates = nullptr;
    QAction* about = nullptr;
};

namespace {

// An enabled state, a title or a presence set only when it differs, so a pass that changes
// nothing leaves the item untouched.
void setEnabled(QAction* action, bool enabled)
{
    if (action->isEnabled() != enabled)
        action->setEnabled(enabled);
}

// Compares the action's own visible flag, which does not depend on whether a menu holding it is
// open at the moment.
void setVisible(QAction* action, bool visible)
{
    if (action->isVisible() != visible)
        action->setVisible(visible);
}

void setTitle(QAction* action, const QString& title)
{
    if (action->text() != title)
        action->setText(title);
}

} // namespace

// The object keeps references to the model, its VLC client and its maker bridge, so the model must
// outlive it. openWindow may be empty: each use checks it first, and whatever else the command
// does still happens.
CorvaneCommands::CorvaneCommands(AppModel& model, OpenWindow openWindow, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_remote(model.remote()),
      m_vossik(model.vossik()),
      m_openWindow(std::move(openWindow)),
      m_items(std::make_unique<Items>())
{
    buildFile();
    buildSharing();
    buildPlayback();
    buildHelp();

    // A child of this object, so it goes with it and its render callback cannot outlive the
    // captured this.
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    // The client and the bridge are watched besides the model because render() reads all three
    // directly; a pairing or an update check may change an item without the model having changed.
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    m_renderer->watch(&m_vossik, &VossikService::changed);
    m_renderer->setRender([this] { render(); });
    // The first pass also gives a title to the items created without one: mirror, sharing,
    // pause/resume and check for updates.
    m_renderer->renderNow();
    // Read again as a menu opens: whether VLC's report is still fresh changes with time alone.
    for (QMenu* menu : {m_file.get(), m_sharing.get(), m_playback.get(), m_help.get()})
        connect(menu, &QMenu::aboutToShow, this, &CorvaneCommands::render);
}

// Defaulted here and not in the header, because destroying the unique_ptr members needs the
// complete types Items and QMenu, which the header only declares. Members go in reverse order, so
// m_items, which owns no action, goes before the menus that delete theirs.
CorvaneCommands::~CorvaneCommands() = default;

// Creates an action and appends it to the menu, so the order of the calls in a build function is
// the order on screen. An empty title is for items whose text render() supplies.
QAction* CorvaneCommands::item(QMenu* menu, const QString& name, const QString& title, const QString& symbol)
{
    // The menu must be the parent: QMenu::addAction() takes no ownership of an existing action,
    // and installShortcuts() recognises the menu's own items by this parent.
    auto* action = new QAction(title, menu);
    action->setObjectName(name);
    setSymbol(action, symbol);
    // Set explicitly, so the icon shows even where the application's default is to leave icons out
    // of menus.
    action->setIconVisibleInMenu(true);
    menu->addAction(action);
    return action;
}

// Remembers the symbol's name in a dynamic property on the action, since a QIcon cannot be
// compared with a name. Render passes can therefore ask for the same symbol again at little cost.
void CorvaneCommands::setSymbol(QAction* action, const QString& symbol)
{
    // The icon is made again only when the symbol changes.
    if (action->property("symbol").toString() == symbol)
        return;
    // The property must change together with the icon: if only the icon were set, the next call
    // would compare with a stale name and could skip a needed change.
    action->setProperty("symbol", symbol);
    action->setIcon(symbol.isEmpty() ? QIcon() : SymbolIcon::icon(symbol));
}

// The operation takes the model by reference and returns the task to await. A model call that
// returns no task has to be wrapped in a small coroutine, as the two prepare items do.
template <typename Operation>
void CorvaneCommands::onModel(Operation operation)
{
    spawnOn(this, m_model, std::move(operation));
}

// Creates the File menu without Quit, which belongs to a window and is appended later by
// install().
void CorvaneCommands::buildFile()
{
    m_file = std::make_unique<QMenu>(tr("&File"));
    m_file->setObjectName(QStringLiteral("fileMenu"));
    Items& i = *m_items;
    i.newWindow = item(m_file.get(), QStringLiteral("newAction"), tr("New"), {});
    // render() never disables this item, so its shortcut keeps working from secondary windows
    // while the main window is closed.
    i.newWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(i.newWindow, &QAction::triggered, this, [this] {
        // Never a second main window: while one shows, nothing happens.
        if (!m_model.isMainWindowVisible() && m_openWindow)
            m_openWindow(QStringLiteral("main"));
    });
    m_file->addSeparator();
    i.addFiles = item(m_file.get(), QStringLiteral("addFilesAction"), tr("Add Files\u2026"), QStringLiteral("doc.badge.plus"));
    i.addFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The flag selects what is added: false here for files, true in the next item for a folder.
    connect(i.addFiles, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.chooseSources(false); }); });
    i.addFolder = item(m_file.get(), QStringLiteral("addFolderAction"), tr("Add Folder\u2026"), QStringLiteral("folder.badge.plus"));
    i.addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    connect(i.addFolder, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.chooseSources(true); }); });
    m_file->addSeparator();
    i.settings = item(m_file.get(), QStringLiteral("settingsAction"), tr("Settings\u2026"), QStringLiteral("gearshape"));
    i.settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // On macOS this role moves the item into the application menu; on other platforms it stays
    // here.
    i.settings->setMenuRole(QAction::PreferencesRole);
    connect(i.settings, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("settings"));
    });
    // Divides Settings from the Quit that install() appends. While nothing follows it, QMenu's
    // default collapsing of separators keeps it out of sight.
    m_file->addSeparator();
}

// Creates the Sharing menu. The tray menu shows these same QAction objects, so a change to an item
// here, its visibility included, appears there too.
void CorvaneCommands::buildSharing()
{
    m_sharing = std::make_unique<QMenu>(tr("&Sharing"));
    m_sharing->setObjectName(QStringLiteral("sharingMenu"));
    QMenu* menu = m_sharing.get();
    Items& i = *m_items;
    i.mirror = item(menu, QStringLiteral("mirrorAction"), {}, QStringLiteral("rectangle.on.rectangle"));
    connect(i.mirror, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        // Called directly instead of through onModel(), so the request reaches the model before
        // the trigger handler returns.
        m_model.requestMirroring();
    });
    i.stopMirroring = item(menu, QStringLiteral("stopMirroringAction"), tr("Stop Mirroring"), QStringLiteral("stop.circle"));
    connect(i.stopMirroring, &QAction::triggered, this,
            [this] { onModel([](AppModel& model) { return model.stopMirroring(std::nullopt); }); });
    i.sharing = item(menu, QStringLiteral("sharingAction"), {}, {});
    // Uses the recorded choice and not the current state. If the item read "Stop Sharing" and
    // sharing ended just before the click, the click still asks for a stop; deciding anew would
    // start sharing, the opposite of what the user read.
    connect(i.sharing, &QAction::triggered, this, [this] {
        // The command the item showed.
        if (m_sharingItemStops)
            onModel([](AppModel& model) { return model.stopSharing(); });
        else
            onModel([](AppModel& model) { return model.startSharing(); });
    });
    menu->addSeparator();
    i.playFile = item(menu, QStringLiteral("playFileAction"), tr("Play Selected File on TV"), QStringLiteral("play.rectangle"));
    i.playFile->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    connect(i.playFile, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.playSelection(); }); });
    i.copyURL = item(menu, QStringLiteral("copyStreamURLAction"), tr("Copy Stream URL"), QStringLiteral("link"));
    i.copyURL->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    connect(i.copyURL, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.copySelectionURL(); }); });
    menu->addSeparator();
    i.prepare = item(menu, QStringLiteral("prepareAction"), tr("Prepare Selected File for Faster Seeking"),
                     QStringLiteral("film.stack"));
    // beginPreparation() is called without awaiting anything, so co_return is what makes the
    // lambda a coroutine. The lambda captures nothing, which matters: a coroutine does not keep
    // its lambda's captures alive once the lambda object is gone. The flag false prepares without
    // playing afterwards.
    connect(i.prepare, &QAction::triggered, this, [this] {
        onModel([](AppModel& model) -> QCoro::Task<void> {
            model.beginPreparation(false);
            co_return;
        });
    });
    i.prepareAndPlay = item(menu, QStringLiteral("prepareAndPlayAction"), tr("Prepare and Play Selected File on TV"),
                            QStringLiteral("play.rectangle.on.rectangle"));
    connect(i.prepareAndPlay, &QAction::triggered, this, [this] {
        onModel([](AppModel& model) -> QCoro::Task<void> {
            // The rule again: the state may have changed since the menu showed it.
            if (model.canPrepareAndPlaySelection())
                model.beginPreparation(true);
            // Reached with nothing begun when the rule no longer holds; the click then ends
            // silently.
            co_return;
        });
    });
    i.cancelPreparation = item(menu, QStringLiteral("cancelPreparationAction"), tr("Cancel Preparation"), QStringLiteral("xmark.circle"));
    // The pending play of the copy, the model's request and the service's job, at once.
    connect(i.cancelPreparation, &QAction::triggered, this, [this] { m_model.cancelPreparation(); });
    menu->addSeparator();
    i.refresh = item(menu, QStringLiteral("refreshLibraryAction"), tr("Refresh Library"), QStringLiteral("arrow.clockwise"));
    i.refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(i.refresh, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.refreshLibrary(); }); });
    i.showFireTV = item(menu, QStringLiteral("showFireTVAction"), tr("Show Fire TV"), QStringLiteral("sidebar.right"));
    i.showFireTV->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    // The inspector flag is set even when no window opener was given. render() leaves this item
    // alone, so it is available in every state.
    connect(i.showFireTV, &QAction::triggered, this, [this] {
        m_model.setShowTVInspector(true);
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
    });
    i.checkConnection = item(menu, QStringLiteral("checkConnectionAction"), tr("Check Connection\u2026"), QStringLiteral("network"));
    connect(i.checkConnection, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        onModel([](AppModel& model) { return model.checkConnection(); });
    });
}

// Creates the Playback menu. The upper items act on the library through the model; the last three
// are commands to the TV and go to the VLC client through the shared onTV helper.
void CorvaneCommands::buildPlayback()
{
    m_playback = std::make_unique<QMenu>(tr("&Playback"));
    m_playback->setObjectName(QStringLiteral("playbackMenu"));
    QMenu* menu = m_playback.get();
    Items& i = *m_items;
    i.playFolder = item(menu, QStringLiteral("playFolderAction"), tr("Play Selected Folder on TV"),
                        QStringLiteral("play.rectangle.on.rectangle"));
    connect(i.playFolder, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.playFolder(); }); });
    i.addToQueue = item(menu, QStringLiteral("addToQueueAction"), tr("Add Selection to Queue"), QStringLiteral("text.badge.plus"));
    connect(i.addToQueue, &QAction::triggered, this, [this] { onModel([](AppModel& model) { return model.addSelectionToQueue(); }); });
    i.showQueue = item(menu, QStringLiteral("showQueueAction"), tr("Show Queue and Continue Watching"), QStringLiteral("list.bullet"));
    connect(i.showQueue, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        // A direct call that only changes what the model shows, so there is no task to post.
        m_model.setShowQueue(true);
    });
    menu->addSeparator();
    i.subtitles = item(menu, QStringLiteral("subtitlesAction"), tr("Subtitles\u2026"), QStringLiteral("captions.bubble"));
    connect(i.subtitles, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        m_model.setShowSubtitles(true);
    });
    i.allowCompanion = item(menu, QStringLiteral("allowCompanionFolderAction"), tr("Allow Subtitles and Artwork\u2026"),
                            QStringLiteral("folder.badge.plus"));
    connect(i.allowCompanion, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("main"));
        onModel([](AppModel& model) { return model.allowCompanionFolder(); });
    });
    menu->addSeparator();

    // Every TV command first drops a pending play of a prepared copy, so a copy that finishes
    // later does not start over the user's command.
    const auto onTV = [this](auto command) {
        m_model.cancelPreparedPlayback();
        // Runs on the VLC client, not on the model. The helper is captured by value in each
        // handler below, because the local variable is gone by the time an item is clicked.
        spawnOn(this, m_remote, std::move(command));
    };
    i.pauseResume = item(menu, QStringLiteral("pauseResumeAction"), {}, {});
    connect(i.pauseResume, &QAction::triggered, this, [onTV] {
        onTV([](VlcRemote& remote) {
            // Decided when the task runs, by what VLC reports then.
            const bool playing = remote.nowPlaying() && remote.nowPlaying()->playing;
            // Without any report from VLC, playing is false and the command is resume. If the menu
            // read "Pause on TV" but VLC has since reported a pause, this resumes as well.
            return playing ? remote.pause() : remote.resume();
        });
    });
    i.rewind = item(menu, QStringLiteral("rewindAction"), tr("Rewind 10 Seconds"), QStringLiteral("gobackward.10"));
    // The step is in seconds and relative to the current position: -10 goes back, and the forward
    // item passes 10.
    connect(i.rewind, &QAction::triggered, this, [onTV] { onTV([](VlcRemote& remote) { return remote.skip(-10); }); });
    i.forward = item(menu, QStringLiteral("forwardAction"), tr("Forward 10 Seconds"), QStringLiteral("goforward.10"));
    connect(i.forward, &QAction::triggered, this, [onTV] { onTV([](VlcRemote& remote) { return remote.skip(10); }); });
}

// Creates the Help menu with the maker's submenu. Most handlers go straight to the maker bridge;
// only the update check is posted as a task.
void CorvaneCommands::buildHelp()
{
    m_help = std::make_unique<QMenu>(tr("&Help"));
    m_help->setObjectName(QStringLiteral("helpMenu"));
    QMenu* menu = m_help.get();
    Items& i = *m_items;
    const VossikConfiguration& configuration = m_vossik.configuration();
    // A pointer, so that the handlers can capture it by value. The addresses they need are
    // likewise copied into each capture and do not depend on the local configuration reference; a
    // later change of the configuration would not reach them.
    VossikService* vossik = &m_vossik;

    i.help = item(menu, QStringLiteral("helpAction"), tr("%1 Help").arg(QStringLiteral("Corvane")), QStringLiteral("questionmark.circle"));
    connect(i.help, &QAction::triggered, this, [vossik, url = configuration.helpURL] {
        vossik->openBundledDocument(QStringLiteral("Help"), url, QStringLiteral("html"));
    });
    i.releaseNotes = item(menu, QStringLiteral("releaseNotesAction"), tr("Release Notes"), QStringLiteral("doc.text"));
    connect(i.releaseNotes, &QAction::triggered, this, [vossik, url = configuration.website] {
        vossik->openBundledDocument(QStringLiteral("versionhistory"), url, QStringLiteral("html"));
    });
    i.support = item(menu, QStringLiteral("supportAction"), tr("Contact Vossik Support\u2026"), QStringLiteral("envelope"));
    connect(i.support, &QAction::triggered, this, [vossik] { vossik->openSupport(); });
    i.debugLog = item(menu, QStringLiteral("debugLogAction"), tr("Debug Log\u2026"), QStringLiteral("list.bullet.rectangle"));
    connect(i.debugLog, &QAction::triggered, this, [vossik] { vossik->actions().showDebugLog(); });
    menu->addSeparator();

    // addMenu() with a title creates the submenu as a child of Help, so it needs no unique_ptr of
    // its own.
    i.vossik = menu->addMenu(tr("Vossik"));
    i.vossik->setObjectName(QStringLiteral("vossikMenu"));
    // Set directly because setSymbol() takes a QAction, and this icon never changes.
    i.vossik->setIcon(SymbolIcon::icon(QStringLiteral("app.gift")));
    i.website = item(i.vossik, QStringLiteral("websiteAction"), tr("Vossik Website"), QStringLiteral("globe"));
    connect(i.website, &QAction::triggered, this, [vossik] { vossik->openWebsite(); });
    i.account = item(i.vossik, QStringLiteral("accountAction"), tr("Vossik Account\u2026"), QStringLiteral("person.crop.circle"));
    connect(i.account, &QAction::triggered, this, [vossik] { vossik->openAccount(); });
    // These two ignore a failure to open their page.
    const auto openQuietly = [vossik](const QUrl& url) {
        // Without a workspace the click does nothing.
        if (const std::shared_ptr<vossik::VossikWorkspace>& workspace = vossik->actions().workspace())
            workspace->open(url);
    };
    i.otherApps = item(i.vossik, QStringLiteral("otherAppsAction"), tr("View Other Vossik Apps\u2026"), QStringLiteral("square.grid.2x2"));
    connect(i.otherApps, &QAction::triggered, this, [openQuietly, url = configuration.productsURL] { openQuietly(url); });
    // addSeparator() returns the separator's action, which is kept so that render() can hide it.
    i.retailDivider = i.vossik->addSeparator();
    i.news = item(i.vossik, QStringLiteral("newsSubscriptionsAction"), tr("News Subscriptions\u2026"), QStringLiteral("envelope"));
    connect(i.news, &QAction::triggered, this, [openQuietly, url = configuration.notificationsURL] { openQuietly(url); });

    i.privacy = item(menu, QStringLiteral("privacyPolicyAction"), tr("Privacy Policy\u2026"), QStringLiteral("hand.raised"));
    connect(i.privacy, &QAction::triggered, this, [vossik] { vossik->openPrivacyPolicy(); });
    i.acknowledgments = item(menu, QStringLiteral("acknowledgmentsAction"), tr("Acknowledgments"), QStringLiteral("doc.plaintext"));
    connect(i.acknowledgments, &QAction::triggered, this, [vossik, url = configuration.website] {
        vossik->openBundledDocument(QStringLiteral("ThirdPartyNotices"), url, QStringLiteral("txt"));
    });
    i.ffmpegSource = item(menu, QStringLiteral("ffmpegSourceAction"), tr("FFmpeg Source Code\u2026"), QStringLiteral("arrow.down.doc"));
    connect(i.ffmpegSource, &QAction::triggered, this, [vossik] { vossik->showFFmpegSource(); });

    // The application group, at the end of Help as Linux programs keep it.
    menu->addSeparator();
    i.checkForUpdates = item(menu, QStringLiteral("checkForUpdatesAction"), {}, QStringLiteral("arrow.down.circle"));
    connect(i.checkForUpdates, &QAction::triggered, this, [this] {
        // The update window opens only outside the App Store variant, while the check below is
        // requested in both. render() words the title by the same flag.
        if (!m_vossik.configuration().isAppStore && m_openWindow)
            m_openWindow(QStringLiteral("software-update"));
        spawnOn(this, m_vossik, [](VossikService& service) { return service.checkForUpdates(true); });
    });
    i.about = item(menu, QStringLiteral("aboutAction"), tr("About %1").arg(QStringLiteral("Corvane")), QStringLiteral("info.circle"));
    connect(i.about, &QAction::triggered, this, [this] {
        if (m_openWindow)
            m_openWindow(QStringLiteral("about"));
    });
}

// The bar does not take ownership of the menus; they stay with this object. A null quit leaves
// File without that entry, and a second call with the same quit does not add it again.
void CorvaneCommands::install(QMenuBar* bar, QAction* quit)
{
    if (quit && !m_file->actions().contains(quit))
        m_file->addAction(quit);
    bar->addMenu(m_file.get());
    bar->addMenu(m_sharing.get());
    bar->addMenu(m_playback.get());
    bar->addMenu(m_help.get());
}

// An action's shortcut works in the windows it has been added to, so adding the items is enough
// and no menu has to show there. Only shortcuts already set at this moment count: an item given
// one later would be missed. The submenu's items are not visited, and none of them has a shortcut.
void CorvaneCommands::installShortcuts(QWidget* window, QAction* quit)
{
    // The parent test keeps out the main window's Quit, which install() appended to File but
    // item() did not create. The secondary window thus gets only the quit passed in, whether
    // install() ran before or after.
    for (QMenu* menu : {m_file.get(), m_sharing.get(), m_playback.get(), m_help.get()})
        for (QAction* action : menu->actions())
            if (!action->shortcut().isEmpty() && action->parent() == menu)
                window->addAction(action);
    if (quit)
        window->addAction(quit);
}

// Only reads the three sources and writes the items and m_sharingItemStops, so it may run at any
// time after construction and as often as wanted. Besides the renderer, the menus call it as they
// open, and so does the tray menu, which passes its own opening on as the Sharing menu's signal.
void CorvaneCommands::render()
{
    const AppModel& model = m_model;
    const VlcRemote& remote = m_remote;
    Items& i = *m_items;
    const bool busy = model.isBusy();
    // Starting counts as mirroring, so the stop item is already there before the broadcast runs.
    const bool mirroring = model.mirrorActive() || model.mirrorStarting();

    // File
    setEnabled(i.addFiles, !busy);
    setEnabled(i.addFolder, !busy);

    // Sharing
    setTitle(i.mirror, mirroring ? tr("Show Mirroring Status") : tr("Mirror Computer Screen\u2026"));
    // Opens the mirroring sheet (the Fire TV panel while sharing is off), or the status of a
    // broadcast already running or starting, which is offered even while the model is busy.
    setEnabled(i.mirror, !busy || mirroring);
    // Hidden rather than disabled: with no broadcast there is nothing to name.
    setVisible(i.stopMirroring, mirroring);
    // A request counts before sharing has actually begun. With sharingRequested() true and
    // isSharing() false the item already reads "Stop Sharing", so a start under way can be
    // stopped.
    m_sharingItemStops = model.sharingRequested() || model.isSharing();
    setTitle(i.sharing, m_sharingItemStops ? tr("Stop Sharing") : tr("Start Sharing"));
    // Stopping is allowed while the model is busy, starting is not. With busy true and no stop
    // under way, "Stop Sharing" is enabled but "Start Sharing" is disabled. While a stop runs,
    // both are disabled, so it cannot be asked for twice.
    setEnabled(i.sharing, m_sharingItemStops ? !model.stoppingSharing() : !busy && !model.stoppingSharing());
    // Playing the selected file needs a paired VLC that is not carrying out another command;
    // copying the URL or preparing a file does not ask for this.
    const bool vlcReady = remote.isPaired() && !remote.isBusy();
    setEnabled(i.playFile, model.canPlaySelection() && vlcReady);
    setEnabled(i.copyURL, canCopyStreamURL(model));
    setEnabled(i.prepare, model.canPrepareSelection());
    setEnabled(i.prepareAndPlay, model.canPrepareAndPlaySelection());
    // Enabled for this one status only; in any other the item stays disabled.
    setEnabled(i.cancelPreparation, model.preparationStatus() == QLatin1String("working"));
    setEnabled(i.refresh, !busy);
    setEnabled(i.checkConnection, !model.checkingConnection() && !busy);

    // Playback
    const std::optional<LibraryRow> row = model.selectedRow();
    // The order matters: the optional is tested before it is dereferenced, so no selected row
    // simply disables the item. A selected file disables it too, since only folders count.
    setEnabled(i.playFolder, row && row->isFolder && canPlayRow(model, remote, *row));
    // Asks for a non-empty selection, not for a single row, so several selected entries can be
    // queued at once.
    setEnabled(i.addToQueue, !model.selectedIDs().isEmpty() && !busy);
    setEnabled(i.subtitles, model.canManageSubtitles());
    setEnabled(i.allowCompanion, model.canAllowCompanionFolder());
    // Without a report this is false, so the item reads "Resume on TV" and is given the play
    // symbol. The click handler uses the same rule.
    const bool playing = remote.nowPlaying() && remote.nowPlaying()->playing;
    setTitle(i.pauseResume, playing ? tr("Pause on TV") : tr("Resume on TV"));
    setSymbol(i.pauseResume, playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    // Shared by the three TV items: neither the VLC client nor the model may be busy.
    const bool tvFree = !remote.isBusy() && !busy;
    setEnabled(i.pauseResume, remote.canControl() && remote.hasFreshPlayback() && tvFree);
    setEnabled(i.rewind, remote.canSeek() && tvFree);
    setEnabled(i.forward, remote.canSeek() && tvFree);

    // Help
    const bool retail = m_vossik.supportsRetailServices();
    setVisible(i.otherApps, retail);
    setVisible(i.retailDivider, retail);
    setVisible(i.news, retail);
    setTitle(i.checkForUpdates,
             m_vossik.configuration().isAppStore ? tr("Open App Store Updates\u2026") : tr("Check for Updates\u2026"));
    // Disabled while a check runs, so a second one cannot be started from the menu.
    setEnabled(i.checkForUpdates, !m_vossik.isChecking());
}

} // namespace corvane::ui
