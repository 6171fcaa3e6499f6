#include "Corvane/model/SavedPlaybackRecords.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/SavedJSON.h"

#include <QSet>

#include <simdjson.h>

#include <algorithm>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString unavailableQueueItem =
    u"Unavailable. Reconnect its disk or restore access to its shared folder before playing the queue."_s;

[[noreturn]] void invalid()
{
    fail(MediaLibraryError::invalidArguments);
}

// The components of a saved locator, as the library walks them.
void checkComponents(const QStringList& components)
{
    if (components.size() > 128)
        invalid();
    qsizetype sum = 0;
    for (const QString& component : components) {
        const qsizetype length = utf8Length(component);
        if (length < 1 || length > 255 || component.startsWith(u'.') || component.contains(u'/')
            || component.contains(QChar(0)))
            invalid();
        sum += length + 1;
    }
    if (sum > 8192)
        invalid();
}

void checkLocator(const MediaLocator& locator)
{
    if (!PlaybackPreferenceValidation::identifier(locator.sourceID))
        invalid();
    checkComponents(locator.components);
}

template <typename Item>
void checkCountAndIDs(const QList<Item>& items, int maximum)
{
    if (items.size() > maximum)
        fail(MediaLibraryError::tooManyItems);
    QSet<QString> ids;
    ids.reserve(items.size());
    for (const Item& item : items) {
        if (ids.contains(item.mediaID))
            invalid();
        ids.insert(item.mediaID);
    }
}

void writeLocator(savedjson::Writer& writer, const MediaLocator& locator)
{
    writer.beginObject();
    writer.member("sourceID"_L1, locator.sourceID);
    writer.member("components"_L1, locator.components);
    writer.endObject();
}

MediaLocator readLocator(const QJsonObject& object)
{
    const QJsonObject locator = savedjson::object(object.value("locator"_L1));
    return MediaLocator{savedjson::string(locator, "sourceID"_L1), savedjson::strings(locator, "components"_L1)};
}

// {"version":1,"items":[…]} through a QJsonDocument: the whole document is decoded before its
// version is looked at.
template <typename Item, typename ReadItem>
std::pair<qint64, QList<Item>> decodedVersionedItems(const QByteArray& data, ReadItem readItem)
{
    const QJsonObject document = savedjson::parseObject(data);
    const qint64 version = savedjson::integer(document, "version"_L1);
    const QJsonArray array = savedjson::array(document.value("items"_L1));
    QList<Item> items;
    items.reserve(array.size());
    for (const QJsonValue& element : array)
        items.append(readItem(savedjson::object(element)));
    return {version, std::move(items)};
}

void checkSize(const QByteArray& data, qsizetype maximumBytes)
{
    if (data.size() > maximumBytes)
        fail(MediaLibraryError::tooManyItems);
}

void checkVersion(qint64 version)
{
    if (version != 1)
        invalid();
}

// The size is checked before parsing; the whole document is decoded before its version is
// looked at, then the entries are validated.
template <typename Item, typename ReadItem>
QList<Item> versionedItems(const QByteArray& data, qsizetype maximumBytes, ReadItem readItem)
{
    checkSize(data, maximumBytes);
    auto [version, items] = decodedVersionedItems<Item>(data, readItem);
    checkVersion(version);
    return items;
}

SavedQueueItem decodedQueueItem(const QJsonObject& object)
{
    return SavedQueueItem{savedjson::string(object, "mediaID"_L1), readLocator(object),
                          savedjson::string(object, "name"_L1), savedjson::string(object, "mime"_L1),
                          savedjson::optionalInteger(object, "size"_L1)};
}

