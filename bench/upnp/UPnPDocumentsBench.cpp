// Times the DIDL-Lite writer for Browse pages of a large folder, with and without the
// per-item providers (art, caption, duration), and prints the sizes.
#include "Corvane/server/UPnP.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

int main()
{
    QList<LibraryNode> nodes;
    for (int i = 0; i < 10000; ++i) {
        LibraryNode node;
        node.id = u"item-%1"_s.arg(i, 32, 16, QChar(u'0'));
        node.parentID = u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s;
        node.sourceID = node.parentID;
        node.name = u"Episode %1 — Ünïcode & <more>.mkv"_s.arg(i);
        node.kind = LibraryNode::Kind::file;
        node.size = 1'500'000'000LL + i;
        node.mime = u"video/x-matroska"_s;
        node.upnpClass = u"object.item.videoItem"_s;
        node.route = u"/library/"_s + node.id + u"/Episode%20"_s + QString::number(i) + u".mkv"_s;
        nodes += node;
    }
    const QUrl base(u"http://192.168.1.20:8765"_s);
    const UPnP::DurationProvider duration = [](const LibraryNode&) { return std::optional<double>(2712.48); };
    const UPnP::SubtitleProvider caption = [&](const LibraryNode& node) {
        return std::optional<UPnP::Caption>({base.toString() + u"/subtitles/"_s + node.id + u"/s.srt"_s, u"srt"_s});
    };
    const UPnP::ArtworkProvider art = [&](const LibraryNode& node) {
        return std::optional<QString>(base.toString() + u"/artwork/"_s + node.id);
    };

    for (const int count : {100, 1000, 10000}) {
        const QList<LibraryNode> page = nodes.mid(0, count);
        for (const bool providers : {false, true}) {
            const int rounds = count >= 10000 ? 5 : 50;
            QElapsedTimer timer;
            timer.start();
            qsizetype bytes = 0;
            for (int round = 0; round < rounds; ++round) {
                const QString text = providers ? UPnP::didl(page, u"Root"_s, base, duration, caption, art)
                                               : UPnP::didl(page, u"Root"_s, base, {}, {}, {});
                bytes = text.toUtf8().size();
            }
            const double ms = double(timer.nsecsElapsed()) / 1e6 / rounds;
            std::printf("didl %5d items %-15s %8.2f ms/page  %8.1f us/item  %9lld bytes UTF-8\n", count,
                        providers ? "with providers" : "plain", ms, ms * 1000 / count, static_cast<long long>(bytes));
        }
    }
    return 0;
}
