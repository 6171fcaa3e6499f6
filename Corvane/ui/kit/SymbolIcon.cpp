/*
 * Turns symbol names into icons drawn in a single colour. baseIcon() finds the shape for a name,
 * in the icon theme or among the bundled glyphs, and keeps it in a cache for the rest of the run.
 * tinted() wraps that shape in a TintedIconEngine, which colours it whenever a pixmap is asked
 * for. The cache holds only untinted shapes, so one entry serves every colour. It has no lock, so
 * icons must be requested from a single thread, the GUI one.
 */
#include "Corvane/ui/kit/SymbolIcon.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <array>
#include <utility>

// Q_INIT_RESOURCE declares an external function and cannot be used inside a namespace, so this
// helper has to stay at global scope.
static void initialiseSymbolResources()
{
    Q_INIT_RESOURCE(symbols);
}

namespace corvane::ui {
namespace {

struct SymbolEntry {
    const char* symbol;
    const char* themeName;
};

// Every symbol the panels name, with the freedesktop icon that means the same.
constexpr std::array symbolTable = {
    SymbolEntry{"app.gift", "package-x-generic"},
    SymbolEntry{"arrow.clockwise", "view-refresh"},
    SymbolEntry{"arrow.down.circle", "software-update-available"},
    SymbolEntry{"arrow.down.doc", "document-save"},
    SymbolEntry{"arrow.triangle.2.circlepath", "system-software-update"},
    SymbolEntry{"captions.bubble", "media-view-subtitles"},
    SymbolEntry{"checkmark.circle.fill", "emblem-ok"},
    SymbolEntry{"checkmark.seal", "emblem-default"},
    SymbolEntry{"checkmark.shield", "security-high"},
    SymbolEntry{"chevron.left", "go-previous"},
    SymbolEntry{"clock", "document-open-recent"},
    SymbolEntry{"doc", "text-x-generic"},
    SymbolEntry{"doc.badge.plus", "document-new"},
    SymbolEntry{"doc.plaintext", "text-x-generic"},
    SymbolEntry{"doc.text", "x-office-document"},
    SymbolEntry{"dot.radiowaves.left.and.right", "network-wireless"},
    SymbolEntry{"envelope", "mail-unread"},
    SymbolEntry{"exclamationmark.circle", "dialog-warning"},
    SymbolEntry{"exclamationmark.triangle", "dialog-warning"},
    SymbolEntry{"exclamationmark.triangle.fill", "dialog-warning"},
    SymbolEntry{"film", "video-x-generic"},
    SymbolEntry{"film.stack", "folder-videos"},
    SymbolEntry{"folder", "folder"},
    SymbolEntry{"folder.badge.plus", "folder-new"},
    SymbolEntry{"folder.badge.questionmark", "folder-open"},
    SymbolEntry{"gearshape", "preferences-system"},
    SymbolEntry{"globe", "applications-internet"},
    SymbolEntry{"gobackward.10", "media-seek-backward"},
    SymbolEntry{"goforward.10", "media-seek-forward"},
    SymbolEntry{"hand.raised", "preferences-system-privacy"},
    SymbolEntry{"info.circle", "help-about"},
    SymbolEntry{"internaldrive", "drive-harddisk"},
    SymbolEntry{"link", "insert-link"},
    SymbolEntry{"list.bullet", "view-list"},
    SymbolEntry{"list.bullet.rectangle", "view-list-details"},
    SymbolEntry{"list.bullet.rectangle.portrait", "edit-clear-all"},
    SymbolEntry{"lock.shield", "changes-prevent"},
    SymbolEntry{"minus", "list-remove"},
    SymbolEntry{"minus.circle", "list-remove"},
    SymbolEntry{"music.note", "audio-x-generic"},
    SymbolEntry{"network", "network-workgroup"},
    SymbolEntry{"paperplane", "mail-send"},
    SymbolEntry{"pause.circle", "media-playback-pause"},
    SymbolEntry{"pause.fill", "media-playback-pause"},
    SymbolEntry{"person.crop.circle", "avatar-default"},
    SymbolEntry{"photo", "image-x-generic"},
    SymbolEntry{"play.circle", "media-playback-start"},
    SymbolEntry{"play.fill", "media-playback-start"},
    SymbolEntry{"play.rectangle", "video-display"},
    SymbolEntry{"play.rectangle.on.rectangle", "media-playlist-repeat"},
    SymbolEntry{"plus", "list-add"},
    SymbolEntry{"questionmark.circle", "help-contents"},
    SymbolEntry{"record.circle", "media-record"},
    SymbolEntry{"rectangle.on.rectangle", "video-display"},
    SymbolEntry{"sidebar.right", "view-right-pane"},
    SymbolEntry{"square.grid.2x2", "view-grid"},
    SymbolEntry{"square.stack.3d.up", "folder-publicshare"},
    SymbolEntry{"stop.circle", "media-playback-stop"},
    SymbolEntry{"stop.fill", "media-playback-stop"},
    SymbolEntry{"text.badge.plus", "list-add"},
    SymbolEntry{"tv", "video-display"},
    SymbolEntry{"xmark", "window-close"},
    SymbolEntry{"xmark.circle", "process-stop"},
    SymbolEntry{"xmark.circle.fill", "dialog-error"},
};

// A linear search with exact, case-sensitive matching. The result points into the static table and
// stays valid for the whole run; it is null for an unknown symbol.
const SymbolEntry* entry(const QString& symbol)
{
    for (const SymbolEntry& e : symbolTable)
        if (symbol == QLatin1String(e.symbol))
            return &e;
    return nullptr;
}

// Paints a single-colour icon in one colour, so symbols follow the text colour as the
// platform's template images do. The tint is read when painting unless one was given.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(QIcon base, std::optional<QColor> tint)
        : m_base(std::move(base)), m_tint(std::move(tint))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // With a ratio of 2, a 16 by 16 rect asks the base for up to 32 by 32 pixels, which are
        // drawn into the same rect, so the icon stays sharp.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap pixmap = scaledPixmap(rect.size(), mode, state, ratio);
        painter->drawPixmap(rect, pixmap);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Normal is asked for even when the mode is Disabled: only the shape is used here, and the
        // greying comes from the alpha below.
        QPixmap pixmap = m_base.pixmap(size, scale, QIcon::Normal, state);
        if (pixmap.isNull())
            return pixmap;
        QColor colour = m_tint.value_or(QApplication::palette().color(QPalette::ButtonText));
        // The factor applies to the tint's own alpha: an opaque colour goes down to 0.35, one at
        // 0.5 to 0.175.
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.35);
        QPainter painter(&pixmap);
        // SourceIn replaces the colour of what is already in the pixmap but keeps its coverage: an
        // edge pixel at half alpha, filled with an opaque colour, stays at half alpha, and a
        // transparent one stays empty.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_base.actualSize(size, mode, state);
    }

    // Passes on a missing tint as missing, so a copy follows the palette just as its source does.
    QIconEngine* clone() const override { return new TintedIconEngine(m_base, m_tint); }
    QString key() const override { return QStringLiteral("corvane-tinted"); }
    bool isNull() override { return m_base.isNull(); }

