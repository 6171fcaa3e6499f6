// The Fire TV panel offscreen on the real model and TV client: the sharing section's forms and
// texts by the model's state, what the panel embedded in the mirroring sheet leaves out, the
// VLC section's texts by the client's state, the pairing-code queue and the reactions in their
// order over changes of the client's state, and the certificate prompt as a sheet and inline.
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/inspector/DiscoveryRecoveryControls.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/tests/FireTVInspectorControls.h"
#include "Corvane/ui/inspector/TVTrustSheet.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/ui/tv/FireTVPicker.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QtMath>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace corvane::ui {
namespace {

using namespace inspector_controls;

using namespace Qt::Literals::StringLiterals;
using test::processEvents;
using Access = VlcRemoteTestAccess;

// Two characters repeated 32 times give 64 digits, which the trust sheet shows with spaces and
// line breaks between them. Its blocks are all alike, so the test that measures the drawn blocks
// one by one uses a fingerprint of its own.
const QString fingerprint = u"3f"_s.repeated(32);

// Each test gets a fresh model and a main-window panel on it. The embedded panel is made only by
// the tests that need it, on the same model, so that both panels answer the same changes.
class FireTVInspectorTest : public ::testing::Test {
protected:
    // The model comes first because the panel is built on references to it and to its TV client.
    void SetUp() override
    {
        model = home.makeModel();
        panel = makePanel(false);
    }
    // Both panels go before the model, as they were built on references to it. A test that
    // replaces the model has to keep the same order.
    void TearDown() override
    {
        panel.reset();
        embedded.reset();
        model.reset();
    }
    // Builds a panel and waits until it is really on screen, since the tests ask isVisible(),
    // which is false for a child while its window is not shown. The events processed at the end
    // give the panel its first pass, so the caller starts from a settled state.
    std::unique_ptr<FireTVInspector> makePanel(bool inMirroring)
    {
        auto made = std::make_unique<FireTVInspector>(*model, model->remote(), inMirroring);
        // One fixed size for each panel makes the places of controls comparable between states.
        made->resize(300, 900);
        made->show();
        // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns the panel.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get()));
        processEvents();
        return made;
    }
    // Read through the model on each call and not kept, so it is still right after a test has put
    // a new model in place.
    VlcRemote& remote() const { return model->remote(); }
    // One turn of the event loop: the panel's pass for what changed.
    void settle() { processEvents(); }

    // An unpaired Remote Access TV asking for a code: waiting for the challenge while busy.
    void askForCode(bool busy, bool challenge)
    {
        Access::setKind(remote(), VlcKind::android);
        Access::setAddress(remote(), u"https://10.203.0.2:8443/"_s);
        // Each call counts as a new request. A queued code belongs to the revision it was typed
        // under, so one left from an earlier request is not sent for this one.
        Access::renewPairingChallengeRevision(remote());
        Access::setPairingRequired(remote(), true);
        Access::setPairingChallengeReady(remote(), challenge);
        Access::setBusy(remote(), busy);
        // All the values are set before the one turn of the event loop below, so the panel's pass
        // finds the finished state and not a half-made one.
        Access::setConnectionState(remote(), VlcConnectionState::pairingRequired);
        settle();
    }
    // Replaces the field's text with real key presses, then lets the panel catch up, so the Pair
    // button already reflects the new text when this returns.
    void type(const QString& code)
    {
        // Without this the keys would add to what stands there: "12" followed by " 5678 " would be
        // tested as one long code.
        codeField(*panel)->clear();
        QTest::keyClicks(codeField(*panel), code);
        settle();
    }
    // A pairing sent without a candidate TV fails at once with this sentence: the mark that
    // the panel asked the client to pair.
    bool pairWasAsked() const { return remote().errorMessage() == sentence(VlcProtocolError::pairingRequired); }

