// libFuzzer target: the M3U writer with names from the fuzzer's bytes. Read back the way
// playlist readers split lines (at LF, and at a CR too), the playlist has exactly the lines
// written for its nodes: no name or URL ever breaks a line into two entries.
#include "FuzzText.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/MediaPlaylistFormatting.h"

#include <QRegularExpression>

using namespace corvane;
using fuzzing::check;

namespace {

// The title rule, written out again: scalars below U+0020 and U+007F go, 512 scalars stay.
QString plainTitle(const QString& text)
{
    QString out;
    qsizetype kept = 0;
    for (const char32_t scalar : text.toUcs4()) {
        if (scalar < 0x20 || scalar == 0x7F)
            continue;
        if (kept++ == 512)
            break;
        out += QChar::fromUcs4(scalar);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const QUrl base(QStringLiteral("http://[fd63:7276::1]:8200"));
    const QString playlistTitle = fuzzing::text(input, 600);
    QList<LibraryNode> nodes;
    QList<bool> withArt;
    const int count = input.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < count; ++i) {
        LibraryNode node;
        node.id = QString::number(i + 1, 16).rightJustified(16, u'0');
        node.name = fuzzing::text(input, 600);
        if (input.ConsumeBool())
            node.route = MediaLibrary::route(node.id, node.name);
        nodes.append(node);
        withArt.append(input.ConsumeBool());
    }
    const auto artwork = [&](const QString& id) -> std::optional<QUrl> {
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            if (nodes[i].id == id && withArt[i])
                return QUrl(base.toString() + QStringLiteral("/thumb/") + id + QStringLiteral("/1.jpg"));
        }
        return std::nullopt;
    };
    const QString text = MediaPlaylistFormatting::m3u(nodes, playlistTitle, base, artwork);

    check(text.endsWith(u'\n'));
    const QStringList lines = text.chopped(1).split(QRegularExpression(QStringLiteral("[\\r\\n]")));
    QStringList expected {QStringLiteral("#EXTM3U")};
    if (!nodes.isEmpty())
        expected.append(QStringLiteral("#PLAYLIST:") + plainTitle(playlistTitle));
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        expected.append(QStringLiteral("#EXTINF:-1,") + plainTitle(nodes[i].name));
        if (withArt[i])
            expected.append(QStringLiteral("#EXTALBUMARTURL:") + artwork(nodes[i].id)->toString(QUrl::FullyEncoded));
        expected.append(base.toString(QUrl::FullyEncoded) + nodes[i].route.value_or(QString()));
    }
    check(lines == expected);
    // A URL line is one token: nothing a reader could trim or split at.
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        if (nodes[i].route)
            check(!nodes[i].route->contains(QRegularExpression(QStringLiteral("[\\s\\x{0}-\\x{1f}\\x{7f}]"))));
    }
    return 0;
}
