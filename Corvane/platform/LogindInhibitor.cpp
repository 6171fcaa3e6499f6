/*
 * Sends logind's Inhibit call without waiting and hands the outcome to a callback. A
 * heap-allocated watcher follows the one reply and deletes itself once that has come. Granted or
 * refused, the callback receives a UniqueFd, and an empty one stands for refusal.
 */
#include "Corvane/platform/LogindInhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>

#include <fcntl.h>

namespace corvane::platform {

Q_LOGGING_CATEGORY(inhibitorLog, "corvane.platform.logind")

void requestLogindInhibitor(const QDBusConnection& system, const QString& what, const QString& who,
                            const QString& why, const QString& mode, std::function<void(UniqueFd)> granted)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
    call << what << who << why << mode;
    QDBusConnection bus = system;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    // The watcher has no parent and is its own context object, so nothing the asker destroys can
    // end the connection before the reply comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [what, granted = std::move(granted)](QDBusPendingCallWatcher* finished) {
                         // Deletion waits for the event loop because the watcher is still emitting
                         // the signal that runs this lambda.
                         finished->deleteLater();
                         QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                         if (reply.isError()) {
                             qCInfo(inhibitorLog) << "logind refused the" << what << "inhibitor:" << reply.error().name()
                                                  << reply.error().message();
                             // The refusal is passed on too, so the asker need not guess whether
                             // an answer is still on its way.
                             granted(UniqueFd());
                             return;
                         }
                         // Our own duplicate: the reply's copy closes with the reply.
                         granted(UniqueFd(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 3)));
                     });
}

} // namespace corvane::platform
