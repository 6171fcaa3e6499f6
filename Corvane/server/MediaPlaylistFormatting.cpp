#include "Corvane/server/MediaPlaylistFormatting.h"

namespace corvane::MediaPlaylistFormatting {

namespace {
constexpr qsizetype maximumTitleScalars = 512;
}

QString title(const QString& text)
{
    QList<char32_t> kept;
    for (const char32_t scalar : text.toUcs4()) {
        if (scalar < 0x20 || scalar == 0x7F)
            continue;
        kept.append(scalar);
        if (kept.size() == maximumTitleScalars)
            break;
    }
    return QString::fromUcs4(kept.constData(), kept.size());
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
