// Granting the folder that contains a movie shared on its own: the user's request on the
// selected movie, the offer after movies were added, the reuse of an already shared folder
// that covers the movie, the open panel, and installing the chosen folder.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/model/CompanionFolderStorage.h"
#include "Corvane/model/HeldGate.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

// The components of a file URL's cleaned absolute path (links not resolved); empty for any
// other URL.
QStringList pathComponents(const QUrl& url)
{
    // "/Movies/Show/../Film" becomes Movies, Film. The root folder "/" also gives an empty list,
    // just like a URL that is not a local file, so callers have to treat empty as no match.
    const std::optional<QString> path = localFilePath(url);
    return path ? QDir::cleanPath(*path).split(u'/', Qt::SkipEmptyParts) : QStringList();
}

// The folder that contains the file.
QUrl parentFolder(const QUrl& file)
{
    // Works on the text of the path alone: "/Movies/Film/a.mkv/.." is cleaned to "/Movies/Film"
    // without touching the disk.
    return QUrl::fromLocalFile(QDir::cleanPath(file.toLocalFile() + u"/.."_s));
}

// The error must not be null, because rethrowing a null exception_ptr is undefined; callers test
// the pointer first.
bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Searches the values, not the keys: several movies can be paired to one folder bookmark, so a
// bookmark may be removed only when no entry holds it any more.
bool names(const QMap<QString, QString>& map, const QString& bookmarkID)
{
    for (const QString& value : map) {
        if (value == bookmarkID)
            return true;
    }
    return false;
}

} // namespace

// A movie qualifies only when its id equals its source's id, that is, when the file was shared by
// itself and not found inside a shared folder.
bool AppModel::canAllowCompanionFolder() const
{
    if (!m_isMainWindowVisible || m_isBusy || m_shuttingDown)
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && !row->isFolder && isVideoType(row->mime) && !row->issue && row->id == row->sourceID;
}

