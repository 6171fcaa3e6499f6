#pragma once

// The framework's windows, alerts, about window and the desktop's URL handling for
// VossikMenuActions, which asks for them through its host and workspace interfaces.

#include "maker-framework/VossikMenuActions.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <QMessageBox>

namespace vossik {

class VossikSupportService;
class VossikUpdatesSettingsView;

// Makes VossikModernUpdateWindow, VossikSupportWindow, VossikLogWindow and
// VossikAnnouncementWindow, shows alerts with vossikAlert and the about window as a message
// box with the application's icon.
class VossikWidgetWindowHost : public VossikWindowHost {
public:
    // `supportService` replaces the one each support form makes for its product (tests).
    explicit VossikWidgetWindowHost(std::shared_ptr<VossikSupportService> supportService = {});
    ~VossikWidgetWindowHost() override;

    std::unique_ptr<VossikUpdateWindowHandle> makeUpdateWindow(const VossikProduct& product,
                                                               std::shared_ptr<VossikUpdateService> service,
                                                               std::function<void()> check,
                                                               std::function<void()> releaseNotes) override;
    std::unique_ptr<VossikSupportWindowHandle> makeSupportWindow(const VossikProduct& product,
                                                                 std::optional<VossikPendingCrashReport> incident) override;
    std::unique_ptr<VossikLogWindowHandle> makeLogWindow(std::shared_ptr<VossikPreferences> preferences,
                                                         std::function<void()> checkReports) override;
    std::unique_ptr<VossikAnnouncementWindowHandle> makeAnnouncementWindow(
        const VossikAnnouncement& announcement, std::shared_ptr<VossikAnnouncementService> service) override;
    void alert(const QString& message, const QString& informative) override;
    void showAbout(const VossikAboutInfo& about) override;

    // The about window while it is open.
    QMessageBox* aboutWindow() const { return m_about; }

private:
    std::shared_ptr<VossikSupportService> m_supportService;
    QPointer<QMessageBox> m_about;
};

// The desktop's URL handling, else xdg-open (vossikOpenURL); where nothing could start, the
// address is offered to copy (vossikOfferAddress).
class VossikDesktopWorkspace : public VossikWorkspace {
public:
    bool open(const QUrl& url) override;
};

// Installs a VossikWidgetWindowHost and a VossikDesktopWorkspace on the actions.
void vossikInstallWidgetHost(VossikMenuActions& actions, std::shared_ptr<VossikSupportService> supportService = {});

// Refreshes `view` with the actions' settings until the view is destroyed.
void vossikRegisterSettingsView(VossikMenuActions& actions, VossikUpdatesSettingsView* view);

// The handles' windows, for tests and hosts that place them.
QWidget* vossikWindowOf(VossikUpdateWindowHandle* handle);
QWidget* vossikWindowOf(VossikSupportWindowHandle* handle);
QWidget* vossikWindowOf(VossikLogWindowHandle* handle);
QWidget* vossikWindowOf(VossikAnnouncementWindowHandle* handle);

} // namespace vossik
