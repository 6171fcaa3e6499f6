// The action strip against QTest clicks: segments and their widths, menus below a segment's
// left edge, inert disabled parts, separators, updates in place, the latest closure, and
// updates that wait for an open menu.
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/playback/NativeActionStrip.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using test::processEvents;
using test::waitUntil;

// The empty fourth member means no menu entries, which is what sets this action apart from one
// made by withMenu().
IconAction plain(const QString& title, const QString& symbol, std::function<void()> perform = {}, bool enabled = true)
{
    return IconAction{title, symbol, enabled, {}, std::move(perform)};
}

// An entry of std::nullopt stands for a separator. `perform` is the segment's own closure, which
// the tests use to show that a click opens the menu instead.
IconAction withMenu(const QString& title, const QString& symbol, std::vector<std::optional<IconAction>> items,
    std::function<void()> perform = {}, bool enabled = true)
{
    return IconAction{title, symbol, enabled, std::move(items), std::move(perform)};
}

// A strip on screen at the top left, where its menus open exactly where asked.
struct ShownStrip {
    QWidget window;
    // Declared after `window` because members are initialised in that order and the strip needs
    // its parent. The window also deletes the strip, so the raw pointer has no owner here.
    NativeActionStrip* strip = new NativeActionStrip(&window);

    explicit ShownStrip(QList<IconAction> actions)
    {
        strip->setActions(std::move(actions));
        strip->move(10, 10);
        window.resize(300, 80);
        window.move(0, 0);
        window.show();
        // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void click(int index) { QTest::mouseClick(strip->segment(index), Qt::LeftButton); }
};

// Clicks the spot where the entry is drawn, so the click goes through the menu's own hit testing.
// The menu must be open, and the index counts separators as well.
void clickItem(QMenu* menu, int index)
{
    QAction* action = menu->actions().at(index);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

TEST(NativeActionStrip, EmptyListGivesAnEmptyControl)
{
    ShownStrip shown({});
    EXPECT_EQ(shown.strip->segmentCount(), 0);
    EXPECT_EQ(shown.strip->sizeHint().width(), 0);
}

// Checks each segment against a table: 34 pixels for a plain one, 44 for one with a menu. The
// third title holds markup characters and an ampersand, to show that the accessible name keeps
// them literally.
TEST(NativeActionStrip, SegmentsFollowTheirActions)
{
    int runs = 0;
    ShownStrip shown({
        plain(QStringLiteral("Rewind 10 Seconds"), QStringLiteral("gobackward.10"), [&] { ++runs; }),
        withMenu(QStringLiteral("Queue actions"), QStringLiteral("gearshape"), {plain(QStringLiteral("Clear Queue"), QStringLiteral("list.bullet.rectangle.portrait"))}),
        plain(QStringLiteral("Stop <now> & later"), QStringLiteral("stop.fill"), {}, false),
    });
    struct Expected {
        int width;
        bool menu;
        const char* title;
        bool enabled;
    };
    const Expected expected[] = {
        {34, false, "Rewind 10 Seconds", true},
        {44, true, "Queue actions", true},
        {34, false, "Stop <now> & later", false},
    };
    // Fatal, because the loop below takes segments by index and would use ones that do not exist.
    ASSERT_EQ(shown.strip->segmentCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QToolButton* segment = shown.strip->segment(i);
        EXPECT_EQ(segment->width(), expected[i].width);
        EXPECT_EQ(shown.strip->segmentMenu(i) != nullptr, expected[i].menu);
        EXPECT_EQ(segment->accessibleName(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(segment->toolTip(), toolTipText(QString::fromUtf8(expected[i].title)));
        // The title must appear only as tooltip and accessible name; the segment itself shows just
        // its icon.
        EXPECT_TRUE(segment->text().isEmpty());
        EXPECT_FALSE(segment->icon().isNull());
        EXPECT_EQ(segment->isEnabled(), expected[i].enabled);
    }
    // 34 + 44 + 34 = 112: the segments fill the strip without gaps or outer margins.
    EXPECT_EQ(shown.strip->width(), 34 + 44 + 34);
    test::saveGrab(&shown.window, QStringLiteral("NativeActionStrip.segments"));

    shown.click(0);
    EXPECT_EQ(runs, 1);
}

TEST(NativeActionStrip, MenuSegmentOpensItsMenuBelowItsLeftEdge)
{
    // Both menu segments share menuOwnRuns. It has to stay 0 throughout, since a segment with a
    // menu opens it and does not run its own closure.
    int plainRuns = 0, menuOwnRuns = 0, itemRuns = 0;
    ShownStrip shown({
        plain(QStringLiteral("Play"), QStringLiteral("play.fill"), [&] { ++plainRuns; }),
        withMenu(QStringLiteral("Add"), QStringLiteral("plus"), {plain(QStringLiteral("Add Files…"), QStringLiteral("doc.badge.plus"))}, [&] { ++menuOwnRuns; }),
        withMenu(QStringLiteral("More"), QStringLiteral("gearshape"),
            {plain(QStringLiteral("Clear"), QStringLiteral("xmark"), [&] { ++itemRuns; }), std::nullopt,
                plain(QStringLiteral("Refresh"), QStringLiteral("arrow.clockwise"))},
            [&] { ++menuOwnRuns; }),
    });
    shown.click(2);
    QMenu* menu = shown.strip->segmentMenu(2);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // The third segment starts at 34 + 44 = 78, after one plain and one menu segment. Mapping
    // through the strip keeps the check right wherever the window ended up.
    EXPECT_EQ(menu->pos(), shown.strip->mapToGlobal(QPoint(78, shown.strip->height())));
    EXPECT_EQ(menuOwnRuns, 0);
    test::saveGrab(menu, QStringLiteral("NativeActionStrip.menu"));

    clickItem(menu, 0);
    EXPECT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
    // Exactly one run: the chosen entry's closure fires once, and the other counters show that no
    // segment's closure fired with it.
    EXPECT_EQ(itemRuns, 1);
    EXPECT_EQ(menuOwnRuns, 0);
    EXPECT_EQ(plainRuns, 0);
}

TEST(NativeActionStrip, DisabledSegmentsAndItemsAreInert)
{
    int segmentRuns = 0, disabledItemRuns = 0, enabledItemRuns = 0;
    ShownStrip shown({
        plain(QStringLiteral("Pause"), QStringLiteral("pause.fill"), [&] { ++segmentRuns; }, false),
        withMenu(QStringLiteral("Closed"), QStringLiteral("gearshape"), {plain(QStringLiteral("Item"), QStringLiteral("plus"))}, {}, false),
        withMenu(QStringLiteral("Open"), QStringLiteral("gearshape"),
            {plain(QStringLiteral("Greyed"), QStringLiteral("minus"), [&] { ++disabledItemRuns; }, false),
                plain(QStringLiteral("Usable"), QStringLiteral("plus"), [&] { ++enabledItemRuns; })},
            [&] { ++segmentRuns; }),
    });
    shown.click(0);
    shown.click(1);
    // Gives a menu opened by mistake the chance to appear before the checks look for it.
    processEvents();
    EXPECT_EQ(segmentRuns, 0);
    EXPECT_FALSE(shown.strip->segmentMenu(1)->isVisible());

    // The third segment is enabled, so its menu opens even though one of its entries is disabled.
    shown.click(2);
    QMenu* menu = shown.strip->segmentMenu(2);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    EXPECT_FALSE(menu->actions().at(0)->isEnabled());
    clickItem(menu, 0);
    processEvents();
    EXPECT_EQ(disabledItemRuns, 0);
    // The usable entry is clicked only if the menu survived the click on the greyed one. The wait
    // below therefore also proves that it stayed open, as the count could not reach 1 otherwise.
    if (menu->isVisible())
        clickItem(menu, 1);
    EXPECT_TRUE(waitUntil([&] { return enabledItemRuns == 1; }));
    EXPECT_EQ(segmentRuns, 0);
}

// Separators are kept exactly where the list has them: at the start, at the end and next to each
// other. Three entries give three actions, and none is dropped or merged.
TEST(NativeActionStrip, AbsentMenuEntriesAreSeparators)
{
    ShownStrip shown({
        withMenu(QStringLiteral("Mixed"), QStringLiteral("gearshape"),
            {std::nullopt, plain(QStringLiteral("Only item & more"), QStringLiteral("plus")), std::nullopt}),
        withMenu(QStringLiteral("Lines"), QStringLiteral("gearshape"), {std::nullopt, std::nullopt}),
    });
    const QList<QAction*> mixed = shown.strip->segmentMenu(0)->actions();
    ASSERT_EQ(mixed.size(), 3);
    EXPECT_TRUE(mixed[0]->isSeparator());
    EXPECT_FALSE(mixed[1]->isSeparator());
    EXPECT_EQ(mixed[1]->text(), QStringLiteral("Only item && more")); // shown literally, no mnemonic
    EXPECT_TRUE(mixed[2]->isSeparator());
    const QList<QAction*> lines = shown.strip->segmentMenu(1)->actions();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0]->isSeparator() && lines[1]->isSeparator());
    // Two separators and no real entry still make a menu, so the segment has the wider size of 44.
    EXPECT_EQ(shown.strip->segment(1)->width(), 44);
}

// Goes from three segments to two while changing title, symbol, closure and kind, then lets a
// closure empty the strip from within its own click.
TEST(NativeActionStrip, UpdatesInPlaceAndRunsTheLatestClosure)
{
    QStringList ran;
    ShownStrip shown({
        plain(QStringLiteral("A"), QStringLiteral("play.fill"), [&] { ran << QStringLiteral("first"); }),
        plain(QStringLiteral("B"), QStringLiteral("stop.fill")),
        plain(QStringLiteral("C"), QStringLiteral("plus")),
    });
    QToolButton* first = shown.strip->segment(0);
    // A copy taken before the update, since the same button gets another icon below.
    const QIcon before = first->icon();

    shown.strip->setActions({
        plain(QStringLiteral("A2"), QStringLiteral("pause.fill"), [&] { ran << QStringLiteral("second"); }),
        withMenu(QStringLiteral("B2"), QStringLiteral("gearshape"), {plain(QStringLiteral("x"), QStringLiteral("xmark"))}, {}, false),
    });
    processEvents();
    ASSERT_EQ(shown.strip->segmentCount(), 2);
    EXPECT_EQ(shown.strip->segment(0), first); // the same control, reconfigured
    EXPECT_EQ(first->accessibleName(), QStringLiteral("A2"));
    // QIcon has no equality operator, so both icons are rendered at 16 by 16 and their pixels
    // compared.
    EXPECT_NE(first->icon().pixmap(16, 16).toImage(), before.pixmap(16, 16).toImage());
    // The second segment turned from plain to menu, so its width goes from 34 to 44 and the strip
    // measures 78.
    EXPECT_EQ(shown.strip->segment(1)->width(), 44);
    EXPECT_FALSE(shown.strip->segment(1)->isEnabled());
    EXPECT_EQ(shown.strip->width(), 34 + 44);

    shown.click(0);
    // The whole list is compared, which shows that the replaced closure did not run alongside the
    // new one.
    EXPECT_EQ(ran, QStringList{QStringLiteral("second")});

    // A closure that updates the strip it was clicked in.
    shown.strip->setActions({plain(QStringLiteral("Self"), QStringLiteral("play.fill"), [&] {
        ran << QStringLiteral("self");
        shown.strip->setActions({});
    })});
    // The click removes the very segment it lands on while that segment's closure is still
    // running; the test asks that this completes and leaves no segments.
    shown.click(0);
    processEvents();
    EXPECT_EQ(ran.last(), QStringLiteral("self"));
    EXPECT_EQ(shown.strip->segmentCount(), 0);
}

// An update that arrives while a menu is open must not pull the menu away from the user. It is
// held back until the menu closes, whether or not an entry was chosen.
TEST(NativeActionStrip, UpdateWaitsWhileItsMenuIsOpen)
{
    QStringList ran;
    ShownStrip shown({withMenu(QStringLiteral("Menu"), QStringLiteral("gearshape"),
        {plain(QStringLiteral("Old item"), QStringLiteral("plus"), [&] { ran << QStringLiteral("old"); })})});
    shown.click(0);
    // A QPointer turns null when the menu is deleted, which lets the test see both that it
    // survives the update and that it goes later.
    const QPointer<QMenu> menu = shown.strip->segmentMenu(0);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));