// The saved queue read through simdjson's on-demand API, straight from the bytes: a 4 MiB queue
// read through a QJsonDocument becomes a 4 MB document and tens of thousands of short-lived
// strings. It takes only what it answers exactly as the QJsonDocument reader would: the
// document's members and nothing else, each once; strings in well-formed UTF-8 (simdjson checks
// the whole document, refuses raw control characters and unpaired surrogate escapes, and
// unescapes the rest as Qt does); whole numbers of up to 15 digits without a sign; and null.
// Anything else throws `GiveUp` or simdjson's own error, and the caller reads the same bytes
// with the QJsonDocument reader, whose answer is the rule.
namespace direct {

struct GiveUp {};

using simdjson::ondemand::object;

// A text, with the bytes it was read from: the next entry's text of the same bytes shares it
// (a queue's entries mostly sit in the same folders and have the same type).
struct Shared {
    std::string_view bytes;
    QString text;
};

// A value's text in the document, without the white space simdjson leaves after it.
template <typename Value>
std::string_view rawToken(Value&& v)
{
    std::string_view token = v.raw_json_token();
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    return token;
}

// A string's bytes. Without a backslash they are its bytes in the document, which simdjson has
// already checked for UTF-8 and raw control characters; only escaped strings are unescaped into
// the parser's string buffer. That buffer grows with every string read, so reading in place
// keeps a large queue from touching megabytes of fresh memory on each load.
//
// A text that begins with a byte-order mark is left to QJsonDocument, which keeps the mark when
// it was written as an escape and drops it when it was written as bytes.
template <typename Value>
std::string_view stringBytes(Value&& v)
{
    std::string_view token = rawToken(v);
    std::string_view bytes;
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"'
        && token.substr(1, token.size() - 2).find('\\') == std::string_view::npos) {
        // Taken as a string without unescaping it: a value left unread would be skipped, and
        // skipping does not check what follows it.
        (void)v.get_raw_json_string().value();
        bytes = token.substr(1, token.size() - 2);
    } else {
        bytes = v.get_string();
    }
    if (bytes.starts_with("\xef\xbb\xbf"))
        throw GiveUp{};
    return bytes;
}

template <typename Value>
QString text(Value&& v)
{
    const std::string_view bytes = stringBytes(v);
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

template <typename Value>
QString shared(Value&& v, Shared& previous)
{
    const std::string_view bytes = stringBytes(v);
    if (previous.text.isNull() || bytes != previous.bytes)
        previous = {bytes, QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))};
    return previous.text;
}

// A whole number as QJsonDocument reads it exactly (a double holds 15 digits), or nothing for
// null.
template <typename Value>
std::optional<qint64> integerOrNull(Value&& v)
{
    const std::string_view token = rawToken(v);
    if (token == "null") {
        if (!v.is_null())
            throw GiveUp{};
        return std::nullopt;
    }
    if (token.empty() || token.size() > 15 || (token[0] == '0' && token.size() > 1))
        throw GiveUp{};
    for (const char digit : token) {
        if (digit < '0' || digit > '9')
            throw GiveUp{};
    }
    // Read, not left to be skipped (see stringBytes).
    return qint64(v.get_int64().value());
}

// Marks a member as read; a repeated member is QJsonDocument's to settle.
void once(bool& seen)
{
    if (seen)
        throw GiveUp{};
    seen = true;
}

struct PreviousTexts {
    Shared sourceID;
    std::vector<Shared> components;
    Shared mime;
};

MediaLocator locator(object in, PreviousTexts& previous)
{
    MediaLocator out;
    bool haveSource = false, haveComponents = false;
    for (auto field : in) {
        const std::string_view key = field.unescaped_key();
        if (key == "sourceID") {
            once(haveSource);
            out.sourceID = shared(field.value(), previous.sourceID);
        } else if (key == "components") {
            once(haveComponents);
            std::size_t index = 0;
            for (auto component : field.value().get_array()) {
                if (index == previous.components.size())
                    previous.components.emplace_back();
                out.components.append(shared(component, previous.components[index++]));
            }
        } else {
            throw GiveUp{};
        }
    }
    if (!haveSource || !haveComponents)
        throw GiveUp{};
    return out;
}

