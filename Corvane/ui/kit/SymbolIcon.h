#pragma once

// The panels name their images by symbol ("play.fill", "folder.badge.plus"). Each symbol
// maps to a freedesktop icon name, taken from the user's icon theme when it has it (its
// "-symbolic" variant first), and to a glyph of our own bundled with the program otherwise.
// Icons are single-colour and tinted: to the text colour by default, or to a given colour.

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QPalette;

namespace corvane::ui {

class SymbolIcon {
public:
    // The icon for `symbol` tinted with the palette's button-text colour (greyed when disabled);
    // an empty icon for a symbol the program does not know.
    static QIcon icon(const QString& symbol);
    static QIcon icon(const QString& symbol, const QColor& tint);

    // The freedesktop icon name a symbol maps to; empty for an unknown symbol.
    static QString themeName(const QString& symbol);
    // The bundled glyph alone (never the theme's), for tests and for themes without the icon.
    static QIcon bundled(const QString& symbol);
    // Every symbol the panels use.
    static QStringList symbols();
};

} // namespace corvane::ui
