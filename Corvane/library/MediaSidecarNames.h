#pragma once

// Name rules that tie the files lying beside a movie (subtitles, posters, backdrops) to that
// movie, using nothing but the names of one folder. Pure functions over text: no file access,
// no lock; the word tables are built once on first use and never change.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane::MediaSidecarNames {

// The name without its last path extension: "a.b.srt" -> "a.b"; a name without one is its
// own stem.
QString stem(const QString& name);

// Lower-case extensions of the image files that may be artwork (11 of them).
const QSet<QString>& imageExtensions();
// Words that begin the release part of a name ("bluray", "x264", "1080p", ...).
const QSet<QString>& releaseMarkers();
// Words that flag a caption track ("forced", "sdh", "hi", ...).
const QSet<QString>& captionFlags();
// The platform's ISO 639 codes, lower-cased.
const QSet<QString>& languageCodes();

// The title keys of a file stem, most specific first: the folded title words joined with
// spaces, "|", and the year or nothing ("the big movie|2010", "some show|"). Empty when the
// stem has no usable title.
QStringList titleKeys(const QString& stem);

// Title key -> the movie file names that carry it (a movie never carries a key twice).
using TitleIndex = QHash<QString, QStringList>;

// Enters every movie under every title key of its stem.
TitleIndex movieTitleIndex(const QStringList& movies);

// The one movie that the first of the stem's keys found in the index names; nothing when
// that key names several movies or no key is in the index.
std::optional<QString> movie(const QString& stem, const TitleIndex& index);

// Movie file name -> the image file names that are its artwork, best first. Movies without
// artwork are absent. `titles`, when given, is movieTitleIndex(movies), built already.
QHash<QString, QStringList> artworkAssignments(const QStringList& images, const QStringList& movies,
                                               const TitleIndex* titles = nullptr);

} // namespace corvane::MediaSidecarNames