SavedQueueItem queueItem(object in, PreviousTexts& previous)
{
    SavedQueueItem item;
    bool haveID = false, haveLocator = false, haveName = false, haveMime = false, haveSize = false;
    for (auto field : in) {
        const std::string_view key = field.unescaped_key();
        if (key == "mediaID") {
            once(haveID);
            item.mediaID = text(field.value());
        } else if (key == "locator") {
            once(haveLocator);
            item.locator = locator(field.value().get_object(), previous);
        } else if (key == "name") {
            once(haveName);
            item.name = text(field.value());
        } else if (key == "mime") {
            once(haveMime);
            item.mime = shared(field.value(), previous.mime);
        } else if (key == "size") {
            once(haveSize);
            item.size = integerOrNull(field.value());
        } else {
            throw GiveUp{};
        }
    }
    if (!haveID || !haveLocator || !haveName || !haveMime)
        throw GiveUp{};
    return item;
}

PlaybackQueuePersistence::Document queue(QByteArrayView data)
{
    // A byte-order mark is left to the QJsonDocument reader.
    if (data.startsWith("\xEF\xBB\xBF"))
        throw GiveUp{};
    const simdjson::padded_string bytes(data.data(), std::size_t(data.size()));
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document root = parser.iterate(bytes);
    PlaybackQueuePersistence::Document document;
    bool haveVersion = false, haveItems = false;
    for (auto member : root.get_object()) {
        const std::string_view key = member.unescaped_key();
        if (key == "version") {
            once(haveVersion);
            const std::optional<qint64> version = integerOrNull(member.value());
            if (!version)
                throw GiveUp{};
            document.version = *version;
        } else if (key == "items") {
            once(haveItems);
            PreviousTexts previous;
            for (auto element : member.value().get_array())
                document.items.append(queueItem(element.get_object(), previous));
        } else {
            throw GiveUp{};
        }
    }
    // Nothing may follow the document (simdjson reports the end as being out of bounds).
    if (!haveVersion || !haveItems || root.current_location().error() != simdjson::OUT_OF_BOUNDS)
        throw GiveUp{};
    return document;
}

} // namespace direct

template <typename Item, typename WriteItem>
QByteArray versionedDocument(const QList<Item>& items, qsizetype maximumBytes, WriteItem writeItem)
{
    savedjson::Writer writer;
    writer.beginObject();
    writer.member("version"_L1, qint64(1));
    writer.key("items"_L1);
    writer.beginArray();
    for (const Item& item : items)
        writeItem(writer, item);
    writer.endArray();
    writer.endObject();
    if (writer.failed())
        fail(SavedDataError::unwritable);
    if (writer.bytes().size() > maximumBytes)
        fail(MediaLibraryError::tooManyItems);
    return writer.take();
}

} // namespace

QString sentence(QueueStorageError)
{
    return u"These items could not be saved in the queue. Existing queue items have been kept. Restore access or add "
           "fewer items."_s;
}

QString sentence(SubtitleChoiceStorageError)
{
    return u"This subtitle choice cannot fit in the saved choices. Existing choices have been kept."_s;
}

QString sentence(SubtitleAttachmentStorageError)
{
    return u"The saved subtitle attachments are full. Remove an attachment before adding another."_s;
}

bool PlaybackPreferenceValidation::identifier(const QString& text)
{
    if (text.isEmpty() || text.size() > 96)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    });
}

// ---- The saved queue ----------------------------------------------------------------------

void PlaybackQueuePersistence::validate(const QList<SavedQueueItem>& items)
{
    checkCountAndIDs(items, maximumItems);
    for (const SavedQueueItem& item : items) {
        if (!PlaybackPreferenceValidation::identifier(item.mediaID))
            invalid();
        checkLocator(item.locator);
        if (utf8Length(item.name) > 1024 || utf8Length(item.mime) > 256)
            invalid();
        if (item.size && *item.size < 0)
            invalid();
    }
}

std::optional<PlaybackQueuePersistence::Document> PlaybackQueuePersistence::readDirectly(QByteArrayView data)
{
    try {
        return direct::queue(data);
    } catch (const direct::GiveUp&) {
        return std::nullopt;
    } catch (const simdjson::simdjson_error&) {
        return std::nullopt;
    }
}

