// Times the library on one folder of 10,000 media files: the first listing in a fresh
// library ("cold": no records yet), repeated listings ("warm"), browse pages in each sort
// order, and opening items by id. Prints figures; never fails on a number.
#include "Corvane/library/MediaLibrary.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace corvane;

namespace {

constexpr int fileCount = 10000;

double secondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Best and median of several runs.
void report(const char* label, int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(secondsOf(work));
    std::sort(times.begin(), times.end());
    std::printf("%-44s best %8.4f s   median %8.4f s   (%d runs)\n", label, times.front(), times[times.size() / 2], runs);
}

} // namespace

int main()
{
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return 1;
    }
    const QString folder = scratch.filePath(QStringLiteral("Big Folder"));
    QDir().mkpath(folder);
    const char* extensions[] = {"mkv", "mp4", "mp3", "jpg", "m2ts"};
    const double makeTime = secondsOf([&] {
        for (int i = 0; i < fileCount; ++i) {
            QFile file(QStringLiteral("%1/Episode %2 (Part %3).%4")
                           .arg(folder)
                           .arg(i)
                           .arg(i % 7)
                           .arg(QString::fromLatin1(extensions[i % 5])));
            if (!file.open(QIODevice::WriteOnly)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
                std::exit(1);
            }
        }
    });
    std::printf("made %d files in %.2f s\n\n", fileCount, makeTime);

    const QString sourceID = QStringLiteral("bench-root");
    {
        // Cold: a fresh library, nothing registered yet.
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            MediaLibrary fresh;
            fresh.add(QUrl::fromLocalFile(folder), sourceID);
            times.push_back(secondsOf([&] { fresh.browse(sourceID, 0, 0, false, {}); }));
        }
        std::sort(times.begin(), times.end());
        std::printf("%-44s best %8.4f s   median %8.4f s   (%d runs)\n",
                    "cold: first full listing in a new library", times.front(), times[times.size() / 2], 5);
    }

    MediaLibrary library;
    library.add(QUrl::fromLocalFile(folder), sourceID);
    LibraryPage all = library.browse(sourceID, 0, 0, false, {});
    if (all.total != fileCount) {
        std::fprintf(stderr, "expected %d items, got %d\n", fileCount, all.total);
        return 1;
    }
    report("warm: full listing, +dc:title", 10, [&] { library.browse(sourceID, 0, 0, false, QStringLiteral("+dc:title")); });
    report("warm: full listing, -dc:title", 10, [&] { library.browse(sourceID, 0, 0, false, QStringLiteral("-dc:title")); });
    report("warm: page of 50 at 5000 (lists and sorts all)", 10,
           [&] { library.browse(sourceID, 5000, 50, false, {}); });
    report("metadata browse of one item", 1000, [&] { library.browse(all.nodes[1234].id, 0, 0, true, {}); });
    report("open 1000 items by id", 5, [&] {
        for (int i = 0; i < 1000; ++i)
            library.openFile(all.nodes[i * 10].id);
    });
    report("restore 1000 saved locations (new library)", 3, [&] {
        MediaLibrary relaunched;
        relaunched.add(QUrl::fromLocalFile(folder), sourceID);
        for (int i = 0; i < 1000; ++i)
            relaunched.restore(MediaLocator{sourceID, {all.nodes[i * 10].name}});
    });
    return 0;
}
