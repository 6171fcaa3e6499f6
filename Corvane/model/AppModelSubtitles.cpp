// Subtitles of the selected video: attaching a file the user picks or drops, choosing one,
// removing an attachment once the TV no longer reads it, and bringing the saved attachments
// back into the library (which holds them only in memory) or dropping them with their source.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

// Used by restoreSubtitleAttachments for a saved record whose bookmark cannot be activated or
// whose item or file the library refuses. Several failures in one restore show the same sentence,
// so it names no file.
const QString subtitleUnavailable = u"A saved subtitle is unavailable. Attach it again if its drive or location changed."_s;

// One bookmark can back several records, for example when the same file is attached to two videos.
// Callers that delete a bookmark ask this first, with their own records already out of the list,
// so the answer covers only the records that stay. An empty list gives false and the deletion goes
// ahead.
bool usesBookmark(const QList<SubtitleAttachment>& list, const QString& bookmarkID)
{
    return std::any_of(list.cbegin(), list.cend(), [&](const SubtitleAttachment& a) { return a.bookmarkID == bookmarkID; });
}

// The choice tables as they would be with `subtitleID` (empty: automatic) chosen for the video;
// throws Failure<SubtitleChoiceStorageError>(cannotSave) when they could not be stored.
void checkStorableChoice(QMap<QString, QString> preferences, QMap<QString, MediaLocator> locators,
                         const QString& mediaID, const QString& subtitleID, const MediaLocator& locator)
{
    // Both tables arrive by value, so these edits touch copies and the model's own tables stay as
    // they are. The video is added to or taken out of both together, which keeps their keys
    // matching.
    if (subtitleID.isEmpty()) {
        preferences.remove(mediaID);
        locators.remove(mediaID);
    } else {
        preferences.insert(mediaID, subtitleID);
        locators.insert(mediaID, locator);
    }
    // Counted after the edit, so replacing the choice of a video already in a full table passes,
    // while a new video would make it maximumItems + 1 and fail. Exactly maximumItems is accepted.
    if (preferences.size() > SubtitlePreferencePersistence::maximumItems)
        fail(SubtitleChoiceStorageError::cannotSave);
    // The encoded data is dropped here; the call matters for the exception it throws when the
    // tables cannot be encoded.
    SubtitleChoiceStorage::storableData(preferences, locators);
}

} // namespace

// Throws a cancellation rather than an error, so attachSubtitle and selectSubtitle stop without
// showing a notice when the user has moved to another video. Rows are compared by id, so a
// reloaded row of the same video still passes.
void AppModel::requireSubtitleRow(const LibraryRow& row) const
{
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected || selected->id != row.id || m_shuttingDown)
        throw OperationCancelled();
}

// ---- Attaching ----------------------------------------------------------------------------------