    // Declared first, so it is destroyed last, after the model and the panels. It can make more
    // than one model in a test: the table-driven tests ask it for a new one per case.
    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<FireTVInspector> panel;
    std::unique_ptr<FireTVInspector> embedded;
};

// Runs a table of model states. Each case gets its own model and panel, sets the state, takes one
// pass and compares the status line, the detail line and the row of buttons, so no case depends on
// the one before it.
TEST_F(FireTVInspectorTest, SharingSectionFormsAndTextsFollowTheModel)
{
    // Built once from the first model's server name, while each case below runs on a newer model
    // from the same home. The comparison therefore relies on the server's name being the same for
    // all of them.
    const QString browse = u"In VLC on your TV, open Browse \u2192 Local Network \u2192 "_s + model->server().name() + u"."_s;
    const QString radiowaves = u"dot.radiowaves.left.and.right"_s;
    struct Case {
        const char* name;
        // Takes the model as an argument because the model of a case does not exist yet when the
        // table is built.
        std::function<void(AppModel&)> arrange;
        QString summary;
        QString symbol;
        QString detail; // empty: none shown
        const char* buttons; // the row: "start", "stop", "stop+retry" or "stopping"
        // Compared only while the button in question is shown, so its value has no effect in the
        // rows that hold just "stop" or "stopping".
        bool controlsEnabled; // Start Sharing and Retry Network
    };
    // Summary and symbol are listed apart because they follow different things. The symbol turns
    // to the radio waves as soon as isSharing is set, while the summary also depends on whether
    // the media library was requested: a server that runs for mirroring alone reads "Not sharing"
    // beside the waves.
    const Case cases[] = {
        {"not sharing", [](AppModel&) {}, u"Not sharing"_s, u"pause.circle"_s, {}, "start", true},
        {"not sharing, busy", [](AppModel& m) { m.setIsBusy(true); }, u"Not sharing"_s, u"pause.circle"_s, {}, "start", false},
        {"waiting for the network",
         [](AppModel& m) {
             // Requested but not yet running: isSharing stays false, which gives the waiting text
             // and offers Retry Network beside Stop Sharing.
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
         },
         u"Waiting to share media"_s, u"pause.circle"_s, {}, "stop+retry", true},
        {"waiting, busy",
         [](AppModel& m) {
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
             m.setIsBusy(true);
         },
         u"Waiting to share media"_s, u"pause.circle"_s, {}, "stop+retry", false},
        {"library shared",
         [](AppModel& m) {
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
             m.setIsSharing(true);
         },
         u"Media library shared"_s, radiowaves, browse, "stop", true},
        {"library shared with a discovery warning",
         [](AppModel& m) {
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
             m.setIsSharing(true);
             // The warning changes two things at once: the summary becomes "Media sharing
             // started", and the line on where to browse in VLC goes away.
             m.setDiscoveryWarning(u"Discovery is paused."_s);
         },
         u"Media sharing started"_s, radiowaves, {}, "stop", true},
        {"mirroring starts",
         [](AppModel& m) {
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
             m.setIsSharing(true);
             // isBusy stays false here, so it is the starting broadcast alone that takes the
             // mirror button away in the check at the end of the loop.
             m.setMirrorStarting(true);
         },
         u"Media & screen sharing"_s, radiowaves, {}, "stop", true},
        {"server for mirroring only",
         [](AppModel& m) {
             // The library is left unrequested on purpose. Apart from that the state is the same
             // as in "library shared", so the different summary and the absent detail come from
             // this flag.
             m.setSharingRequested(true);
             m.setIsSharing(true);
         },
         u"Not sharing"_s, radiowaves, {}, "stop", true},
        {"stopping",
         [](AppModel& m) {
             // While a stop is under way the request is already withdrawn but the server still
             // runs, so the row shows the stopping indicator and neither Start nor Stop.
             m.setSharingRequested(false);
             m.setIsSharing(true);
             m.setStoppingSharing(true);
             m.setIsBusy(true);
         },
         u"Not sharing"_s, radiowaves, {}, "stopping", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old panel must be gone before the next line replaces the model, because the
        // assignment destroys the model the panel refers to.
        panel.reset();
        model = home.makeModel();
        panel = makePanel(false);
        c.arrange(*model);
        settle();
        EXPECT_EQ(sharingStatus(*panel)->text(), c.summary);
        EXPECT_EQ(sharingStatus(*panel)->symbol(), c.symbol);
        EXPECT_FALSE(sharingStatus(*panel)->isSelectable());
        // A hidden label counts as empty whatever text it still holds, so the table can say "none
        // shown" with an empty string.
        EXPECT_EQ(sharingDetail(*panel)->isVisible() ? sharingDetail(*panel)->text() : QString(), c.detail);
        const QString row = c.buttons;
        EXPECT_EQ(startSharingButton(*panel)->isVisible(), row == u"start"_s);
        // The plus sign matters: a plain startsWith "stop" would also match "stopping", the row in
        // which the Stop button has to be hidden. "stop+retry" matches the first half and "stop"
        // the second.
        EXPECT_EQ(stopSharingButton(*panel)->isVisible(), row.startsWith(u"stop+"_s) || row == u"stop"_s);
        EXPECT_EQ(retryNetworkButton(*panel)->isVisible(), row == u"stop+retry"_s);
        EXPECT_EQ(stoppingIndicator(*panel)->isVisible(), row == u"stopping"_s);
        EXPECT_TRUE(stopSharingButton(*panel)->isEnabled()); // a stop is never held back
        // The enabled state is compared only for a button the user can see; the panel makes no
        // promise here about a hidden one.
        if (startSharingButton(*panel)->isVisible())
            EXPECT_EQ(startSharingButton(*panel)->isEnabled(), c.controlsEnabled);
        if (retryNetworkButton(*panel)->isVisible())
            EXPECT_EQ(retryNetworkButton(*panel)->isEnabled(), c.controlsEnabled);
        // Mirroring is offered while sharing runs and nothing else does; a starting broadcast
        // shows its state in the button's place.
        EXPECT_EQ(mirrorButton(*panel)->isVisible() && mirrorButton(*panel)->isEnabled(),
                  model->isSharing() && !model->isBusy() && !model->stoppingSharing() && !model->mirrorStarting());
    }
}

// First the idle form, whose button makes the model open the mirroring sheet, then the running
// form, in which a state line, a message, a receiver line and Stop Mirroring take the button's
// place. One panel goes through all the states in turn, so changes between them are covered too.
TEST_F(FireTVInspectorTest, TheMirroringBlockOpensTheSheetOrShowsTheBroadcastWithItsStop)
{
    model->setIsSharing(true);
    settle();
    // Fatal, since the click below would say nothing about the user's path if the button were not
    // on screen.
    ASSERT_TRUE(mirrorButton(*panel)->isVisible());
    mirrorButton(*panel)->click();
    EXPECT_TRUE(model->showMirroring()) << "the model opens the sheet at once";
    // Closed again, because the main panel behaves differently while the sheet is open and the
    // rest of this test is about the ordinary panel.
    model->setShowMirroring(false);

    // Found by object name. findChild also returns hidden children, so the four can be fetched
    // before any broadcast runs, and the same pointers serve every state below.
    auto* state = panel->findChild<SymbolLabel*>(u"mirrorState"_s);
    auto* message = panel->findChild<QLabel*>(u"mirrorRunningMessage"_s);
    auto* receiver = panel->findChild<QLabel*>(u"mirrorReceiverStatus"_s);
    auto* stop = panel->findChild<QPushButton*>(u"stopMirroringButton"_s);
    ASSERT_TRUE(state && message && receiver && stop);
    EXPECT_FALSE(stop->isVisible());
    // "starting" drives three model flags in the loop; the texts are set as given. The long
    // browser instructions stand between two short messages, so the message both grows and shrinks
    // while the place of Stop Mirroring is watched.
    const struct {
        const char* name;
        bool starting;
        QString message;
        QString receiverLine;
        QString title;
    } cases[] = {
        {"starting, busy", true, u"Starting live screen capture\u2026"_s, {}, u"Starting Screen Mirroring\u2026"_s},
        {"live", false, u"Live screen sent to VLC."_s, u"Sending video to the receiver."_s, u"Screen Mirroring Active"_s},
        {"live without a message", false, {}, {}, u"Screen Mirroring Active"_s},
        {"live in the TV's browser", false,
         u"On Fire TV, open Internet (Silk). Enter http://10.203.0.1:8765/ in the address bar, enter code 482913, then "
         "select Watch live."_s,
         u"Waiting for the TV to connect."_s, u"Screen Mirroring Active"_s},
        {"live and watched", false, u"Live screen sent to VLC."_s, u"Sending video to the receiver."_s,
         u"Screen Mirroring Active"_s},
    };
    // Stop Mirroring stays under the pointer while the texts above it change.
    std::optional<QPoint> stopPlace;
    // The states follow each other on one panel without a reset, which is what makes the
    // comparison of places between turns meaningful.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setMirrorStarting(c.starting);
        // Starting and active exclude each other here, and busy goes with starting, so the first
        // case also shows that Stop Mirroring stays enabled while the model is busy.
        model->setMirrorActive(!c.starting);
        model->setIsBusy(c.starting);
        model->setMirrorMessage(c.message);
        model->setMirrorReceiverStatus(c.receiverLine);
        settle();
        EXPECT_FALSE(mirrorButton(*panel)->isVisible());
        EXPECT_EQ(state->text(), c.title);
        EXPECT_EQ(state->symbol(), u"record.circle"_s);
        // The message label keeps its place even without text, unlike the receiver line, which is
        // hidden when it is empty.
        EXPECT_TRUE(message->isVisible()) << "present even when empty";
        EXPECT_EQ(message->text(), c.message);
        EXPECT_EQ(receiver->isVisible(), !c.receiverLine.isEmpty());
        EXPECT_TRUE(stop->isVisible() && stop->isEnabled()) << "a stop is never held back";
        const QPoint place = stop->mapTo(panel.get(), QPoint(0, 0));
        // In the first turn there is no earlier place, so value_or compares the place with itself
        // and passes. From the second turn on it is compared with that of the turn before.
        EXPECT_EQ(place, stopPlace.value_or(place));
        // Stored even after a mismatch, so a single jump is reported in the state that caused it
        // and not again in each later one.
        stopPlace = place;
    }
    test::saveGrab(panel.get(), u"FireTVInspector.mirroring"_s);
    model->setIsBusy(false);
    model->setMirrorStarting(false);
    model->setMirrorActive(false);
    settle();
    EXPECT_TRUE(mirrorButton(*panel)->isVisible());
    EXPECT_FALSE(stop->isVisible());
}

// The panel's texts change as sharing starts and a discovery warning and a mirroring message
// come and go (each for the first time too, from the panel's first look), as a
// broadcast starts, waits, is watched and loses its receiver, and as the saved TV is
// reconnected, cannot be reached or fails: no button, switch or picker moves,
// so a click aimed at one while a text changes lands on it.
TEST_F(FireTVInspectorTest, NoControlMovesWhileThePanelsTextsChange)
{
    // The longest text of the broadcast states, used below between shorter ones to put the most
    // pressure on the layout.
    const QString browserSteps = u"On Fire TV, open Internet (Silk). Enter http://10.203.0.1:8765/ in the address bar, "
                                 "enter code 482913, then select Watch live."_s;
    const QString waiting = u"Waiting for a receiver to request video."_s;
    const QString disconnected = u"Receiver disconnected. Reopen the broadcast on your TV."_s;
    const QString sending = u"Sending video to the receiver."_s;
    {
        // Three blocks share one model and panel, and each takes its own record of places. A block
        // has to leave the model in a state from which the next can start.
        SCOPED_TRACE("the sharing section's messages");
        // From the panel's first look, before sharing runs and before any of its messages has
        // shown: the first appearance of each moves nothing either.
        settle();
        test::saveGrab(panel.get(), u"FireTVInspector.notSharing"_s);
        // Taken before anything changes. The checks compare moved() with an empty list of strings,
        // so a failure prints the entries it returned.
        test::ControlPlaces places(panel.get());
        // Start and Stop Sharing are two different buttons, and one replaces the other. Their
        // common place is therefore compared by hand, from a point saved while Start Sharing is
        // still shown.
        const QPoint startPlace = startSharingButton(*panel)->mapTo(panel.get(), QPoint(0, 0));
        model->setSharingRequested(true);
        model->setMediaLibraryRequested(true);
        model->setIsSharing(true);
        settle();
        EXPECT_EQ(places.moved(), QStringList()) << "sharing started";
        EXPECT_EQ(stopSharingButton(*panel)->mapTo(panel.get(), QPoint(0, 0)), startPlace) << "Stop Sharing in Start Sharing's place";
        test::saveGrab(panel.get(), u"FireTVInspector.sharingWithoutMessages"_s);
        const QString warning = u"Discovery could not send (Network is unreachable). Retry discovery or check the network."_s;
        const QString stopped = u"Mirroring stopped because the network changed. Start mirroring again when the TV is reachable."_s;
        // Each state gives both messages in full, so the order of the rows decides which changes
        // are tried: a warning comes and goes, then a message comes, grows longer, is joined by
        // the warning, and both go together.
        const struct {
            const char* name;
            // An optional, as the model's setter distinguishes having no warning from a text; the
            // mirroring message uses an empty string for none.
            std::optional<QString> discovery;
            QString mirror;
            const char* grab;
        } states[] = {
            {"a discovery warning", warning, {}, "FireTVInspector.discoveryWarningShown"},
            {"the warning gone", std::nullopt, {}, "FireTVInspector.discoveryWarningGone"},
            {"a mirroring message", std::nullopt, u"Connect to VLC on your Fire TV or choose a different receiver."_s,
             "FireTVInspector.mirrorMessageShown"},
            {"a longer one", std::nullopt, stopped, nullptr},
            {"both", warning, u"Connect to VLC on your Fire TV or choose a different receiver."_s, nullptr},
            {"neither", std::nullopt, {}, "FireTVInspector.sharingMessagesGone"},
        };
        for (const auto& state : states) {
            SCOPED_TRACE(state.name);
            model->setDiscoveryWarning(state.discovery);
            model->setMirrorMessage(state.mirror);
            settle();
            EXPECT_EQ(places.moved(), QStringList());
            // Null means that no picture is saved for this state; the places are still checked.
            if (state.grab)
                test::saveGrab(panel.get(), QString::fromLatin1(state.grab));
        }
        // Guards the checks above against passing for nothing: a control that was never recorded
        // could not be reported as moved. The list includes the retry button, which appears only
        // with a warning while sharing runs.
        for (const char* name : {"mirrorButton", "stopSharingButton", "checkConnectionButton", "retryDiscoveryButton"})
            EXPECT_TRUE(places.names().contains(QString::fromLatin1(name))) << name;
    }
    {
        SCOPED_TRACE("a broadcast");
        // The receiver line alternates between absent, waiting, disconnected and sending, and the
        // message between long, short and empty, so each label changes while the other stays and
        // also together with it.
        const struct {
            const char* name;
            bool starting;
            QString message;
            QString receiverLine;
        } states[] = {
            {"starting", true, u"Starting live screen capture\u2026"_s, {}},
            {"waiting for a receiver", false, browserSteps, waiting},
            {"receiver disconnected", false, browserSteps, disconnected},
            {"watched", false, browserSteps, sending},
            {"sent to VLC", false, u"Live screen sent to VLC."_s, sending},
            {"receiver disconnected again", false, browserSteps, disconnected},
            {"no message", false, {}, {}},
        };
        // The broadcast starts before the places are recorded, because the start itself swaps the
        // mirror button for the state and Stop Mirroring. This block is about the changes after
        // that swap.
        model->setMirrorStarting(true);
        settle();
        test::ControlPlaces places(panel.get());
        for (const auto& state : states) {
            SCOPED_TRACE(state.name);
            model->setMirrorStarting(state.starting);
            model->setMirrorActive(!state.starting);
            model->setMirrorMessage(state.message);
            model->setMirrorReceiverStatus(state.receiverLine);
            settle();
            EXPECT_EQ(places.moved(), QStringList());
            if (state.receiverLine == disconnected)
                test::saveGrab(panel.get(), u"FireTVInspector.receiverDisconnected"_s);
        }
        EXPECT_TRUE(places.names().contains(u"stopMirroringButton"_s));
        test::saveGrab(panel.get(), u"FireTVInspector.broadcastWithoutMessage"_s);
        // Ends the broadcast and empties its texts, so that the block on the saved TV records its
        // places without them.
        model->setMirrorActive(false);
        model->setMirrorMessage({});
        model->setMirrorReceiverStatus({});
        settle();
    }
    {
        SCOPED_TRACE("the saved TV");
        const QString address = u"https://10.203.0.2:8443/"_s;
        // A stored session is what makes the client paired. The address is set separately because
        // the client keeps it as text of its own.
        Access::setSession(remote(), VlcSession{QUrl(address), fingerprint, VlcKind::android, u"0123456789abcdef0123456789abcdef"_s});
        Access::setAddress(remote(), address);
        Access::setConnectionState(remote(), VlcConnectionState::connected);
        settle();
        // Recorded while connected, so the later states are measured against the form the user
        // sees when all is well.
        test::ControlPlaces places(panel.get());
        // The steps build on one another: "reconnecting" sets busy and "not reached" clears it.
        // Reordering them would leave flags set that a later step does not expect.
        const struct {
            const char* name;
            std::function<void()> arrange;
        } states[] = {
            {"reconnecting",
             [&] {
                 Access::setStatusMessage(remote(), u"Reconnecting to VLC\u2026"_s);
                 Access::setBusy(remote(), true);
                 Access::setConnectionState(remote(), VlcConnectionState::connecting);
             }},
            {"not reached",
             [&] {
                 Access::setBusy(remote(), false);
                 Access::setConnectionState(remote(), VlcConnectionState::unavailable);
             }},
            {"a refusal",
             [&] {
                 Access::handleConnectionError(remote(),
                                               std::make_exception_ptr(Failure<VlcProtocolError>(VlcProtocolError::invalidCode)));
                 // Set after the error, so the step ends in "connecting" whatever the error
                 // handling did to the state. While the TV is unavailable, a paired panel shows
                 // the hint on enabling VLC's sharing in place of an error.
                 Access::setConnectionState(remote(), VlcConnectionState::connecting);
             }},
            {"connected again", [&] { Access::setConnectionState(remote(), VlcConnectionState::connected); }},
        };
        for (const auto& state : states) {
            SCOPED_TRACE(state.name);
            state.arrange();
            settle();
            EXPECT_EQ(places.moved(), QStringList());
            // The name is a C string, so it is turned into a QString first; comparing two char
            // pointers would compare addresses and not text.
            if (QString::fromLatin1(state.name) == u"not reached"_s)
                test::saveGrab(panel.get(), u"FireTVInspector.savedTVNotReached"_s);
        }
        EXPECT_TRUE(places.names().contains(u"checkConnectionButton"_s));
        EXPECT_TRUE(places.names().contains(u"reconnectButton"_s));
    }
}

TEST_F(FireTVInspectorTest, DiscoveryRecoveryControlsShowTheWarningRetryAndHint)
{
    // The controls appear in steps: nothing without a warning, the message alone while sharing is
    // off, then the retry button and the hint once the library is shared.
    DiscoveryRecoveryControls* controls = recoveryControls(*panel);
    EXPECT_FALSE(controls->isVisible()); // no message: no space taken
    model->setDiscoveryWarning(u"Discovery is paused."_s);
    settle();
    ASSERT_TRUE(controls->isVisible());
    EXPECT_EQ(controls->messageLabel()->text(), u"Discovery is paused."_s);
    EXPECT_FALSE(controls->retryButton()->isVisible()); // sharing off
    EXPECT_FALSE(controls->hintLabel()->isVisible());

    model->setSharingRequested(true);
    model->setMediaLibraryRequested(true);
    model->setIsSharing(true);
    settle();
    EXPECT_TRUE(controls->retryButton()->isVisible());
    EXPECT_TRUE(controls->retryButton()->isEnabled());
    EXPECT_TRUE(controls->hintLabel()->isVisible());
    test::saveGrab(panel.get(), u"FireTVInspector.discoveryWarning"_s);
    // The two pairs set one flag at a time, busy and then stopping, so each is shown to disable
    // Retry by itself. Setting both together would hide a flag that has no effect.
    for (const auto& busy : {std::pair{true, false}, std::pair{false, true}}) {
        model->setIsBusy(busy.first);
        model->setStoppingSharing(busy.second);
        settle();
        EXPECT_FALSE(controls->retryButton()->isEnabled());
    }
    // Only the hint depends on the library. Sharing still runs here, but with no media offered on
    // the TV the hint has nothing to refer to.
    model->setMediaLibraryRequested(false);
    settle();
    EXPECT_FALSE(controls->hintLabel()->isVisible()); // mirroring only: no library to copy from
}

TEST_F(FireTVInspectorTest, TheMirroringSheetsPanelShowsOnlyTheVLCGroup)
{
    // Made beside the main panel on the same model, so each state set below is checked in both
    // forms at once and a difference can only come from the inMirroring argument.
    embedded = makePanel(true);
    const VlcSession tv{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android, u"0123456789abcdef0123456789abcdef"_s};
    Access::setSession(remote(), tv);
    Access::setConnectionState(remote(), VlcConnectionState::connected);
    // Together with the connected state this gives the main panel its playback controls. The
    // embedded panel sees the same URL and still shows none.
    Access::setLastSentURL(remote(), QUrl(u"http://10.203.0.1:8765/media/a.mkv"_s));
    model->setSharingRequested(true);
    model->setMediaLibraryRequested(true);
    model->setIsSharing(true);
    settle();
    EXPECT_FALSE(header(*embedded)->isVisible());
    EXPECT_FALSE(sharingSection(*embedded)->isVisible());
    EXPECT_TRUE(vlcGroup(*embedded)->isVisible());
    EXPECT_FALSE(checkConnectionButton(*embedded)->isVisible());
    // isHidden() tells whether the widget itself is hidden, while isVisible() also needs all its
    // parents to be shown. The test asks both, here and further down, so an area that is merely
    // inside a hidden parent is not taken for a hidden one.
    EXPECT_FALSE(!playbackArea(*embedded)->isHidden());
    // The main window's panel: all of it; "Check Connection…" while no check runs and the
    // model is free.
    EXPECT_TRUE(header(*panel)->isVisible());
    EXPECT_TRUE(checkConnectionButton(*panel)->isVisible());
    EXPECT_TRUE(checkConnectionButton(*panel)->isEnabled());
    // The setters are taken as member pointers so that both flags go through the same steps. Each
    // is set alone and cleared again, and the button has to come back before the next is tried.
    for (const auto set : {&AppModel::setCheckingConnection, &AppModel::setIsBusy}) {
        (model.get()->*set)(true);
        settle();
        EXPECT_FALSE(checkConnectionButton(*panel)->isEnabled());
        (model.get()->*set)(false);
        settle();
        EXPECT_TRUE(checkConnectionButton(*panel)->isEnabled());
    }
    EXPECT_TRUE(!playbackArea(*panel)->isHidden());
    // The playback controls under the divider, for what was sent.
    ASSERT_NE(playbackControls(*panel), nullptr);
    EXPECT_TRUE(playbackArea(*panel)->isVisible());
    EXPECT_TRUE(playbackControls(*panel)->isVisible());
    EXPECT_EQ(playbackControls(*panel)->title(), u"VLC on Fire TV"_s);
    // Not merely hidden: the embedded panel has no playback controls at all.
    EXPECT_EQ(playbackControls(*embedded), nullptr);
    EXPECT_FALSE(playbackArea(*embedded)->isVisible());
    test::saveGrab(panel.get(), u"FireTVInspector.playbackControls"_s);
    // A QPointer becomes null when its widget is destroyed, which a plain pointer could not show.
    // It is needed below, since the new controls might be given the address of the old ones.
    const QPointer<PlaybackControlsView> controls = playbackControls(*panel);
    // Still connected, but with nothing sent, so the playback area goes away and its controls are
    // destroyed with it.
    Access::setLastSentURL(remote(), std::nullopt);
    settle();
    EXPECT_FALSE(!playbackArea(*panel)->isHidden()); // connected, nothing sent, nothing playing
    EXPECT_EQ(playbackControls(*panel), nullptr);
    EXPECT_FALSE(playbackArea(*panel)->isVisible());
    // Shown again, the controls are made afresh.
    Access::setLastSentURL(remote(), QUrl(u"http://10.203.0.1:8765/media/b.mkv"_s));
    settle();
    // The first controls are really gone, so no state such as a slider's position can carry over
    // from one video to the next.
    EXPECT_TRUE(controls.isNull());
    ASSERT_NE(playbackControls(*panel), nullptr);
    EXPECT_TRUE(playbackControls(*panel)->isVisible());
    // The last sent URL is still set here, so it is the lost connection alone that removes the
    // controls.
    Access::setConnectionState(remote(), VlcConnectionState::unavailable);
    settle();
    EXPECT_EQ(playbackControls(*panel), nullptr);
    EXPECT_FALSE(playbackArea(*panel)->isVisible());
    test::saveGrab(embedded.get(), u"FireTVInspector.embedded"_s);

    // A mirroring message shows under the button (its colour: the test below).
    model->setMirrorMessage(u"Connect to VLC on your Fire TV or choose a different receiver."_s);
    settle();
    EXPECT_TRUE(mirrorMessageLabel(*panel)->isVisible());
}

// The panel lies on the view's base colour, where labels draw with the palette's Text role: each
// coloured line is proven by the pixels drawn for it.
TEST_F(FireTVInspectorTest, ProblemStateAndHintTextsAreDrawnInTheirColours)
{
    // Finds a widget by name, reports it if it is missing or hidden, and returns the colour of its
    // drawn text. A missing widget gives an invalid colour in place of a crash, and the comparison
    // that follows fails as well.
    const auto drawn = [this](const char* name) {
        auto* widget = panel->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        EXPECT_TRUE(widget && widget->isVisible()) << name;
        return widget ? test::inkColour(widget) : QColor();
    };
    // The secondary colour may be translucent: what is drawn is it over the panel's base.
    const QColor base = panel->palette().color(QPalette::Base);
    // The expected colour has to be worked out, as a grab holds only the blended result and not
    // the translucent pen.
    const QColor translucent = secondaryTextColor(panel->palette());
    const double alpha = translucent.alphaF();
    // Ordinary blending, channel by channel: colour times alpha plus base times the rest. Black at
    // alpha 0.6 over a white base, for example, gives 0 * 0.6 + 255 * 0.4 = 102. The result is
    // opaque and can be compared with drawn pixels.
    const QColor secondary(qRound(translucent.red() * alpha + base.red() * (1 - alpha)),
                           qRound(translucent.green() * alpha + base.green() * (1 - alpha)),
                           qRound(translucent.blue() * alpha + base.blue() * (1 - alpha)));
    // If the blended colour were close to black, a label drawn in plain black text would pass for
    // a secondary one. The test stops here in that case.
    ASSERT_FALSE(test::closeColours(secondary, QColor(Qt::black), 60)); // the check below tells them apart

    model->setDiscoveryWarning(u"Discovery is paused."_s);
    model->setMirrorMessage(u"Connect to VLC on your Fire TV or choose a different receiver."_s);
    // A refused code puts an error sentence in the VLC section's status line, the third of the
    // problem texts checked below.
    Access::handleConnectionError(remote(), std::make_exception_ptr(Failure<VlcProtocolError>(VlcProtocolError::invalidCode)));
    settle();
    test::saveGrab(panel.get(), u"FireTVInspector.problemTexts"_s);
    for (const char* name : {"discoveryMessage", "mirrorMessage", "vlcStatusLine"})
        EXPECT_TRUE(test::closeColours(drawn(name), problemColor())) << name << " drawn in " << drawn(name).name().toStdString();

    const QString address = u"https://10.203.0.2:8443"_s;
    Access::setSession(remote(), VlcSession{QUrl(address), fingerprint, VlcKind::android, u"0123456789abcdef0123456789abcdef"_s});
    Access::setAddress(remote(), address);
    // First saved, then connected: the same label has to change from the secondary colour to the
    // connected colour, so a colour set once and never updated fails one of the two checks.
    Access::setConnectionState(remote(), VlcConnectionState::saved);
    Access::setStatusMessage(remote(), u"Reconnecting to VLC…"_s);
    settle();
    const QColor saved = drawn("pairedState");
    EXPECT_TRUE(test::closeColours(saved, secondary)) << saved.name().toStdString();
    EXPECT_TRUE(test::closeColours(drawn("pairedAddress"), secondary));
    Access::setConnectionState(remote(), VlcConnectionState::connected);
    settle();
    const QColor connected = drawn("pairedState");
    EXPECT_TRUE(test::closeColours(connected, QColor(0x30, 0xb0, 0xc7))) << connected.name().toStdString();
}

TEST_F(FireTVInspectorTest, ConnectionTextsByTheClientsState)
{
    const QString address = u"https://10.203.0.2:8443/"_s;
    const QString status = u"Enter the pairing code shown by VLC."_s;
    const QString error = sentence(VlcProtocolError::invalidCode);
    // A table over the client's state. Fields that do not belong to the block of a case stay
    // empty, as the loop compares them only for the block that is named.
    struct Case {
        const char* name;
        std::function<void(VlcRemote&)> arrange;
        const char* block;      // "paired", "picker" or "code"
        QString label;          // the paired state label
        QString statusLine;     // empty: none
        QString placeholder;    // the code field's
        QString pairTitle;
        QString hint;
        const char* codeButton; // "request", "cancel" or ""
    };
    // Returns a function that puts the client in this state later, once the case has its own
    // model. The values are captured by copy because the parameters no longer exist when that
    // function runs.
    const auto pairedTV = [address](VlcKind kind, VlcConnectionState state) {
        return [=](VlcRemote& r) {
            Access::setSession(r, VlcSession{QUrl(address), fingerprint, kind, u"0123456789abcdef0123456789abcdef"_s});
            Access::setAddress(r, address);
            Access::setConnectionState(r, state);
            // Set for all paired states, also those in which it must not show: the connected case
            // expects an empty status line and the unavailable ones a hint, although this message
            // is there.
            Access::setStatusMessage(r, u"Reconnecting to VLC…"_s);
        };
    };
    // An unpaired client that asks for a code. The kind is optional because the panel may have to
    // ask before it knows which VLC answers; it then shows neither a request button nor a hint.
    const auto asking = [address](std::optional<VlcKind> kind, bool busy, bool challenge) {
        return [=](VlcRemote& r) {
            Access::setKind(r, kind);
            Access::setAddress(r, address);
            Access::setPairingRequired(r, true);
            Access::setPairingChallengeReady(r, challenge);
            Access::setBusy(r, busy);
            Access::setConnectionState(r, VlcConnectionState::pairingRequired);
        };
    };
    // The two kinds of VLC are enabled in different menus of the TV, so the hint is chosen by the
    // session's kind: Remote Access for android, Wi-Fi sharing for vega.
    const QString remoteAccess = u"On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect."_s;
    const QString wifiSharing = u"On the TV, open VLC \u2192 Share and enable Wi-Fi sharing. Then choose Reconnect."_s;
    const Case cases[] = {
        {"paired, connected", pairedTV(VlcKind::android, VlcConnectionState::connected), "paired", u"Connected to VLC"_s, {}, {}, {}, {}, ""},
        {"paired, unavailable (Remote Access)", pairedTV(VlcKind::android, VlcConnectionState::unavailable), "paired",
         u"Saved TV pairing"_s, remoteAccess, {}, {}, {}, ""},
        {"paired, unavailable (Wi-Fi sharing), even with an error",
         [&](VlcRemote& r) {
             // pairedTV returns a function, which is called at once here, and the error comes on
             // top. The hint still wins: for a paired TV that cannot be reached, the way to enable
             // sharing comes before the last error.
             pairedTV(VlcKind::vega, VlcConnectionState::unavailable)(r);
             Access::handleConnectionError(r, std::make_exception_ptr(Failure<VlcProtocolError>(VlcProtocolError::invalidCode)));
         },
         "paired", u"Saved TV pairing"_s, wifiSharing, {}, {}, {}, ""},
        {"paired, connecting", pairedTV(VlcKind::android, VlcConnectionState::connecting), "paired", u"Saved TV pairing"_s,
         u"Reconnecting to VLC…"_s, {}, {}, {}, ""},
        {"paired, the background reconnect trying again after the TV was not reached",
         [&](VlcRemote& r) {
             // Compare this with "paired, connecting", which shows the status message. After a
             // failed attempt to reach the TV the hint stays while the client tries again, so the
             // text does not change back and forth with each background attempt.
             pairedTV(VlcKind::android, VlcConnectionState::connected)(r);
             Access::handleConnectionError(r, std::make_exception_ptr(Failure<HTTPTransportError>(HTTPTransportError::cannotConnect)));
             Access::setConnectionState(r, VlcConnectionState::connecting);
         },
         "paired", u"Saved TV pairing"_s, remoteAccess, {}, {}, {}, ""},
        {"no pairing", [](VlcRemote&) {}, "picker", {}, VlcRemote::initialStatus, {}, {}, {}, ""},
        {"no pairing, an error wins over the status",
         [](VlcRemote& r) {
             Access::handleConnectionError(r, std::make_exception_ptr(Failure<VlcProtocolError>(VlcProtocolError::invalidCode)));
         },
         "picker", {}, error, {}, {}, {}, ""},
        {"PIN asked (Wi-Fi sharing)",
         [&](VlcRemote& r) {
             // A PIN comes from the TV without a challenge to request, so this form has neither a
             // request nor a cancel button, although no challenge is held.
             asking(VlcKind::vega, false, false)(r);
             Access::setStatusMessage(r, status);
         },
         "code", {}, status, u"Six-digit PIN"_s, u"Pair with VLC"_s, {}, ""},
        {"code asked, waiting for the challenge", asking(VlcKind::android, true, false), "code", {}, VlcRemote::initialStatus,
         u"Pairing code"_s, u"Pair When Ready"_s, u"Watch the TV. You can enter the code now, then choose Pair When Ready."_s, "cancel"},
        {"code asked, challenge held", asking(VlcKind::android, false, true), "code", {}, VlcRemote::initialStatus,
         u"Pairing code"_s, u"Pair with VLC"_s, {}, "request"},
        {"code asked, no challenge", asking(VlcKind::android, false, false), "code", {}, VlcRemote::initialStatus,
         u"Pairing code"_s, u"Pair with VLC"_s, u"Request a new code before pairing. Use the latest prompt on the TV."_s, "request"},
        {"code asked, kind not known yet", asking(std::nullopt, false, false), "code", {}, VlcRemote::initialStatus,
         u"Pairing code"_s, u"Pair with VLC"_s, {}, ""},
    };
    // A new model for each case, because sessions, errors and flags set on the client would
    // otherwise remain for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.reset();
        model = home.makeModel();
        panel = makePanel(false);
        c.arrange(remote());
        settle();
        const QString block = c.block;
        // These three checks together demand that exactly one of the blocks is shown, as the named
        // block equals one of the three strings.
        EXPECT_EQ(pairedBlock(*panel)->isVisible(), block == u"paired"_s);
        EXPECT_EQ(receiverPickerSlot(*panel)->isVisible(), block == u"picker"_s);
        EXPECT_EQ(codeEntry(*panel)->isVisible(), block == u"code"_s);
        EXPECT_EQ(statusLine(*panel)->isVisible() ? statusLine(*panel)->text() : QString(), c.statusLine);
        if (block == u"paired"_s) {
            EXPECT_EQ(pairedState(*panel)->text(), c.label);
            EXPECT_EQ(pairedAddress(*panel)->text(), address);
            EXPECT_TRUE(changeTVDisclosure(*panel)->isVisible());
            EXPECT_TRUE(forgetButton(*panel)->isEnabled());
        }
        if (block == u"code"_s) {
            EXPECT_EQ(codeAddress(*panel)->text(), address);
            EXPECT_EQ(codeField(*panel)->placeholderText(), c.placeholder);
            EXPECT_EQ(pairButton(*panel)->text(), c.pairTitle);
            EXPECT_EQ(pairingHint(*panel)->isVisible() ? pairingHint(*panel)->text() : QString(), c.hint);
            const QString codeButton = c.codeButton;
            EXPECT_EQ(requestCodeButton(*panel)->isVisible(), codeButton == u"request"_s);
            EXPECT_EQ(cancelCodeRequestButton(*panel)->isVisible(), codeButton == u"cancel"_s);
            EXPECT_TRUE(cancelPairingButton(*panel)->isVisible());
        }
        // Outside the blocks on purpose: the indicator follows the client's busy flag in each
        // form. Of the cases above, the one that waits for the challenge sets it.
        EXPECT_EQ(busyIndicator(*panel)->isVisible(), remote().isBusy());
    }
    // Taken after the loop, so it shows the panel of the last case, and the picture's name has to
    // follow if the table's order changes.
    test::saveGrab(panel.get(), u"FireTVInspector.codeAskedNoKind"_s);
}