private:
    QIcon m_base;
    // Empty means that the application palette is read at each rendering.
    std::optional<QColor> m_tint;
};

// Tries three sources in order. For "film" these are video-x-generic-symbolic in the theme, then
// video-x-generic, then the bundled film.svg. The choice is made once for each symbol and stands
// for the rest of the run.
QIcon baseIcon(const QString& symbol)
{
    static QHash<QString, QIcon> cache;
    if (const auto it = cache.constFind(symbol); it != cache.cend())
        return *it;
    QIcon icon;
    if (const SymbolEntry* e = entry(symbol)) {
        const QString name = QString::fromLatin1(e->themeName);
        const QString symbolic = name + QStringLiteral("-symbolic");
        if (QIcon::hasThemeIcon(symbolic))
            icon = QIcon::fromTheme(symbolic);
        else if (QIcon::hasThemeIcon(name))
            icon = QIcon::fromTheme(name);
        else
            icon = SymbolIcon::bundled(symbol);
    }
    // A null icon is stored too, so an unknown symbol or one without a glyph is not searched for
    // again.
    cache.insert(symbol, icon);
    return icon;
}

QIcon tinted(const QString& symbol, std::optional<QColor> tint)
{
    const QIcon base = baseIcon(symbol);
    // QIcon takes ownership of the engine. A null base gives a plain null icon, so callers can
    // test the result with isNull().
    return base.isNull() ? QIcon() : QIcon(new TintedIconEngine(base, std::move(tint)));
}

} // namespace

QIcon SymbolIcon::icon(const QString& symbol)
{
    return tinted(symbol, std::nullopt);
}

QIcon SymbolIcon::icon(const QString& symbol, const QColor& tint)
{
    return tinted(symbol, tint);
}

QString SymbolIcon::themeName(const QString& symbol)
{
    const SymbolEntry* e = entry(symbol);
    return e ? QString::fromLatin1(e->themeName) : QString();
}

QIcon SymbolIcon::bundled(const QString& symbol)
{
    // The initialiser of a static runs once, at the first call, before the path below is looked
    // up. Registering by hand matters when the resources sit in a static library, where the linker
    // may drop their automatic registration.
    static const bool initialised = (initialiseSymbolResources(), true);
    Q_UNUSED(initialised);
    const QString path = QStringLiteral(":/corvane/symbols/") + symbol + QStringLiteral(".svg");
    // The table is checked first, so a name outside it never reaches the file lookup. The
    // existence check is needed because QIcon loads files on demand and would not come out null
    // for a missing one.
    return entry(symbol) && QFile::exists(path) ? QIcon(path) : QIcon();
}

QStringList SymbolIcon::symbols()
{
    QStringList names;
    for (const SymbolEntry& e : symbolTable)
        names.append(QString::fromLatin1(e.symbol));
    return names;
}

} // namespace corvane::ui
