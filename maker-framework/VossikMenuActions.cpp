#include "maker-framework/VossikMenuActions.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSettingsModel.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/VossikUsageReporting.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <system_error>

namespace vossik {
namespace {

const QString noticeText = QStringLiteral("Copyright \u00A9 Vossik. All rights reserved.");

} // namespace

VossikMenuActions::VossikMenuActions(VossikProduct product, std::shared_ptr<VossikPreferences> preferences,
                                     bool usesPublicFeeds, std::shared_ptr<VossikCrashReports> crashReports,
                                     Options options, QObject* parent)
    : QObject(parent)
    , m_product(std::move(product))
    , m_preferences(std::move(preferences))
{
    m_crashReports = crashReports ? std::move(crashReports) : std::shared_ptr<VossikCrashReports>(VossikCrashReports::create(m_product));
    m_debugModeForSession = m_preferences->boolValue(debugModeKey, false);
    m_documentationFolder = options.documentationFolder.isEmpty() ? QStringLiteral(VOSSIK_DOCUMENTATION_FOLDER)
                                                                  : options.documentationFolder;
    const VossikFeedPolicy policy = usesPublicFeeds ? VossikFeedPolicy::publicApp : VossikFeedPolicy::legacyDesktop;
    m_usageReporting = options.usageReporting ? std::move(options.usageReporting)
                                              : std::make_shared<VossikUsageReporting>(m_product, m_preferences);
    m_updates = options.updates ? std::move(options.updates) : std::make_shared<VossikUpdateService>(m_product, m_preferences, policy);
    m_announcements = options.announcements ? std::move(options.announcements)
                                            : std::make_shared<VossikAnnouncementService>(m_product, m_preferences, policy);

    // Every callback holds the actions weakly: a service may outlive them.
    const QPointer<VossikMenuActions> self(this);
    m_announcements->onAnnouncement = [self](const VossikAnnouncement& announcement) {
        if (!self)
            return;
        if (self->m_announcementWindow && self->m_announcementWindow->isOpen())
            self->m_announcementWindow->closeWithoutAcknowledgement();
        if (!self->m_host)
            return;
        self->m_announcementWindow = self->m_host->makeAnnouncementWindow(announcement, self->m_announcements);
        self->m_announcementWindow->present();
    };
    m_announcements->onPresentationDismissed = [self] {
        if (!self)
            return;
        if (self->m_announcementWindow && self->m_announcementWindow->isOpen())
            self->m_announcementWindow->closeWithoutAcknowledgement();
        self->m_announcementWindow.reset();
    };
    m_announcements->onChange = [self] {
        if (self)
            self->refreshSettings();
    };
    m_updates->onChange = [self] {
        if (self)
            self->refreshSettings();
    };
    m_updates->onResult = [self](const std::optional<VossikUpdate>& update, const QString&, bool manual) {
        if (!self || (!update && !manual))
            return;
        // A manual check's window is already on screen and follows through onChange.
        if (self->m_manuallyPresentedUpdate == self->m_updates->requestGeneration())
            return;
        self->presentUpdateWindow();
    };
}

VossikMenuActions::~VossikMenuActions() = default;

void VossikMenuActions::record(const QString& line) const
{
    if (m_debugModeForSession)
        VossikDiagnostics::shared().record(line);
}

void VossikMenuActions::start()
{
    if (m_crashReports)
        m_crashReports->start();
    record(QStringLiteral("Debug Mode started for ") + m_product.displayName() + QLatin1Char(' ') + m_product.version()
           + QStringLiteral(" on ") + VossikSystemInfo::operatingSystemVersionString() + QLatin1Char('.'));
    if (!m_usageReporting->running()) {
        m_usageReporting->setRunning(true);
        m_usageReporting->schedule(false);
    }
    m_updates->start();
    m_announcements->start();
}

void VossikMenuActions::stop()
{
    record(QStringLiteral("Shared services are stopping."));
    ++m_menuLifecycleGeneration;
    m_usageReporting->setRunning(false);
    m_usageReporting->cancel();
    m_updates->stop();
    m_announcements->stop();
}

void VossikMenuActions::startLocalCrashReporting()
{
    if (m_crashReports)
        m_crashReports->start();
}

void VossikMenuActions::preferencesDidReload()
{
    m_usageReporting->preferencesDidReload();
    m_announcements->preferencesDidReload();
    refreshSettings();
}

void VossikMenuActions::refreshSettings()
{
    if (m_updateWindow)
        m_updateWindow->refresh();
    if (m_groupedSettingsModel)
        m_groupedSettingsModel->refresh();
    // A view's refresh may unregister views: walk a copy.
    const auto views = m_settingsViews;
    for (const auto& refresh : views)
        refresh();
}

QUuid VossikMenuActions::addSettingsView(std::function<void()> refresh)
{
    const QUuid id = QUuid::createUuid();
    m_settingsViews.insert(id, std::move(refresh));
    return id;
}

void VossikMenuActions::removeSettingsView(const QUuid& id)
{
    m_settingsViews.remove(id);
}

VossikSettingsModel& VossikMenuActions::settingsPresentationModel()
{
    if (!m_groupedSettingsModel)
        m_groupedSettingsModel = std::make_unique<VossikSettingsModel>(m_product, m_updates, m_announcements);
    return *m_groupedSettingsModel;
}

void VossikMenuActions::checkForUpdates()
{
    record(QStringLiteral("A manual update check was requested."));
    if (m_product.distributionChannel() == QLatin1String("appstore")) {
        openAppStore(true);
        return;
    }
    // The check starts on the next turn of the event loop: a stop() before then drops it.
    const qint64 generation = m_menuLifecycleGeneration;
    const QPointer<VossikMenuActions> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (!self || self->m_menuLifecycleGeneration != generation)
                return;
            const std::shared_ptr<VossikUpdateService> updates = self->m_updates;
            [[maybe_unused]] QCoro::Task<void> detached = updates->check(true, [self] {
                if (!self)
                    return;
                self->m_manuallyPresentedUpdate = self->m_updates->requestGeneration();
                self->presentUpdateWindow();
            });
        },
        Qt::QueuedConnection);
}

