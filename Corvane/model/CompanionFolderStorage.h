#pragma once

// The saved pairing of shared single files with the bookmarks of their companion folders (the
// folders their sidecar subtitles and artwork lie in): movie source id -> companion bookmark id,
// kept in the property list under "CompanionFolders" as one JSON object of strings.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace corvane::CompanionFolderStorage {

inline constexpr int maximumEntries = 256;
inline constexpr qsizetype maximumTextBytes = 128;
inline constexpr qsizetype maximumDataBytes = 128000;

// Throws Failure<MediaLibraryError>(invalidArguments) for more than 256 entries, or a key or
// value that is empty, longer than 128 UTF-8 bytes or holds "/".
void validate(const QMap<QString, QString>& map);
// No data gives an empty map. Throws invalidArguments for more than 128,000 bytes (before
// decoding) and for a map validate() refuses, Failure<SavedDataError>(unreadable) for anything
// but a JSON object of strings.
QMap<QString, QString> load(const std::optional<QByteArray>& data);
QByteArray encode(const QMap<QString, QString>& map);

} // namespace corvane::CompanionFolderStorage