PlaybackQueuePersistence::Document PlaybackQueuePersistence::readDecoded(const QByteArray& data)
{
    auto [version, items] = decodedVersionedItems<SavedQueueItem>(data, decodedQueueItem);
    return Document{version, std::move(items)};
}

QList<SavedQueueItem> PlaybackQueuePersistence::load(const std::optional<QByteArray>& data)
{
    if (!data)
        return {};
    checkSize(*data, maximumBytes);
    std::optional<Document> document = readDirectly(*data);
    if (!document)
        document = readDecoded(*data);
    checkVersion(document->version);
    validate(document->items);
    return std::move(document->items);
}

QByteArray PlaybackQueuePersistence::encode(const QList<SavedQueueItem>& items)
{
    validate(items);
    return versionedDocument(items, maximumBytes, [](savedjson::Writer& writer, const SavedQueueItem& item) {
        writer.beginObject();
        writer.member("mediaID"_L1, item.mediaID);
        writer.key("locator"_L1);
        writeLocator(writer, item.locator);
        writer.member("name"_L1, item.name);
        writer.member("mime"_L1, item.mime);
        if (item.size) {
            writer.member("size"_L1, qint64(*item.size));
        }
        writer.endObject();
    });
}

QList<RestoredQueueItem> PlaybackQueuePersistence::restore(const QList<SavedQueueItem>& items, MediaLibrary& library)
{
    QList<MediaLocator> locators;
    locators.reserve(items.size());
    for (const SavedQueueItem& item : items)
        locators.append(item.locator);
    QList<RestoredLocation> found = library.restoreAll(locators);
    QList<RestoredQueueItem> restored;
    restored.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        std::optional<LibraryNode>& node = found[i].node;
        if (node && node->id == items[i].mediaID && node->kind == LibraryNode::Kind::file)
            restored.append({items[i], std::move(node), std::nullopt});
        else
            restored.append({items[i], std::nullopt, unavailableQueueItem});
    }
    return restored;
}

QList<SavedQueueItem> QueueStorage::records(const QList<LibraryRow>& rows, const QMap<QString, MediaLocator>& locators)
{
    QList<SavedQueueItem> records;
    records.reserve(rows.size());
    for (const LibraryRow& row : rows) {
        const auto locator = locators.constFind(row.id);
        if (row.isFolder || locator == locators.constEnd())
            fail(MediaLibraryError::notFound);
        records.append({row.id, *locator, row.name, row.mime, row.size});
    }
    return records;
}

QByteArray QueueStorage::storableData(const QList<LibraryRow>& rows, const QMap<QString, MediaLocator>& locators)
{
    try {
        return PlaybackQueuePersistence::encode(records(rows, locators));
    } catch (...) {
        fail(QueueStorageError::cannotSave);
    }
}

// ---- The saved subtitle choices -----------------------------------------------------------

void SubtitlePreferencePersistence::validate(const QList<SavedSubtitlePreference>& items)
{
    checkCountAndIDs(items, maximumItems);
    for (const SavedSubtitlePreference& item : items) {
        if (!PlaybackPreferenceValidation::identifier(item.mediaID)
            || !PlaybackPreferenceValidation::identifier(item.subtitleID))
            invalid();
        checkLocator(item.locator);
    }
}

QList<SavedSubtitlePreference> SubtitlePreferencePersistence::load(const std::optional<QByteArray>& data)
{
    if (!data)
        return {};
    const QList<SavedSubtitlePreference> items =
        versionedItems<SavedSubtitlePreference>(*data, maximumBytes, [](const QJsonObject& object) {
            return SavedSubtitlePreference{savedjson::string(object, "mediaID"_L1), readLocator(object),
                                           savedjson::string(object, "subtitleID"_L1)};
        });
    validate(items);
    return items;
}

QByteArray SubtitlePreferencePersistence::encode(const QList<SavedSubtitlePreference>& items)
{
    validate(items);
    return versionedDocument(items, maximumBytes, [](savedjson::Writer& writer, const SavedSubtitlePreference& item) {
        writer.beginObject();
        writer.member("mediaID"_L1, item.mediaID);
        writer.key("locator"_L1);
        writeLocator(writer, item.locator);
        writer.member("subtitleID"_L1, item.subtitleID);
        writer.endObject();
    });
}

