/*
 * Decides which library rows a filter shows, how they are labelled and how they sort. Nodes become
 * plain rows, and the filters, labels and comparisons then work on MIME text and row fields,
 * case-sensitively. No state is kept between calls, so results depend only on the arguments.
 */
#include "Corvane/model/LibraryBrowsing.h"

namespace corvane {

QString rawValue(MediaFilter filter)
{
    switch (filter) {
    case MediaFilter::all:
        return QStringLiteral("All");
    case MediaFilter::video:
        return QStringLiteral("Video");
    case MediaFilter::music:
        return QStringLiteral("Music");
    case MediaFilter::photos:
        return QStringLiteral("Photos");
    }
    return {};
}

std::optional<MediaFilter> mediaFilter(const QString& value)
{
    // Searches through rawValue() itself, so both directions share one spelling: "Music" gives
    // music, while "music" gives nothing.
    for (const MediaFilter filter : allMediaFilters()) {
        if (rawValue(filter) == value)
            return filter;
    }
    return std::nullopt;
}

bool isVideoType(const QString& mime)
{
    return mime.startsWith(QLatin1String("video/")) || mime == QLatin1String("application/mxf");
}

bool isPlayableFile(const LibraryNode& node)
{
    // A node without a MIME type is refused here, before the optional is read below.
    if (node.kind != LibraryNode::Kind::file || !node.mime)
        return false;
    const QString& mime = *node.mime;
    return mime.startsWith(QLatin1String("video/")) || mime.startsWith(QLatin1String("audio/"))
        || mime == QLatin1String("application/mxf");
}

LibraryRow libraryRow(const LibraryNode& node)
{
    return LibraryRow{node.id, node.sourceID, node.name, node.kind == LibraryNode::Kind::folder,
                      node.mime.value_or(QString()), node.size, std::nullopt};
}

bool passes(MediaFilter filter, const QString& mime)
{
    switch (filter) {
    case MediaFilter::all:
        return true;
    case MediaFilter::video:
        return isVideoType(mime);
    case MediaFilter::music:
        return mime.startsWith(QLatin1String("audio/"));
    case MediaFilter::photos:
        return mime.startsWith(QLatin1String("image/"));
    }
    return false;
}

int compareCodePoints(const QString& a, const QString& b)
{
    // UTF-16 order equals code point order except where a surrogate (U+D800…U+DFFF) meets a
    // unit above it (U+E000…U+FFFF): surrogates stand for code points above all of those.
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t x = a.at(i).unicode();
        const char16_t y = b.at(i).unicode();
        if (x == y)
            continue;
        // Swaps the two top ranges: surrogates move up to F800–FFFF, and E000–FFFF moves down to
        // D800–F7FF. For U+1F600 against U+FF01, D83D ranks as F83D and FF01 as F701, so U+1F600
        // sorts later.
        const auto rank = [](char16_t unit) {
            return unit >= 0xD800 && unit <= 0xDFFF ? unit + 0x2000 : (unit >= 0xE000 ? unit - 0x800 : unit);
        };
        return rank(x) < rank(y) ? -1 : 1;
    }
    // No difference within the shared length: the shorter text, being a prefix of the other, comes
    // first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

QString LibraryRow::kindLabel() const
{
    if (isFolder)
        return QStringLiteral("Folder");
    if (mime.startsWith(QLatin1String("image/")))
        return QStringLiteral("Photo");
    if (mime.startsWith(QLatin1String("audio/")))
        return QStringLiteral("Audio");
    // This also covers "application/mxf", which a plain "video/" prefix test would leave as
    // "File".
    if (isVideoType(mime))
        return QStringLiteral("Video");
    return QStringLiteral("File");
}

int RowComparator::compare(const LibraryRow& a, const LibraryRow& b) const
{
    int order = 0;
    switch (key) {
    case Key::name:
        order = compareCodePoints(a.name, b.name);
        break;
    case Key::kind:
        order = compareCodePoints(a.kindLabel(), b.kindLabel());
        break;
    case Key::size:
        // Equal sizes, two unknown ones included, leave the order at 0.
        if (a.size != b.size)
            order = !a.size ? -1 : (!b.size ? 1 : (*a.size < *b.size ? -1 : 1));
        break;
    }
    // Descending negates the result, so unknown sizes then come last.
    return ascending ? order : -order;
}

} // namespace corvane