    shown.strip->setActions({
        plain(QStringLiteral("New"), QStringLiteral("play.fill"), [&] { ran << QStringLiteral("new"); }),
        plain(QStringLiteral("Newer"), QStringLiteral("stop.fill")),
    });
    processEvents();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    // Still the one old segment, although the list set above has two.
    EXPECT_EQ(shown.strip->segmentCount(), 1);

    clickItem(menu, 0); // the menu's own closure, from the list it was built from
    EXPECT_TRUE(waitUntil([&] { return shown.strip->segmentCount() == 2; }));
    // Only the old entry's closure ran; the update that was waiting replaced the list without
    // running any of its own.
    EXPECT_EQ(ran, QStringList{QStringLiteral("old")});
    EXPECT_TRUE(waitUntil([&] { return menu.isNull(); }));
    EXPECT_EQ(shown.strip->actions().at(0).title, QStringLiteral("New"));

    // Closing a menu without choosing applies a waiting update too.
    shown.strip->setActions({withMenu(QStringLiteral("Again"), QStringLiteral("gearshape"), {plain(QStringLiteral("i"), QStringLiteral("plus"))})});
    // With no menu open the update applied at once, so the new segment can be clicked without
    // waiting.
    shown.click(0);
    QMenu* again = shown.strip->segmentMenu(0);
    ASSERT_TRUE(waitUntil([&] { return again->isVisible(); }));
    shown.strip->setActions({plain(QStringLiteral("Last"), QStringLiteral("play.fill"))});
    // Hiding closes the menu without triggering an entry, the path taken when the user dismisses
    // it.
    again->hide();
    EXPECT_TRUE(waitUntil([&] { return shown.strip->actions().at(0).title == QStringLiteral("Last"); }));
}

// Sets the same three actions 10000 times on a strip that is never shown, to catch menus or
// buttons left behind by earlier updates.
TEST(NativeActionStrip, ManyRebuildsKeepOneMenuPerMenuSegment)
{
    NativeActionStrip strip;
    for (int i = 0; i < 10000; ++i) {
        strip.setActions({
            plain(QStringLiteral("Back"), QStringLiteral("gobackward.10")),
            withMenu(QStringLiteral("Menu"), QStringLiteral("gearshape"), {plain(QStringLiteral("a"), QStringLiteral("plus")), std::nullopt}),
            plain(QStringLiteral("Play"), QStringLiteral("play.fill")),
        });
        // Events are processed at i = 0, 500 and so on up to 9500, which is 20 times, so the
        // updates run both with and without the event loop in between.
        if (i % 500 == 0)
            processEvents();
    }
    processEvents();
    // findChildren() searches all descendants, so a leftover menu would be counted wherever it
    // hung below the strip. One menu and three buttons are what a single update needs.
    EXPECT_EQ(strip.findChildren<QMenu*>().size(), 1);
    EXPECT_EQ(strip.findChildren<QToolButton*>().size(), 3);
}

} // namespace
} // namespace corvane::ui