// VLC asks for a code but none was requested yet: the panel says to request one, and does not
// also say to enter the current code; once a code is asked for, the sentence may show again.
TEST_F(FireTVInspectorTest, NoEnterTheCodeSentenceBesideTheRequestHint)
{
    // The same sentence arises in two ways: as the client's error here, and, in the pairing tests,
    // as the mark that a code was sent without a candidate TV.
    const QString enterCode = sentence(VlcProtocolError::pairingRequired);
    Access::handleConnectionError(remote(), std::make_exception_ptr(Failure<VlcProtocolError>(VlcProtocolError::pairingRequired)));
    askForCode(false, false);
    // The error has to be still held at this point. If askForCode had cleared it, its absence from
    // the panel would prove nothing.
    ASSERT_EQ(remote().errorMessage(), enterCode);
    EXPECT_TRUE(pairingHint(*panel)->isVisible());
    EXPECT_EQ(pairingHint(*panel)->text(), u"Request a new code before pairing. Use the latest prompt on the TV."_s);
    auto* status = panel->findChild<QLabel*>(u"vlcStatusLine"_s);
    ASSERT_TRUE(status);
    // Accepts a hidden line as well as one with another text; only this sentence beside the
    // request hint is ruled out.
    EXPECT_FALSE(status->isVisible() && status->text() == enterCode);
    test::saveGrab(panel.get(), u"FireTVInspector.codeNotRequested"_s);

    // The error itself is unchanged, so only the arrival of the challenge makes the panel show the
    // sentence again.
    Access::setPairingChallengeReady(remote(), true);
    settle();
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), enterCode);
}