int SubtitlePreferencePersistence::restore(const QList<SavedSubtitlePreference>& items, MediaLibrary& library)
{
    // Each choice is its own walk and its own choice under the library's lock; the library
    // calls its observers after unlocking when a remembered choice changed.
    int failures = 0;
    for (const SavedSubtitlePreference& item : items) {
        try {
            if (library.restore(item.locator).id != item.mediaID) {
                ++failures;
                continue;
            }
            library.setPreferredSubtitle(item.subtitleID, item.mediaID);
        } catch (...) {
            ++failures;
        }
    }
    return failures;
}

QList<SavedSubtitlePreference> SubtitleChoiceStorage::records(const QMap<QString, QString>& preferences,
                                                              const QMap<QString, MediaLocator>& locators)
{
    // QMap keeps the ids ascending; for the identifier alphabet that is byte order.
    QList<SavedSubtitlePreference> records;
    for (auto it = preferences.cbegin(); it != preferences.cend(); ++it) {
        const auto locator = locators.constFind(it.key());
        if (it.value().isEmpty() || locator == locators.constEnd())
            continue;
        records.append({it.key(), *locator, it.value()});
    }
    return records;
}

QByteArray SubtitleChoiceStorage::storableData(const QMap<QString, QString>& preferences,
                                               const QMap<QString, MediaLocator>& locators)
{
    try {
        return SubtitlePreferencePersistence::encode(records(preferences, locators));
    } catch (...) {
        fail(SubtitleChoiceStorageError::cannotSave);
    }
}

// ---- The saved subtitle attachments -------------------------------------------------------

QList<SubtitleAttachment> SubtitleAttachment::load(const std::optional<QByteArray>& data)
{
    if (!data)
        return {};
    if (data->size() > maximumBytes)
        fail(SubtitleAttachmentStorageError::tooLarge);
    const QJsonArray array = savedjson::parseArray(*data);
    QList<SubtitleAttachment> list;
    list.reserve(std::min<qsizetype>(array.size(), maximumEntries + 1));
    for (const QJsonValue& element : array) {
        const QJsonObject object = savedjson::object(element);
        list.append({savedjson::string(object, "subtitleID"_L1), savedjson::string(object, "bookmarkID"_L1),
                     savedjson::string(object, "mediaID"_L1), savedjson::string(object, "sourceID"_L1),
                     savedjson::strings(object, "components"_L1)});
    }
    if (list.size() > maximumEntries)
        fail(SubtitleAttachmentStorageError::tooLarge);
    return list;
}

QByteArray SubtitleAttachment::encode(const QList<SubtitleAttachment>& list)
{
    if (list.size() > maximumEntries)
        fail(SubtitleAttachmentStorageError::tooLarge);
    savedjson::Writer writer;
    writer.beginArray();
    for (const SubtitleAttachment& attachment : list) {
        writer.beginObject();
        writer.member("subtitleID"_L1, attachment.subtitleID);
        writer.member("bookmarkID"_L1, attachment.bookmarkID);
        writer.member("mediaID"_L1, attachment.mediaID);
        writer.member("sourceID"_L1, attachment.sourceID);
        writer.member("components"_L1, attachment.components);
        writer.endObject();
    }
    writer.endArray();
    if (writer.bytes().size() > maximumBytes)
        fail(SubtitleAttachmentStorageError::tooLarge);
    return writer.take();
}

QList<SubtitleAttachment> SubtitleAttachment::adding(const SubtitleAttachment& attachment,
                                                     const QList<SubtitleAttachment>& list)
{
    QList<SubtitleAttachment> result = list;
    result.removeIf([&](const SubtitleAttachment& entry) { return entry.subtitleID == attachment.subtitleID; });
    result.append(attachment);
    encode(result);
    return result;
}

} // namespace corvane
