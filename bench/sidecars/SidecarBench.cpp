// Prints how long the library takes to index a folder of 10,000 files for sidecars (the cold
// path, once per folder change) and to list one video's subtitles and artwork from the cached
// index (the path every Browse and stream request takes).

#include "Corvane/library/MediaLibrary.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int movies = 2000; // five files each: 10,000 entries

void touch(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "x", 1);
        ::close(fd);
    }
}

// Moves the folder's modification time on, so its next use builds the index again.
void changeFolder(const QString& path, int step)
{
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += step;
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/corvane-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const QString root = QFile::decodeName(pattern);
    const QString movieFolder = root + QStringLiteral("/Movies");
    QDir().mkpath(movieFolder);
    const auto title = [](int i) { return QStringLiteral("Some Movie Title %1 (%2)").arg(i).arg(1950 + i % 70); };
    for (int i = 0; i < movies; ++i) {
        const QString release = QStringLiteral("Some.Movie.Title.%1.%2.1080p.BluRay.x264-GRP").arg(i).arg(1950 + i % 70);
        touch(movieFolder + u'/' + title(i) + QStringLiteral(".mkv"));
        touch(movieFolder + u'/' + title(i) + QStringLiteral(".en.srt"));
        touch(movieFolder + u'/' + title(i) + QStringLiteral(".srt"));
        touch(movieFolder + u'/' + title(i) + QStringLiteral("-poster.jpg"));
        touch(movieFolder + u'/' + release + QStringLiteral(".srt"));
    }

    MediaLibrary library;
    library.add(QUrl::fromLocalFile(movieFolder), QStringLiteral("bench"));
    const QString video =
        library.restore(MediaLocator{QStringLiteral("bench"), {title(1234) + QStringLiteral(".mkv")}}).id;

    std::vector<double> cold;
    for (int run = 0; run < 7; ++run) {
        changeFolder(movieFolder, run + 1);
        const auto start = Clock::now();
        const auto list = library.subtitles(video);
        cold.push_back(milliseconds(Clock::now() - start));
        if (list.size() != 2)
            std::fprintf(stderr, "unexpected subtitle count %lld\n", static_cast<long long>(list.size()));
    }

    constexpr int warmRuns = 2000;
    auto start = Clock::now();
    for (int run = 0; run < warmRuns; ++run)
        library.subtitles(video);
    const double warmSubtitles = milliseconds(Clock::now() - start) / warmRuns;

    start = Clock::now();
    for (int run = 0; run < warmRuns; ++run)
        library.artworkCandidates(video);
    const double warmArtwork = milliseconds(Clock::now() - start) / warmRuns;

    start = Clock::now();
    for (int run = 0; run < warmRuns; ++run)
        library.subtitleSignature(video);
    const double warmSignature = milliseconds(Clock::now() - start) / warmRuns;

    std::printf("sidecar index of a 10,000-file folder (%d movies): median %.1f ms over %zu builds (best %.1f ms)\n", movies,
                median(cold), cold.size(), *std::min_element(cold.begin(), cold.end()));
    std::printf("subtitles of one video from the cached index: %.3f ms per call\n", warmSubtitles);
    std::printf("artwork candidates of one video from the cached index: %.3f ms per call\n", warmArtwork);
    std::printf("subtitle signature of one video from the cached index: %.3f ms per call\n", warmSignature);

    QDir(root).removeRecursively();
    return 0;
}
