#pragma once

// Small template icons by the names of the system's symbols: an alias table maps a symbol name
// to one of the framework's own icons (VossikImageResources), the vector icon preferred.

#include <QIcon>
#include <QSizeF>
#include <QString>

#include <optional>

namespace vossik {

// One glyph: the icon in mask mode (a template that takes the colour of where it is drawn),
// the size it is meant for in points, and its accessibility description.
struct VossikGlyph {
    QIcon icon;
    QSizeF size;
    QString description;
};

namespace VossikGlyphs {

// A new glyph for the symbol or icon `name` at `pointSize` × `pointSize`, or absent for a size
// of 0 or less and for a name without an icon. Loaded icons are kept for the process; a name
// that found nothing is looked up again next time. GUI thread only.
std::optional<VossikGlyph> image(const QString& name, double pointSize, const QString& description);

// The icon name a symbol name stands for; other names stand for themselves.
QString iconName(const QString& name);

} // namespace VossikGlyphs

} // namespace vossik
