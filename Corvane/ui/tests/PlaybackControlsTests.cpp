// The playback controls on the real model and TV client: the title and subtitle rules, the
// transport strip and its gates, the timeline; then, with the fake TV in the rig reporting
// playback, the commands and seeks as VLC receives them, and the seeks that must never go out.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QJsonArray>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

const QUrl movie(u"http://10.203.0.1:8765/library/item-0000000000000001000000000000000a/Movie.mp4"_s);
const QUrl other(u"http://10.203.0.1:8765/library/item-0000000000000002000000000000000b/Other.mp4"_s);
const QUrl mirror(u"http://10.203.0.1:8765/mirror/0f8fad5b/stream.ts"_s);

LibraryRow row(const QString& id, const QString& name)
{
    LibraryRow row;
    row.id = id;
    row.sourceID = u"source"_s;
    row.name = name;
    row.mime = u"video/mp4"_s;
    return row;
}

class PlaybackControlsTest : public ::testing::Test {
protected:
    void SetUp() override { model = home.makeModel(); }
    void TearDown() override
    {
        view.reset();
        model.reset();
    }
    VlcRemote& remote() { return model->remote(); }

    // Paired and connected to a TV of `kind` (nothing is sent: the address is never used).
    void pair(VlcKind kind)
    {
        VlcRemoteTestAccess::setSession(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), QByteArray(32, 'a'), kind,
                                                              QString::fromLatin1(test::token)});
        VlcRemoteTestAccess::setConnectionState(remote(), VlcConnectionState::connected);
    }
    void show()
    {
        view = std::make_unique<PlaybackControlsView>(*model, remote());
        view->resize(300, view->sizeHint().height());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        processEvents();
    }
    QList<bool> enabled() const
    {
        QList<bool> list;
        for (const IconAction& action : view->strip()->actions())
            list << action.enabled;
        return list;
    }

    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<PlaybackControlsView> view;
};

TEST_F(PlaybackControlsTest, TitleAndSubtitleRules)
{
    show();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString title, subtitle;
    };
    const QList<Case> cases{
        {"nothing sent, not connected", [] {}, u"VLC on Fire TV"_s, VlcRemote::initialStatus},
        {"connected, nothing reported",
         [&] { pair(VlcKind::android); }, u"VLC on Fire TV"_s, u"Waiting for VLC to report playback."_s},
        {"a library row sent",
         [&] {
             pair(VlcKind::android);
             model->setRows({row(u"a"_s, u"Alpha.mp4"_s)});
             model->setQueueRows({row(u"a"_s, u"Queued Alpha.mp4"_s)});
             model->setLastSentItemID(u"a"_s);
         },
         u"Alpha.mp4"_s, u"Waiting for VLC to report playback."_s},
        {"a queue row sent",
         [&] {
             model->setQueueRows({row(u"q"_s, u"Queued.mp4"_s)});
             model->setLastSentItemID(u"q"_s);
         },
         u"Queued.mp4"_s, VlcRemote::initialStatus},
        {"a sent item no longer listed", [&] { model->setLastSentItemID(u"gone"_s); }, u"Sent to VLC on Fire TV"_s,
         VlcRemote::initialStatus},
        // Opening another folder, or the queue changing, leaves the send's title as it was.
        {"a sent row, then another folder opened",
         [&] {
             pair(VlcKind::android);
             model->setRows({row(u"a"_s, u"Alpha.mp4"_s)});
             model->setLastSentItemID(u"a"_s);
             model->setRows({row(u"b"_s, u"Beta.mp4"_s)});
             model->setQueueRows({row(u"a"_s, u"Queued Alpha.mp4"_s)});
         },
         u"Alpha.mp4"_s, u"Waiting for VLC to report playback."_s},
        {"an unlisted send, then its folder opened",
         [&] {
             model->setLastSentItemID(u"a"_s);
             model->setRows({row(u"a"_s, u"Alpha.mp4"_s)});
         },
         u"Sent to VLC on Fire TV"_s, VlcRemote::initialStatus},
        {"a queue sent, Wi-Fi sharing",
         [&] {
             pair(VlcKind::vega);
             AppModelTestAccess::sentQueueIDs(*model) = {u"q"_s};
         },
         u"Sent to VLC on Fire TV"_s, u"Sent to VLC · use the Fire TV remote."_s},
        {"Wi-Fi sharing, nothing sent", [&] { pair(VlcKind::vega); }, u"VLC on Fire TV"_s,
         u"Use the Fire TV remote for playback controls."_s},
        {"VLC reports it playing, the model names it",
         [&] {
             pair(VlcKind::android);
             model->setLastSentItemID(u"gone"_s);
             VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 5, 100, true});
             // The model takes the report up itself (while not sharing it names nothing);
             // then the title it gives a shared file.
             processEvents();
             model->setNowPlayingTitle(u"Movie"_s);
         },
         u"Movie"_s, u"Playing on Fire TV"_s},
        {"VLC reports it paused", [&] { VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 5, 100, false}); },
         u"VLC on Fire TV"_s, u"Paused on Fire TV"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlcRemoteTestAccess::setSession(remote(), std::nullopt);
        VlcRemoteTestAccess::setConnectionState(remote(), VlcConnectionState::unpaired);
        VlcRemoteTestAccess::clearPlayback(remote());
        model->setRows({});
        model->setQueueRows({});
        model->setLastSentItemID(std::nullopt);
        model->setNowPlayingTitle(QString());
        AppModelTestAccess::sentQueueIDs(*model).clear();
        c.arrange();
        processEvents();
        EXPECT_EQ(view->title(), c.title);
        EXPECT_EQ(view->subtitle(), c.subtitle);
        EXPECT_EQ(view->subtitleLabel()->text(), c.subtitle);
    }
}