void VossikMenuActions::presentUpdateWindow()
{
    if (!m_host)
        return;
    if (!m_updateWindow) {
        const QPointer<VossikMenuActions> self(this);
        m_updateWindow = m_host->makeUpdateWindow(
            m_product, m_updates,
            [self] {
                if (self)
                    self->checkForUpdates();
            },
            [self] {
                if (self)
                    self->showReleaseNotes();
            });
    }
    m_updateWindow->present();
}

void VossikMenuActions::alert(const QString& message, const QString& informative)
{
    if (m_host)
        m_host->alert(message, informative);
}

void VossikMenuActions::checkForCrashReports()
{
    const auto report = [this](const QString& message, const QString& informative) {
        // On the debug log window when it is there, since that is where the check came from.
        if (!m_logWindow || !m_logWindow->alert(message, informative))
            alert(message, informative);
    };
    const QString failed = QStringLiteral("Crash Reports Could Not Be Checked");
    if (!m_crashReports) {
        report(failed, QStringLiteral("The application support folder is unavailable."));
        return;
    }
    std::optional<VossikPendingCrashReport> found;
    try {
        found = m_crashReports->pendingReportForManualCheck();
    } catch (const std::system_error& error) {
        // The folder's path and errno go to the log, not into the sentence.
        VossikDiagnostics::shared().record(QStringLiteral("Crash reports could not be listed: ") + QString::fromLocal8Bit(error.what()));
        report(failed, QStringLiteral("The crash-report folder could not be read."));
        return;
    }
    if (!found) {
        report(QStringLiteral("Check for Crash Reports"),
               QStringLiteral("No pending crash reports were found for ") + m_product.displayName() + QLatin1Char('.'));
        return;
    }
    showCrashReport(*found);
}

void VossikMenuActions::showCrashReport(const VossikPendingCrashReport& report)
{
    if (!m_host)
        return;
    if (m_crashWindow && m_crashWindow->hasIncident() && !m_crashWindow->isClosing() && !m_crashWindow->isSubmitted()
        && m_crashWindow->isVisible()) {
        m_crashWindow->bringToFront();
        return;
    }
    m_crashWindow = m_host->makeSupportWindow(m_product, report);
    m_crashWindow->present();
}

void VossikMenuActions::showSupport()
{
    record(QStringLiteral("The support window was requested."));
    if (!m_host)
        return;
    if (!m_supportWindow)
        m_supportWindow = m_host->makeSupportWindow(m_product, std::nullopt);
    m_supportWindow->present();
}

void VossikMenuActions::showDebugLog()
{
    if (!m_host)
        return;
    if (!m_logWindow) {
        const QPointer<VossikMenuActions> self(this);
        m_logWindow = m_host->makeLogWindow(m_preferences, [self] {
            if (self)
                self->checkForCrashReports();
        });
    }
    m_logWindow->present();
}

void VossikMenuActions::showAbout()
{
    if (m_host)
        m_host->showAbout({m_product.displayName(), m_product.version(), m_product.buildNumber(), noticeText});
}

void VossikMenuActions::showHelp()
{
    open(m_product.helpURL());
}

void VossikMenuActions::showReleaseNotes()
{
    const QDir folder(m_documentationFolder);
    for (const QString& candidate : {folder.filePath(QStringLiteral("versionhistory.html")),
                                     folder.filePath(QStringLiteral("Documentation/versionhistory.html"))}) {
        if (QFileInfo(candidate).isFile()) {
            open(QUrl::fromLocalFile(candidate));
            return;
        }
    }
    alert(QStringLiteral("Release Notes Are Unavailable"),
          QStringLiteral("The bundled version history could not be found. Check for updates or visit the product page for the "
                         "current release."));
}

void VossikMenuActions::open(const QUrl& url)
{
    if (!url.isLocalFile() && url.scheme() != QLatin1String("https")) {
        alert(QStringLiteral("Link Is Unavailable"), QStringLiteral("The requested document has an unsupported address."));
        return;
    }
    if (!m_workspace || !m_workspace->open(url))
        alert(QStringLiteral("Document Could Not Be Opened"),
              QStringLiteral("Check that a browser is installed and that the document is available."));
}

void VossikMenuActions::showWebsite(VossikWebsiteDestination destination)
{
    if (!destination.isAvailable(m_product))
        return;
    if (!m_workspace || !m_workspace->open(destination.url()))
        alert(QStringLiteral("Website Could Not Be Opened"), QStringLiteral("Check that a web browser is installed, then try again."));
}

void VossikMenuActions::openAppStore(bool)
{
    const QUrl address = m_product.appStoreProductURL().value_or(QUrl(QStringLiteral("macappstore://showUpdatesPage")));
    if (!m_workspace || !m_workspace->open(address))
        alert(QStringLiteral("App Store Could Not Be Opened"),
              QStringLiteral("Open the App Store from your Applications folder. Choose Updates to update this edition, or "
                             "open your account to find the purchased app."));
}

} // namespace vossik
