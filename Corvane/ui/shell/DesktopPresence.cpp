#include "Corvane/ui/shell/DesktopPresence.h"

#include "Corvane/model/AppModel.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QSystemTrayIcon>

namespace corvane::ui {

const QString DesktopPresence::notificationSummary = DesktopPresence::tr("Corvane is still sharing");
const QString DesktopPresence::notificationBody =
    DesktopPresence::tr("Your TV can still play your shared files while the window is closed. To stop sharing, open "
                        "Corvane again and choose Quit Corvane (Ctrl+Q).");

DesktopPresence::DesktopPresence(AppModel& model, QMenu* sharing, QAction* quit, std::function<void()> showMain,
                                 QObject* parent)
    : QObject(parent), m_model(model), m_showMain(std::move(showMain))
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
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

    m_tray = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_tray->setObjectName(QStringLiteral("trayIcon"));
    m_tray->setToolTip(QStringLiteral("Corvane"));
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            m_showMain();
    });
    m_tray->show();
}

DesktopPresence::~DesktopPresence()
{
    // The icon goes before the menu it shows.
    delete m_tray;
}

bool DesktopPresence::showsTrayIcon() const
{
    return m_tray && m_tray->isVisible();
}

void DesktopPresence::mainWindowClosed()
{
    if (showsTrayIcon() || m_told || !(m_model.isSharing() || m_model.sharingRequested()))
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
