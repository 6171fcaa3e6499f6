// Adding to the library: the open panel, chosen and dropped files and folders, and favorites
// dropped onto the library or added to the favorites.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Counted.h"
#include "Corvane/common/Error.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/library/BookmarkStore.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/library/SubtitleNames.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/platform/FileBookmark.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QPointer>

namespace corvane {
namespace {

bool isSubtitleFile(const QUrl& url)
{
    const QString path = url.path();
    if (path.endsWith(u'/'))
        return false;
    const QString name = path.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot >= 0 && SubtitleNames::mimeTypes().contains(name.mid(dot + 1).toLower());
}

struct Addition {
    QList<SourceBookmark> added;
    std::exception_ptr failure; // the store's error, for the caller to show
};

// The sentence of a failed addition. A refused read says which item could not be read (the
// store's sentence names none); the others stand as they are.
QString additionFailureText(const std::exception_ptr& failure, const QList<QUrl>& urls)
{
    const QString text = userSentence(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const Failure<BookmarkStore::AccessError>& refused) {
        if (refused.code() != BookmarkStore::AccessError::permission)
            return text;
        for (const QUrl& url : urls) {
            const QString path = localFilePath(url).value_or(QString());
            if (!platform::isReadableItem(path))
                return QStringLiteral("Corvane cannot read \u201c%1\u201d. %2").arg(QFileInfo(path).fileName(), text);
        }
    } catch (...) {
    }
    return text;
}

QCoro::Task<Addition> addTo(SourceAccess& store, QList<QUrl> urls)
{
    Addition addition;
    try {
        const QFuture<QList<SourceBookmark>> adding = store.add(urls, false);
        addition.added = co_await adding;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        addition.failure = std::current_exception();
    }
    co_return addition;
}

bool isPlayableVideoRow(const LibraryRow& row)
{
    return !row.isFolder && !row.issue && isVideoType(row.mime);
}

} // namespace

QCoro::Task<QList<QUrl>> AppModel::openPanel(bool folders, bool multiple, std::optional<QString> message)
{
    if (!openPanelHandler)
        co_return QList<QUrl>();
    OpenPanelSettings settings;
    settings.title = folders ? QStringLiteral("Add a Shared Folder") : QStringLiteral("Add Media Files");
    settings.prompt = message ? QStringLiteral("Restore Access") : QStringLiteral("Add");
    settings.message = message.value_or(QStringLiteral("Only the items you choose will be shared."));
    settings.folders = folders;
    settings.multiple = multiple;
    const auto handler = openPanelHandler;
    const QList<QUrl> chosen = co_await handler(settings);
    co_return chosen;
}

QCoro::Task<void> AppModel::chooseSources(bool folders)
{
    if (m_isBusy || m_shuttingDown)
        co_return;
    const QPointer<AppModel> self(this);
    const std::optional<QString> noMessage;
    // The gate stays free while the panel is open.
    const QList<QUrl> chosen = co_await openPanel(folders, !folders, noMessage);
    requirePresent(self);
    if (!chosen.isEmpty())
        co_await addDroppedURLs(chosen, std::nullopt);
}

QCoro::Task<void> AppModel::addDroppedURLs(QList<QUrl> urls, std::optional<QString> selectedVideoID)
{
    QList<MediaDropItem> items;
    for (const QUrl& url : urls)
        items.append(MediaDropItem::file(url));
    co_await addDroppedItems(items, MediaDropTarget::library, selectedVideoID);
}

QCoro::Task<void> AppModel::addDroppedItems(QList<MediaDropItem> items, MediaDropTarget target,
                                            std::optional<QString> selectedVideoID)
{
    if (items.isEmpty() || m_isBusy || m_shuttingDown)
        co_return;
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);