TEST_F(FireTVInspectorTest, ControlExplanationForgetAndChangeTV)
{
    // Goes through a paired TV's controls in the order a user could meet them: the explanation,
    // Change TV, a broadcast that blocks both ways of switching, a busy client, and at last Forget
    // TV.
    Access::setSession(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android,
                                            u"0123456789abcdef0123456789abcdef"_s});
    Access::setConnectionState(remote(), VlcConnectionState::connected);
    settle();
    // A connected Remote Access TV whose playback is not reported yet explains the controls.
    EXPECT_EQ(controlExplanationLabel(*panel)->isVisible(), !remote().canObservePlayback());
    // With control forbidden the explanation must show in any case, whereas the check above leaves
    // it to whether playback can be observed.
    Access::setPlaybackControlForbidden(remote(), true);
    settle();
    EXPECT_TRUE(controlExplanationLabel(*panel)->isVisible());
    EXPECT_EQ(controlExplanationLabel(*panel)->text(), remote().controlExplanation());
    EXPECT_EQ(pairedState(*panel)->symbol(), u"checkmark.shield"_s);
    test::saveGrab(panel.get(), u"FireTVInspector.connected"_s);

    // Opening "Change TV" and then a change of pairing closes it.
    EXPECT_EQ(receiverPicker(*panel), nullptr);
    QTest::mouseClick(changeTVDisclosure(*panel), Qt::LeftButton);
    settle();
    EXPECT_TRUE(changeTVDisclosure(*panel)->isChecked());
    EXPECT_TRUE(changeTVContent(*panel)->isVisible());
    // The picker under the disclosure.
    ASSERT_NE(receiverPicker(*panel), nullptr);
    // The parent tells where the picker stands. The same accessor finds it under the disclosure
    // here and in the unpaired slot after Forget TV.
    EXPECT_EQ(receiverPicker(*panel)->parentWidget(), changeTVContent(*panel));
    EXPECT_TRUE(receiverPicker(*panel)->isVisible());
    // Mirroring hides "Change TV" and holds "Forget TV" back, with its tooltip.
    model->setMirrorStarting(true);
    settle();
    EXPECT_FALSE(changeTVDisclosure(*panel)->isVisible());
    // Hiding the disclosure removes its picker altogether, so no search for TVs runs behind a
    // broadcast.
    EXPECT_EQ(receiverPicker(*panel), nullptr);
    EXPECT_FALSE(forgetButton(*panel)->isEnabled());
    EXPECT_TRUE(forgetButton(*panel)->toolTip().contains(u"Stop Sharing before switching TVs."_s));
    model->setMirrorStarting(false);
    // Busy takes over from the broadcast within the same turn. Forget TV is thus still disabled
    // after the pass, now for the other reason, while Reconnect has to stay available.
    Access::setBusy(remote(), true);
    settle();
    // While an operation waits for VLC, Reconnect stays offered (it drops that operation).
    EXPECT_TRUE(reconnectButton(*panel)->isEnabled());
    EXPECT_FALSE(forgetButton(*panel)->isEnabled());
    Access::setBusy(remote(), false);
    settle();
    // Forgetting ends the pairing, which closes Change TV and brings up the unpaired form. The
    // picker then has to stand in that form's own slot.
    QTest::mouseClick(forgetButton(*panel), Qt::LeftButton);
    settle();
    EXPECT_FALSE(remote().isPaired());
    EXPECT_FALSE(changeTVContent(*panel)->isVisible());
    EXPECT_TRUE(receiverPickerSlot(*panel)->isVisible());
    ASSERT_NE(receiverPicker(*panel), nullptr);
    EXPECT_EQ(receiverPicker(*panel)->parentWidget(), receiverPickerSlot(*panel));
}

