/*
 * Takes an item id out of a server URL and walks the library's folders for it, judging success by
 * whether knownFileRoute() stops throwing.
 */
#include "Corvane/model/PlayingItemSearch.h"

#include "Corvane/library/MediaLibrary.h"

#include <QQueue>

namespace corvane::playingitem {

std::optional<QString> itemIDOfURL(const QUrl& url)
{
    const QStringList pieces = url.path(QUrl::FullyDecoded).split(u'/', Qt::SkipEmptyParts);
    // A name must follow the id: "/library/abc/film.mkv" gives "abc", "/library/abc" nothing.
    if (pieces.size() < 3 || (pieces.at(0) != u"library" && pieces.at(0) != u"prepared") || !MediaLibrary::safeID(pieces.at(1)))
        return std::nullopt;
    return pieces.at(1);
}

bool findInLibrary(MediaLibrary& library, const QString& id, int budget)
{
    const auto known = [&] {
        try {
            (void)library.knownFileRoute(id);
            return true;
        } catch (...) {
            return false;
        }
    };
    if (known())
        return true;
    QQueue<QString> folders;
    for (const SharedSource& source : library.sources()) {
        // Meeting the id is not enough: known() must still find a file route for it.
        if (source.id == id)
            return known();
        if (source.kind == LibraryNode::Kind::folder)
            folders.enqueue(source.id);
    }
    int seen = 0;
    while (!folders.isEmpty() && seen < budget) {
        const QString folder = folders.dequeue();
        LibraryPage page;
        try {
            page = library.browse(folder, 0, 0, false, QString());
        } catch (...) {
            continue;
        }
        for (const LibraryNode& node : page.nodes) {
            if (node.id == id)
                return known();
            if (node.kind == LibraryNode::Kind::folder)
                folders.enqueue(node.id);
        }
        // The extra one makes empty folders use up budget too. The budget is tested between
        // folders, so the last one may overshoot it.
        seen += int(page.nodes.size()) + 1;
    }
    return false;
}

} // namespace corvane::playingitem
