#pragma once

#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikCrashReports.h"
#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikWebsite.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace vossik {

class VossikAnnouncementService;
class VossikPreferences;
class VossikSettingsModel;
class VossikUpdateService;
class VossikUsageReporting;

// The framework's windows as the menu actions see them. The window library implements them;
// this library only decides when each is made, reused, refreshed and shown.
class VossikUpdateWindowHandle {
public:
    virtual ~VossikUpdateWindowHandle() = default;
    // Gives the window's content the update service's current state.
    virtual void refresh() = 0;
    // Refreshes, shows and raises the window.
    virtual void present() = 0;
};

class VossikSupportWindowHandle {
public:
    virtual ~VossikSupportWindowHandle() = default;
    virtual bool hasIncident() const = 0;
    virtual bool isClosing() const = 0;
    virtual bool isSubmitted() const = 0;
    virtual bool isVisible() const = 0;
    virtual void present() = 0;
    // Shows the window in front as it is.
    virtual void bringToFront() = 0;
};

class VossikLogWindowHandle {
public:
    virtual ~VossikLogWindowHandle() = default;
    virtual void present() = 0;
    // An alert on this window (window-modal), false when the window has none to show it on.
    virtual bool alert(const QString& message, const QString& informative) = 0;
};

class VossikAnnouncementWindowHandle {
public:
    virtual ~VossikAnnouncementWindowHandle() = default;
    virtual bool isOpen() const = 0;
    // Closes the window without recording an answer.
    virtual void closeWithoutAcknowledgement() = 0;
    virtual void present() = 0;
};

// What the about window shows.
struct VossikAboutInfo {
    QString applicationName;
    QString version;
    QString build;
    QString copyright;
};

// Makes the framework's windows and shows its alerts and the about window.
class VossikWindowHost {
public:
    virtual ~VossikWindowHost() = default;
    virtual std::unique_ptr<VossikUpdateWindowHandle> makeUpdateWindow(const VossikProduct& product,
                                                                       std::shared_ptr<VossikUpdateService> service,
                                                                       std::function<void()> check,
                                                                       std::function<void()> releaseNotes) = 0;
    virtual std::unique_ptr<VossikSupportWindowHandle> makeSupportWindow(const VossikProduct& product,
                                                                         std::optional<VossikPendingCrashReport> incident) = 0;
    virtual std::unique_ptr<VossikLogWindowHandle> makeLogWindow(std::shared_ptr<VossikPreferences> preferences,
                                                                 std::function<void()> checkReports) = 0;
    virtual std::unique_ptr<VossikAnnouncementWindowHandle> makeAnnouncementWindow(
        const VossikAnnouncement& announcement, std::shared_ptr<VossikAnnouncementService> service) = 0;
    // An application-modal alert with one default button.
    virtual void alert(const QString& message, const QString& informative) = 0;
    virtual void showAbout(const VossikAboutInfo& about) = 0;
};

// Hands addresses to the desktop (the browser, the file's application).
class VossikWorkspace {
public:
    virtual ~VossikWorkspace() = default;
    // False when nothing could take the address.
    virtual bool open(const QUrl& url) = 0;
};