TEST_F(PlaybackControlsTest, StripTimelineAndTheirGates)
{
    // Wi-Fi sharing reports no playback controls: no strip.
    pair(VlcKind::vega);
    show();
    EXPECT_FALSE(view->strip()->isVisible());
    EXPECT_FALSE(view->timeline()->isVisible());
    EXPECT_EQ(view->stateSymbol(), u"tv"_s);

    // Remote Access: three segments, 108 wide and 24 high, never a stop.
    pair(VlcKind::android);
    processEvents();
    ASSERT_TRUE(view->strip()->isVisible());
    EXPECT_EQ(view->strip()->segmentCount(), 3);
    EXPECT_EQ(view->strip()->size(), QSize(108, 24));
    EXPECT_EQ(view->strip()->actions()[1].title, u"Resume on TV"_s);
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false})); // nothing reported yet
    EXPECT_FALSE(view->timeline()->isVisible());

    // VLC plays an item of known length: everything enabled, the times shown.
    VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 3725.4, 7322, true});
    processEvents();
    EXPECT_EQ(view->stateSymbol(), u"play.fill"_s);
    EXPECT_EQ(view->strip()->actions()[1].title, u"Pause on TV"_s);
    EXPECT_EQ(view->strip()->actions()[1].symbol, u"pause.fill"_s);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true}));
    ASSERT_TRUE(view->timeline()->isVisible());
    EXPECT_EQ(view->elapsedLabel()->text(), u"1:02:05"_s);
    EXPECT_EQ(view->totalLabel()->text(), u"2:02:02"_s);
    EXPECT_EQ(view->slider()->maximum(), 7322000);
    EXPECT_EQ(view->slider()->value(), 3725400);
    EXPECT_TRUE(view->slider()->isEnabled());
    EXPECT_EQ(view->slider()->accessibleName(), u"Playback position"_s);

    const struct {
        const char* name;
        std::function<void()> arrange;
        QList<bool> actions;
        bool slider;
    } gates[] = {
        {"a report older than 20 s",
         [&] { VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 10, 100, true}, std::chrono::steady_clock::now() - 25s); },
         {false, false, false}, false},
        {"the live screen", [&] { VlcRemoteTestAccess::setNowPlaying(remote(), {mirror, 10, 100, true}); },
         {false, true, false}, false},
        {"control forbidden", [&] { VlcRemoteTestAccess::setPlaybackControlForbidden(remote(), true); },
         {false, false, false}, false},
        {"the model busy", [&] { model->setIsBusy(true); }, {false, false, false}, false},
        {"the client busy", [&] { VlcRemoteTestAccess::setBusy(remote(), true); }, {false, false, false}, false},
    };
    for (const auto& g : gates) {
        SCOPED_TRACE(g.name);
        VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 10, 100, false});
        g.arrange();
        processEvents();
        EXPECT_EQ(enabled(), g.actions);
        EXPECT_EQ(view->slider()->isEnabled(), g.slider);
        model->setIsBusy(false);
        VlcRemoteTestAccess::setBusy(remote(), false);
        VlcRemoteTestAccess::setPlaybackControlForbidden(remote(), false);
    }

    // A length of 0 hides the timeline; the header and the strip stay.
    VlcRemoteTestAccess::setNowPlaying(remote(), {movie, 10, 0, false});
    processEvents();
    EXPECT_FALSE(view->timeline()->isVisible());
    EXPECT_TRUE(view->strip()->isVisible());
    EXPECT_EQ(view->stateSymbol(), u"pause.fill"_s);
}