QCoro::Task<void> AppModel::attachSubtitle(std::optional<QUrl> url)
{
    if (!canManageSubtitles())
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected)
        co_return;
    // Kept for the whole operation: the selection can change at a suspension, and later checks
    // compare the current selection with this row's id.
    const LibraryRow row = *selected;
    // When the saved list was not read, the one in memory lacks its records, and saving after an
    // attachment would write over them.
    if (!m_subtitleAttachmentsLoaded) {
        setNotice(u"The saved subtitle attachments could not be read. Their saved data has been kept unchanged."_s);
        co_return;
    }
    // The model can be destroyed while this coroutine is suspended. The pointer then turns null,
    // so it is checked after a co_await before members are used again.
    const QPointer<AppModel> self(this);

    QUrl file;
    if (url) {
        file = *url;
    } else {
        if (!openPanelHandler)
            co_return;
        OpenPanelSettings settings;
        settings.title = u"Attach a Subtitle"_s;
        settings.prompt = u"Attach"_s;
        settings.message = u"Choose an SRT or VTT file for \u201C"_s + row.name + u"\u201D."_s;
        settings.fileTypes = {u"srt"_s, u"vtt"_s};
        // The gate stays free while the panel is open.
        const auto handler = openPanelHandler;
        // Called through the local copy, so the callable stays alive during the suspension even if
        // openPanelHandler is replaced meanwhile.
        const QList<QUrl> chosen = co_await handler(settings);
        requirePresent(self);
        if (chosen.isEmpty())
            co_return;
        file = chosen.constFirst();
    }

    // The file was chosen for this video: another selection, or an operation that began while
    // the panel was open, drops it.
    const std::optional<LibraryRow> now = selectedRow();
    if (!now || now->id != row.id || !canManageSubtitles() || m_isBusy || m_shuttingDown)
        co_return;
    // There is no suspension between the busy check above and this line, so no other operation can
    // start on this thread in between.
    const HeldGate heldGate(*this);
    // The second argument says whether the choice is automatic, as in selectSubtitle; attaching
    // always chooses a concrete subtitle, hence false.
    if (!canSaveSubtitleChoice(row.id, false)) {
        endOperation(true);
        co_return;
    }

    // These three carry the result out of the try block, because C++ does not allow co_await
    // inside a catch handler and the cleanup has to wait. A set `saved` means the attachment was
    // made; a set `bookmark` without it means there may be a bookmark to take back.
    std::optional<SourceBookmark> bookmark;
    std::exception_ptr failure;
    std::optional<QFuture<bool>> saved;
    try {
        co_await activateMediaAccess(row);
        requirePresent(self);
        requireSubtitleRow(row);
        // The validation below runs on the store's queue, so it works on these copies and does not
        // read the model's members from another thread.
        const QList<SubtitleAttachment> attachments = m_subtitleAttachments;
        const QMap<QString, QString> preferences = m_subtitlePreferences;
        const QMap<QString, MediaLocator> locators = m_subtitlePreferenceLocators;
        // Generated once, before the validation, so the id checked there is the same one used for
        // attaching later.
        const QString freshID = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto locate = [library = m_library.get(), id = row.id] { return library->locator(id); };
        const MediaLocator locator = co_await fileWork(std::move(locate));
        requirePresent(self);

        // Attaching the same file to the same video again keeps its subtitle id.
        const auto candidateFor = [attachments, mediaID = row.id, freshID](const QString& bookmarkID) {
            for (const SubtitleAttachment& a : attachments) {
                if (a.mediaID == mediaID && a.bookmarkID == bookmarkID)
                    return a.subtitleID;
            }
            // Both the video and the bookmark must match for an id to be reused. If video A holds
            // bookmark B under id S, attaching that file to A again gives S, while attaching it to
            // video C gives the fresh id.
            return freshID;
        };
        // The record keeps the source and the path components as well as the video's id, because
        // restoreSubtitleAttachments finds the item again by walking that path.
        const auto recordFor = [row, locator](const QString& subtitleID, const QString& bookmarkID) {
            return SubtitleAttachment{subtitleID, bookmarkID, row.id, row.sourceID, locator.components};
        };
        // Runs on the store's queue before it stores anything: a record or a choice that could
        // not be saved leaves no bookmark behind.
        BookmarkStore::Validation storable = [=](const SourceBookmark& candidate) {
            const QString subtitleID = candidateFor(candidate.id);
            // The extended list is discarded; the call is made for the exception it throws when
            // the record cannot be added.
            SubtitleAttachment::adding(recordFor(subtitleID, candidate.id), attachments);
            checkStorableChoice(preferences, locators, row.id, subtitleID, locator);
        };
        const QFuture<SourceBookmark> adding = m_subtitleAccess->addOrReuse(file, std::move(storable));
        // Assigned only when the store succeeds. A refused validation leaves `bookmark` empty, and
        // the cleanup below then has nothing to remove.
        bookmark = co_await adding;
        requirePresent(self);

        // Preparation is cancelled and waited for before the library's subtitles change, so none
        // that was running continues across the change.
        cancelPreparedPlayback();
        co_await cancelPreparationAndWait();
        requirePresent(self);
        const QString subtitleID = candidateFor(bookmark->id);
        const QFuture<QUrl> activating = m_subtitleAccess->activate(bookmark->id);
        const QUrl activated = co_await activating;
        requirePresent(self);
        // Checked again because several suspensions have passed since the first check, and this is
        // the last point before the library itself is changed.
        requireSubtitleRow(row);
        auto attach = [library = m_library.get(), activated, mediaID = row.id, subtitleID] {
            return library->attachSubtitle(activated, mediaID, subtitleID);
        };
        const MediaSubtitle subtitle = co_await fileWork(std::move(attach));
        // From here on only the model's presence is checked. The library already holds the
        // attachment, so it is recorded even if the selection has moved on.
        requirePresent(self);

        // The library may answer with the id it already holds the file under.
        QList<SubtitleAttachment> list = SubtitleAttachment::adding(recordFor(subtitle.id, bookmark->id), attachments);
        // Assigned after `adding` has returned, so an exception there leaves the three members
        // untouched. The record, the choice and its locator then change together without a
        // suspension between them.
        m_subtitleAttachments = std::move(list);
        m_subtitlePreferences.insert(row.id, subtitle.id);
        m_subtitlePreferenceLocators.insert(row.id, locator);
        saved = saveSubtitlePreferences();
    } catch (const OperationCancelled&) {
        // A cancellation with the model still alive is swallowed, so that the bookmark cleanup and
        // closeOperation below still run. With the model gone there is nothing left to clean up
        // through it.
        if (!self)
            throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);

    if (saved) {
        // The status says the choice is saved only once both values are in the file.
        const QFuture<bool> writing = *saved;
        const bool written = co_await writing;
        requirePresent(self);
        co_await updateSelectionDetails(true, true);
        requirePresent(self);
        co_await updateSelectedStream(true);
        requirePresent(self);
        // A failed write shows no success message, but the details above are refreshed either way
        // because the attachment is already in effect in memory.
        if (written) {
            const QString text = libraryShared()
                                     ? u"Subtitle attached. Reopen the movie from VLC Browse, or prepare a copy to include it."_s
                                     : u"Subtitle attached. Its choice is saved for the next time you share."_s;
            setStatusMessage(text);
            m_selectionMessage.shown(row.id, text);
        }
    } else {
        const std::optional<LibraryRow> still = selectedRow();
        // The error belongs to the video it was started for, so it is not shown once another one
        // is selected. A cancellation leaves `failure` empty and stays silent.
        if (failure && still && still->id == row.id)
            setNotice(userSentence(failure));
        // A bookmark that a saved attachment uses stays.
        if (bookmark && !usesBookmark(m_subtitleAttachments, bookmark->id)) {
            try {
                // A failure to remove the bookmark is ignored below, which leaves the notice about
                // the original failure in place.
                const QFuture<void> removed = m_subtitleAccess->remove(bookmark->id);
                co_await removed;
            } catch (const OperationCancelled&) {
                if (!self)
                    throw;
            } catch (...) {
            }
            requirePresent(self);
        }
    }
    co_await closeOperation();
}