TEST_F(FireTVInspectorTest, ThePickerIsMadeForItsActivityAndAnewEachTimeItsPlaceShows)
{
    // No pairing: the picker in its place, searching while the mirroring sheet is closed.
    const QPointer<FireTVPicker> first = receiverPicker(*panel);
    // Fatal, because the lines below use the picker and the QPointer would be null.
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->active());

    // The mirroring sheet opens: a passive picker in the main window's panel, while the
    // sheet's own panel keeps an active one.
    model->setShowMirroring(true);
    settle();
    // The main panel has already had its pass with the sheet open, so its active picker is
    // replaced before the sheet's own panel makes one.
    embedded = makePanel(true);
    settle();
    // The change from active to passive is made by destroying the picker and creating another, not
    // by switching the old one; the same holds for the way back.
    EXPECT_TRUE(first.isNull());
    const QPointer<FireTVPicker> passive = receiverPicker(*panel);
    ASSERT_FALSE(passive.isNull());
    EXPECT_FALSE(passive->active());
    ASSERT_NE(receiverPicker(*embedded), nullptr);
    EXPECT_TRUE(receiverPicker(*embedded)->active());
    // The embedded panel is closed before the flag is cleared, so its active picker is gone when
    // the main panel gets an active one again.
    embedded.reset();
    model->setShowMirroring(false);
    settle();
    EXPECT_TRUE(passive.isNull());
    ASSERT_NE(receiverPicker(*panel), nullptr);
    EXPECT_TRUE(receiverPicker(*panel)->active());

    // A code is asked for: the picker goes; when it is no longer asked for, a new one starts
    // from its initial values (prefilled with the client's address).
    const QPointer<FireTVPicker> before = receiverPicker(*panel);
    // Sets the client's address as a side effect, which is the value the new picker is expected to
    // start with further down.
    askForCode(false, true);
    EXPECT_EQ(receiverPicker(*panel), nullptr);
    EXPECT_TRUE(before.isNull());
    // Both values go back: with pairing no longer required and the state unpaired, the slot shows
    // again and gets a new picker.
    Access::setPairingRequired(remote(), false);
    Access::setConnectionState(remote(), VlcConnectionState::unpaired);
    settle();
    ASSERT_NE(receiverPicker(*panel), nullptr);
    EXPECT_TRUE(receiverPicker(*panel)->isVisible());
    EXPECT_EQ(receiverPicker(*panel)->destination(), FireTVPicker::Destination::manual());
    EXPECT_EQ(receiverPicker(*panel)->addressField()->text(), remote().address());
    test::saveGrab(panel.get(), u"FireTVInspector.picker"_s);
}

