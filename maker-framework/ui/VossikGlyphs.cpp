/*
 * Turns a symbol name and a point size into an icon glyph that its user can tint. A request passes
 * through the alias table to an icon name, then to a cache that lives as long as the process, and
 * on a miss to the loader, whose result is cached under the icon name. The caller gets a copy
 * switched to mask mode, so the cached icons stay unmasked. The cache has no lock.
 */
#include "maker-framework/ui/VossikGlyphs.h"

#include "VossikImageResources/VossikImageResources.h"

#include <QHash>
#include <QImage>
#include <QSvgRenderer>

namespace vossik {

namespace {

// Names are mapped in one step, so a target must be a real icon name and not another alias.
// Symbols may share an icon: "envelope" and "bubble.left.and.bubble.right" both give "support" and
// so one cache entry.
const QHash<QString, QString>& aliases()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("arrow.down.circle"), QStringLiteral("updates")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("updates")},
        {QStringLiteral("bubble.left.and.bubble.right"), QStringLiteral("support")},
        {QStringLiteral("cable.connector"), QStringLiteral("connector")},
        {QStringLiteral("checkmark"), QStringLiteral("check")},
        {QStringLiteral("display.resize"), QStringLiteral("display-resize")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("copy")},
        {QStringLiteral("doc.text"), QStringLiteral("notes")},
        {QStringLiteral("envelope"), QStringLiteral("support")},
        {QStringLiteral("gearshape"), QStringLiteral("settings")},
        {QStringLiteral("info.circle"), QStringLiteral("info")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("search")},
        {QStringLiteral("minus"), QStringLiteral("remove")},
        {QStringLiteral("pencil"), QStringLiteral("edit")},
        {QStringLiteral("plus"), QStringLiteral("add")},
        {QStringLiteral("questionmark.circle"), QStringLiteral("help")},
        {QStringLiteral("square.and.arrow.up"), QStringLiteral("export")},
        {QStringLiteral("star"), QStringLiteral("favorite")},
        {QStringLiteral("terminal"), QStringLiteral("log")},
        {QStringLiteral("trash"), QStringLiteral("delete")},
        {QStringLiteral("xmark"), QStringLiteral("close")},
    };
    return table;
}

// Every icon loaded so far, by icon name.
QHash<QString, QIcon>& originals()
{
    static QHash<QString, QIcon> cache;
    return cache;
}

std::optional<QIcon> load(const QString& icon)
{
    // A QIcon made from a path reads its file only on demand and would not report a broken one, so
    // the file is parsed first. An invalid vector falls through to the bitmap.
    if (const std::optional<QString> vector = VossikImageResources::vector(icon)) {
        if (QSvgRenderer(*vector).isValid())
            return QIcon(*vector);
    }
    if (const std::optional<QString> bitmap = VossikImageResources::bitmap(icon)) {
        if (!QImage(*bitmap).isNull())
            return QIcon(*bitmap);
    }
    return std::nullopt;
}

} // namespace

QString VossikGlyphs::iconName(const QString& name)
{
    return aliases().value(name, name);
}

std::optional<VossikGlyph> VossikGlyphs::image(const QString& name, double pointSize, const QString& description)
{
    // Written as a negation so that NaN is refused too.
    if (!(pointSize > 0))
        return std::nullopt;
    const QString icon = iconName(name);
    auto cached = originals().constFind(icon);
    if (cached == originals().cend()) {
        std::optional<QIcon> loaded = load(icon);
        if (!loaded)
            return std::nullopt;
        // The earlier lookup ended at cend(), so the iterator must be taken anew from the
        // insertion.
        cached = originals().insert(icon, *loaded);
    }
    // The size is only recorded, not rendered, which lets one cached icon serve every point size.
    VossikGlyph glyph{*cached, QSizeF(pointSize, pointSize), description};
    glyph.icon.setIsMask(true); // detaches: the kept original stays as it was loaded
    return glyph;
}

} // namespace vossik
