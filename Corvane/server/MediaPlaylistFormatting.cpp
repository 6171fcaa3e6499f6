#include "Corvane/server/MediaPlaylistFormatting.h"

namespace corvane::MediaPlaylistFormatting {

namespace {
constexpr qsizetype maximumTitleScalars = 512;
}

QString title(const QString& text)
{
    QString kept;
    qsizetype scalars = 0;
    for (const char32_t scalar : text.toUcs4()) {
        if (scalar < 0x20 || scalar == 0x7F)
            continue;
        // Appended one by one: QString::fromUcs4 would drop a leading U+FEFF as a byte-order mark.
        kept.append(QChar::fromUcs4(scalar));
        if (++scalars == maximumTitleScalars)
            break;
    }
    return kept;
}

QString m3u(const QList<LibraryNode>& nodes, const QString& playlistTitle, const QUrl& baseURL,
            const ArtworkFunction& artwork)
{
    QString text = QStringLiteral("#EXTM3U\n");
    if (nodes.isEmpty())
        return text;
    const QString base = baseURL.toString(QUrl::FullyEncoded);
    text += QStringLiteral("#PLAYLIST:") + title(playlistTitle) + u'\n';
    for (const LibraryNode& node : nodes) {
        text += QStringLiteral("#EXTINF:-1,") + title(node.name) + u'\n';
        std::optional<QUrl> art;
        if (artwork) {
            try {
                art = artwork(node.id);
            } catch (...) {
                // A missing preview never costs the item its place in the playlist.
            }
        }
        if (art)
            text += QStringLiteral("#EXTALBUMARTURL:") + art->toString(QUrl::FullyEncoded) + u'\n';
        text += base + node.route.value_or(QString()) + u'\n';
    }
    return text;
}

} // namespace corvane::MediaPlaylistFormatting