TEST_F(FireTVInspectorTest, PairQueuesBeforeTheChallengeAndTheReactionsRunInOrder)
{
    // Each step changes the client's state as one turn of its work would; the panel's pass
    // then runs its reactions in their order.
    askForCode(true, false);
    // The whole test rests on this state: a code entered while the client waits for its challenge
    // is queued and not sent.
    ASSERT_TRUE(remote().waitingForPairingChallenge());
    EXPECT_EQ(panel->focusWidget(), codeField(*panel)); // reaction 2 focused the field
    type(u"12"_s);
    EXPECT_FALSE(pairButton(*panel)->isEnabled()); // too short
    // Replaces the "12" and does not add to it. Four digits are enough for the button, and spaces
    // around them do no harm.
    type(u" 5678 "_s);
    EXPECT_TRUE(pairButton(*panel)->isEnabled());
    QTest::mouseClick(pairButton(*panel), Qt::LeftButton);
    settle();
    // Once a code is queued the button goes off, so the same code is not submitted twice; the hint
    // says what happens next and how to discard it.
    EXPECT_FALSE(pairButton(*panel)->isEnabled());
    EXPECT_EQ(pairingHint(*panel)->text(), u"Your code will be submitted when its matching challenge arrives. Cancel to discard it."_s);
    EXPECT_TRUE(showsQueuedCode(*panel));
    // Return in the field queues the field's text in its place (the code the TV verifies is
    // the one typed last: FireTVPairingRigTest).
    type(u"56789"_s);
    // The second way to submit: Return in the field does the same as the button, and the newer
    // text takes the place of the queued one.
    QTest::keyClick(codeField(*panel), Qt::Key_Return);
    settle();
    EXPECT_TRUE(showsQueuedCode(*panel));
    EXPECT_FALSE(pairWasAsked());

    // Each step continues from the state the one before it left. The last three members are the
    // expected result after the pass: whether a code still waits, what the field holds, and
    // whether the client has been asked to pair up to now.
    struct Step {
        const char* name;
        std::function<void()> change;
        bool queued; // a code waits for its challenge after the pass
        QString field;
        bool pairAsked;
    };
    const Step steps[] = {
        // Reaction 3 runs before 4: a new revision drops the code even though a challenge
        // arrives in the same turn.
        {"a new code request and its challenge in one turn",
         [&] {
             // A code is still queued from above. If the check for a challenge ran before the
             // check for a new revision, that code would be sent for a request it was not typed
             // for, and pairAsked would be true. Instead the code is dropped and the field
             // emptied.
             Access::renewPairingChallengeRevision(remote());
             Access::setPairingChallengeReady(remote(), true);
             Access::setBusy(remote(), false);
         },
         false, QString(), false},
        {"queued again while the next request runs",
         [&] {
             Access::setPairingChallengeReady(remote(), false);
             Access::setBusy(remote(), true);
             // The panel must first see the running request. Only then does a code typed and
             // submitted in the next lines count as waiting for it.
             settle();
             type(u"2468"_s);
             panel->pair();
         },
         true, u"2468"_s, false},
        // Reaction 5: idle again without a challenge drops the code and keeps the text.
        {"the request ends without a challenge", [&] { Access::setBusy(remote(), false); }, false, u"2468"_s, false},
        {"queued again", [&] {
             // The field still holds "2468" from the step before, so the code is queued again
             // without typing. The turn of the loop in between shows that a dropped code does not
             // come back by itself when a request runs again.
             Access::setBusy(remote(), true);
             settle();
             EXPECT_FALSE(showsQueuedCode(*panel)) << "the dropped code waits no more";
             panel->pair();
         },
         true, u"2468"_s, false},
        // Reaction 4 before 5: the challenge of the queued revision sends it, once.
        {"its challenge arrives",
         [&] {
             // No new revision this time, so the code queued in the step before matches and is
             // sent. The field keeps its text, as the pairing may fail and be tried again.
             Access::setPairingChallengeReady(remote(), true);
             Access::setBusy(remote(), false);
         },
         false, u"2468"_s, true},
        // Reaction 2: no longer asked: the field is emptied.
        {"pairing no longer asked", [&] { Access::setPairingRequired(remote(), false); }, false, QString(), true},
    };
    // The steps run in order on the same panel. pairWasAsked() stays true once the client has
    // reported its error, which is why the last step expects true although it sends nothing.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        settle();
        settle(); // the pairing task, posted by the reaction, runs
        EXPECT_EQ(showsQueuedCode(*panel), step.queued);
        EXPECT_EQ(codeField(*panel)->text(), step.field);
        EXPECT_EQ(codeField(*panel)->text(), step.field);
        EXPECT_EQ(pairWasAsked(), step.pairAsked);
    }

    // Closing the panel drops a queued code.
    askForCode(true, false);
    type(u"1357"_s);
    panel->pair();
    settle();
    ASSERT_TRUE(showsQueuedCode(*panel));
    // Hiding the panel is what drops the code. No turn of the event loop passes between hiding and
    // showing, so the queue has to be emptied by the hiding itself and not by a later pass.
    panel->hide();
    panel->show();
    // Runs the pass directly, without the event loop, so the state just after the panel is shown
    // again can be read.
    panel->render();
    EXPECT_FALSE(showsQueuedCode(*panel));
    EXPECT_TRUE(pairButton(*panel)->isEnabled()) << "the code can be queued again";
}

