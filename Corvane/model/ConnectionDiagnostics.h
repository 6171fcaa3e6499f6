#pragma once

#include "Corvane/model/ConnectionCheckReport.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stop_token>

namespace corvane {

class BoundedHTTPClient;
class MediaLibrary;

// The media server as the connection diagnostics reach it: its published state, its library
// and the URLs of an item. Narrow so that tests can point the HTTP steps at a scripted peer.
class DiagnosticsServer {
public:
    virtual ~DiagnosticsServer() = default;
    // Quick reads under the server's lock.
    virtual MediaServerStatus status() = 0;
    virtual bool libraryExposed() = 0;
    // Blocking (run on the file-work queue): the library, an item's streaming URL (its
    // prepared copy's while one is valid; throws when it has none) and that URL as a request
    // from this computer.
    virtual MediaLibrary& library() = 0;
    virtual QUrl mediaURL(const QString& id) = 0;
    virtual std::optional<QUrl> localRequestURL(const QUrl& url) = 0;
};

// The program's media server behind that interface.
class MediaServerDiagnostics final : public DiagnosticsServer {
public:
    explicit MediaServerDiagnostics(MediaServer& server) : m_server(server) {}
    MediaServerStatus status() override { return m_server.status(); }
    bool libraryExposed() override { return m_server.libraryExposed(); }
    MediaLibrary& library() override { return m_server.library(); }
    QUrl mediaURL(const QString& id) override { return m_server.mediaURL(id); }
    std::optional<QUrl> localRequestURL(const QUrl& url) override { return m_server.localRequestURL(url); }

private:
    MediaServer& m_server;
};

// Tests, from this computer, each step a TV's request to the media server passes through: the
// listener and its device description, discovery, reading a shared file, the headers that
// make seeking possible and a range at the far end of the file. Requests are small and short
// (64 KiB, 4 KiB, 2 s each), so a run takes a few seconds and never downloads a movie.
namespace ConnectionDiagnostics {

// Runs one blocking step off the GUI thread and resumes the caller there; throws
// OperationCancelled when the caller is gone meanwhile (the model's fileWork).
using FileSteps = std::function<QCoro::Task<void>(std::function<void()> step)>;

// The whole run, awaited on the GUI thread. Never fails: every problem is a row. `mediaID` is
// the file to test; without one a candidate is picked. A stop request ends the requests (each
// then counts as failed) and the run at its cancellation point. `checkedAt` is the moment the
// run finished. Throws only OperationCancelled, when a file step finds its caller gone.
QCoro::Task<ConnectionCheckReport> run(DiagnosticsServer& server, std::optional<QString> mediaID,
                                       BoundedHTTPClient& client, FileSteps fileSteps, std::stop_token stop = {});

// The file tested when nothing is selected: the first shared single file that opens, else the
// first file among the immediate children of the first eight shared folders, in browse order.
// Blocking; never fails.
std::optional<QString> diagnosticCandidate(MediaLibrary& library);

} // namespace ConnectionDiagnostics

} // namespace corvane
