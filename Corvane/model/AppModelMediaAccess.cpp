// File access for one row on demand, and the companion folders of shared single files: the
// saved map of movie -> companion-folder bookmark, opening a movie's folder with the movie,
// and taking it out of use or forgetting it.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/CompanionFolderStorage.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

// Whether another movie than `sourceID` names the bookmark.
bool sharedWithAnother(const QMap<QString, QString>& map, const QString& sourceID, const QString& bookmarkID)
{
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.key() != sourceID && it.value() == bookmarkID)
            return true;
    }
    return false;
}

} // namespace

QCoro::Task<void> AppModel::activateMediaAccess(LibraryRow row)
{
    const QPointer<AppModel> self(this);
    const QString sourceID = row.sourceID;
    // The store publishes its records and issues before the answer, also after a failure.
    const QFuture<QUrl> activating = m_sourceAccess->activate(sourceID);
    const QUrl url = co_await activating;
    requirePresent(self);
    auto add = [library = m_library.get(), url, sourceID] { library->add(url, sourceID); };
    co_await fileWork(std::move(add));
    requirePresent(self);
    co_await restoreCompanionFolder(sourceID);
    requirePresent(self);
    co_await restoreSubtitleAttachments(sourceID);
}

QCoro::Task<void> AppModel::restoreCompanionFolder(QString sourceID)
{
    const QPointer<AppModel> self(this);
    const auto entry = m_companionFolderIDs.constFind(sourceID);
    if (entry == m_companionFolderIDs.constEnd())
        co_return;
    const QString bookmarkID = entry.value();
    bool movieActive = false;
    try {
        const QFuture<bool> asked = m_sourceAccess->isActive(sourceID);
        movieActive = co_await asked;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
    requirePresent(self);
    // The folder opens only beside a movie that is readable itself.
    if (!movieActive)
        co_return;

    bool failed = false;
    try {
        const QFuture<QUrl> activating = m_companionAccess->activate(bookmarkID);
        const QUrl url = co_await activating;
        requirePresent(self);
        auto authorize = [library = m_library.get(), url, sourceID] { library->authorizeCompanionDirectory(url, sourceID); };
        co_await fileWork(std::move(authorize));
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
        failed = true;
    } catch (...) {
        failed = true;
    }
    requirePresent(self);
    if (!failed)
        co_return;
    // The entry and the bookmark stay, so a later restore tries again.
    co_await forgetCompanionDirectory(sourceID);
    setStatusMessage(u"Nearby subtitles or artwork need access. Select the movie and choose Allow Subtitles and Artwork."_s);
}

QCoro::Task<void> AppModel::restoreCompanionFolders()
{
    const QPointer<AppModel> self(this);
    // A map's keys come in ascending order; one movie at a time.
    const QStringList movies = m_companionFolderIDs.keys();
    for (const QString& movie : movies) {
        co_await restoreCompanionFolder(movie);
        requirePresent(self);
    }
    if (!m_companionAccess->storageError().isEmpty())
        setNotice(m_companionAccess->storageError());
}

QCoro::Task<void> AppModel::removeCompanionFolder(QString sourceID)
{
    const QPointer<AppModel> self(this);
    co_await forgetCompanionDirectory(sourceID);
    if (!m_companionFolderIDs.contains(sourceID))
        co_return;
    const QString bookmarkID = m_companionFolderIDs.value(sourceID);
    QMap<QString, QString> remaining = m_companionFolderIDs;
    remaining.remove(sourceID);
    try {
        saveCompanionFolders(remaining);
    } catch (...) {
        // The bookmark stays while the saved map still names it.
        setNotice(userSentence(std::current_exception()));
        co_return;
    }
    if (sharedWithAnother(m_companionFolderIDs, sourceID, bookmarkID))
        co_return;
    std::exception_ptr failure;
    try {
        const QFuture<void> removed = m_companionAccess->remove(bookmarkID);
        co_await removed;
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure)
        setNotice(userSentence(failure));
}

QCoro::Task<void> AppModel::forgetCompanionDirectory(QString sourceID)
{
    const QPointer<AppModel> self(this);
    auto forget = [library = m_library.get(), sourceID] { library->removeCompanionDirectory(sourceID); };
    try {
        co_await fileWork(std::move(forget));
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
    } catch (...) {
    }
    requirePresent(self);
}

QCoro::Task<void> AppModel::invalidateCompanionFolder(QString sourceID)
{
    const QPointer<AppModel> self(this);
    co_await forgetCompanionDirectory(sourceID);
    const auto entry = m_companionFolderIDs.constFind(sourceID);
    if (entry == m_companionFolderIDs.constEnd() || sharedWithAnother(m_companionFolderIDs, sourceID, entry.value()))
        co_return;
    try {
        const QFuture<void> deactivated = m_companionAccess->deactivate(entry.value());
        co_await deactivated;
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
    } catch (...) {
    }
}

void AppModel::loadCompanionFolders()
{
    try {
        QMap<QString, QString> map = CompanionFolderStorage::load(savedPlaybackData(companionFoldersKey));
        setCompanionFolderIDs(std::move(map));
        m_companionFoldersLoaded = true;
    } catch (...) {
        // The stored value stays as it is, and nothing is written over it this run.
        setNotice(u"Saved access to nearby subtitles and artwork could not be read. Its saved data has been kept "
                  "unchanged."_s);
    }
}

void AppModel::saveCompanionFolders(QMap<QString, QString> map)
{
    if (!m_companionFoldersLoaded)
        fail(MediaLibraryError::invalidArguments);
    CompanionFolderStorage::validate(map);
    // A small value, written at once so a failure can be told before the map changes.
    if (!m_defaults.set(companionFoldersKey, CompanionFolderStorage::encode(map)))
        fail(CompanionFolderError::notSaved);
    setCompanionFolderIDs(std::move(map));
}

} // namespace corvane
