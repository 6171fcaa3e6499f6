#pragma once

#include "Corvane/library/LibraryNode.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace corvane {

// The M3U text of queue and folder playlists.
namespace MediaPlaylistFormatting {

// An item's artwork URL, or nothing; may throw (the failure only drops that item's line).
using ArtworkFunction = std::function<std::optional<QUrl>(const QString& itemID)>;

// Drops every scalar below U+0020 and U+007F (so CR, LF and TAB go), then keeps the first 512
// scalars, so a title can never start a line of its own.
QString title(const QString& text);

// "#EXTM3U", "#PLAYLIST:" and the title, then per node "#EXTINF:-1," and its name, the
// artwork line when the function gives a URL, and the base URL's text followed directly by
// the node's route. Every line ends with LF; no nodes give "#EXTM3U" alone.
QString m3u(const QList<LibraryNode>& nodes, const QString& title, const QUrl& baseURL,
            const ArtworkFunction& artwork);

} // namespace MediaPlaylistFormatting
} // namespace corvane
