// Locating a missing queue file: the user points an unavailable queue entry at a file, which
// takes the entry's place as the item of the shared root that holds it, or as a new shared
// source when no root does.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

QStringList componentsOf(const QString& path)
{
    QStringList components{u"/"_s};
    components += path.split(u'/', Qt::SkipEmptyParts);
    return components;
}

// The chosen file's path components (`path` as localFilePath() reads the panel's URL). Its
// folders' links are resolved, as the library resolves its roots, so a file reached through a
// linked folder is found in its root; the file itself is taken as it is (the library refuses to
// walk into a link).
QStringList chosenFileComponents(const QString& path)
{
    const QFileInfo file(QDir::cleanPath(path));
    const QString folder = file.path();
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    QStringList components = componentsOf(resolved.isEmpty() ? folder : resolved);
    components.append(file.fileName());
    return components;
}

// The item of the deepest shared root that holds the file (components compared exactly, so
// "Café" in composed and decomposed form are two folders, as the file system keeps them),
// or none when no root holds it. Only that root is tried: its walk's failure is the answer.
std::optional<LibraryNode> itemInSharedRoot(MediaLibrary& library, const QString& path)
{
    const QStringList file = chosenFileComponents(path);
    QList<std::pair<QStringList, QString>> roots; // components, source id
    for (const SharedSource& root : library.sources()) {
        if (const std::optional<QString> rootPath = localFilePath(root.url))
            roots.append({componentsOf(QDir::cleanPath(*rootPath)), root.id});
    }
    std::stable_sort(roots.begin(), roots.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [components, sourceID] : std::as_const(roots)) {
        if (components.size() <= file.size() && file.mid(0, components.size()) == components)
            return library.restore(MediaLocator{sourceID, file.mid(components.size())});
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<void> AppModel::locateQueueFile(LibraryRow row)
{
    if (m_isBusy || !row.issue)
        co_return;
    const QPointer<AppModel> self(this);
    // A shared single file is its source's root: only choosing the source again restores it,
    // never a file put in its place.
    if (row.id == row.sourceID) {
        co_await chooseAgain(row.sourceID);
        co_return;
    }
    if (!openPanelHandler)
        co_return;
    OpenPanelSettings settings;
    settings.title = u"Locate \u201C"_s + row.name + u"\u201D"_s;
    settings.prompt = u"Use This File"_s;
    settings.message = u"Choose the file for this queue position. A file outside your shared folders will be added "
                       "to the library."_s;
    const auto handler = openPanelHandler;
    // The gate stays free while the panel is open.
    const QList<QUrl> chosen = co_await handler(settings);
    requirePresent(self);
    if (chosen.isEmpty())
        co_return;
    // "file://localhost/..." goes on as the "file:///..." it stands for; another computer's
    // file is refused.
    const std::optional<QUrl> local = localFileURL(chosen.constFirst());
    if (!local) {
        setNotice(sentence(MediaLibraryError::invalidArguments));
        co_return;
    }
    const QUrl url = *local;
    const QString path = localFilePath(url).value_or(QString());

    const auto missingAt = [&]() -> qsizetype {
        for (qsizetype i = 0; i < m_queueRows.size(); ++i) {
            if (m_queueRows.at(i).id == row.id && m_queueRows.at(i).issue)
                return i;
        }
        return -1;
    };
    const qsizetype position = missingAt();
    if (position < 0 || m_isBusy || m_shuttingDown)
        co_return;
    const HeldGate heldGate(*this);
    cancelPreparedPlayback();
    co_await restoreLibrary();
    requirePresent(self);

    bool addedSource = false;
    try {
        auto find = [library = m_library.get(), path] { return itemInSharedRoot(*library, path); };
        std::optional<LibraryNode> node = co_await fileWork(std::move(find));
        requirePresent(self);

        if (!node) {
            // No shared root holds the file: it becomes a shared source of its own.
            QSet<QString> earlier;
            for (const SourceBookmark& record : m_sourceAccess->records())
                earlier.insert(record.id);
            const QFuture<SourceBookmark> adding = m_sourceAccess->addOrReuse(url);
            const SourceBookmark bookmark = co_await adding;
            requirePresent(self);
            const bool created = !earlier.contains(bookmark.id);
            std::exception_ptr failure;
            try {
                const QFuture<QUrl> activation = m_sourceAccess->activate(bookmark.id);
                const QUrl activated = co_await activation;
                auto add = [library = m_library.get(), activated, id = bookmark.id] {
                    const SharedSource source = library->add(activated, id);
                    return library->restore(MediaLocator{source.id, {}});
                };
                node = co_await fileWork(std::move(add));
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            requirePresent(self);
            if (failure) {
                // A bookmark made for this file goes again; one it reused stays.
                if (created) {
                    const QFuture<void> removed = m_sourceAccess->remove(bookmark.id);
                    co_await removed;
                }
                std::rethrow_exception(failure);
            }
            addedSource = created;
        }

        if (node->kind == LibraryNode::Kind::folder)
            fail(MediaLibraryError::unsupportedMedia);
        if (node->id != row.id && std::any_of(m_queueRows.cbegin(), m_queueRows.cend(),
                                              [&](const LibraryRow& queued) { return queued.id == node->id; }))
            fail(QueueLocateError::alreadyQueued);
        if (position >= m_queueRows.size() || m_queueRows.at(position).id != row.id)
            fail(QueueLocateError::positionChanged);

        QList<LibraryRow> rows = m_queueRows;
        rows[position] = libraryRow(*node);
        rows[position].isFolder = false;
        QMap<QString, MediaLocator> locators = m_queueLocators;
        locators.remove(row.id);
        auto locate = [library = m_library.get(), id = node->id] { return library->locator(id); };
        const MediaLocator locator = co_await fileWork(std::move(locate));
        requirePresent(self);
        locators.insert(node->id, locator);
        // Throws Failure<QueueStorageError>(cannotSave): the queue stays as it was.
        QueueStorage::storableData(rows, locators);

        setQueueRows(std::move(rows));
        m_queueLocators = std::move(locators);
        saveQueue();
        updatePreparedPins();
        setStatusMessage(u"Located "_s + node->name + u". Its queue position was preserved."_s);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        setNotice(userSentence(std::current_exception()));
    }
    // A file that became a shared source shows in the library's list.
    if (addedSource)
        co_await loadRows();
    co_await closeOperation();
}

} // namespace corvane
