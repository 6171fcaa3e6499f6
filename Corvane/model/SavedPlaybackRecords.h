#pragma once

// The saved queue, the saved subtitle choices and the saved subtitle attachments: their
// records, their JSON documents in the user's property list ("PlaybackQueue",
// "SubtitlePreferenceRecords", "SubtitleAttachments"), their limits, and the matching of saved
// entries against the library. Every function here is a computation on values except the two
// `restore` functions, which walk the library and run on the model's file-work queue.

#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/MediaLocator.h"
#include "Corvane/model/LibraryRow.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace corvane {

class MediaLibrary;

// A queue or a choice that the saved document could not hold; the change is not made.
enum class QueueStorageError { cannotSave };
enum class SubtitleChoiceStorageError { cannotSave };
// More than 256 attachments, or more than 512,000 bytes of them.
enum class SubtitleAttachmentStorageError { tooLarge };

QString sentence(QueueStorageError error);
QString sentence(SubtitleChoiceStorageError error);
QString sentence(SubtitleAttachmentStorageError error);

namespace PlaybackPreferenceValidation {
// 1 to 96 bytes, each an ASCII letter or digit, "_" or "-" (item ids and source ids pass).
bool identifier(const QString& text);
} // namespace PlaybackPreferenceValidation

// ---- The saved queue ----------------------------------------------------------------------

struct SavedQueueItem {
    QString mediaID;
    MediaLocator locator;
    QString name;
    QString mime;
    std::optional<qint64> size;

    const QString& id() const { return mediaID; }
    bool operator==(const SavedQueueItem&) const = default;
};

// A saved entry matched against the library: exactly one of `node` and `issue` is set.
struct RestoredQueueItem {
    SavedQueueItem saved;
    std::optional<LibraryNode> node;
    std::optional<QString> issue;
};

namespace PlaybackQueuePersistence {
constexpr qsizetype maximumBytes = 4194304;
constexpr int maximumItems = 1000;

// The validated entries in stored order; no data gives none. Throws Failure<MediaLibraryError>
// (tooManyItems for a value over the byte limit, unread, or over 1000 entries; invalidArguments
// for another version, a repeated id or a broken entry rule) or Failure<SavedDataError>.
QList<SavedQueueItem> load(const std::optional<QByteArray>& data);
// The document {"version":1,"items":[…]}; throws as `load` does.
QByteArray encode(const QList<SavedQueueItem>& items);
// Throws Failure<MediaLibraryError> when the entries break a limit or a rule.
void validate(const QList<SavedQueueItem>& items);
// One result per entry, in order, matched together (MediaLibrary::restoreAll).
QList<RestoredQueueItem> restore(const QList<SavedQueueItem>& items, MediaLibrary& library);

// The document as read, before its version and entries are checked. `readDirectly` reads the
// bytes through simdjson and gives nothing where it leaves the answer to `readDecoded`, the
// QJsonDocument reader (which throws Failure<SavedDataError>); `load` tries one, then the
// other. Where both read a document they give the same values, which the tests compare.
struct Document {
    qint64 version = 0;
    QList<SavedQueueItem> items;
    bool operator==(const Document&) const = default;
};
std::optional<Document> readDirectly(QByteArrayView data);
Document readDecoded(const QByteArray& data);
} // namespace PlaybackQueuePersistence

namespace QueueStorage {
// The records of the queue's rows in row order; a folder row or a row without a locator fails
// the whole call with Failure<MediaLibraryError>(notFound).
QList<SavedQueueItem> records(const QList<LibraryRow>& rows, const QMap<QString, MediaLocator>& locators);
// The storability test of a queue as it would become: its document, or
// Failure<QueueStorageError>(cannotSave) for any failure on the way.
QByteArray storableData(const QList<LibraryRow>& rows, const QMap<QString, MediaLocator>& locators);
} // namespace QueueStorage

// ---- The saved subtitle choices -----------------------------------------------------------

struct SavedSubtitlePreference {
    QString mediaID;
    MediaLocator locator;
    QString subtitleID;

    bool operator==(const SavedSubtitlePreference&) const = default;
};

namespace SubtitlePreferencePersistence {
constexpr int maximumItems = 1000;
constexpr qsizetype maximumBytes = 4194304;

// As the queue's document: {"version":1,"items":[…]}, the same failures.
QList<SavedSubtitlePreference> load(const std::optional<QByteArray>& data);
QByteArray encode(const QList<SavedSubtitlePreference>& items);
void validate(const QList<SavedSubtitlePreference>& items);
// Applies each choice to the library; the number of choices that could not be applied.
int restore(const QList<SavedSubtitlePreference>& items, MediaLibrary& library);
} // namespace SubtitlePreferencePersistence

namespace SubtitleChoiceStorage {
// The records in ascending media-id order; choices without a subtitle id or a locator are left out.
QList<SavedSubtitlePreference> records(const QMap<QString, QString>& preferences,
                                       const QMap<QString, MediaLocator>& locators);
// The storability test: the document of the tables as they would become, or
// Failure<SubtitleChoiceStorageError>(cannotSave).
QByteArray storableData(const QMap<QString, QString>& preferences, const QMap<QString, MediaLocator>& locators);
} // namespace SubtitleChoiceStorage

// ---- The saved subtitle attachments -------------------------------------------------------

struct SubtitleAttachment {
    static constexpr int maximumEntries = 256;
    static constexpr qsizetype maximumBytes = 512000;

    QString subtitleID; // the id the library knows the attached subtitle by
    QString bookmarkID; // the subtitle file's bookmark in SubtitleBookmarks.json
    QString mediaID;    // the video
    QString sourceID;   // with `components`, the video's locator
    QStringList components;

    bool operator==(const SubtitleAttachment&) const = default;

    // The list in stored order; no data gives none. Throws
    // Failure<SubtitleAttachmentStorageError> or Failure<SavedDataError>.
    static QList<SubtitleAttachment> load(const std::optional<QByteArray>& data);
    static QByteArray encode(const QList<SubtitleAttachment>& list);
    // The list with `attachment` last, replacing every entry of its subtitle id; throws when
    // that list cannot be stored.
    static QList<SubtitleAttachment> adding(const SubtitleAttachment& attachment, const QList<SubtitleAttachment>& list);
};

} // namespace corvane
