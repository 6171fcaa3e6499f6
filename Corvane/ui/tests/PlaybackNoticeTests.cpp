// The notice banner: wrapping with the icon and button level with the first line, an empty
// message, the dismiss button, and markup shown literally.
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/playback/PlaybackNotice.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

// Each test puts a real banner in a shown window and reads its measured geometry or state back
// through the banner's accessors. Building a ShownNotice waits for the window and runs pending
// events, so a test can measure as soon as it has one. The last test also clicks the button and
// has the action delete the banner, so the helper must cope with losing it.
const QString longMessage = QStringLiteral(
    "VLC on the Fire TV did not load the subtitle file. Choose another subtitle, or check that the "
    "computer and the TV are on the same network and that sharing is still on.");

// A notice in a window of a fixed width, laid out as a panel would.
struct ShownNotice {
    QWidget window;
    // Not an owner: the window's layout makes the banner a child of the window. The pointer turns
    // null when the banner is destroyed.
    QPointer<PlaybackNotice> notice;

    ShownNotice(const QString& message, std::function<void()> dismiss, int width = 320)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(8, 8, 8, 8);
        notice = new PlaybackNotice(message, std::move(dismiss));
        layout->addWidget(notice);
        // Takes the spare height of the window, which could otherwise stretch the banner and spoil
        // the comparison of short and long heights.
        layout->addStretch();
        window.resize(width, 200);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        test::processEvents();
    }
};

// `in` must be an ancestor of `widget`, as mapTo requires. Halving rounds down: top 4 and height
// 17 give 12.
int centreY(const QWidget* widget, const QWidget* in)
{
    return widget->mapTo(in, QPoint(0, 0)).y() + widget->height() / 2;
}

TEST(PlaybackNotice, LongMessageWrapsWithIconAndButtonLevelWithTheFirstLine)
{
    ShownNotice shortOne(QStringLiteral("Subtitle sent."), {});
    ShownNotice longOne(longMessage, {});
    PlaybackNotice* notice = longOne.notice;
    const int line = notice->messageLabel()->fontMetrics().height();
    EXPECT_GE(notice->messageLabel()->height(), 3 * line);
    // One line against at least three leaves two lines of growth.
    EXPECT_GE(notice->height(), shortOne.notice->height() + 2 * line);

    const QLabel* message = notice->messageLabel();
    // Uses half a text line, not half the label, whose centre sinks with every wrapped line.
    const int firstLineCentre = message->mapTo(notice, QPoint(0, 0)).y() + message->contentsMargins().top() + line / 2;
    EXPECT_NEAR(centreY(notice->iconLabel(), notice), firstLineCentre, 1);
    EXPECT_NEAR(centreY(notice->dismissButton(), notice), firstLineCentre, 1);
    // The button stays at the right edge, the icon at the left.
    EXPECT_EQ(notice->iconLabel()->x(), 0);
    // QRect::right() is x + width - 1, so a banner 304 wide ends at 303.
    EXPECT_EQ(notice->dismissButton()->geometry().right(), notice->width() - 1);

    test::saveGrab(&shortOne.window, QStringLiteral("PlaybackNotice.short"));
    test::saveGrab(&longOne.window, QStringLiteral("PlaybackNotice.long"));
}

TEST(PlaybackNotice, EmptyMessageStillShowsIconAndDismissButton)
{
    ShownNotice shown(QString(), {});
    EXPECT_TRUE(shown.notice->iconLabel()->isVisible());
    EXPECT_FALSE(shown.notice->iconLabel()->pixmap().isNull());
    EXPECT_TRUE(shown.notice->dismissButton()->isVisible());
    EXPECT_GT(shown.notice->dismissButton()->width(), 0);
    test::saveGrab(&shown.window, QStringLiteral("PlaybackNotice.empty"));
}

TEST(PlaybackNotice, DismissRunsTheGivenActionAndTextIsPlain)
{
    int dismissed = 0;
    // The action is needed before `shown` exists, so it reaches the banner through this pointer,
    // which must be set before the click.
    QPointer<PlaybackNotice>* self = nullptr;
    ShownNotice shown(QStringLiteral("<b>Living Room</b> & more"), [&] {
        ++dismissed;
        self->data()->deleteLater(); // the caller removes the banner from within the action
    });
    self = &shown.notice;
    QToolButton* button = shown.notice->dismissButton();
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Dismiss message"));
    EXPECT_EQ(button->toolTip(), toolTipText(QStringLiteral("Dismiss message")));
    // text() returns the markup unchanged in any format, so only this check shows that it is not
    // rendered.
    EXPECT_EQ(shown.notice->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown.notice->messageLabel()->text(), QStringLiteral("<b>Living Room</b> & more"));

    QTest::mouseClick(button, Qt::LeftButton);
    test::processEvents();
    EXPECT_EQ(dismissed, 1);
    EXPECT_TRUE(shown.notice.isNull());
}

} // namespace
} // namespace corvane::ui
