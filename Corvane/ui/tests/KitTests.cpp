// The shared view helpers: playback times, symbol icons, plain text, byte counts, the
// renderer's passes and reactions, the dialog presenter and the clipboard pasteboard.
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/ClipboardPasteboard.h"
#include "Corvane/ui/kit/DialogPresenter.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/PlaybackTime.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/UiShots.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QDialog>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::ui {
namespace {

using test::processEvents;
using test::waitUntil;

// Fractions of a second are cut off, not rounded, so 59.9 stays "0:59", and hours are not carried
// into days: 90000 / 3600 gives "25:00:00". Negative, non-finite and too large input all read
// "0:00". The last row is the largest double below 2^63, 9223372036854774784: 2562047788015215
// whole hours leave 784 seconds, which is 13:04. It shows that the cut-off sits exactly at 2^63.
TEST(PlaybackTime, Text)
{
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},
        {59.9, "0:59"},
        {61, "1:01"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {3661.5, "1:01:01"},
        {90000, "25:00:00"},
        {-5, "0:00"},
        {-0.0, "0:00"},
        {-0.5, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
        {9223372036854775808.0, "0:00"}, // 2^63
        {1e300, "0:00"},
        {std::nextafter(9223372036854775808.0, 0.0), "2562047788015215:13:04"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaybackTime::text(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

// Every symbol the panels name, as they name it.
const char* const panelSymbols[] = {
    "app.gift", "arrow.clockwise", "arrow.down.circle", "arrow.down.doc", "arrow.triangle.2.circlepath",
    "captions.bubble", "checkmark.circle.fill", "checkmark.seal", "checkmark.shield", "chevron.left", "clock",
    "doc", "doc.badge.plus", "doc.plaintext", "doc.text", "dot.radiowaves.left.and.right", "envelope",
    "exclamationmark.circle", "exclamationmark.triangle", "exclamationmark.triangle.fill", "film", "film.stack",
    "folder", "folder.badge.plus", "folder.badge.questionmark", "gearshape", "globe", "gobackward.10",
    "goforward.10", "hand.raised", "info.circle", "internaldrive", "link", "list.bullet", "list.bullet.rectangle",
    "list.bullet.rectangle.portrait", "lock.shield", "minus", "minus.circle", "music.note", "network",
    "paperplane", "pause.circle", "pause.fill", "person.crop.circle", "photo", "play.circle", "play.fill",
    "play.rectangle", "play.rectangle.on.rectangle", "plus", "questionmark.circle", "record.circle",
    "rectangle.on.rectangle", "sidebar.right", "square.grid.2x2", "square.stack.3d.up", "stop.circle",
    "stop.fill", "text.badge.plus", "tv", "xmark", "xmark.circle", "xmark.circle.fill",
};

// Counts the pixels that are more than about half opaque, so the faint edges left by antialiasing
// do not count. A null image has no width or height and gives 0, which makes a missing glyph fail
// the callers' lower bounds.
int opaquePixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128;
    return count;
}

TEST(SymbolIcon, EveryPanelSymbolHasAThemeNameAndABundledGlyph)
{
    // Eight rows of eight cells, 24 px each, hold exactly the 64 names in panelSymbols. A longer
    // list needs a taller sheet, or the extra symbols are painted outside it.
    QImage sheet(24 * 8, 24 * 8, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    int drawn = 0;
    for (const char* name : panelSymbols) {
        const QString symbol = QString::fromLatin1(name);
        SCOPED_TRACE(name);
        EXPECT_FALSE(SymbolIcon::themeName(symbol).isEmpty());
        const QImage bundled = SymbolIcon::bundled(symbol).pixmap(24, 24).toImage();
        // The bounds only tell a drawn glyph from a blank pixmap. The bundled glyph is checked
        // apart from the shown icon, so that an icon taken from a desktop theme cannot hide a
        // missing bundled one.
        EXPECT_GT(opaquePixels(bundled), 20);
        const QImage shown = SymbolIcon::icon(symbol).pixmap(16, 16).toImage();
        EXPECT_GT(opaquePixels(shown), 8);
        QPainter painter(&sheet);
        // Column is drawn % 8 and row is drawn / 8, with a 2 px margin in each cell. The eleventh
        // symbol (drawn = 10) lands in column 2, row 1, at x = 50, y = 26.
        SymbolIcon::icon(symbol).paint(&painter, QRect((drawn % 8) * 24 + 2, (drawn / 8) * 24 + 2, 20, 20));
        ++drawn;
    }
    // Ties the two lists together by size: a symbol added to SymbolIcon also needs its name in
    // panelSymbols, where the loop above then checks it.
    EXPECT_EQ(SymbolIcon::symbols().size(), qsizetype(std::size(panelSymbols)));
    sheet.save(test::uiShotPath(QStringLiteral("SymbolIcon.bundled-sheet")));

    EXPECT_TRUE(SymbolIcon::icon(QStringLiteral("no.such.symbol")).isNull());
    // "tv" is a known symbol, but a name that spells a path to it must give no icon: names are
    // matched whole and are not followed as relative paths.
    EXPECT_TRUE(SymbolIcon::bundled(QStringLiteral("../symbols/tv")).isNull());
}

TEST(SymbolIcon, TintColoursEveryOpaquePixel)
{
    const QImage image = SymbolIcon::icon(QStringLiteral("exclamationmark.circle"), QColor(Qt::red)).pixmap(32, 32).toImage();
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Only fully opaque pixels are compared, because partly transparent edge pixels can
            // lose exact colour values when alpha is multiplied in and out.
            if (qAlpha(pixel) == 255) {
                EXPECT_EQ(qRed(pixel), 255);
                EXPECT_EQ(qGreen(pixel), 0);
                ++red;
            }
        }
    // Without this an empty image would pass, since the loop would have found no pixel to compare.
    EXPECT_GT(red, 20);
}

// The panels' type follows the desktop's font: the smallest style one step (a tenth) under the
// body, never under 9 pt at 96 dpi (12 px), unless the body itself is smaller; the drawn text of
// a caption label is as tall as its font says.
TEST(Typography, SizesFollowTheApplicationFontAndStayReadable)
{
    // The application font is shared by the whole process, so it is put back after the loop;
    // otherwise later tests would measure their widgets in the last case's font.
    const QFont saved = QApplication::font();
    struct Case {
        const char* name;
        int pixels;      // 0: points
        double points;
        double caption;  // expected, in the body's unit
    } cases[] = {
        {"13 px (the tests' font)", 13, 0, 12},
        {"20 px", 20, 0, 18},
        {"11 px: never larger than the body", 11, 0, 11},
        {"10 pt", 0, 10, 9},
        {"14 pt", 0, 14, 12.6},
        {"9 pt", 0, 9, 9},
    };
    // The rule traced: 20 px less a tenth is 18 px. 9 pt would become 8.1 pt and is raised to the
    // 9 pt minimum. 11 px would be raised to 12 px, but the body's own size caps it at 11.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFont body = saved;
        if (c.pixels > 0)
            body.setPixelSize(c.pixels);
        else
            body.setPointSizeF(c.points);
        QApplication::setFont(body);
        for (const TextStyle style : {TextStyle::caption, TextStyle::callout}) {
            const QFont font = textFont(style);
            // A QFont holds its size in pixels or in points and reports -1 for the other, so the
            // result is compared in the unit the body was set in. This also shows that textFont
            // keeps the body's unit.
            if (c.pixels > 0)
                EXPECT_EQ(font.pixelSize(), int(c.caption));
            else
                EXPECT_DOUBLE_EQ(font.pointSizeF(), c.caption);
        }
        EXPECT_EQ(textFont(TextStyle::body), body);
        EXPECT_EQ(monospacedFont(TextStyle::caption).pixelSize(), textFont(TextStyle::caption).pixelSize());
    }
    QApplication::setFont(saved);

    // Drawn: a caption line is as tall as 12 px type, not the old 10 px.
    QLabel caption(QStringLiteral("Hg"));
    // The saved font is back in force here, so the label is measured at the tests' usual size. "H"
    // reaches up to the capital height and "g" down below the baseline, so together they span most
    // of the line.
    caption.setFont(textFont(TextStyle::caption));
    caption.adjustSize();
    const QImage image = caption.grab().toImage();
    // Starting values for an empty range: if no dark pixel is found, bottom - top + 1 is minus the
    // image height and the check below fails instead of passing by chance.
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128) {
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
    EXPECT_GE(bottom - top + 1, 11) << "ink from " << top << " to " << bottom;
}

TEST(PlainText, OutsideTextIsShownLiterally)
{
    const QString texts[] = {
        QStringLiteral("Living Room <TV>"),
        QStringLiteral("<b>bold</b> & <img src=x>"),
        QStringLiteral("two\nlines"),
        QStringLiteral("plain"),
    };
    for (const QString& text : texts) {
        QTextDocument document;
        // The round trip through a rich text document stands in for what a tooltip does: the
        // markup must be escaped and the line break kept for the plain text to come back
        // unchanged.
        document.setHtml(toolTipText(text));
        EXPECT_EQ(document.toPlainText(), text);
        EXPECT_TRUE(Qt::mightBeRichText(toolTipText(text))); // never left to Qt's guess
    }
    // Empty text must stay empty rather than become an empty piece of markup, because Qt shows no
    // tooltip only when the string itself is empty.
    EXPECT_TRUE(toolTipText({}).isEmpty());
    // Qt reads a single & in a button or menu text as the mark of a shortcut letter and hides it;
    // a doubled one is drawn as one &.
    EXPECT_EQ(mnemonicFreeText(QStringLiteral("Tom & Jerry")), QStringLiteral("Tom && Jerry"));
    QLabel label;
    setPlainText(&label, QStringLiteral("<b>x</b>"));
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

// The override case shows why this matters: after U+202E the digits are drawn backwards, so a
// device name could read as a network address it does not have. The characters are removed, not
// replaced, and the rest keeps its order.
TEST(PlainText, NetworkNamesLoseControlAndDirectionCharacters)
{
    const struct {
        const char16_t* name;
        const char16_t* shown;
    } cases[] = {
        {u"Living Room", u"Living Room"},
        {u"Wohnzimmer \u00e4 \u05d0\u05d1", u"Wohnzimmer \u00e4 \u05d0\u05d1"}, // letters of any script stay
        {u"TV\u202e01.1.861.291", u"TV01.1.861.291"},                              // right-to-left override
        {u"A\u2066B\u2069\u200e\u200f\u061c\u202a\u202dC", u"ABC"},            // isolates, marks, embeddings
        {u"Bell\u0007\u0085\u009fTV", u"BellTV"},                                   // C0 and C1 controls
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibleName(QString::fromUtf16(c.name)), QString::fromUtf16(c.shown));
}

// One unit system for every size the program shows (binary, as the storage limit is chosen in
// GiB), and counts grouped, both as the user's formatting locale writes them.
TEST(ByteCount, BinaryUnitsAndGroupedCountsInTheUsersLocale)
{
    // A default-constructed QLocale is a copy of the current default. It is restored at the end
    // because the default is shared by the whole process.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The decimals grow with the unit: none for KiB, one for MiB, two from GiB up. 1,000,000 /
    // 1024 is 976.6 and rounds to 977 KiB; 1,500,000 / 1,048,576 is 1.43 and shows as 1.4 MiB.
    // Plain bytes are grouped, as 1,023 shows.
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1 KiB"},
        {1'000'000, "977 KiB"},
        {1'500'000, "1.4 MiB"},
        {std::int64_t(1) << 20, "1.0 MiB"},
        {std::int64_t(20) << 30, "20.00 GiB"},
        {std::numeric_limits<std::int64_t>::max(), "8.00 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formattedByteCount(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
    // An unsigned size above the signed maximum is shown as that maximum: 2^64 - 1 bytes would be
    // 16 EiB, yet the text stays at 8.00 EiB and does not wrap to a negative number.
    EXPECT_EQ(formattedByteCount(std::numeric_limits<std::uint64_t>::max()), QStringLiteral("8.00 EiB"));
    EXPECT_EQ(formattedByteCount(std::uint64_t(1'500'000)), QStringLiteral("1.4 MiB"));
    EXPECT_EQ(formattedCount(10000), QStringLiteral("10,000"));
    EXPECT_EQ(formattedCount(999), QStringLiteral("999"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formattedByteCount(std::int64_t(1'500'000)), QStringLiteral("1,4 MiB"));
    EXPECT_EQ(formattedCount(10000), QStringLiteral("10.000"));
    // A locale that leaves grouping out by default still groups a count.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(formattedCount(1234567), QStringLiteral("1,234,567"));
    QLocale::setDefault(previous);
}

TEST(ClipboardPasteboard, PutsPlainTextOnTheClipboardAndEmptiesIt)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Earlier content is put there first, so that the empty clipboard after clearContents is the
    // pasteboard's doing and not the starting state.
    clipboard->setText(QStringLiteral("earlier"), QClipboard::Clipboard);
    ClipboardPasteboard pasteboard;
    pasteboard.clearContents();
    EXPECT_TRUE(clipboard->text(QClipboard::Clipboard).isEmpty());

    const QString url = QStringLiteral("http://10.203.0.1:8200/library/item/Two%20Words.mp4");
    pasteboard.setString(url);
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard), url);
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    ASSERT_NE(data, nullptr);
    // Plain text is the sole format offered, so a program that prefers links or rich text still
    // pastes the characters as given, with %20 left as it is.
    EXPECT_EQ(data->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(data->text(), url);
    pasteboard.clearContents();
    EXPECT_TRUE(clipboard->text(QClipboard::Clipboard).isEmpty());
}

// A small observable object for the two tests below. Its setters emit changed even when the value
// stays the same, so merging signals and ignoring non-changes is left to the renderer and the
// presenter. As Q_OBJECT stands in a .cpp file, the moc output has to be included at the end.
class Model : public QObject {
    Q_OBJECT
public:
    int value() const { return m_value; }
    void setValue(int value)
    {
        m_value = value;
        Q_EMIT changed();
    }
    bool flag() const { return m_flag; }
    void setFlag(bool flag)
    {
        m_flag = flag;
        Q_EMIT changed();
    }

Q_SIGNALS:
    void changed();
    void otherChanged();

private:
    int m_value = 0;
    bool m_flag = false;
};

// Both reactions and the render write to one log, so each comparison checks what ran and in which
// order: reactions in the order they were registered, then the render.
TEST(ViewRenderer, OnePassPerTurnAndReactionsOnlyOnChange)
{
    Model model;
    model.setValue(7);
    ViewRenderer renderer;
    QStringList log;
    renderer.watch(&model, &Model::changed);
    renderer.watch(&model, &Model::otherChanged);
    renderer.onChange([&] { return model.value(); }, [&](int v) { log << QStringLiteral("first %1").arg(v); });
    renderer.onChange([&] { return model.value() * 10; }, [&](int v) { log << QStringLiteral("second %1").arg(v); });
    renderer.setRender([&] { log << QStringLiteral("render"); });

    renderer.renderNow(); // the first render: no reaction for the initial value
    EXPECT_EQ(log, QStringList{QStringLiteral("render")});
    log.clear();

    model.setValue(8);
    model.setValue(9);
    Q_EMIT model.otherChanged();
    processEvents();
    // One pass from renderNow and one for the three signals above, which came from two different
    // watched signals. The reactions see only the latest value, so 8 never appears in the log.
    EXPECT_EQ(renderer.passCount(), 2);
    EXPECT_EQ(log, (QStringList{QStringLiteral("first 9"), QStringLiteral("second 90"), QStringLiteral("render")}));
    log.clear();

    // A change and its undo within one turn: a pass, but nothing changed for the reactions.
    model.setValue(1);
    // Reactions compare with the value at the last pass, which was 9, not with each value set in
    // between.
    model.setValue(9);
    processEvents();
    EXPECT_EQ(log, QStringList{QStringLiteral("render")});
    log.clear();

    // A reaction that changes the model asks for one more pass, in a later turn.
    renderer.onChange([&] { return model.flag(); }, [&](bool on) {
        if (on)
            model.setValue(100);
    });
    // In the first pass the value is still 9 when the two older reactions are checked, so they
    // stay silent; the new one then sets 100 and the render follows. That change queues the second
    // pass, which logs 100 and 1000 before its render. The pass is not repeated on the spot.
    model.setFlag(true);
    processEvents();
    processEvents();
    EXPECT_EQ(log, (QStringList{QStringLiteral("render"), QStringLiteral("first 100"), QStringLiteral("second 1000"),
                       QStringLiteral("render")}));
}

// The flag is the single source of truth. Setting it emits changed, the renderer's pass calls
// sync, and sync opens or closes the dialog to match; a dialog closed by the user writes false
// back through the setter, which leads to another sync.
TEST(DialogPresenter, TheFlagOpensOneFreshWindowModalDialogAndEscapeClearsIt)
{
    Model model;
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    int made = 0;
    ViewRenderer renderer;
    DialogPresenter presenter(
        &window, [&] { return model.flag(); }, [&](bool on) { model.setFlag(on); },
        [&](QWidget* parent) {
            // Counts the calls of the factory, which shows below that a dialog is made anew for
            // each opening and not made twice for one.
            ++made;
            auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Stop Sharing?"),
                QStringLiteral("The TV loses access."), QMessageBox::Ok, parent);
            return box;
        });
    renderer.watch(&model, &Model::changed);
    renderer.setRender([&] { presenter.sync(); });

    model.setFlag(true);
    model.setFlag(true);
    processEvents();
    // A QPointer turns null when its object is deleted, so the test can see the deletion without
    // touching a dangling pointer.
    QPointer<QDialog> first = presenter.dialog();
    ASSERT_TRUE(first);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    EXPECT_EQ(first->parentWidget(), &window);
    test::saveGrab(first, QStringLiteral("DialogPresenter.message-box"));

    // The box has Ok as its only button, and QMessageBox then lets Escape close it through that
    // button.
    QTest::keyClick(first, Qt::Key_Escape);
    processEvents();
    EXPECT_FALSE(model.flag());
    EXPECT_TRUE(waitUntil([&] { return first.isNull(); })); // deleted on close
    EXPECT_EQ(presenter.dialog(), nullptr);

    model.setFlag(true);
    processEvents();
    QPointer<QDialog> second = presenter.dialog();
    ASSERT_TRUE(second);
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(second->isVisible());

    // The model clears the flag: the dialog goes, and the flag stays cleared.
    model.setFlag(false);
    processEvents();
    EXPECT_TRUE(waitUntil([&] { return second.isNull(); }));
    EXPECT_FALSE(model.flag());
    // Still two: the pass that follows the cleared flag closes the dialog without making another.
    EXPECT_EQ(made, 2);

    // Closing by a button clears the flag too.
    model.setFlag(true);
    processEvents();
    auto* box = qobject_cast<QMessageBox*>(presenter.dialog());
    ASSERT_TRUE(box);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(model.flag());
    EXPECT_EQ(made, 3);
}

} // namespace
} // namespace corvane::ui

#include "KitTests.moc"
