// The main window with the model in the rig's server host and the fake TV in its TV host, as a
// user meets them: Play on TV with VLC's service gone says so in the Fire TV panel's words, a
// single Play after a queue send leaves no stale count in the status bar, and the panel's
// states (paired and playing, TV gone) as pictures.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/tests/FireTVInspectorControls.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/vlc/VlcRemote.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace inspector_controls;

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

class MainWindowTVRigTest : public test::ModelPlaybackRigTest {
protected:
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startTV();
        shareMovies({{u"One.mp4"_s, test::MediaFixture::mp4IndexAtFront}, {u"Two.mp4"_s, test::MediaFixture::mp4IndexAtFront}});
        if (HasFatalFailure())
            return;
        pair();
        window = std::make_unique<MainWindow>(*model, MainWindow::OpenWindow{});
        window->resize(1160, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        processEvents();
    }
    void TearDown() override
    {
        window.reset();
        ModelPlaybackRigTest::TearDown();
    }

    // The play strip's segment with this accessible name.
    QToolButton* playSegment(const QString& name) const
    {
        for (auto* button : window->findChild<QWidget*>(u"playStrip"_s)->findChildren<QToolButton*>())
            if (button->accessibleName() == name)
                return button;
        return nullptr;
    }
    void clickPlay()
    {
        QToolButton* play = playSegment(u"Play selection on TV"_s);
        ASSERT_TRUE(play);
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            return play->isEnabled();
        }));
        QTest::mouseClick(play, Qt::LeftButton);
    }
    QLabel* statusLine() const
    {
        return window->fireTVInspector() ? window->fireTVInspector()->findChild<QLabel*>(u"vlcStatusLine"_s) : nullptr;
    }

    std::unique_ptr<MainWindow> window;
};

// VLC's service on the TV is gone; ▶ is still offered (the pairing stands). Choosing it opens the
// Fire TV panel, which says the TV cannot be reached and what to do.
TEST_F(MainWindowTVRigTest, PlayWithTheTVGoneSaysSoInTheFireTVPanel)
{
    model->setShowTVInspector(false);
    select(u"One.mp4"_s);
    tv->set({{u"away"_s, true}});
    clickPlay();
    // The failed send starts the background reconnect, whose attempts move the state between
    // connecting and unavailable; the wait ends on unavailable and nothing runs the event loop
    // before the checks, so the state checked is the one waited for.
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return model->showTVInspector() && statusLine() && statusLine()->isVisible() && !model->remote().isBusy()
            && model->remote().connectionState() == VlcConnectionState::unavailable;
    }, 60s)) << model->remote().statusMessage().toStdString();
    EXPECT_TRUE(playedURLs().isEmpty());
    EXPECT_EQ(model->remote().connectionState(), VlcConnectionState::unavailable);
    EXPECT_EQ(statusLine()->text(),
              u"On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect."_s);
    auto* state = window->fireTVInspector()->findChild<QWidget*>(u"pairedState"_s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->findChild<QLabel*>(u"text"_s)->text(), u"Saved TV pairing"_s);
    test::saveGrab(window.get(), u"MainWindow.tv-gone"_s);
    test::saveGrab(window->fireTVInspector(), u"FireTVInspector.tvGone"_s);
    tv->set({{u"away"_s, false}});
}

// A queue send says how many items went; a later single Play is another send, and the count no
// longer stands in the status bar.
TEST_F(MainWindowTVRigTest, ASinglePlayAfterAQueueSendLeavesNoStaleCount)
{
    queue({u"Two.mp4"_s});
    ASSERT_FALSE(HasFailure());
    test::run(model->playQueue(false));
    processEvents();
    LibraryStatusBar* status = window->libraryContent()->statusBar();
    EXPECT_EQ(model->statusMessage(), u"Sent 1 item to VLC in queue order."_s);
    EXPECT_EQ(status->messageLabel()->fullText(), u"Sent 1 item to VLC in queue order."_s);

    model->setSidebarSelection(u"library"_s);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return !model->showQueue() && !model->isBusy();
    }));
    model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
    test::run(AppModelTestAccess::loadRows(*model));
    select(u"One.mp4"_s);
    tv->set({{u"player"_s, QJsonObject{{u"uri"_s, libraryURL(u"One.mp4"_s)}, {u"playing"_s, true},
                                       {u"progress"_s, 4000}, {u"duration"_s, 30000}}}});
    clickPlay();
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return model->lastSentItemID() == idOf(u"One.mp4"_s);
    }, 30s));
    processEvents();
    EXPECT_FALSE(model->statusMessage().contains(u"Sent 1 item"_s)) << model->statusMessage().toStdString();
    EXPECT_FALSE(status->messageLabel()->fullText().contains(u"in queue order"_s));

    // The panel paired and playing, as a picture.
    model->setShowTVInspector(true);
    ASSERT_TRUE(waitUntil([&] {
        test::run(model->remote().playbackState());
        processEvents();
        return window->fireTVInspector() && playbackControls(*window->fireTVInspector())
            && model->nowPlayingItemID() == idOf(u"One.mp4"_s);
    }, 30s));
    processEvents();
    test::saveGrab(window.get(), u"MainWindow.paired-playing"_s);
    test::saveGrab(window->fireTVInspector(), u"FireTVInspector.pairedPlaying"_s);
}

} // namespace
} // namespace corvane::ui
