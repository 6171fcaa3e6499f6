// A second process for the bookmark store's crash test: saves a media-only store over and
// over (add a file, remove it again), printing one line after every save, until it is killed.
#include "Corvane/library/BookmarkStore.h"

#include <QUrl>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STORAGE-FOLDER MEDIA-FOLDER\n", argv[0]);
        return 2;
    }
    const QString storage = QString::fromLocal8Bit(argv[1]);
    const QString media = QString::fromLocal8Bit(argv[2]);
    corvane::BookmarkStore store(QStringLiteral("SourceBookmarks.json"), true, storage);
    try {
        store.load();
        for (unsigned long i = 0;; ++i) {
            const QUrl url = QUrl::fromLocalFile(media + QStringLiteral("/clip-%1.mp4").arg(i % 4));
            const QList<corvane::SourceBookmark> added = store.add({url}, false);
            std::puts("saved");
            if (added.isEmpty() || i % 3 == 0) {
                store.remove({store.records().constFirst().id});
                std::puts("saved");
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "writer failed: %s\n", error.what());
        return 1;
    }
}