    // The items as URLs; the first that fails stops the drop.
    QList<QUrl> urls;
    bool resolved = true;
    for (const MediaDropItem& item : std::as_const(items)) {
        if (const MediaDropItem::File* file = item.asFile()) {
            // "file://localhost/..." goes on as the "file:///..." it stands for.
            const std::optional<QUrl> local = localFileURL(file->url);
            if (!local) {
                setNotice(sentence(MediaLibraryError::invalidArguments));
                resolved = false;
                break;
            }
            urls.append(*local);
            continue;
        }
        const MediaDropItem::Favorite* favorite = item.asFavorite();
        if (target == MediaDropTarget::favorites) {
            setNotice(sentence(MediaLibraryError::invalidArguments));
            resolved = false;
            break;
        }
        std::exception_ptr failure;
        QUrl url;
        try {
            // The store publishes its records and issues before the answer arrives, also
            // after a failed activation.
            const QFuture<QUrl> activated = m_favoriteAccess->activate(favorite->id);
            url = co_await activated;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        if (failure) {
            setNotice(userSentence(failure));
            resolved = false;
            break;
        }
        urls.append(url);
    }

    QList<QUrl> subtitles;
    std::optional<QString> video;
    if (resolved && target == MediaDropTarget::favorites) {
        const auto [added, failure] = co_await addTo(*m_favoriteAccess, urls);
        requirePresent(self);
        if (failure)
            setNotice(additionFailureText(failure, urls));
        else if (added.size() == 1)
            setStatusMessage(QStringLiteral("Added a favorite."));
        else if (added.size() > 1)
            setStatusMessage(QStringLiteral("Added %1 favorites.").arg(added.size()));
    } else if (resolved && target == MediaDropTarget::queue) {
        std::exception_ptr failure;
        try {
            co_await addDroppedSourcesToQueue(urls);
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        if (failure)
            setNotice(userSentence(failure));
    } else if (resolved) {
        QList<QUrl> others;
        for (const QUrl& url : std::as_const(urls))
            (isSubtitleFile(url) ? subtitles : others).append(url);
        if (others.isEmpty()) {
            video = selectedVideoID;
        } else {
            const auto [added, failure] = co_await addTo(*m_sourceAccess, others);
            requirePresent(self);
            if (failure) {
                setNotice(additionFailureText(failure, others));
                subtitles.clear();
            } else {
                // What an earlier failed addition said is over: these items are in.
                setNotice(std::nullopt);
                co_await restoreLibrary();
                requirePresent(self);
                co_await offerCompanionFolders(added);
                requirePresent(self);
                co_await loadRows();
                requirePresent(self);
                setStatusMessage(QStringLiteral("%1 in your library.")
                                     .arg(counted(m_sourceAccess->records().size(), QStringLiteral("item"), QStringLiteral("items"))));
                // One video dropped with its subtitles: the new source's row is the video.
                if (!subtitles.isEmpty() && others.size() == 1 && added.size() == 1 && !showQueue()) {
                    for (const LibraryRow& row : visibleRows()) {
                        if (row.id == added.constFirst().id && isPlayableVideoRow(row)) {
                            setSelectedIDs({row.id});
                            video = row.id;
                            break;
                        }
                    }
                }
            }
        }
    }

    // Closing, on every path: the favorites' access lasts for the drop only, and the sources'
    // access ends unless the library is shared.
    const QFuture<void> favoritesClosed = m_favoriteAccess->deactivateAll();
    co_await favoritesClosed;
    requirePresent(self);
    if (target != MediaDropTarget::favorites && !libraryShared())
        co_await releaseSourceAccess();
    requirePresent(self);
    endOperation(subtitles.isEmpty() || !video);
    if (subtitles.isEmpty())
        co_return;
    const auto forTheVideo = [&] {
        const std::optional<LibraryRow> row = selectedRow();
        return video && row && row->id == *video && canManageSubtitles();
    };
    // Without a video to attach them to, the user is told how.
    if (!forTheVideo()) {
        setNotice(QStringLiteral("Select one video in the library, then drop its SRT or VTT files to attach them."));
        co_return;
    }
    // Each file is an operation of its own; a change of the selection meanwhile ends the rest.
    for (const QUrl& subtitle : std::as_const(subtitles)) {
        co_await waitUntilIdle();
        requirePresent(self);
        if (!forTheVideo())
            break;
        co_await attachSubtitle(subtitle);
        requirePresent(self);
    }
}

} // namespace corvane