TEST_F(FireTVInspectorTest, APassiveMainPanelSendsItsStrandedCodeWhenTheMirroringSheetCloses)
{
    // The main panel queues a code, then turns passive because the mirroring sheet opens. The code
    // has to survive that time unsent and go out once the panel is active again.
    askForCode(true, false);
    type(u"4321"_s);
    panel->pair();
    settle();
    ASSERT_TRUE(showsQueuedCode(*panel));
    model->setShowMirroring(true);
    settle();
    // The challenge arrives while the sheet is open: the passive panel keeps its code.
    Access::setPairingChallengeReady(remote(), true);
    Access::setBusy(remote(), false);
    settle();
    // Two turns, as in the steps of the test above: one for the panel's pass and one for a pairing
    // task it might post. With only one, the check below could pass because it came too early.
    settle();
    EXPECT_FALSE(pairWasAsked());
    model->setShowMirroring(false);
    settle();
    settle();
    EXPECT_TRUE(pairWasAsked()) << "the kept code is sent";
}

// The orange line of a broadcast that ended because VLC could not be reached goes once VLC is
// connected again (a Reconnect that worked); a line of another cause stays.
TEST_F(FireTVInspectorTest, TheCouldNotSendLineGoesOnceVLCIsConnectedAgain)
{
    const QString notSent = u"Could not send to VLC. Enable sharing in VLC on the TV and choose Reconnect."_s;
    const QString networkChanged =
        u"Mirroring stopped because the network changed. Start mirroring again when the TV is reachable."_s;
    auto* line = panel->findChild<QLabel*>(u"mirrorMessage"_s);
    ASSERT_TRUE(line);
    Access::setKind(remote(), VlcKind::android);
    // A saved session, so that the connection is the only thing that changes between the states
    // below.
    Access::setSession(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android, u"t"_s});
    // The last member tells whether the message is still shown after VLC is connected again, not
    // whether the connection lasts.
    struct Case {
        const char* name;
        QString message;
        bool staysConnected;
    };
    // Both cases go through the same states and differ only in the text. The panel can thus be
    // seen to clear the line by its cause: the send failure is settled by a connection, the
    // network change is not.
    for (const Case& c : {Case{"VLC not reached", notSent, false}, Case{"network changed", networkChanged, true}}) {
        SCOPED_TRACE(c.name);
        Access::setConnectionState(remote(), VlcConnectionState::unavailable);
        model->setMirrorMessage(c.message);
        settle();
        // isVisibleTo() asks whether the line would show if the panel did, so the result depends
        // on the line and its parents inside the panel only.
        ASSERT_TRUE(line->isVisibleTo(panel.get()));
        EXPECT_EQ(line->text(), c.message);
        test::saveGrab(panel.get(), u"FireTVInspector.mirrorLine."_s + QString::fromLatin1(c.name));
        // Both states are set without a turn in between, as in a quick reconnect, so the panel's
        // pass finds the client already connected.
        Access::setConnectionState(remote(), VlcConnectionState::connecting);
        Access::setConnectionState(remote(), VlcConnectionState::connected);
        settle();
        EXPECT_EQ(line->isVisibleTo(panel.get()), c.staysConnected);
        test::saveGrab(panel.get(), u"FireTVInspector.mirrorLine.connected."_s + QString::fromLatin1(c.name));
    }
}

// The horizontal ink runs of a picture: each line of text (rows with ink) split into the runs of
// columns with ink that lie closer together than `gap` pixels, in reading order.
QList<QPair<int, int>> inkRuns(const QImage& picture, double gap)
{
    // One known format without an alpha channel, so equal colours have equal pixel values and can
    // be counted as keys.
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    // The most frequent colour is taken as the background, which holds as long as text covers less
    // than its surroundings. The picture must not be empty: there would be no element to take the
    // key from.
    const QRgb background = std::max_element(counts.cbegin(), counts.cend()).key();
    // A pixel is ink if its three channel differences add up to more than 120. On white, a grey of
    // 215 gives 3 * 40 = 120 and is not ink, while 214 gives 123 and is. Faint edges of smoothed
    // letters are left out this way.
    const auto inked = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background))
            + std::abs(qBlue(p) - qBlue(background)) > 120;
    };
    QList<QPair<int, int>> runs;
    int y = 0;
    while (y < image.height()) {
        // A line of text is a band of neighbouring rows with ink; rows without any separate the
        // lines.
        const auto rowInked = [&](int row) {
            for (int x = 0; x < image.width(); ++x)
                if (inked(x, row))
                    return true;
            return false;
        };
        if (!rowInked(y)) {
            ++y;
            continue;
        }
        // From here on the band is the rows from top up to, but not including, y, which the loop
        // below moves to the first empty row or the picture's end.
        const int top = y;
        while (y < image.height() && rowInked(y))
            ++y;
        // -1 means that no run is open. Both values are column numbers, and a finished run holds
        // its first and last inked column, so the width used by the caller is the difference of
        // the two.
        int start = -1, last = -1;
        for (int x = 0; x < image.width(); ++x) {
            bool column = false;
            for (int row = top; row < y && !column; ++row)
                column = inked(x, row);
            if (!column)
                continue;
            // A run ends when the distance to the last inked column exceeds the gap. With a gap of
            // 6.4 and the last ink in column 20, ink in column 26 continues the run and ink in
            // column 27 starts a new one.
            if (start >= 0 && x - last > gap) {
                runs.append({start, last});
                start = -1;
            }
            if (start < 0)
                start = x;
            last = x;
        }
        // The last run of a line has no later ink to close it, so it is added here; without this
        // each line would lose its final block.
        if (start >= 0)
            runs.append({start, last});
    }
    return runs;
}

