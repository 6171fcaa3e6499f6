/*
 * Runs the local diagnostics and a direct check of VLC's address at the same time and merges their
 * rows into one report. check() starts the work as a task held in m_task, waits for it and takes
 * the report from a shared slot that the task fills last; a slot still empty becomes
 * OperationCancelled. The report is only returned: storing it and telling listeners is left to
 * setDiagnostics().
 */
#include "Corvane/model/ConnectionChecker.h"

#include "Corvane/model/VLCAddressCheck.h"
#include "Corvane/vlc/BoundedHTTPClient.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

namespace corvane {

ConnectionChecker::ConnectionChecker(MediaServer& server, VlcRemote& remote, ConnectionDiagnostics::FileSteps fileSteps,
                                     QObject* parent)
    : QObject(parent),
      m_server(std::make_shared<MediaServerDiagnostics>(server)),
      m_remote(remote),
      m_fileSteps(std::move(fileSteps)),
      m_client(std::make_shared<BoundedHTTPClient>())
{
}

ConnectionChecker::~ConnectionChecker()
{
    // The task's body owns its server wrapper and client, so without this it would go on making
    // requests after this object is gone.
    m_task.cancel();
}

void ConnectionChecker::setDiagnostics(std::optional<ConnectionCheckReport> report)
{
    m_diagnostics = std::move(report);
    Q_EMIT diagnosticsChanged();
}

ConnectionCheck ConnectionChecker::pairedVLCRow(bool connected)
{
    const QString id = QStringLiteral("paired-vlc");
    const QString title = QStringLiteral("Paired VLC service");
    if (connected)
        return {id, title, ConnectionCheckStatus::passed,
                QStringLiteral("The paired VLC service has responded. Actual playback still needs a check on the TV.")};
    return {id, title, ConnectionCheckStatus::warning,
            QStringLiteral("The saved VLC pairing is offline. Keep its sharing service on, then choose Reconnect.")};
}

QCoro::Task<ConnectionCheckReport> ConnectionChecker::check(std::optional<QString> mediaID)
{
    // Shared by the body and this coroutine, so it stays valid whichever of them ends first.
    auto result = std::make_shared<std::optional<ConnectionCheckReport>>();
    const QString address = m_remote.address();
    // The body holds what it needs itself; after each wait it goes on only while this object
    // (and so the model and its services) still exists.
    auto body = [self = QPointer<ConnectionChecker>(this), server = m_server, client = m_client,
                 fileSteps = m_fileSteps, mediaID, address, result](std::stop_token stop) -> QCoro::Task<void> {
        // The direct check starts at once and runs while the diagnostics do.
        QCoro::Task<ConnectionCheck> direct = VLCAddressCheck::run(address, stop);
        const ConnectionCheckReport local = co_await ConnectionDiagnostics::run(*server, mediaID, *client, fileSteps, stop);
        QList<ConnectionCheck> checks;
        for (const ConnectionCheck& check : local.checks) {
            // The diagnostics' own row about the TV is left out because the direct check's row
            // takes its place.
            if (check.id != QStringLiteral("tv-reachability"))
                checks.append(check);
        }
        const ConnectionCheck directRow = co_await std::move(direct);
        if (!self)
            throw OperationCancelled();
        checks.append(directRow);
        // Without a saved pairing the report has no such row at all.
        if (self->m_remote.isPaired())
            checks.append(pairedVLCRow(self->m_remote.connectionState() == VlcConnectionState::connected));
        *result = ConnectionCheckReport{local.checkedAt, std::move(checks)};
    };
    m_task = TaskHandle::start(std::move(body));
    // Waiting on a copy of the handle, since m_task is destroyed with this object.
    const TaskHandle task = m_task;
    const QPointer<ConnectionChecker> self(this);
    co_await task.completion();
    if (!self || !*result)
        throw OperationCancelled();
    const ConnectionCheckReport report = **result;
    co_return report;
}

} // namespace corvane