// The maker framework's façade for one product: it makes the update, announcement and usage
// reporting services, wires them to the framework's windows, starts and stops them in a fixed
// order, keeps at most one of each window and offers the framework's menu actions. Main thread
// only. The windows and addresses go through the host and workspace the program installs;
// without a host nothing is shown and without a workspace nothing is opened.
class VossikMenuActions : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Tests point the services at their own peers; empty means the product's defaults.
        std::shared_ptr<VossikUpdateService> updates;
        std::shared_ptr<VossikAnnouncementService> announcements;
        std::shared_ptr<VossikUsageReporting> usageReporting;
        // The program's installed documentation (the version history); empty: the build's.
        QString documentationFolder;
    };

    // `crashReports`: the store to use; none makes the product's own when it can.
    VossikMenuActions(VossikProduct product, std::shared_ptr<VossikPreferences> preferences, bool usesPublicFeeds,
                      std::shared_ptr<VossikCrashReports> crashReports = {}, Options options = {}, QObject* parent = nullptr);
    ~VossikMenuActions() override;

    static inline const QString debugModeKey = QStringLiteral("ShowDebugMenu");

    const VossikProduct& product() const { return m_product; }
    const std::shared_ptr<VossikPreferences>& preferences() const { return m_preferences; }
    const std::shared_ptr<VossikUpdateService>& updates() const { return m_updates; }
    const std::shared_ptr<VossikAnnouncementService>& announcements() const { return m_announcements; }
    const std::shared_ptr<VossikUsageReporting>& usageReporting() const { return m_usageReporting; }
    const std::shared_ptr<VossikCrashReports>& crashReports() const { return m_crashReports; }
    bool debugModeForSession() const { return m_debugModeForSession; }
    qint64 menuLifecycleGeneration() const { return m_menuLifecycleGeneration; }

    void setWindowHost(std::shared_ptr<VossikWindowHost> host) { m_host = std::move(host); }
    void setWorkspace(std::shared_ptr<VossikWorkspace> workspace) { m_workspace = std::move(workspace); }
    const std::shared_ptr<VossikWorkspace>& workspace() const { return m_workspace; }

    void start();
    void stop();
    void startLocalCrashReporting();
    void preferencesDidReload();
    void refreshSettings();
    VossikSettingsModel& settingsPresentationModel();

    // A classic settings view refreshed with the settings; the refresh holds its view weakly.
    QUuid addSettingsView(std::function<void()> refresh);
    void removeSettingsView(const QUuid& id);

    // Menu actions.
    void checkForUpdates();
    void showSupport();
    void showAbout();
    void showDebugLog();
    void showHelp();
    void showReleaseNotes();
    void showCrashReport(const VossikPendingCrashReport& report);
    void checkForCrashReports();
    // Opens a document: https addresses and local files only.
    void open(const QUrl& url);

    // Opens a page of the maker's website in the browser; a page the product does not offer
    // does nothing.
    void showWebsite(VossikWebsiteDestination destination);
    void showVossikWebsite() { showWebsite(VossikWebsiteDestination::website); }
    void showOtherVossikApps() { showWebsite(VossikWebsiteDestination::products); }
    void showAccountWebsite() { showWebsite(VossikWebsiteDestination::account); }
    void showCreateAccountWebsite() { showWebsite(VossikWebsiteDestination::createAccount); }
    void showPrivacyPolicy() { showWebsite(VossikWebsiteDestination::privacyPolicy); }
    void showEmailSubscriptions() { showWebsite(VossikWebsiteDestination::emailSubscriptions); }
    void showDeleteAccountWebsite() { showWebsite(VossikWebsiteDestination::deleteAccount); }

    // The windows made so far (for the window library and tests).
    VossikUpdateWindowHandle* updateWindow() const { return m_updateWindow.get(); }
    VossikSupportWindowHandle* supportWindow() const { return m_supportWindow.get(); }
    VossikSupportWindowHandle* crashWindow() const { return m_crashWindow.get(); }
    VossikLogWindowHandle* logWindow() const { return m_logWindow.get(); }
    VossikAnnouncementWindowHandle* announcementWindow() const { return m_announcementWindow.get(); }

private:
    void presentUpdateWindow();
    void openAppStore(bool updates);
    void alert(const QString& message, const QString& informative);
    void record(const QString& line) const;

    const VossikProduct m_product;
    const std::shared_ptr<VossikPreferences> m_preferences;
    std::shared_ptr<VossikUpdateService> m_updates;
    std::shared_ptr<VossikAnnouncementService> m_announcements;
    std::shared_ptr<VossikUsageReporting> m_usageReporting;
    qint64 m_menuLifecycleGeneration = 0;
    std::optional<qint64> m_manuallyPresentedUpdate;
    std::unique_ptr<VossikUpdateWindowHandle> m_updateWindow;
    std::shared_ptr<VossikCrashReports> m_crashReports;
    std::unique_ptr<VossikSupportWindowHandle> m_crashWindow;
    std::unique_ptr<VossikSupportWindowHandle> m_supportWindow;
    std::unique_ptr<VossikLogWindowHandle> m_logWindow;
    std::unique_ptr<VossikAnnouncementWindowHandle> m_announcementWindow;
    std::unique_ptr<VossikSettingsModel> m_groupedSettingsModel;
    bool m_debugModeForSession = false;
    QString m_documentationFolder;
    std::shared_ptr<VossikWindowHost> m_host;
    std::shared_ptr<VossikWorkspace> m_workspace;
    QMap<QUuid, std::function<void()>> m_settingsViews;
};

} // namespace vossik
