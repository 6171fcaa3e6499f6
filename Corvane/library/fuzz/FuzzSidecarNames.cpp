// libFuzzer target: the name rules that tie subtitles and artwork to movies, on names made
// from the fuzzer's bytes (one name per line: a subtitle, then a movie, then a mixed list of
// movies and images). Every answer must name only what it was given.
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/library/MediaSidecarNames.h"
#include "Corvane/library/SubtitleNames.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

namespace {

bool unique(const QStringList& list)
{
    return QSet<QString>(list.cbegin(), list.cend()).size() == list.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Names of one folder, so no name twice.
    QStringList names = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)).split(u'\n').mid(0, 64);
    names.removeDuplicates();
    const QString subtitle = names.value(0);
    const QString movieName = names.value(1);

    const SubtitleNames::Match match = SubtitleNames::match(subtitle, movieName);
    if (match.language) {
        check(match.matched);
        check(!match.language->isEmpty() && *match.language == match.language->toLower());
        check(subtitle.toLower().contains(*match.language));
    }

    const QString stem = MediaSidecarNames::stem(subtitle);
    check(subtitle.startsWith(stem));
    const QStringList keys = MediaSidecarNames::titleKeys(stem);
    check(unique(keys));
    for (const QString& key : keys)
        check(key.contains(u'|'));

    QStringList movies;
    QStringList images;
    for (const QString& name : names.mid(1)) {
        if (MediaSidecarNames::imageExtensions().contains(name.section(u'.', -1).toLower()) && name.contains(u'.'))
            images.append(name);
        else
            movies.append(name);
    }
    const MediaSidecarNames::TitleIndex index = MediaSidecarNames::movieTitleIndex(movies);
    for (auto it = index.cbegin(); it != index.cend(); ++it) {
        check(!it.key().isEmpty() && !it.value().isEmpty() && unique(it.value()));
        for (const QString& movie : it.value())
            check(movies.contains(movie) && MediaSidecarNames::titleKeys(MediaSidecarNames::stem(movie)).contains(it.key()));
    }
    if (const std::optional<QString> found = MediaSidecarNames::movie(stem, index))
        check(movies.contains(*found));

    const QHash<QString, QStringList> artwork = MediaSidecarNames::artworkAssignments(images, movies, &index);
    check(artwork == MediaSidecarNames::artworkAssignments(images, movies));
    for (auto it = artwork.cbegin(); it != artwork.cend(); ++it) {
        check(movies.contains(it.key()) && !it.value().isEmpty() && unique(it.value()));
        for (const QString& image : it.value())
            check(images.contains(image));
    }
    return 0;
}
