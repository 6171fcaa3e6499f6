// The selected file's stream: whether it would stream from a prepared copy, and "Copy Stream
// URL", which puts the selection's URL on the pasteboard for VLC's network-stream entry.

#include "Corvane/model/AppModel.h"

#include "Corvane/model/ModelError.h"
#include "Corvane/server/MediaServer.h"

#include <QPointer>

namespace corvane {

QCoro::Task<void> AppModel::updateSelectedStream(bool duringLibraryUpdate)
{
    // Every call makes the refreshes before it stale, also one that stops right here.
    const QUuid request = QUuid::createUuid();
    m_selectedStreamRequestID = request;
    const std::optional<LibraryRow> row = selectedRow();
    if ((m_isBusy && !duringLibraryUpdate) || !libraryShared() || m_shuttingDown || !row || row->isFolder
        || row->issue) {
        setSelectedStreamIsPrepared(std::nullopt);
        co_return;
    }
    const QPointer<AppModel> self(this);
    const QString id = row->id;
    const std::optional<QUrl> serverURL = m_server->runningURL();

    std::optional<bool> prepared;
    try {
        auto lookup = [server = m_server.get(), id] {
            return server->mediaURL(id).path().startsWith(QLatin1String("/prepared/"));
        };
        prepared = co_await fileWork(std::move(lookup));
    } catch (const OperationCancelled&) {
        throw; // the model is gone
    } catch (...) {
        // Unknown: shown as none, without a message.
    }

    if (m_selectedStreamRequestID != request || !libraryShared())
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected || selected->id != id || m_server->runningURL() != serverURL)
        co_return;
    setSelectedStreamIsPrepared(prepared);
}

QCoro::Task<void> AppModel::copySelectionURL(std::stop_token stop)
{
    if (!m_isMainWindowVisible)
        co_return;
    const std::optional<LibraryRow> row = selectedRow();
    if (!row || row->issue || !libraryShared() || m_isBusy || m_shuttingDown)
        co_return;
    const std::optional<QUrl> serverURL = m_server->runningURL();
    const std::shared_ptr<Pasteboard> pasteboard = m_environment.pasteboard;
    if (!serverURL || !pasteboard)
        co_return;

    const QPointer<AppModel> self(this);
    const QUuid request = QUuid::createUuid();
    m_copyRequestID = request;
    const QUuid networkEvent = m_networkEventID;
    const QString id = row->id;
    const bool folder = row->isFolder;
    // Whether the answer may still be used: the same window, selection, request, network
    // and server, and nothing else running.
    const auto isCurrent = [&] {
        if (!m_isMainWindowVisible || stop.stop_requested() || m_isBusy || m_shuttingDown || !libraryShared())
            return false;
        const std::optional<LibraryRow> selected = selectedRow();
        return selected && selected->id == id && m_copyRequestID == request && m_networkEventID == networkEvent
            && m_server->runningURL() == serverURL;
    };

    QUrl url;
    std::exception_ptr failure;
    try {
        // A folder's playlist walks its files: file work like the stream URL's lookup.
        auto lookup = [server = m_server.get(), id, folder] {
            return folder ? server->playlistURL(id) : server->mediaURL(id);
        };
        url = co_await fileWork(std::move(lookup));
    } catch (const OperationCancelled&) {
        throw; // the model is gone
    } catch (...) {
        failure = std::current_exception();
    }

    if (!isCurrent())
        co_return;
    if (failure) {
        setNotice(userSentence(failure));
        co_return;
    }
    pasteboard->clearContents();
    pasteboard->setString(url.toString(QUrl::FullyEncoded));
    setStatusMessage(folder ? QStringLiteral("Copied the folder\u2019s immediate-file playlist URL.")
                            : QStringLiteral("Copied the selected file\u2019s stream URL."));
}

} // namespace corvane