// ---- With the fake TV in the rig ------------------------------------------------------------

// The model in the server host and the fake TV (paired, connected) from the model's rig tests.
class PlaybackControlsRigTest : public test::ModelPlaybackRigTest {
protected:
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startTV();
        pair();
        view = std::make_unique<PlaybackControlsView>(*model, model->remote());
        view->resize(300, view->sizeHint().height());
    }
    void TearDown() override
    {
        view.reset();
        ModelPlaybackRigTest::TearDown();
    }

    // VLC on the TV shows `uri`; the client reads it as the model's 2-second poll will.
    void report(const QUrl& uri, bool playing, double position, double duration)
    {
        tv->set({{u"player"_s, QJsonObject{{u"uri"_s, uri.toString(QUrl::FullyEncoded)}, {u"playing"_s, playing},
                                           {u"progress"_s, qint64(position * 1000)}, {u"duration"_s, qint64(duration * 1000)}}}});
        test::run(model->remote().playbackState());
        const std::optional<VlcPlaybackState>& now = model->remote().nowPlaying();
        ASSERT_TRUE(now && now->uri == uri && now->playing == playing && now->positionSeconds == position);
        processEvents();
    }
    void showView()
    {
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        processEvents();
    }
    // The commands VLC received, as "message" or "message id".
    QStringList received() const
    {
        QStringList list;
        for (const QJsonValue& entry : tv->state()[u"played"_s].toArray()) {
            const QJsonValue id = entry[u"id"_s];
            list << entry[u"message"_s].toString() + (id.isString() ? u" "_s + id.toString() : QString());
        }
        return list;
    }
    // Waits until VLC received `count` commands, then a while longer for any extra one.
    QStringList receivedAfterWaiting(int count)
    {
        waitUntil([&] { return received().size() >= count; }, 20s);
        test::spin(800ms);
        return received();
    }

    std::unique_ptr<PlaybackControlsView> view;
};

TEST_F(PlaybackControlsRigTest, TransportButtonsReachVLC)
{
    report(movie, true, 50, 110);
    showView();
    const struct {
        int segment;
        bool playingBefore;
        QString expected;
    } steps[] = {
        {1, true, u"pause"_s},
        {1, false, u"play"_s},
        {0, true, u"previous10"_s},
        {2, true, u"next10"_s},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.expected.toStdString());
        // What VLC shows, and the client's state as its poll leaves it (a poll right after a
        // command may come back without news).
        tv->set({{u"player"_s, QJsonObject{{u"uri"_s, movie.toString(QUrl::FullyEncoded)}, {u"playing"_s, step.playingBefore},
                                           {u"progress"_s, 50000}, {u"duration"_s, 110000}}}});
        VlcRemoteTestAccess::setNowPlaying(model->remote(), {movie, 50, 110, step.playingBefore});
        processEvents();
        const qsizetype before = received().size();
        ASSERT_TRUE(view->strip()->segment(step.segment)->isEnabled());
        QTest::mouseClick(view->strip()->segment(step.segment), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return received().size() > before; }, 20s));
        EXPECT_EQ(received().mid(before), QStringList{step.expected});
        ASSERT_TRUE(waitUntil([&] { return !model->remote().isBusy(); }));
    }
}