// ---- Choosing -----------------------------------------------------------------------------------

QCoro::Task<void> AppModel::selectSubtitle(QString id)
{
    if (!canManageSubtitles())
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected || m_isBusy || m_shuttingDown)
        co_return;
    const LibraryRow row = *selected;
    const QPointer<AppModel> self(this);
    const HeldGate heldGate(*this);
    if (!canSaveSubtitleChoice(row.id, id.isEmpty())) {
        endOperation(true);
        co_return;
    }

    // Stays false unless the library and both tables have taken the choice, and decides between
    // refreshing the details and showing the error.
    bool changed = false;
    std::exception_ptr failure;
    try {
        co_await activateMediaAccess(row);
        requirePresent(self);
        requireSubtitleRow(row);
        auto locate = [library = m_library.get(), mediaID = row.id] { return library->locator(mediaID); };
        const MediaLocator locator = co_await fileWork(std::move(locate));
        requirePresent(self);
        // Done before the library is touched, so a choice that cannot be stored leaves the library
        // and the tables as they were.
        checkStorableChoice(m_subtitlePreferences, m_subtitlePreferenceLocators, row.id, id, locator);
        cancelPreparedPlayback();
        co_await cancelPreparationAndWait();
        requirePresent(self);
        // An empty id stands for the automatic choice, which the library takes as no value.
        const std::optional<QString> choice = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
        auto prefer = [library = m_library.get(), choice, mediaID = row.id] { library->setPreferredSubtitle(choice, mediaID); };
        co_await fileWork(std::move(prefer));
        requirePresent(self);
        // Automatic is stored as the absence of an entry. Choosing an empty id removes the video's
        // key, and a later restore that finds no key passes no value to the library again.
        if (id.isEmpty()) {
            m_subtitlePreferences.remove(row.id);
            m_subtitlePreferenceLocators.remove(row.id);
        } else {
            m_subtitlePreferences.insert(row.id, id);
            m_subtitlePreferenceLocators.insert(row.id, locator);
        }
        // The result is not awaited, unlike in attachSubtitle, because no message here claims that
        // the choice has been saved.
        saveSubtitlePreferences();
        changed = true;
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (changed) {
        co_await updateSelectionDetails(true, true);
        requirePresent(self);
        co_await updateSelectedStream(true);
        requirePresent(self);
    } else if (failure) {
        const std::optional<LibraryRow> still = selectedRow();
        if (still && still->id == row.id)
            setNotice(userSentence(failure));
    }
    co_await closeOperation();
}

