// The saved playback state in the user's property list: the Continue Watching history, the
// model's reader of saved data values, and the saved subtitle choices and attachments.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/WhenReady.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/model/SavedStateWriter.h"

#include <QPointer>
#include <QPromise>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString choiceNotSaved = u"The subtitle choice could not be saved. Select it again after restoring source access."_s;
const QString choiceUnavailable =
    u"A saved subtitle choice is unavailable. Its choice is retained for when the file returns."_s;

} // namespace

void AppModel::saveHistory()
{
    setContinueWatching(m_history.entries());
    // An absent value would delete the stored list: nothing is written when encoding fails.
    if (const std::optional<QByteArray> data = m_history.encodedData())
        storeSavedValue(historyKey, *data, std::nullopt);
}

std::optional<QByteArray> AppModel::savedPlaybackData(const QString& key) const
{
    const QVariant value = m_defaults.object(key);
    if (!value.isValid())
        return std::nullopt;
    if (value.typeId() != QMetaType::QByteArray)
        fail(MediaLibraryError::invalidArguments);
    return value.toByteArray();
}

QFuture<bool> AppModel::storeSavedValue(const QString& key, const QByteArray& data,
                                        const std::optional<QString>& failureNotice)
{
    QFuture<bool> stored = m_savedState->store(key, data);
    if (!failureNotice)
        return stored;
    // A future takes one continuation: the answer handed back is the one after the notice.
    return whenReady(this, stored, [self = QPointer<AppModel>(this), notice = *failureNotice](bool written) {
        if (self && !written)
            self->setNotice(notice);
        return written;
    });
}

void AppModel::drainSavedState()
{
    m_savedState->drain();
}

QCoro::Task<void> AppModel::restoreSavedSubtitlePreferences(std::optional<QString> sourceID)
{
    // Built now, so later edits of the tables do not change a running re-application.
    QList<SavedSubtitlePreference> records =
        SubtitleChoiceStorage::records(m_subtitlePreferences, m_subtitlePreferenceLocators);
    if (sourceID)
        records.removeIf([&](const SavedSubtitlePreference& r) { return r.locator.sourceID != *sourceID; });
    int unapplied = 0;
    bool workFailed = false;
    // Named, not a temporary inside the co_await: GCC 12 destroys a temporary's captures twice there.
    auto apply = [library = m_library.get(), records] { return SubtitlePreferencePersistence::restore(records, *library); };
    try {
        unapplied = co_await fileWork(std::move(apply));
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        workFailed = true;
    }
    if (unapplied > 0 || (workFailed && !records.isEmpty()))
        setStatusMessage(choiceUnavailable);
}

void AppModel::forgetSubtitlePreferences(const QString& sourceID)
{
    QStringList ids;
    for (auto it = m_subtitlePreferenceLocators.cbegin(); it != m_subtitlePreferenceLocators.cend(); ++it) {
        if (it.value().sourceID == sourceID)
            ids.append(it.key());
    }
    for (const QString& id : ids) {
        m_subtitlePreferences.remove(id);
        m_subtitlePreferenceLocators.remove(id);
    }
}

QFuture<bool> AppModel::saveSubtitlePreferences()
{
    QList<QFuture<bool>> writes;
    bool encoded = true;
    // A value that was not read at start-up is never written, so an unreadable stored value
    // stays as it is.
    if (m_subtitleAttachmentsLoaded) {
        try {
            writes.append(
                storeSavedValue(subtitleAttachmentsKey, SubtitleAttachment::encode(m_subtitleAttachments), choiceNotSaved));
        } catch (...) {
            setNotice(userSentence(std::current_exception()));
            encoded = false;
        }
    }
    if (m_subtitlePreferenceRecordsLoaded) {
        try {
            const QByteArray data = SubtitlePreferencePersistence::encode(
                SubtitleChoiceStorage::records(m_subtitlePreferences, m_subtitlePreferenceLocators));
            writes.append(storeSavedValue(subtitlePreferencesKey, data, choiceNotSaved));
        } catch (...) {
            setNotice(choiceNotSaved);
            encoded = false;
        }
    }
    if (writes.isEmpty())
        return QtFuture::makeReadyFuture(encoded);
    // One answer for every write: true when each reached the file. (Each write's answer comes
    // back on this thread, after its notice.)
    struct Answers {
        QPromise<bool> promise;
        qsizetype left = 0;
        bool written = true;
    };
    auto answers = std::make_shared<Answers>();
    answers->promise.start();
    answers->left = writes.size();
    answers->written = encoded;
    QFuture<bool> all = answers->promise.future();
    for (QFuture<bool>& write : writes) {
        whenReady(this, write, [answers](bool written) {
            answers->written = answers->written && written;
            if (--answers->left == 0) {
                answers->promise.addResult(answers->written);
                answers->promise.finish();
            }
        });
    }
    return all;
}

bool AppModel::canSaveSubtitleChoice(const QString& mediaID, bool clearing)
{
    if (!m_subtitlePreferenceRecordsLoaded) {
        setNotice(u"The saved subtitle choices could not be read."_s);
        return false;
    }
    if (clearing || m_subtitlePreferences.contains(mediaID)
        || m_subtitlePreferences.size() < SubtitlePreferencePersistence::maximumItems)
        return true;
    setNotice(u"There are too many saved subtitle choices. Change an existing choice to Automatic before saving "
              "another."_s);
    return false;
}

} // namespace corvane
