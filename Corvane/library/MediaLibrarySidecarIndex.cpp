// The sidecar index of a folder: its files sorted into subtitles, images and movies once, and
// paired by their names, cached per folder for as long as the folder's ETag stays the same.

#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaSidecarNames.h"
#include "Corvane/library/SubtitleNames.h"
#include "Corvane/platform/TextServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

// A subtitle stem is cut at its last "." at most this often while looking for its movie, so
// "Film.en.forced" reaches "Film" but a name with many dots stays unmatched.
constexpr int maximumStemCuts = 4;

// Closes a directory stream (and the descriptor it owns) on every path.
struct DirectoryStream {
    DIR* stream = nullptr;
    ~DirectoryStream()
    {
        if (stream)
            ::closedir(stream);
    }
};

bool isMovieExtension(const QString& extension)
{
    const auto found = MediaLibrary::mimeTypes().constFind(extension);
    return found != MediaLibrary::mimeTypes().constEnd()
        && (found->startsWith(u"video/") || *found == u"application/mxf");
}

// The movies of a group whose name the subtitle matches.
QStringList matchingMovies(const QString& subtitle, const QStringList& group)
{
    QStringList out;
    for (const QString& movie : group) {
        if (SubtitleNames::match(subtitle, movie).matched)
            out.append(movie);
    }
    return out;
}

} // namespace

SubtitleDirectoryIndex MediaLibrary::sidecarIndex(const AdjacentDirectory& directory)
{
    Guard guard(m_lock);
    struct stat info {};
    if (::fstat(directory.descriptor.get(), &info) != 0)
        fail(MediaLibraryError::unavailable);
    const QString folderETag = etag(info);
    const auto cached = m_subtitleDirectories.constFind(directory.indexID);
    if (cached != m_subtitleDirectories.constEnd() && cached->etag == folderETag)
        return *cached;

    SubtitleDirectoryIndex index = subtitleDirectoryIndex(directory.descriptor.get(), folderETag);
    keepSidecarIndex(directory.indexID, index);
    return index;
}

void MediaLibrary::keepSidecarIndex(const QString& indexID, const SubtitleDirectoryIndex& index)
{
    Guard guard(m_lock);
    // Emptied rather than trimmed: a full cache means many folders are in use, and any of
    // them is rebuilt by one scan.
    if (m_subtitleDirectories.size() >= maximumSidecarIndexes)
        m_subtitleDirectories.clear();
    m_subtitleDirectories.insert(indexID, index);
}

void MediaLibrary::SidecarNames::add(const QString& fileName)
{
    add(fileName, platform::pathExtension(fileName).toLower());
}

void MediaLibrary::SidecarNames::add(const QString& fileName, const QString& extension)
{
    if (SubtitleNames::mimeTypes().contains(extension))
        subtitles.append(fileName);
    else if (MediaSidecarNames::imageExtensions().contains(extension))
        images.append(fileName);
    else if (isMovieExtension(extension))
        movies.append(fileName);
}

SubtitleDirectoryIndex MediaLibrary::subtitleDirectoryIndex(int descriptor, const QString& etag)
{
    // The stream owns a duplicate, so the caller's descriptor stays open; the duplicate shares
    // the read position, hence the rewind.
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        fail(MediaLibraryError::unavailable);
    DirectoryStream directory{::fdopendir(duplicate)};
    if (!directory.stream) {
        ::close(duplicate);
        fail(MediaLibraryError::unavailable);
    }
    ::rewinddir(directory.stream);

    SidecarNames names;
    int counted = 0;
    while (const dirent* entry = ::readdir(directory.stream)) {
        if (entry->d_name[0] == '.')
            continue;
        if (++counted > maximumEntries)
            fail(MediaLibraryError::tooManyItems);
        // Names that are not valid UTF-8 do not survive decoding, so their status cannot be
        // read under the decoded name and they are skipped, as in a folder listing.
        const QString name = QString::fromUtf8(entry->d_name);
        struct stat info {};
        if (::fstatat(descriptor, name.toUtf8().constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        names.add(name);
    }
    return subtitleDirectoryIndex(names, etag);
}

SubtitleDirectoryIndex MediaLibrary::subtitleDirectoryIndex(const SidecarNames& names, const QString& etag)
{
    const QStringList& subtitles = names.subtitles;
    const QStringList& images = names.images;
    const QStringList& movies = names.movies;
    // Movies by lower-cased stem, for the subtitles named after one (none: not built).
    QHash<QString, QStringList> moviesByStem;
    if (!subtitles.isEmpty()) {
        for (const QString& movie : movies)
            moviesByStem[MediaSidecarNames::stem(movie).toLower()].append(movie);
    }

    SubtitleDirectoryIndex index;
    index.etag = etag;

    // Named after the movie: "Film.srt", "Film.en.forced.srt".
    QStringList unmatched;
    for (const QString& subtitle : subtitles) {
        QString stem = MediaSidecarNames::stem(subtitle).toLower();
        QStringList candidates;
        for (int cuts = 0;; ++cuts) {
            const auto group = moviesByStem.constFind(stem);
            if (group != moviesByStem.constEnd()) {
                candidates = matchingMovies(subtitle, *group);
                if (!candidates.isEmpty())
                    break;
            }
            const qsizetype dot = stem.lastIndexOf(u'.');
            if (dot < 0 || cuts == maximumStemCuts)
                break;
            stem.truncate(dot);
        }
        if (candidates.size() == 1)
            index.exactCaptions[candidates.first()].append(subtitle);
        else if (candidates.isEmpty())
            unmatched.append(subtitle);
        // Named after two movies of the same stem ("Film.mkv" and "Film.mp4"): neither gets it.
    }

    // Named after the release: "The.Film.2010.1080p.BluRay.srt" for "The Film (2010).mkv".
    std::optional<MediaSidecarNames::TitleIndex> titles;
    if (!unmatched.isEmpty()) {
        titles = MediaSidecarNames::movieTitleIndex(movies);
        for (const QString& subtitle : unmatched) {
            if (const auto movie = MediaSidecarNames::movie(MediaSidecarNames::stem(subtitle), *titles))
                index.releaseCaptions[*movie].append(subtitle);
        }
    }

    if (movies.size() == 1)
        index.looseCaptions = SubtitleDirectoryIndex::LooseCaptions{movies.first(), unmatched};
    index.artworkByMovie = MediaSidecarNames::artworkAssignments(images, movies, titles ? &*titles : nullptr);
    return index;
}

} // namespace corvane
