#include "Corvane/ui/shell/DesktopPresence.h"

#include "Corvane/model/AppModel.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

namespace corvane::ui {
namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// An XEmbed tray on the X11 display: the owner of the tray selection of the first screen.
// Asked directly, not through Qt, whose tray check is made once per process and would then
// never use a status-notifier watcher that appears later.
bool xembedTrayPresent()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const QByteArray name = QByteArrayLiteral("_NET_SYSTEM_TRAY_S0");
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return owned;
}

} // namespace

const QString DesktopPresence::notificationSummary = DesktopPresence::tr("Corvane is still sharing");
const QString DesktopPresence::notificationBody =
    DesktopPresence::tr("Your TV can still play your shared files while the window is closed. To stop sharing, open "
                        "Corvane again and choose Quit Corvane (Ctrl+Q).");

DesktopPresence::DesktopPresence(AppModel& model, QMenu* sharing, QAction* quit, std::function<void()> showMain,
                                 QObject* parent)
    : QObject(parent), m_model(model), m_showMain(std::move(showMain))
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    QAction* show = m_menu->addAction(tr("Show Corvane"));
    show->setObjectName(QStringLiteral("trayShowAction"));
    connect(show, &QAction::triggered, this, [this] { m_showMain(); });
    m_menu->addSeparator();
    // The same items as the Sharing menu: their titles, presence and enabled states follow the
    // model wherever they show.
    m_menu->addActions(sharing->actions());
    m_menu->addSeparator();
    m_menu->addAction(quit);
    // The items are read again as the menu opens, as the menu bar's are.
    connect(m_menu.get(), &QMenu::aboutToShow, sharing, &QMenu::aboutToShow);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        m_watcher = new QDBusServiceWatcher(watcherService, bus,
                                            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
                                            this);
        connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { showTrayIcon(); });
        connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            removeTrayIcon();
            tellIfNoSign();
        });
    }
    if ((bus.isConnected() && bus.interface()->isServiceRegistered(watcherService)) || xembedTrayPresent())
        showTrayIcon();
}

DesktopPresence::~DesktopPresence()
{
    // The icon goes before the menu it shows.
    removeTrayIcon();
}

void DesktopPresence::showTrayIcon()
{
    // A new tray gets a new icon: the old one was registered with the tray that went.
    removeTrayIcon();
    m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_tray->setObjectName(QStringLiteral("trayIcon"));
    m_tray->setToolTip(QStringLiteral("Corvane"));
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            m_showMain();
    });
    m_tray->show();
    // The icon is the sign now; a tray that goes away again is told anew.
    m_told = false;
}

void DesktopPresence::removeTrayIcon()
{
    delete m_tray;
    m_tray = nullptr;
}

bool DesktopPresence::showsTrayIcon() const
{
    return m_tray && m_tray->isVisible();
}

void DesktopPresence::mainWindowOpened()
{
    m_windowOpen = true;
}

void DesktopPresence::mainWindowClosed()
{
    m_windowOpen = false;
    tellIfNoSign();
}

void DesktopPresence::tellIfNoSign()
{
    if (m_windowOpen || showsTrayIcon() || m_told || !(m_model.isSharing() || m_model.sharingRequested()))
        return;
    m_told = true;
    notifyStillSharing();
}

void DesktopPresence::notifyStillSharing()
{
    QDBusMessage notify = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    notify << QStringLiteral("Corvane") << uint(0) << QStringLiteral("com.vossikhq.Corvane") << notificationSummary
           << notificationBody << QStringList()
           << QVariantMap {{QStringLiteral("desktop-entry"), QStringLiteral("com.vossikhq.Corvane")}} << int(-1);
    // Sent, not awaited: the answer (the notification's number) is of no use here.
    QDBusConnection::sessionBus().send(notify);
}

} // namespace corvane::ui
