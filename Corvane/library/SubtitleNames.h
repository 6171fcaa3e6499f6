#pragma once

// Which file names are subtitle files, and whether a subtitle's name belongs to a movie's
// name ("Film.en.forced.srt" to "Film.mkv", language "en"). Pure functions over text.

#include <QHash>
#include <QString>

#include <optional>

namespace corvane::SubtitleNames {

// Lower-case extension -> MIME type: "srt" and "vtt".
const QHash<QString, QString>& mimeTypes();

// True when the name's lower-cased extension is "srt" or "vtt".
bool isSubtitle(const QString& name);

struct Match {
    bool matched = false;
    // The language tag carried in the subtitle's name, lower-cased; only when matched.
    std::optional<QString> language;

    bool operator==(const Match&) const = default;
};

// Whether the subtitle is named after the movie: the same stem, or the movie's stem followed
// by at most four "."-separated pieces of caption flags and at most one language tag.
Match match(const QString& subtitle, const QString& movie);

} // namespace corvane::SubtitleNames