QCoro::Task<void> AppModel::allowCompanionFolder()
{
    const std::optional<LibraryRow> selected = selectedRow();
    if (!canAllowCompanionFolder() || !selected || m_isBusy || m_shuttingDown)
        co_return;
    // Nothing suspends between the idle test and this line, so no other operation can slip in. The
    // destructor gives the gate back only while an exception unwinds; a normal end has to reach
    // endOperation below.
    const HeldGate heldGate(*this);
    const QPointer<AppModel> self(this);
    const LibraryRow row = *selected;
    // The selection can change during any wait, so it is compared by id after each one. The lambda
    // uses the model, so it may be called only after requirePresent.
    const auto stillSelected = [this, id = row.id] {
        const std::optional<LibraryRow> now = selectedRow();
        return now && now->id == id;
    };

    std::exception_ptr failure;
    try {
        co_await activateMediaAccess(row);
        requirePresent(self);
        auto resolve = [library = m_library.get(), id = row.id] { return library->resolveFile(id); };
        const ResolvedMedia movie = co_await fileWork(std::move(resolve));
        requirePresent(self);
        // Throwing the cancellation leads to the common ending below: no notice is shown, but the
        // access and the gate are still given back.
        if (!stillSelected() || m_shuttingDown)
            throw OperationCancelled();
        const QUrl parent = parentFolder(movie.url);
        const bool reused = co_await reuseSharedFolderAccess(parent, row.sourceID);
        requirePresent(self);
        if (!reused) {
            const std::optional<QUrl> chosen = co_await chooseCompanionFolder(parent, row.name);
            requirePresent(self);
            // The selection may have moved while the panel was open; the chosen folder is then
            // dropped and not paired with a movie the user has left.
            if (chosen && stillSelected() && !m_shuttingDown)
                co_await installCompanionFolder(*chosen, row.sourceID);
            requirePresent(self);
        }
        // A cancelled panel refreshes the details too, without a word.
        if (stillSelected())
            co_await updateSelectionDetails(true, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // The catch above also swallows a failed presence check, so it is repeated here before any
    // member is used.
    requirePresent(self);
    if (failure && !isCancellation(failure) && stillSelected())
        setNotice(userSentence(failure));
    // Runs after success, cancellation and failure alike; a library that is being shared keeps its
    // access.
    if (!libraryShared()) {
        co_await releaseSourceAccess();
        requirePresent(self);
    }
    endOperation(true);
}

// Handles the movies one after another, so at most one panel of this task is open at a time. A
// failure or a cancelled panel affects only its own movie, while the loss of the model ends the
// whole loop. The list is taken by value because it has to outlive the waits.
QCoro::Task<void> AppModel::offerCompanionFolders(QList<SourceBookmark> bookmarks)
{
    const QPointer<AppModel> self(this);
    for (const SourceBookmark& bookmark : std::as_const(bookmarks)) {
        if (bookmark.isFolder)
            continue;
        if (m_shuttingDown)
            co_return;
        std::optional<ResolvedMedia> movie;
        std::exception_ptr failure;
        try {
            auto resolve = [library = m_library.get(), id = bookmark.id] { return library->resolveFile(id); };
            movie = co_await fileWork(std::move(resolve));
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        if (failure) {
            if (!isCancellation(failure))
                setNotice(userSentence(failure));
            continue;
        }
        // The type is known only once the file is resolved. A movie that already has a folder
        // paired to it is not offered another.
        if (!isVideoType(movie->mime()) || m_companionFolderIDs.contains(bookmark.id))
            continue;
        const QUrl parent = parentFolder(movie->url);
        const bool reused = co_await reuseSharedFolderAccess(parent, bookmark.id);
        requirePresent(self);
        if (reused)
            continue;
        const std::optional<QUrl> chosen = co_await chooseCompanionFolder(parent, bookmark.displayName);
        requirePresent(self);
        if (!chosen || m_shuttingDown)
            continue;
        try {
            co_await installCompanionFolder(*chosen, bookmark.id);
        } catch (...) {
            failure = std::current_exception();
        }
        requirePresent(self);
        if (failure && !isCancellation(failure))
            setNotice(userSentence(failure));
    }
}

// Looks for a shared folder that holds the parent folder and is active, then tries to install the
// parent. False means that no candidate worked, and the caller goes on to the panel.
QCoro::Task<bool> AppModel::reuseSharedFolderAccess(QUrl parent, QString sourceID)
{
    const QPointer<AppModel> self(this);
    QList<SharedSource> folders;
    try {
        auto shared = [library = m_library.get()] {
            QList<SharedSource> found;
            for (const SharedSource& source : library->sources()) {
                if (source.kind == LibraryNode::Kind::folder)
                    found.append(source);
            }
            return found;
        };
        // If listing fails, the list stays empty, the loop below does nothing and the result is
        // false.
        folders = co_await fileWork(std::move(shared));
    } catch (const OperationCancelled&) {
        requirePresent(self);
    } catch (...) {
    }
    requirePresent(self);

    const QStringList inside = pathComponents(parent);
    for (const SharedSource& folder : std::as_const(folders)) {
        const QStringList root = pathComponents(folder.url);
        // Compares whole components, so for /Movies/Film the folder /Movies matches and /Mov does
        // not, though it is a prefix of the text. The folder itself matches too. The empty test is
        // needed because an empty root would be a prefix of everything.
        if (inside.isEmpty() || root.isEmpty() || root.size() > inside.size() || inside.mid(0, root.size()) != root)
            continue;
        bool active = false;
        try {
            const QFuture<bool> asked = m_sourceAccess->isActive(folder.id);
            active = co_await asked;
        } catch (...) {
        }
        requirePresent(self);
        if (!active)
            continue;
        bool installed = false;
        try {
            // The movie's own parent is installed, not the wider shared folder that covers it.
            co_await installCompanionFolder(parent, sourceID);
            installed = true;
        } catch (...) {
            // The next shared folder, or the panel, is tried instead.
        }
        requirePresent(self);
        if (installed)
            co_return true;
    }
    co_return false;
}

QCoro::Task<std::optional<QUrl>> AppModel::chooseCompanionFolder(QUrl parent, QString movieName)
{
    // Without a handler, or once the panels are closed, the answer is the same as for a cancelled
    // panel.
    if (!openPanelHandler || m_companionPanels.closed())
        co_return std::nullopt;
    OpenPanelSettings settings;
    settings.title = u"Allow Subtitles and Artwork"_s;
    settings.prompt = u"Allow Access"_s;
    settings.message = u"Choose the containing folder for \u201C"_s + movieName
        + u"\u201D to read nearby subtitles and artwork. Other videos in this folder will not be shared."_s;
    settings.folders = true;
    settings.multiple = false;
    settings.directory = parent;
    settings.canCreateFolders = false;
    settings.closing = m_companionPanels.token();
    // The local copy keeps the callable and its captures alive during the wait, even if the
    // model's member is replaced or destroyed.
    const auto handler = openPanelHandler;
    const QList<QUrl> chosen = co_await handler(settings);
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen.constFirst();
}

// Pairs the movie with the folder in a fixed order: bookmark, activation, withdrawal of a
// different old folder, authorization, saving, and last the removal of the old bookmark. Errors
// are thrown to the caller, which decides whether to show them.
QCoro::Task<void> AppModel::installCompanionFolder(QUrl folder, QString sourceID)
{
    const QPointer<AppModel> self(this);
    // The whole map is saved below, so one built before loading would lack the pairings already
    // stored.
    if (!m_companionFoldersLoaded)
        fail(CompanionFolderError::notLoaded);
    const QMap<QString, QString> snapshot = m_companionFolderIDs;
    const std::optional<QString> oldID =
        snapshot.contains(sourceID) ? std::optional<QString>(snapshot.value(sourceID)) : std::nullopt;

    // The store runs the check on the candidate before it keeps anything: a folder, and a map
    // with the movie paired to it that can still be saved.
    BookmarkStore::Validation validating = [snapshot, sourceID](const SourceBookmark& candidate) {
        if (!candidate.isFolder)
            fail(MediaLibraryError::invalidArguments);
        QMap<QString, QString> map = snapshot;
        map.insert(sourceID, candidate.id);
        CompanionFolderStorage::validate(map);
        (void)CompanionFolderStorage::encode(map);
    };
    const QFuture<SourceBookmark> adding = m_companionAccess->addOrReuse(folder, std::move(validating));
    const SourceBookmark bookmark = co_await adding;
    requirePresent(self);

    QMap<QString, QString> map = snapshot;
    map.insert(sourceID, bookmark.id);
    std::exception_ptr failure;
    try {
        const QFuture<QUrl> activating = m_companionAccess->activate(bookmark.id);
        const QUrl url = co_await activating;
        requirePresent(self);
        if (m_shuttingDown)
            throw OperationCancelled();
        if (oldID && *oldID != bookmark.id) {
            // The movie moves to another folder: checked first, then nothing reads the old one.
            auto check = [library = m_library.get(), url, sourceID] { library->validateCompanionDirectory(url, sourceID); };
            // An unsuitable folder throws here, while the old one is still in use.
            co_await fileWork(std::move(check));
            requirePresent(self);
            auto cut = [library = m_library.get(), server = m_server.get(), sourceID] {
                library->removeCompanionDirectory(sourceID);
                return server->cancelSourceStreams(sourceID);
            };
            const bool drained = co_await fileWork(std::move(cut));
            requirePresent(self);
            co_await cancelPreparationAndWait();
            requirePresent(self);
            const QFuture<void> thumbnailsCancelled = m_thumbnails->cancelAll();
            co_await thumbnailsCancelled;
            requirePresent(self);
            // The streams' result is judged only after preparation and thumbnails were cancelled
            // too; a false stops the change before the new folder is authorized or saved.
            if (!drained)
                fail(CompanionFolderError::stillStreaming);
        }
        auto authorize = [library = m_library.get(), url, sourceID] { library->authorizeCompanionDirectory(url, sourceID); };
        co_await fileWork(std::move(authorize));
        requirePresent(self);
        // Saved only after the library accepted the folder, so a refused one is never recorded.
        saveCompanionFolders(map);
    } catch (...) {
        // A catch handler cannot contain co_await, so the error is kept and the cleanup happens
        // below.
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure) {
        // A bookmark no movie names does not stay behind.
        if (!names(m_companionFolderIDs, bookmark.id)) {
            // An error from the removal is ignored so that the caller receives the original
            // failure.
            try {
                const QFuture<void> removed = m_companionAccess->remove(bookmark.id);
                co_await removed;
            } catch (...) {
            }
            requirePresent(self);
        }
        std::rethrow_exception(failure);
    }
    // Tested against the new map. With A and B both on f1, moving A to f2 leaves B on f1, so f1
    // stays; if A was alone on it, f1 is removed.
    if (oldID && *oldID != bookmark.id && !names(map, *oldID)) {
        const QFuture<void> removed = m_companionAccess->remove(*oldID);
        co_await removed;
        requirePresent(self);
    }
    const QString text = u"Nearby subtitles and artwork are available for this movie."_s;
    setStatusMessage(text);
    // The movie is the shared file itself: its id is the source's.
    m_selectionMessage.shown(sourceID, text);
}

} // namespace corvane
