// Playing the queue and folders on the TV: the files are registered with the server as one
// queue, and VLC is handed the queue's M3U playlist ("/queue/<id>.m3u"), under the playback
// intent that started the send.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Counted.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString queueTitle = u"Corvane Queue"_s;

// The file work of a send under `intent`: its result, or nothing when it failed, the
// failure's sentence then going to `notice` while the intent is still the current one.
template <typename Work>
QCoro::Task<std::optional<std::invoke_result_t<Work&>>> sendStep(AppModel& model, const TVPlaybackIntent& intent,
                                                                 const std::stop_token& stop, Work work)
{
    std::exception_ptr failure;
    try {
        co_return co_await model.fileWork(std::move(work));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (model.playbackIntentIsCurrent(intent, false, stop))
        model.setNotice(userSentence(failure));
    co_return std::nullopt;
}

} // namespace

QCoro::Task<void> AppModel::playQueue(bool availableOnly, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    const std::optional<TVPlaybackIntent> intent = beginPlaybackIntent();
    if (!intent) {
        setShowTVInspector(true);
        co_return;
    }
    // Every row's availability as the library is now.
    co_await restoreSavedQueue();
    requirePresent(self);
    if (!playbackIntentIsCurrent(*intent, true, stop))
        co_return;
    QList<LibraryRow> available;
    for (const LibraryRow& row : std::as_const(m_queueRows)) {
        if (!row.issue)
            available.append(row);
    }
    if (available.isEmpty()) {
        setNotice(u"No queue items are currently available. Locate a file or reconnect its drive."_s);
        co_return;
    }
    if (!availableOnly && available.size() != m_queueRows.size()) {
        setNotice(u"Some queue items are unavailable. Locate them or choose Play Available Items."_s);
        co_return;
    }
    co_await sendQueue(available, queueTitle, intent, stop);
}

QCoro::Task<void> AppModel::playFolder(std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    const std::optional<LibraryRow> folder = selectedRow();
    if (!folder || !folder->isFolder)
        co_return;
    const std::optional<TVPlaybackIntent> intent = beginPlaybackIntent();
    if (!intent)
        co_return;

    // The folder's own files in the library's title order; subfolders are not entered.
    auto list = [library = m_library.get(), id = folder->id] {
        const LibraryPage page = library->browse(id, 0, 0, false, QString());
        QList<LibraryRow> rows;
        for (const LibraryNode& node : page.nodes) {
            if (isPlayableFile(node))
                rows.append(libraryRow(node));
        }
        return rows;
    };
    const std::optional<QList<LibraryRow>> rows = co_await sendStep(*this, *intent, stop, std::move(list));
    if (!rows)
        co_return;
    if (!playbackIntentIsCurrent(*intent, true, stop))
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected || selected->id != folder->id)
        co_return;
    co_await sendQueue(*rows, folder->name, intent, stop);
}

QCoro::Task<void> AppModel::sendQueue(QList<LibraryRow> rows, QString title, std::optional<TVPlaybackIntent> intent,
                                      std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    const bool possible = libraryShared() && !m_mirrorActive && !m_mirrorStarting && !m_isBusy && !rows.isEmpty()
                          && m_remote->isPaired() && !m_remote->isBusy();
    if (!possible) {
        if (rows.isEmpty())
            setNotice(u"Add audio or video files to this queue first."_s);
        else
            setShowTVInspector(true);
        co_return;
    }
    if (!intent)
        intent = beginPlaybackIntent();
    if (!intent || !playbackIntentIsCurrent(*intent, true, stop))
        co_return;

    QStringList ids;
    ids.reserve(rows.size());
    for (const LibraryRow& row : std::as_const(rows))
        ids.append(row.id);
    const QSet<QString> idSet(ids.cbegin(), ids.cend());
    // The items' prepared copies stay while the send runs.
    if (m_playbackRequestID == intent->id) {
        m_pendingPlaybackItemIDs = idSet;
        updatePreparedPins();
    }

    auto registration = [server = m_server.get(), ids, title] {
        const MediaQueue queue = server->createQueue(ids, title);
        try {
            return std::pair{queue, server->queueURL(queue)};
        } catch (...) {
            // A queue without a playlist URL is of no use to anyone.
            server->removeQueue(queue.id);
            throw;
        }
    };
    const std::optional<std::pair<MediaQueue, QUrl>> registered =
        co_await sendStep(*this, *intent, stop, std::move(registration));
    // A failed registration has put its sentence in `notice`.
    if (registered && !playbackIntentIsCurrent(*intent, true, stop)) {
        // Abandoned between registration and the send: the queue goes again.
        auto unregister = [server = m_server.get(), id = registered->first.id] { server->removeQueue(id); };
        co_await fileWork(std::move(unregister));
    } else if (registered) {
        const QUrl playlist = registered->second;
        const std::optional<double> fromStart;
        const std::optional<QUuid> revision = intent->pairingRevision;
        const bool sent = co_await m_remote->play(playlist, fromStart, revision, stop);
        requirePresent(self);
        // A refused send leaves everything but the pending set: VLC shows why.
        if (sent && playbackIntentIsCurrent(*intent, false, stop)) {
            setLastSentItemID(std::nullopt);
            m_sentQueueIDs = idSet;
            updatePreparedPins();
            setStatusMessage(u"Sent %1 to VLC in queue order."_s.arg(counted(ids.size(), u"item"_s, u"items"_s)));
        }
    }

    requirePresent(self);
    // The pending set belongs to a newer request once this one is stale.
    if (m_playbackRequestID == intent->id) {
        m_pendingPlaybackItemIDs.clear();
        updatePreparedPins();
    }
}

} // namespace corvane
