/*
 * Holds off suspend between begin and end by asking both logind on the system bus and the desktop
 * portal on the session bus. The two requests are independent, so either service may be absent
 * without affecting the other. What they grant is kept in an Activity shared by the object and the
 * callbacks still waiting for a reply, and end releases it.
 */
#include "Corvane/platform/KeepAwake.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/platform/LogindInhibitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>
#include <QVariantMap>

#include <atomic>
#include <fcntl.h>

namespace corvane::platform {

Q_LOGGING_CATEGORY(keepAwakeLog, "corvane.platform.keepawake")

namespace {

constexpr auto logindService = "org.freedesktop.login1";
constexpr auto logindPath = "/org/freedesktop/login1";
constexpr auto logindInterface = "org.freedesktop.login1.Manager";
constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto portalInterface = "org.freedesktop.portal.Inhibit";
constexpr auto requestInterface = "org.freedesktop.portal.Request";
constexpr unsigned portalSuspendFlag = 4;

// Request handles are per connection: every request of the process gets its own token.
std::atomic<unsigned> portalRequests{0};

void closePortalRequest(QDBusConnection& session, const QString& handle)
{
    QDBusMessage close = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), handle,
                                                        QString::fromLatin1(requestInterface), QStringLiteral("Close"));
    // Sent without waiting, so releasing never blocks on the portal; its answer is not looked at.
    session.call(close, QDBus::NoBlock);
}

} // namespace

// What one begin() obtained. Replies that arrive after end() find `ended` set and give their
// lock back at once.
struct KeepAwake::Activity {
    // Kept here so that a late reply can still close its request after the KeepAwake is gone.
    QDBusConnection session;
    bool ended = false;
    UniqueFd logindLock;
    QString portalHandle;

    explicit Activity(QDBusConnection bus) : session(std::move(bus)) {}
    void release()
    {
        ended = true;
        logindLock.reset();
        // The exchange empties the stored handle, so releasing twice sends only one Close.
        if (!portalHandle.isEmpty())
            closePortalRequest(session, std::exchange(portalHandle, QString()));
    }
};

KeepAwake::KeepAwake(QString who, QString reason, QDBusConnection system, QDBusConnection session, QObject* parent)
    : QObject(parent), m_who(std::move(who)), m_reason(std::move(reason)), m_system(std::move(system)), m_session(std::move(session))
{
}

KeepAwake::~KeepAwake()
{
    // Callbacks still waiting hold the Activity and not this object, so they may run after it is
    // destroyed.
    end();
}

void KeepAwake::begin()
{
    // Calls do not nest: after two begins, a single end releases everything.
    if (m_activity)
        return;
    // Each begin gets its own Activity. After a quick end and begin, a late reply to the first
    // request finds the first Activity ended and cannot put its lock into the second.
    m_activity = std::make_shared<Activity>(m_session);
    requestLogind(m_activity);
    requestPortal(m_activity);
}

void KeepAwake::end()
{
    if (!m_activity)
        return;
    std::exchange(m_activity, nullptr)->release();
}

void KeepAwake::requestLogind(const std::shared_ptr<Activity>& activity)
{
    if (!m_system.isConnected()) {
        qCInfo(keepAwakeLog) << "no system bus: idle suspend is not inhibited through logind";
        return;
    }
    requestLogindInhibitor(m_system, QStringLiteral("idle"), m_who, m_reason, QStringLiteral("block"),
                           [activity](UniqueFd lock) {
                               // A lock that is not moved out is closed when the parameter is
                               // destroyed, and closing the descriptor is how logind's inhibitor
                               // is given up.
                               if (lock && !activity->ended)
                                   activity->logindLock = std::move(lock);
                           });
}

void KeepAwake::requestPortal(const std::shared_ptr<Activity>& activity)
{
    if (!m_session.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
                                                       QString::fromLatin1(portalInterface), QStringLiteral("Inhibit"));
    // The counter is raised before use, so the tokens run corvane_awake_1, corvane_awake_2 and so
    // on, shared by every KeepAwake in the process.
    const QVariantMap options{{QStringLiteral("reason"), m_reason},
                              {QStringLiteral("handle_token"), QStringLiteral("corvane_awake_%1").arg(++portalRequests)}};
    call << QString() << portalSuspendFlag << options;
    // Has no parent, so destroying the KeepAwake does not cancel it; it must live until the reply
    // to close a request granted too late, then deletes itself.
    auto* watcher = new QDBusPendingCallWatcher(m_session.asyncCall(call));
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [activity](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (reply.isError()) {
            // Most sessions without a portal answer ServiceUnknown: logind's lock is all there is.
            qCInfo(keepAwakeLog) << "no portal inhibitor:" << reply.error().name();
            return;
        }
        const QString handle = reply.value().path();
        if (activity->ended)
            closePortalRequest(activity->session, handle);
        else
            activity->portalHandle = handle;
    });
}

} // namespace corvane::platform