// ---- Removing -----------------------------------------------------------------------------------

QCoro::Task<void> AppModel::removeSubtitle(MediaSubtitle subtitle)
{
    if (!canManageSubtitles() || subtitle.isAutomatic)
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    // The subtitle comes from the caller and may belong to an earlier selection; both its video
    // and its source must match the selected row.
    if (!selected || selected->id != subtitle.mediaID || selected->sourceID != subtitle.sourceID)
        co_return;
    if (m_isBusy || m_shuttingDown)
        co_return;
    const LibraryRow row = *selected;
    const QPointer<AppModel> self(this);
    const HeldGate heldGate(*this);
    cancelPreparedPlayback();
    co_await cancelPreparationAndWait();
    requirePresent(self);

    // Detached first, so no new request finds it; then every connection streaming it is cut
    // and awaited (3 s at most) on the file-work queue, not on this thread.
    bool drained = false;
    std::exception_ptr failure;
    try {
        // Both steps run in one job and in this order. Cutting the streams first would let a new
        // request open the subtitle again before it is detached.
        auto detach = [library = m_library.get(), server = m_server.get(), id = subtitle.id, mediaID = row.id] {
            library->removeSubtitle(id, mediaID);
            return server->cancelSubtitleStreams(id);
        };
        drained = co_await fileWork(std::move(detach));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    requirePresent(self);
    if (failure) {
        setNotice(userSentence(failure));
        co_await closeOperation();
        co_return;
    }
    if (!drained) {
        // Saved records and the bookmark are unchanged; a shared library gets it back now,
        // a library that is not shared at the next restore of the source.
        if (libraryShared()) {
            // This works because the record is still in m_subtitleAttachments: the restore reads
            // it from there and attaches the file under its old id.
            co_await restoreSubtitleAttachments(row.sourceID);
            requirePresent(self);
        }
        setNotice(u"Playback is still finishing. Try removing the subtitle again in a moment."_s);
        co_await closeOperation();
        co_return;
    }

    QList<SubtitleAttachment> removed;
    QList<SubtitleAttachment> kept;
    // Split by subtitle id, so if several records share the id they all leave the list together.
    for (const SubtitleAttachment& a : std::as_const(m_subtitleAttachments))
        (a.subtitleID == subtitle.id ? removed : kept).append(a);
    m_subtitleAttachments = kept;
    // Only a choice that names this subtitle is cleared, which returns the video to automatic; if
    // another subtitle is chosen, that choice stays.
    if (m_subtitlePreferences.contains(row.id) && m_subtitlePreferences.value(row.id) == subtitle.id) {
        m_subtitlePreferences.remove(row.id);
        m_subtitlePreferenceLocators.remove(row.id);
    }
    saveSubtitlePreferences();

    for (const SubtitleAttachment& a : std::as_const(removed)) {
        // Tested against the shortened list, so a file that is also attached to another video
        // keeps its bookmark.
        if (usesBookmark(m_subtitleAttachments, a.bookmarkID))
            continue;
        std::exception_ptr bookmarkFailure;
        try {
            const QFuture<void> deleted = m_subtitleAccess->remove(a.bookmarkID);
            co_await deleted;
        } catch (const OperationCancelled&) {
            if (!self)
                throw;
        } catch (...) {
            bookmarkFailure = std::current_exception();
        }
        requirePresent(self);
        if (bookmarkFailure) {
            setNotice(userSentence(bookmarkFailure));
            co_await closeOperation();
            co_return;
        }
    }
    co_await updateSelectionDetails(true, true);
    requirePresent(self);
    co_await updateSelectedStream(true);
    requirePresent(self);
    co_await closeOperation();
}

// ---- Restoring and dropping the saved attachments ------------------------------------------------

QCoro::Task<void> AppModel::restoreSubtitleAttachments(std::optional<QString> sourceID)
{
    const QPointer<AppModel> self(this);
    // The matching records are copied, since the member list can change while the loop is
    // suspended. Without a source id, the records of all sources are taken.
    QList<SubtitleAttachment> pending;
    for (const SubtitleAttachment& a : std::as_const(m_subtitleAttachments)) {
        if (!sourceID || a.sourceID == *sourceID)
            pending.append(a);
    }

    for (const SubtitleAttachment& attachment : std::as_const(pending)) {
        QUrl url;
        bool failed = false;
        try {
            const QFuture<QUrl> activating = m_subtitleAccess->activate(attachment.bookmarkID);
            url = co_await activating;
        } catch (const OperationCancelled&) {
            if (!self)
                throw;
            // With the model alive, a cancelled activation counts as an unavailable file, and the
            // loop goes on to the next record.
            failed = true;
        } catch (...) {
            failed = true;
        }
        requirePresent(self);
        if (!failed) {
            // The saved fields are read unchecked: the library walks the locator from its root
            // and checks the item's id and the subtitle's id itself.
            auto attach = [library = m_library.get(), attachment, url] {
                const LibraryNode node = library->restore(MediaLocator{attachment.sourceID, attachment.components});
                // The saved path may now lead to a different item. Treating that as not found
                // keeps the subtitle from being attached to the wrong video.
                if (node.id != attachment.mediaID)
                    fail(MediaLibraryError::notFound);
                // The saved subtitle id is passed on, so a saved choice that names it still
                // matches after the restore.
                library->attachSubtitle(url, attachment.mediaID, attachment.subtitleID);
            };
            try {
                co_await fileWork(std::move(attach));
            } catch (const OperationCancelled&) {
                if (!self)
                    throw;
                failed = true;
            } catch (...) {
                failed = true;
            }
            requirePresent(self);
        }
        // The record stays in the list after a failure, so a later restore can succeed once the
        // drive is back.
        if (failed)
            setStatusMessage(subtitleUnavailable);
    }
    if (!m_subtitleAccess->storageError().isEmpty())
        setNotice(m_subtitleAccess->storageError());

    // Attaching made each file its video's choice; the saved choice (automatic when none) is
    // put back for every touched video.
    QSet<QString> mediaIDs;
    // Records that failed are included too. The set drops duplicates: three files on two videos
    // give two ids.
    for (const SubtitleAttachment& a : std::as_const(pending))
        mediaIDs.insert(a.mediaID);
    if (!mediaIDs.isEmpty()) {
        auto reapply = [library = m_library.get(), mediaIDs, preferences = m_subtitlePreferences] {
            for (const QString& mediaID : mediaIDs) {
                const std::optional<QString> choice = preferences.contains(mediaID)
                                                          ? std::optional<QString>(preferences.value(mediaID))
                                                          : std::nullopt;
                try {
                    // A failure for one video is swallowed here, inside the loop, so the remaining
                    // ones still get their choice back.
                    library->setPreferredSubtitle(choice, mediaID);
                } catch (...) {
                }
            }
        };
        try {
            co_await fileWork(std::move(reapply));
        } catch (const OperationCancelled&) {
            if (!self)
                throw;
        } catch (...) {
        }
        requirePresent(self);
    }
    co_await restoreSavedSubtitlePreferences(sourceID);
}

// Takes the source's records out of memory and starts the save before it waits for any bookmark to
// be deleted. Deletion failures are ignored without a notice, and the operation gate is left to
// the caller.
QCoro::Task<void> AppModel::removeSubtitleAttachments(QString sourceID)
{
    const QPointer<AppModel> self(this);
    QList<SubtitleAttachment> removed;
    QList<SubtitleAttachment> kept;
    for (const SubtitleAttachment& a : std::as_const(m_subtitleAttachments))
        (a.sourceID == sourceID ? removed : kept).append(a);
    m_subtitleAttachments = kept;
    for (const SubtitleAttachment& a : std::as_const(removed))
        m_subtitlePreferences.remove(a.mediaID);
    forgetSubtitlePreferences(sourceID);
    saveSubtitlePreferences();

    for (const SubtitleAttachment& a : std::as_const(removed)) {
        // The same file may be attached to a video of another source, whose record is still in the
        // list and needs the bookmark.
        if (usesBookmark(m_subtitleAttachments, a.bookmarkID))
            continue;
        try {
            const QFuture<void> deleted = m_subtitleAccess->remove(a.bookmarkID);
            co_await deleted;
        } catch (const OperationCancelled&) {
            if (!self)
                throw;
        } catch (...) {
        }
        requirePresent(self);
    }
}

} // namespace corvane