// A person compares the fingerprint with the TV digit by digit: every block of it is drawn
// whole on the sheet, in its fixed-width font. Each drawn block is as wide as the same four
// digits drawn alone, so none is cut off at the sheet's edge.
TEST_F(FireTVInspectorTest, TrustSheetDrawsTheWholeFingerprintInBlocks)
{
    // 64 digits whose sixteen blocks of four all differ, so each drawn block has its own expected
    // width and not one repeated sixteen times.
    const QString digits = u"9c4e07d1b25af3862e0d9b71c4a5f08e3b6d92a7510fce48d3a96b2e7f0451cb"_s;
    const VlcSession tv{QUrl(u"https://10.203.0.2:8443"_s), digits, VlcKind::android, std::nullopt};
    Access::raiseTrustRequest(remote(), tv);
    // Makes the panel present the sheet at once; the turn of the loop further down then lets the
    // dialog lay itself out before it is grabbed.
    panel->render();
    TVTrustDialog* dialog = trustDialog(*panel);
    ASSERT_TRUE(dialog);
    settle();
    test::saveGrab(dialog, u"TVTrustSheet.fingerprint"_s);
    const QLabel* label = dialog->sheet()->fingerprintLabel();
    // The label's rectangle in the dialog's coordinates, cut at the dialog's edge. A label wider
    // than the sheet thus loses the part the user would not see, and the check of the blocks
    // fails.
    const QRect shown = QRect(label->mapTo(dialog, QPoint(0, 0)), label->size()).intersected(dialog->rect());
    const QImage drawn = dialog->grab().toImage().copy(shown);

    const QFontMetricsF metrics(label->font());
    const double cell = metrics.horizontalAdvance(u'0');
    // The limit lies between the two kinds of gap in a fixed-width font: the space between two
    // digits of a block is less than 0.8 of a cell, while an empty cell between blocks is more.
    // With cells of 10 pixels the limit is 8.
    const QList<QPair<int, int>> runs = inkRuns(drawn, 0.8 * cell);
    // 64 digits in blocks of four make 16 runs. Fatal, since the loop below indexes the list by
    // block.
    ASSERT_EQ(runs.size(), 16) << "blocks drawn";
    for (int block = 0; block < 16; ++block) {
        const QString text = digits.mid(block * 4, 4);
        // Room for the text and a margin of 4 pixels on either side, so no digit of the reference
        // picture can be cut off.
        QImage alone(qCeil(metrics.horizontalAdvance(text)) + 8, qCeil(metrics.height()) + 4, QImage::Format_RGB32);
        alone.fill(label->palette().color(QPalette::Window));
        {
            // The painter has a scope of its own, so it has finished with the picture before
            // inkRuns reads it.
            QPainter painter(&alone);
            painter.setFont(label->font());
            painter.setPen(label->palette().color(QPalette::WindowText));
            // The point given to drawText is the start of the baseline, not the upper corner, so
            // the font's ascent is added to keep the digits inside the picture.
            painter.drawText(QPointF(4, metrics.ascent() + 2), text);
        }
        const QList<QPair<int, int>> reference = inkRuns(alone, 0.8 * cell);
        ASSERT_EQ(reference.size(), 1) << text.toStdString();
        const int expected = reference[0].second - reference[0].first;
        // inkRuns returns the blocks in reading order, so run number n belongs to digits 4n to 4n
        // + 3. One pixel of difference is allowed for rounding where a block starts between two
        // pixels; a missing digit would be far more.
        EXPECT_NEAR(runs[block].second - runs[block].first, expected, 1) << "block " << block << ": " << text.toStdString();
    }
}

TEST_F(FireTVInspectorTest, TrustSheetAnswersItsOwnPromptAndClosesWithIt)
{
    // Follows prompts through their ways of ending: Return is ignored while it could be an
    // accident, Escape cancels, an outdated sheet has no effect, closing the dialog cancels, and
    // the inline form answers for the embedded panel.
    const VlcSession tv{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android, std::nullopt};
    Access::raiseTrustRequest(remote(), tv);
    panel->render(); // the sheet appears in this turn
    TVTrustDialog* dialog = trustDialog(*panel);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    TVTrustSheet* sheet = dialog->sheet();
    EXPECT_EQ(sheet->hostLabel()->text(), remote().trustRequest()->host);
    // The label puts spaces and line breaks between the blocks; without them it must hold exactly
    // the session's fingerprint.
    EXPECT_EQ(sheet->fingerprintLabel()->text().remove(u' ').remove(u'\n'), fingerprint);
    EXPECT_EQ(sheet->width(), 440);

    // A Return already under way when the sheet appeared, or held down, never trusts.
    EXPECT_FALSE(sheet->acceptsReturn());
    // No turn of the event loop has passed since the sheet appeared, which is why Return is not
    // accepted yet. The settle() after this key changes that.
    QKeyEvent early(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key at once, without the event loop, so the sheet is still in its
    // first turn when the key arrives.
    QCoreApplication::sendEvent(sheet->cancelButton(), &early);
    EXPECT_TRUE(remote().trustRequest());
    settle();
    test::saveGrab(dialog, u"TVTrustSheet"_s);
    EXPECT_TRUE(sheet->acceptsReturn());
    // The last argument marks the key as an automatic repeat. The sheet accepts Return by now, so
    // it is the repeat alone that makes it ignore this one.
    QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(sheet->cancelButton(), &held);
    settle();
    // The prompt is still pending, so the held key has neither trusted the TV nor cancelled.
    EXPECT_TRUE(remote().trustRequest());
    EXPECT_EQ(trustDialog(*panel), dialog);

    // Escape cancels this prompt; the sheet goes away with it.
    QTest::keyClick(sheet->cancelButton(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(remote().trustRequest());
    EXPECT_EQ(remote().connectionState(), VlcConnectionState::unpaired);
    EXPECT_EQ(trustDialog(*panel), nullptr);

    // A sheet for an older prompt answers only that one.
    Access::raiseTrustRequest(remote(), tv);
    // Copied by value, because the next prompt takes the place of this one in the client.
    const RemoteTrust older = *remote().trustRequest();
    Access::raiseTrustRequest(remote(), tv);
    settle();
    ASSERT_TRUE(trustDialog(*panel));
    EXPECT_EQ(trustDialog(*panel)->sheet()->request().id, remote().trustRequest()->id);
    // A sheet built by hand for the replaced prompt. Its cancel() must leave the current one
    // pending, which works only if the answer is matched by the request's id and not simply given
    // to whatever is pending.
    TVTrustSheet stale(older, remote());
    stale.cancel();
    EXPECT_TRUE(remote().trustRequest());

    // Closing the sheet any other way cancels whatever prompt is pending.
    trustDialog(*panel)->reject();
    settle();
    EXPECT_FALSE(remote().trustRequest());

    // While the mirroring sheet is open no sheet is presented here; the embedded panel shows
    // the prompt inline in place of its connection section.
    embedded = makePanel(true);
    model->setShowMirroring(true);
    // Raised after the flag is set and before any turn of the loop, so the main panel's first look
    // at this prompt already finds the mirroring sheet open.
    Access::raiseTrustRequest(remote(), tv);
    settle();
    EXPECT_EQ(trustDialog(*panel), nullptr);
    ASSERT_TRUE(inlineTrustSheet(*embedded));
    EXPECT_TRUE(inlineTrustSheet(*embedded)->isVisible());
    EXPECT_FALSE(connectionSection(*embedded)->isVisible());
    EXPECT_EQ(trustDialog(*embedded), nullptr);
    test::saveGrab(embedded.get(), u"FireTVInspector.inlineTrust"_s);
    // The prompt is still pending, so the main panel now presents it as a dialog, while the
    // embedded panel, which the test keeps alive, goes on showing it inline.
    model->setShowMirroring(false);
    settle();
    EXPECT_TRUE(trustDialog(*panel));
    QTest::keyClick(inlineTrustSheet(*embedded)->cancelButton(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(remote().trustRequest());
    EXPECT_FALSE(inlineTrustSheet(*embedded));
    EXPECT_TRUE(connectionSection(*embedded)->isVisible());
    // Both views show the same prompt of the client, so the answer given inline also closes the
    // main panel's dialog.
    EXPECT_EQ(trustDialog(*panel), nullptr);
}

} // namespace
} // namespace corvane::ui
