/*
 * Turns a map of text pairs into compact JSON and back, within fixed limits. Reading checks the
 * size, parses, checks that the values are strings and then applies the entry rules of validate().
 * Writing checks nothing, so a map has to pass validate() before encode(), or load() may refuse
 * what was written.
 */
#include "Corvane/model/CompanionFolderStorage.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/model/SavedJSON.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace corvane::CompanionFolderStorage {
namespace {

bool validText(const QString& text)
{
    // The limit counts UTF-8 bytes, not characters: 64 two-byte letters fill it exactly.
    const qsizetype bytes = utf8Length(text);
    return bytes >= 1 && bytes <= maximumTextBytes && !text.contains(u'/');
}

} // namespace

void validate(const QMap<QString, QString>& map)
{
    if (map.size() > maximumEntries)
        fail(MediaLibraryError::invalidArguments);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!validText(it.key()) || !validText(it.value()))
            fail(MediaLibraryError::invalidArguments);
    }
}

QMap<QString, QString> load(const std::optional<QByteArray>& data)
{
    if (!data)
        return {};
    if (data->size() > maximumDataBytes)
        fail(MediaLibraryError::invalidArguments);
    const QJsonObject object = savedjson::parseObject(*data);
    QMap<QString, QString> map;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // One value of another type refuses the whole map; no entry is dropped silently.
        if (!it.value().isString())
            fail(SavedDataError::unreadable);
        map.insert(it.key(), it.value().toString());
    }
    validate(map);
    return map;
}

QByteArray encode(const QMap<QString, QString>& map)
{
    QJsonObject object;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace corvane::CompanionFolderStorage
