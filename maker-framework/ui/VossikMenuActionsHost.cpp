/*
 * Supplies the widget windows, alerts, about box and link opening that VossikMenuActions asks for
 * through interfaces. Each make method of the host builds a window, wraps it in a handle from the
 * unnamed namespace and gives the handle away, so the receiver drives the window through the
 * interface and destroys it by dropping the handle. vossikInstallWidgetHost puts the host and the
 * workspace on the actions, and vossikRegisterSettingsView ties a settings view to them while both
 * live. The vossikWindowOf overloads go the other way, from a handle back to its widget.
 */
#include "maker-framework/ui/VossikMenuActionsHost.h"

#include "maker-framework/ui/VossikAnnouncementWindow.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikLogWindow.h"
#include "maker-framework/ui/VossikSupportWindow.h"
#include "maker-framework/ui/VossikUpdateWindows.h"

#include <QApplication>
#include <QMessageBox>

namespace vossik {
namespace {

// The handle is the window's sole owner, so the window object lives as long as the handle.
// window() is not part of the interface; windowOf reaches it after casting back to this class.
class UpdateWindowHandle final : public VossikUpdateWindowHandle {
public:
    explicit UpdateWindowHandle(std::unique_ptr<VossikModernUpdateWindow> window) : m_window(std::move(window)) {}
    void refresh() override { m_window->refresh(); }
    void present() override { m_window->present(); }
    QWidget* window() const { return m_window->window(); }

private:
    std::unique_ptr<VossikModernUpdateWindow> m_window;
};

// The state queries are passed to the window at each call, so there is no copy here to go stale.
class SupportWindowHandle final : public VossikSupportWindowHandle {
public:
    explicit SupportWindowHandle(std::unique_ptr<VossikSupportWindow> window) : m_window(std::move(window)) {}
    bool hasIncident() const override { return m_window->incident().has_value(); }
    bool isClosing() const override { return m_window->isClosing(); }
    bool isSubmitted() const override { return m_window->isSubmitted(); }
    bool isVisible() const override { return m_window->window()->isVisible(); }
    void present() override { m_window->present(); }
    void bringToFront() override { m_window->window()->present(); }
    QWidget* window() const { return m_window->window(); }

private:
    std::unique_ptr<VossikSupportWindow> m_window;
};

class LogWindowHandle final : public VossikLogWindowHandle {
public:
    explicit LogWindowHandle(std::unique_ptr<VossikLogWindow> window) : m_window(std::move(window)) {}
    void present() override { m_window->present(); }
    // Returns true in every case, because this handle passes each message on and never declines
    // one.
    bool alert(const QString& message, const QString& informative) override
    {
        // Window-modal on the log window while it is shown, standing alone otherwise.
        vossikAlert(m_window->window(), message, informative);
        return true;
    }
    QWidget* window() const { return m_window->window(); }

private:
    std::unique_ptr<VossikLogWindow> m_window;
};

class AnnouncementWindowHandle final : public VossikAnnouncementWindowHandle {
public:
    explicit AnnouncementWindowHandle(std::unique_ptr<VossikAnnouncementWindow> window) : m_window(std::move(window)) {}
    // A window that exists but is hidden counts as not open.
    bool isOpen() const override { return m_window->window()->isVisible(); }
    void closeWithoutAcknowledgement() override
    {
        // Set before close(), because QWidget::close() delivers the close event before it returns;
        // afterwards the flag would come too late for anything that runs during closing.
        m_window->closingWithoutAcknowledgement = true;
        m_window->window()->close();
    }
    void present() override { m_window->present(); }
    QWidget* window() const { return m_window->window(); }

private:
    std::unique_ptr<VossikAnnouncementWindow> m_window;
};

// Gives the widget behind an interface pointer. The cast is checked at run time: a null handle, or
// one of another class, gives null, so callers must test the result.
template <typename Handle, typename Interface>
QWidget* windowOf(Interface* handle)
{
    auto* made = dynamic_cast<Handle*>(handle);
    return made ? made->window() : nullptr;
}

} // namespace

VossikWidgetWindowHost::VossikWidgetWindowHost(std::shared_ptr<VossikSupportService> supportService)
    : m_supportService(std::move(supportService))
{
}

// The about box has no parent that would delete it, so the host does. If the box is already gone
// the QPointer is null, and deleting null does nothing.
VossikWidgetWindowHost::~VossikWidgetWindowHost()
{
    delete m_about.data();
}

std::unique_ptr<VossikUpdateWindowHandle> VossikWidgetWindowHost::makeUpdateWindow(const VossikProduct& product,
                                                                                   std::shared_ptr<VossikUpdateService> service,
                                                                                   std::function<void()> check,
                                                                                   std::function<void()> releaseNotes)
{
    return std::make_unique<UpdateWindowHandle>(
        std::make_unique<VossikModernUpdateWindow>(product, std::move(service), std::move(check), std::move(releaseNotes)));
}

// The service is copied rather than moved, because the host hands the same one to each later form.
std::unique_ptr<VossikSupportWindowHandle> VossikWidgetWindowHost::makeSupportWindow(const VossikProduct& product,
                                                                                     std::optional<VossikPendingCrashReport> incident)
{
    // Nothing is pre-filled: the user writes the reply address.
    return std::make_unique<SupportWindowHandle>(
        std::make_unique<VossikSupportWindow>(product, QString(), std::move(incident), m_supportService));
}

std::unique_ptr<VossikLogWindowHandle> VossikWidgetWindowHost::makeLogWindow(std::shared_ptr<VossikPreferences> preferences,
                                                                             std::function<void()> checkReports)
{
    return std::make_unique<LogWindowHandle>(std::make_unique<VossikLogWindow>(std::move(preferences), std::move(checkReports)));
}

std::unique_ptr<VossikAnnouncementWindowHandle> VossikWidgetWindowHost::makeAnnouncementWindow(
    const VossikAnnouncement& announcement, std::shared_ptr<VossikAnnouncementService> service)
{
    return std::make_unique<AnnouncementWindowHandle>(std::make_unique<VossikAnnouncementWindow>(announcement, std::move(service)));
}

void VossikWidgetWindowHost::alert(const QString& message, const QString& informative)
{
    vossikAlert(nullptr, message, informative);
}

// Builds the box at the first call and reuses it, since closing it only hides it. Name, version
// and icon are set again at each call.
void VossikWidgetWindowHost::showAbout(const VossikAboutInfo& about)
{
    if (!m_about) {
        m_about = new QMessageBox;
        m_about->setObjectName(QStringLiteral("vossikAbout"));
        m_about->setWindowTitle(QStringLiteral("About ") + about.applicationName);
        m_about->setStandardButtons(QMessageBox::Ok);
        m_about->setTextFormat(Qt::PlainText);
    }
    m_about->setText(about.applicationName);
    m_about->setInformativeText(QStringLiteral("Version ") + about.version + QStringLiteral(" (") + about.build
                                + QStringLiteral(")\n") + about.copyright);
    const QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        m_about->setIconPixmap(icon.pixmap(64, 64));
    // show() returns at once, so the program runs on while the box is open. raise() and
    // activateWindow() matter when it was already open behind other windows, where show() changes
    // nothing.
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

bool VossikDesktopWorkspace::open(const QUrl& url)
{
    // The program's links (help, support, acknowledgments) have no alert of their own.
    return vossikOpenURLOrOffer(url);
}

void vossikInstallWidgetHost(VossikMenuActions& actions, std::shared_ptr<VossikSupportService> supportService)
{
    actions.setWindowHost(std::make_shared<VossikWidgetWindowHost>(std::move(supportService)));
    actions.setWorkspace(std::make_shared<VossikDesktopWorkspace>());
}

void vossikRegisterSettingsView(VossikMenuActions& actions, VossikUpdatesSettingsView* view)
{
    // The callback holds the view weakly, because the actions may call it after the view is gone.
    const QPointer<VossikUpdatesSettingsView> weak(view);
    const QUuid id = actions.addSettingsView([weak] {
        if (weak)
            weak->refresh();
    });
    const QPointer<VossikMenuActions> owner(&actions);
    // Without this the actions would keep a callback for each view ever registered. As the actions
    // are the context object, Qt drops the connection if they are destroyed first.
    QObject::connect(view, &QObject::destroyed, &actions, [owner, id] {
        if (owner)
            owner->removeSettingsView(id);
    });
}

QWidget* vossikWindowOf(VossikUpdateWindowHandle* handle)
{
    return windowOf<UpdateWindowHandle>(handle);
}

QWidget* vossikWindowOf(VossikSupportWindowHandle* handle)
{
    return windowOf<SupportWindowHandle>(handle);
}

QWidget* vossikWindowOf(VossikLogWindowHandle* handle)
{
    return windowOf<LogWindowHandle>(handle);
}

QWidget* vossikWindowOf(VossikAnnouncementWindowHandle* handle)
{
    return windowOf<AnnouncementWindowHandle>(handle);
}

} // namespace vossik