TEST_F(PlaybackControlsRigTest, ADragSendsOneSeekWhenItEnds)
{
    report(movie, true, 12, 110);
    showView();
    QSlider* slider = view->slider();
    ASSERT_TRUE(slider->isEnabled());
    slider->setSliderDown(true); // what pressing the handle does
    for (const int value : {20000, 35000, 40500}) {
        slider->setValue(value);
        processEvents();
    }
    EXPECT_TRUE(view->isSeeking());
    EXPECT_EQ(view->elapsedLabel()->text(), u"0:40"_s);
    // VLC's reports do not move the slider during the drag.
    report(movie, true, 13, 110);
    EXPECT_EQ(slider->value(), 40500);
    test::spin(600ms);
    EXPECT_TRUE(received().isEmpty());

    slider->setSliderDown(false);
    EXPECT_EQ(receivedAfterWaiting(1), QStringList{u"set-progress 40500"_s});
    EXPECT_FALSE(view->commitPending());
    EXPECT_FALSE(view->seekURI().has_value());
}

// A click on the track seeks to the position under the pointer, at once (a press and release
// is a drag of no length), not a page toward it.
TEST_F(PlaybackControlsRigTest, AClickOnTheTrackSeeksToThePositionUnderThePointer)
{
    report(movie, true, 12, 100);
    showView();
    QSlider* slider = view->slider();
    ASSERT_TRUE(slider->isEnabled());
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    // Three quarters along the handle's travel.
    const int span = groove.width() - handle.width();
    const QPoint point(groove.x() + handle.width() / 2 + span * 3 / 4, groove.center().y());
    const int expected = QStyle::sliderValueFromPosition(slider->minimum(), slider->maximum(),
                                                         point.x() - handle.width() / 2 - groove.x(), span);
    QTest::mouseClick(slider, Qt::LeftButton, {}, point);
    const QStringList sent = receivedAfterWaiting(1);
    ASSERT_EQ(sent.size(), 1);
    ASSERT_TRUE(sent.first().startsWith(u"set-progress "_s));
    const int progress = sent.first().mid(13).toInt();
    EXPECT_NEAR(progress, expected, 1000);
    EXPECT_GT(progress, 60000); // not 12 s + 10 s
}

TEST_F(PlaybackControlsRigTest, ThreeKeyStepsSendOneSeekToTheLastPosition)
{
    report(movie, true, 12, 110);
    showView();
    view->slider()->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(view->slider(), Qt::Key_Right);
    EXPECT_TRUE(view->commitPending());
    EXPECT_EQ(receivedAfterWaiting(1), QStringList{u"set-progress 15000"_s});
    EXPECT_FALSE(view->commitPending());
}

TEST_F(PlaybackControlsRigTest, ASeekForAnItemVLCLeftOrAHiddenPanelIsNeverSent)
{
    report(movie, true, 12, 110);
    showView();
    QSlider* slider = view->slider();

    // Another item during the 0.3 s wait: dropped, the slider shows the new item's position.
    QTest::keyClick(slider, Qt::Key_Right);
    VlcRemoteTestAccess::setNowPlaying(model->remote(), {other, 7, 50, true});
    processEvents();
    EXPECT_FALSE(view->commitPending());
    EXPECT_EQ(slider->value(), 7000);

    // Another item during a drag: the drag is abandoned and its release sends nothing.
    slider->setSliderDown(true);
    slider->setValue(30000);
    VlcRemoteTestAccess::setNowPlaying(model->remote(), {movie, 9, 110, true});
    processEvents();
    EXPECT_FALSE(view->isSeeking());
    slider->setSliderDown(false);
    processEvents();
    EXPECT_EQ(slider->value(), 9000);

    // VLC stops reporting during the wait.
    QTest::keyClick(slider, Qt::Key_Right);
    VlcRemoteTestAccess::clearPlayback(model->remote());
    processEvents();
    EXPECT_FALSE(view->commitPending());

    // The panel hidden during the wait.
    VlcRemoteTestAccess::setNowPlaying(model->remote(), {movie, 9, 110, true});
    processEvents();
    QTest::keyClick(slider, Qt::Key_Right);
    ASSERT_TRUE(view->commitPending());
    view->hide();
    EXPECT_FALSE(view->commitPending());

    test::spin(1s);
    EXPECT_TRUE(received().isEmpty()) << received().join(u", "_s).toStdString();
}

} // namespace
} // namespace corvane::ui
