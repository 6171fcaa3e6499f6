#pragma once

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/model/ConnectionCheckReport.h"
#include "Corvane/model/ConnectionDiagnostics.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace corvane {

class BoundedHTTPClient;
class MediaServer;
class VlcRemote;

// The connection check the model runs: the local diagnostics and the direct connection to the
// TV side by side, merged with what only the model knows (the saved pairing), and the last
// finished report. Linux has no per-program Local Network permission, so no row about it
// arises. Owned by the model; the model's checkConnection() holds the operation gate around
// a run.
class ConnectionChecker : public QObject {
    Q_OBJECT
public:
    // `fileSteps` runs the diagnostics' blocking steps (the model's file-work queue).
    ConnectionChecker(MediaServer& server, VlcRemote& remote, ConnectionDiagnostics::FileSteps fileSteps,
                      QObject* parent = nullptr);
    // Stops a run under way; its caller ends with OperationCancelled.
    ~ConnectionChecker() override;

    // The last finished report, kept until the next one replaces it.
    const std::optional<ConnectionCheckReport>& diagnostics() const { return m_diagnostics; }
    void setDiagnostics(std::optional<ConnectionCheckReport> report);

    // One check with the file `mediaID` (none: the diagnostics pick one) and VLC's address as
    // it is now. Answers the merged report, dated when the diagnostics finished; a run stopped
    // by cancel() still answers, with the requests it stopped counted as failed.
    QCoro::Task<ConnectionCheckReport> check(std::optional<QString> mediaID);
    // Stops the run under way at its next step (quitting: nobody waits for the TV any more).
    void cancel() { m_task.cancel(); }
    bool isRunning() const { return m_task.isValid() && !m_task.isFinished(); }

    // The row only the model adds: the saved pairing, answering or not.
    static ConnectionCheck pairedVLCRow(bool connected);

Q_SIGNALS:
    void diagnosticsChanged();

private:
    std::shared_ptr<DiagnosticsServer> m_server;
    VlcRemote& m_remote;
    ConnectionDiagnostics::FileSteps m_fileSteps;
    std::shared_ptr<BoundedHTTPClient> m_client;
    std::optional<ConnectionCheckReport> m_diagnostics;
    TaskHandle m_task;
};

} // namespace corvane
