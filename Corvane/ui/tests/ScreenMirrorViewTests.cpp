// The screen-mirroring sheet offscreen on the real model and TV client, with a capture whose
// source list the test writes: what each receiver hands to the start and when it asks first,
// the pairing panel and its way back, the audio timing, the source choice across refreshes,
// the listing's failures, and the main window presenting the sheet from the model's flag.
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/mirroring/ScreenMirrorView.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <condition_variable>
#include <mutex>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::spin;
using test::waitUntil;
using Access = VlcRemoteTestAccess;

// 64 characters, the same in every session and trust request these tests build.
const QString fingerprint = u"3f"_s.repeated(32);
// The picker's id for the scripted window: its number 77 from reset() behind "window-", as display
// 1 becomes "display-1".
const QString window = u"window-77"_s;
const QString vanished = u"The selected source is no longer available. Choose another screen or window."_s;

// A capture whose displays and windows the test writes; it counts the listings it answers.
class ScriptedSources final : public MirrorCaptureBackend {
public:
    // A new object starts with the same list reset() gives back before each row of the table test.
    ScriptedSources() { reset(); }
    // Back to one display, one window, no failure, no hold and a count of zero. With its empty
    // first row the source picker then has three entries: 0 is no choice, 1 the display, 2 the
    // window. The hold is lifted here without waking a listing that already waits in content();
    // release() does the waking.
    void reset()
    {
        // A held content() blocks while the test goes on to call release(), so the listing runs on
        // another thread than the test's. Each access to the scripted state therefore takes this
        // mutex.
        std::lock_guard lock(m_mutex);
        m_failure.reset();
        m_content = {};
        m_content.displays = {MirrorDisplayFacts{1, {}, QRect(0, 0, 1920, 1080)}};
        // The title carries markup on purpose: the audio note's row expects the tags and the
        // entity to reach the picker unchanged, behind "Editor" and a dash.
        m_content.windows = {MirrorWindowFacts{77, u"Notes <b>&amp;</b>"_s, u"Editor"_s, 1, true, true, false, QRect(0, 0, 400, 300)}};
        m_listings = 0;
        m_held = false;
    }
    void set(MirrorShareableContent content)
    {
        std::lock_guard lock(m_mutex);
        m_content = std::move(content);
    }
    // The failure stays for all later listings until it is replaced, cleared with nullopt or
    // dropped by reset().
    void fail(std::optional<QString> failure)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(failure);
    }
    // Counts listings that got past the hold, failed ones included. The count rises before
    // content() returns, so a higher number does not yet mean that the sheet has taken the list
    // in.
    int listings()
    {
        std::lock_guard lock(m_mutex);
        return m_listings;
    }
    // Holds the listings that begin from now on until release().
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        // Notified after the inner block has given up the mutex, so a woken listing can take it at
        // once.
        m_released.notify_all();
    }
    // Answers one listing: waits out a hold, counts itself, then throws the scripted failure or
    // returns a copy of the list.
    MirrorShareableContent content() override
    {
        // A unique_lock because the wait has to give the mutex up while it sleeps; otherwise
        // release() could never take it to end the hold.
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [this] { return !m_held; });
        // After the wait and before the throw: a listing still held is not counted, a failing one
        // is.
        ++m_listings;
        if (m_failure)
            throw MirrorCaptureError(*m_failure);
        return m_content;
    }
    std::optional<QSizeF> pixelSize(const MirrorSource&) override { return QSizeF(1920, 1080); }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource&, const MirrorStreamConfiguration&,
                                                      MirrorCaptureOutput) override
    {
        // The fixture's sheets hand their start to a callback that only records it, so no test
        // needs a stream; an attempt to make one ends in this error.
        throw MirrorCaptureError(u"No capture in this test."_s);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    MirrorShareableContent m_content;
    std::optional<QString> m_failure;
    int m_listings = 0;
};

// One call of the sheet's start callback, kept by open() for the checks. The send to VLC travels
// beside the options and not inside them, which is why expectLaunch() looks at both.
struct Launch {
    MirrorSource source;
    MirrorOptions options;
    bool sendToTV = false;
};

// Joins the real model and its VLC client to the scripted sources. A test sets VLC's state, calls
// open() for a sheet, works its controls by object name and reads from launches what would have
// been started. The model is never asked to start a broadcast, so a check of what is launched
// covers the sheet's decision alone.
class ScreenMirrorViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources = std::make_shared<ScriptedSources>();
        AppModel::Environment environment;
        environment.mirrorBackend = sources;
        model = home.makeModel(environment);
        // Only the flag is set and no server is started. Start stays disabled without it, so
        // nearly all checks of that button rest on this line.
        model->setIsSharing(true);
    }
    void TearDown() override
    {
        sources->release(); // a listing a failed check left held must not outlive the model
        // The sheet was built on references to the model and its VLC client, so it has to go
        // before them.
        sheet.reset();
        model.reset();
    }
    // The model's own client, the one the sheet is given, so a state set through it is what the
    // sheet shows.
    VlcRemote& remote() const { return model->remote(); }

    // VLC's state before a sheet is made.
    void pairVLC(bool connected)
    {
        Access::setSession(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android,
                                                u"0123456789abcdef0123456789abcdef"_s});
        // Without a connection the session is still kept: this is the paired TV that needs
        // "Reconnect VLC", as opposed to unpairVLC(), which leaves no session and leads to "Pair
        // TV".
        Access::setConnectionState(remote(), connected ? VlcConnectionState::connected : VlcConnectionState::unavailable);
    }
    // Undoes whatever a row may have left in the client, since the table's rows share one: the
    // busy flag, an open trust request, the session and the connection state.
    void unpairVLC()
    {
        Access::setBusy(remote(), false);
        if (remote().trustRequest())
            remote().cancelTrust();
        Access::setSession(remote(), std::nullopt);
        Access::setConnectionState(remote(), VlcConnectionState::unpaired);
    }

    // A new sheet, shown, with its first listing done unless the listings are held.
    void open(bool listed = true)
    {
        // The old sheet goes before the record is emptied, because its callback writes into the
        // same vector.
        sheet.reset();
        launches.clear();
        // The callback stands where the real start would be: it notes its arguments and finishes
        // at once. The co_return is what makes the lambda a coroutine and so gives it a task to
        // return.
        sheet = std::make_unique<ScreenMirrorView>(*model, remote(),
            [this](MirrorSource source, MirrorOptions options, bool sendToTV) -> QCoro::Task<void> {
                launches.push_back({std::move(source), options, sendToTV});
                co_return;
            });
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        EXPECT_EQ(test::formsEndingInAHiddenRow(sheet.get()), QStringList());
        if (!listed)
            return;
        // Three entries mean the empty row, the display and the window have arrived. A visible
        // warning also ends the wait, so a listing that failed does not run into the timeout.
        ASSERT_TRUE(waitUntil([&] { return picker(u"sourcePicker"_s)->count() == 3 || warning().isVisible(); }));
        processEvents();
    }
    template <typename Widget = QWidget>
    Widget* find(const QString& name) const
    {
        // An ASSERT cannot stand in a function that returns a value, so a missing widget is
        // reported by name and null is returned. The callers mostly use the result directly: the
        // name has to exist in the sheet.
        auto* widget = sheet->findChild<Widget*>(name);
        EXPECT_TRUE(widget) << name.toStdString();
        return widget;
    }
    QComboBox* picker(const QString& name) const { return find<QComboBox>(name); }
    QPushButton* button(const QString& name) const { return find<QPushButton>(name); }
    QLabel& warning() const { return *find<QLabel>(u"mirrorWarning"_s); }
    // False also when a parent is hidden, for example for everything in the form while the pairing
    // panel is up. Checks made behind the panel use isVisibleTo(form) instead.
    bool shows(const QString& name) const { return find(name)->isVisible(); }
    void choose(const QString& name, int index)
    {
        QComboBox* combo = picker(name);
        combo->setCurrentIndex(index);
        // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex(),
        // so it is sent by hand to make the change count as one.
        Q_EMIT combo->activated(index);
        processEvents();
    }
    // Segment 0 is Paired VLC, 1 is VLC Browse and 2 is TV Browser.
    void chooseReceiver(int index)
    {
        find<QToolButton>(u"receiverSegment%1"_s.arg(index))->click();
        processEvents();
    }
    void click(const QString& name)
    {
        QPushButton* control = button(name);
        // Qt ignores click() on a disabled button, so without this check a Start that was wrongly
        // disabled would only show up later as a missing launch. The ASSERT leaves this function
        // alone; the calling check goes on.
        ASSERT_TRUE(control->isVisible() && control->isEnabled()) << name.toStdString();
        control->click();
        processEvents();
    }
    // Null while no question is open. Callers look it up anew each time, because the box goes away
    // once it is answered.
    QMessageBox* confirmation() const { return sheet->findChild<QMessageBox*>(u"broadcastConfirmation"_s); }
    // Start, then "Start Live Broadcast" in the confirmation, which must say `message`.
    void startConfirmed(const QString& message)
    {
        // Used for the starts that offer the broadcast in VLC Browse or to a browser. The launch
        // is awaited and not read straight after the click, as it may come only after the box has
        // closed.
        click(u"startButton"_s);
        ASSERT_TRUE(waitUntil([&] { return confirmation() && confirmation()->isVisible(); }));
        EXPECT_EQ(confirmation()->text(), u"Share your live screen on this network?"_s);
        // The title bar names the sheet: a window manager cuts a long title to its width.
        EXPECT_EQ(confirmation()->windowTitle(), u"Mirror Computer Screen"_s);
        test::saveGrab(confirmation(), u"mirroring-confirmation"_s);
        EXPECT_EQ(confirmation()->informativeText(), message);
        EXPECT_TRUE(launches.empty()) << "nothing starts before the confirmation";
        confirmation()->findChild<QPushButton*>(u"startBroadcastButton"_s)->click();
        ASSERT_TRUE(waitUntil([&] { return !launches.empty(); }));
    }
    // The four outcomes as browse, browser, sendToTV: Paired VLC is false, false, true; with the
    // Browse toggle true, false, true; VLC Browse true, false, false; TV Browser false, true,
    // false. The size is asserted first because the lines after it read element 0.
    void expectLaunch(bool browse, bool browser, bool sendToTV, const QString& source = u"display-1"_s)
    {
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].source.id, source);
        EXPECT_EQ(launches[0].options.browse, browse);
        EXPECT_EQ(launches[0].options.browser, browser);
        EXPECT_EQ(launches[0].sendToTV, sendToTV);
    }

    // Members are destroyed from the bottom up, so the sheet goes before the model and the model
    // before its home, even where TearDown() did not get to them.
    test::ModelHome home;
    std::shared_ptr<ScriptedSources> sources;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ScreenMirrorView> sheet;
    std::vector<Launch> launches;
};

// A table of independent rows, each with a new sheet but all on one model, one VLC client and one
// scripted source. The loop at the end puts the shared state back, runs the row's before, opens
// the sheet and runs its check; a row that changes other shared state has to restore it itself.
TEST_F(ScreenMirrorViewTest, ReceiversPairingAudioTimingAndSourceChoicesFollowTheirRules)
{
    const QString pairedMessage = u"The paired TV can open the broadcast from VLC Browse."_s;
    struct Case {
        const char* name;
        std::function<void()> before; // VLC's state when the sheet is made
        std::function<void()> check;
        bool held = false; // the sheet's first listing waits for the check to release it
    };
    const Case cases[] = {
        {"VLC not connected: the sheet opens on TV Browser, which asks first and sends only to the browser", [] {},
         [&] {
             EXPECT_TRUE(find<QToolButton>(u"receiverSegment2"_s)->isChecked());
             EXPECT_EQ(button(u"startButton"_s)->text(), u"Start for TV Browser"_s);
             EXPECT_EQ(picker(u"sourcePicker"_s)->currentData().toString(), u"display-1"_s) << "the first source is preselected";
             EXPECT_TRUE(shows(u"browserHint"_s));
             EXPECT_FALSE(shows(u"pairButton"_s));
             test::saveGrab(sheet.get(), u"mirroring-sheet-tv-browser"_s);
             startConfirmed(u"Use a trusted network. Enter the code on the TV you want to use. The broadcast travels over local HTTP."_s);
             expectLaunch(false, true, false);
         }},
        {"VLC connected: the sheet opens on Paired VLC, which starts at once", [&] { pairVLC(true); },
         [&] {
             EXPECT_TRUE(find<QToolButton>(u"receiverSegment0"_s)->isChecked());
             EXPECT_EQ(find<QLabel>(u"vlcState"_s)->text(), u"Connected"_s);
             EXPECT_FALSE(shows(u"pairButton"_s));
             EXPECT_EQ(button(u"startButton"_s)->text(), u"Start Mirroring on TV"_s);
             test::saveGrab(sheet.get(), u"mirroring-sheet-paired-vlc"_s);
             click(u"startButton"_s);
             ASSERT_TRUE(waitUntil([&] { return !launches.empty(); }));
             // The broadcast goes to the paired TV alone, with browse and browser both off, so
             // nothing is asked. The next row turns browse on and gets the question.
             EXPECT_FALSE(confirmation());
             expectLaunch(false, false, true);
         }},
        {"Also show in VLC Browse asks with the paired message and sends browse and the send to VLC", [&] { pairVLC(true); },
         [&] {
             find<QCheckBox>(u"browseToggle"_s)->click();
             processEvents();
             startConfirmed(pairedMessage);
             expectLaunch(true, false, true);
         }},
        {"VLC Browse sends only to Browse, whatever the paired toggle said", [&] { pairVLC(true); },
         [&] {
             // The toggle belongs to Paired VLC and is switched on before the receiver changes.
             // The launch must then carry browse from the receiver itself and no send to VLC,
             // although a connected VLC is there.
             find<QCheckBox>(u"browseToggle"_s)->click();
             chooseReceiver(1);
             EXPECT_EQ(button(u"startButton"_s)->text(), u"Start for VLC Browse"_s);
             EXPECT_TRUE(shows(u"browseHint"_s));
             EXPECT_FALSE(shows(u"pairedRows"_s));
             startConfirmed(u"Use a trusted network. The first TV to open the live item in VLC receives the broadcast."_s);
             expectLaunch(true, false, false);
         }},
        {"Paired but not connected: Reconnect VLC and Reconnect required, Start disabled", [&] { pairVLC(false); },
         [&] {
             EXPECT_TRUE(find<QToolButton>(u"receiverSegment2"_s)->isChecked()) << "only a connected VLC is offered first";
             chooseReceiver(0);
             EXPECT_EQ(find<QLabel>(u"vlcState"_s)->text(), u"Reconnect required"_s);
             EXPECT_EQ(button(u"pairButton"_s)->text(), u"Reconnect VLC\u2026"_s);
             EXPECT_TRUE(button(u"pairButton"_s)->isEnabled());
             EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
             // The button was enabled a moment ago with the same pairing, so the busy flag alone
             // accounts for the change.
             Access::setBusy(remote(), true);
             processEvents();
             EXPECT_FALSE(button(u"pairButton"_s)->isEnabled());
             test::saveGrab(sheet.get(), u"mirroring-sheet-reconnect-required"_s);
         }},
        {"No pairing: Pair TV and Pairing required, Start disabled", [] {},
         [&] {
             chooseReceiver(0);
             EXPECT_EQ(find<QLabel>(u"vlcState"_s)->text(), u"Pairing required"_s);
             EXPECT_EQ(button(u"pairButton"_s)->text(), u"Pair TV\u2026"_s);
             EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
         }},
        {"Neither button moves when the receiver, its titles or the model's answer change", [&] { pairVLC(false); },
         [&] {
             // Position in the sheet's own coordinates together with the size: a button that grew
             // because its title got longer would count as moved too.
             const auto place = [&](const QString& name) {
                 QWidget* control = button(name);
                 return QRect(control->mapTo(sheet.get(), QPoint(0, 0)), control->size());
             };
             const QRect start = place(u"startButton"_s);
             // Each receiver gives Start another title. The round ends on 0 because the pair
             // button, measured next, shows only for Paired VLC.
             for (const int receiver : {0, 1, 2, 0}) {
                 chooseReceiver(receiver);
                 EXPECT_EQ(place(u"startButton"_s), start) << receiver;
             }
             const QRect pair = place(u"pairButton"_s);
             Access::setSession(remote(), std::nullopt);
             Access::setConnectionState(remote(), VlcConnectionState::unpaired);
             processEvents();
             EXPECT_EQ(button(u"pairButton"_s)->text(), u"Pair TV\u2026"_s);
             EXPECT_EQ(place(u"pairButton"_s), pair);
             // The model refuses a start: its sentence appears above the buttons, which stay.
             model->setMirrorMessage(u"Connect to VLC on your Fire TV or choose a different receiver."_s);
             processEvents();
             ASSERT_TRUE(shows(u"mirrorMessage"_s));
             EXPECT_EQ(place(u"startButton"_s), start);
             EXPECT_EQ(place(u"pairButton"_s), pair);
             test::saveGrab(sheet.get(), u"mirroring-sheet-refused"_s);
         }},
        {"The confirmation's Cancel starts nothing and keeps every choice", [] {},
         [&] {
             choose(u"qualityPicker"_s, 2);
             click(u"startButton"_s);
             ASSERT_TRUE(waitUntil([&] { return confirmation() && confirmation()->isVisible(); }));
             test::saveGrab(confirmation(), u"mirroring-sheet-confirmation"_s);
             confirmation()->findChild<QPushButton*>(u"cancelBroadcastButton"_s)->click();
             ASSERT_TRUE(waitUntil([&] { return !confirmation(); }));
             // The launch can follow the click with a delay, so an empty record right after the
             // box closed would prove little. The pause gives a wrong start time to appear.
             spin(100ms);
             EXPECT_TRUE(launches.empty());
             EXPECT_EQ(picker(u"qualityPicker"_s)->currentText(), u"4K"_s);
             EXPECT_TRUE(sheet->isVisible());
         }},
        {"The slider gives multiples of 25 ms within half a second; audio off hides the group and keeps the offset", [] {},
         [&] {
             EXPECT_FALSE(shows(u"audioTimingContent"_s));
             find<QToolButton>(u"audioTimingDisclosure"_s)->click();
             processEvents();
             ASSERT_TRUE(shows(u"audioTimingContent"_s));
             auto* slider = find<QSlider>(u"audioTimingSlider"_s);
             EXPECT_EQ(slider->accessibleName(), u"Audio timing adjustment"_s);
             auto* value = find<QLabel>(u"audioTimingValue"_s);
             EXPECT_EQ(value->text(), u"No adjustment"_s);
             // One step is 25 ms and the sign gives the direction: -5 is 125 ms earlier. The
             // slider clamps at 20 steps either way, so 99 reads like 20, as 500 ms later.
             const struct {
                 int steps;
                 QString label;
             } positions[] = {{20, u"500 ms later"_s}, {99, u"500 ms later"_s}, {-5, u"125 ms earlier"_s},
                              {-99, u"500 ms earlier"_s}, {1, u"25 ms later"_s}, {0, u"No adjustment"_s}, {-1, u"25 ms earlier"_s}};
             for (const auto& position : positions) {
                 slider->setValue(position.steps);
                 processEvents();
                 EXPECT_EQ(value->text(), position.label) << position.steps;
                 EXPECT_EQ(slider->accessibleDescription(), position.label);
             }
             slider->setValue(-5);
             // One key press is one step: -5 becomes -4, which is 100 ms earlier and the -100
             // expected in the launch below.
             QTest::keyClick(slider, Qt::Key_Right);
             processEvents();
             EXPECT_EQ(value->text(), u"100 ms earlier"_s);
             test::saveGrab(sheet.get(), u"mirroring-sheet-audio-timing"_s);
             find<QCheckBox>(u"audioToggle"_s)->click();
             processEvents();
             EXPECT_FALSE(shows(u"audioTimingDisclosure"_s));
             EXPECT_FALSE(shows(u"audioTimingContent"_s));
             startConfirmed(u"Use a trusted network. Enter the code on the TV you want to use. The broadcast travels over local HTTP."_s);
             ASSERT_EQ(launches.size(), 1u);
             EXPECT_FALSE(launches[0].options.audio);
             EXPECT_EQ(launches[0].options.audioOffsetMilliseconds, -100) << "the offset is handed over in any case";
         }},
        {"The audio note shows for a window with audio only", [] {},
         [&] {
             EXPECT_FALSE(shows(u"audioNote"_s)) << "a display";
             QComboBox* source = picker(u"sourcePicker"_s);
             EXPECT_EQ(source->itemText(2), u"Editor \u2013 Notes <b>&amp;</b>"_s) << "a window's title is plain text";
             choose(u"sourcePicker"_s, 2);
             EXPECT_TRUE(shows(u"audioNote"_s));
             find<QCheckBox>(u"audioToggle"_s)->click();
             processEvents();
             EXPECT_FALSE(shows(u"audioNote"_s));
         }},
        {"An emptied choice disables Start and no refresh chooses again", [] {},
         [&] {
             // Entry 0 is the empty row. Choosing it is a decision of the user that later listings
             // have to respect, unlike the sheet's first listing, which picks a source by itself.
             choose(u"sourcePicker"_s, 0);
             EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
             // The listing after next has begun: the next one has been taken in.
             const int listed = sources->listings();
             ASSERT_TRUE(waitUntil([&] { return sources->listings() >= listed + 2; }, 15s));
             EXPECT_EQ(picker(u"sourcePicker"_s)->currentIndex(), 0);
             EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
             EXPECT_FALSE(warning().isVisible());
         }},
        {"Sharing off, busy or mirroring keeps Start disabled", [] {},
         [&] {
             EXPECT_TRUE(button(u"startButton"_s)->isEnabled());
             // Sharing is inverted so that true means "blocks Start" in each of the four entries.
             const std::function<void(bool)> states[] = {[&](bool on) { model->setIsSharing(!on); },
                                                         [&](bool on) { model->setIsBusy(on); },
                                                         [&](bool on) { model->setMirrorStarting(on); },
                                                         [&](bool on) { model->setMirrorActive(on); }};
             for (const auto& state : states) {
                 state(true);
                 processEvents();
                 EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
                 // Taken back before the next state is set, so that each one is seen to block
                 // Start by itself, and so that the following rows find the model as it was.
                 state(false);
             }
         }},
        {"A pairing finished in the panel returns to the form with every choice kept", [] {},
         [&] {
             // The window and 60 fps are not what a new sheet starts with, so finding them after
             // the panel shows that the form was kept and not built again.
             choose(u"sourcePicker"_s, 2);
             choose(u"frameRatePicker"_s, 1);
             chooseReceiver(0);
             click(u"pairButton"_s);
             EXPECT_FALSE(shows(u"mirrorForm"_s));
             ASSERT_TRUE(shows(u"pairingPanel"_s));
             auto* inspector = find<FireTVInspector>(u"fireTVInspectorEmbedded"_s);
             ASSERT_NE(inspector, nullptr);
             EXPECT_GE(inspector->height(), 300);
             EXPECT_LE(inspector->height(), 420);
             test::saveGrab(sheet.get(), u"mirroring-sheet-pairing-panel"_s);
             // Here the pairing arrives while the panel is open, as if it had just been completed
             // there. The connected state alone has to bring the form back; no button is pressed.
             pairVLC(true);
             ASSERT_TRUE(waitUntil([&] { return shows(u"mirrorForm"_s); }));
             EXPECT_FALSE(shows(u"pairingPanel"_s));
             EXPECT_EQ(picker(u"sourcePicker"_s)->currentData().toString(), window);
             EXPECT_EQ(picker(u"frameRatePicker"_s)->currentText(), u"60 fps"_s);
             EXPECT_EQ(find<QLabel>(u"vlcState"_s)->text(), u"Connected"_s);
             click(u"startButton"_s);
             ASSERT_TRUE(waitUntil([&] { return !launches.empty(); }));
             expectLaunch(false, false, true, window);
             EXPECT_EQ(launches[0].options.fps, 60);
         }},
        {"Back to Screen Mirroring declines a pending certificate prompt", [] {},
         [&] {
             chooseReceiver(0);
             click(u"pairButton"_s);
             // A session without a token stands for a TV that has answered but is not yet paired.
             Access::raiseTrustRequest(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android, std::nullopt});
             processEvents();
             click(u"backButton"_s);
             // Checked inside the row, because unpairVLC() would cancel a request left open before
             // the next one.
             EXPECT_FALSE(remote().trustRequest());
             EXPECT_TRUE(shows(u"mirrorForm"_s));
         }},
        {"Closing the sheet in the panel declines a pending prompt; VLC busy there refuses the dismissal", [] {},
         [&] {
             chooseReceiver(0);
             click(u"pairButton"_s);
             Access::raiseTrustRequest(remote(), VlcSession{QUrl(u"https://10.203.0.2:8443"_s), fingerprint, VlcKind::android, std::nullopt});
             Access::setBusy(remote(), true);
             processEvents();
             // The test opened this sheet itself and not through the model, so the flag is raised
             // by hand. The row lowers it at its end, as the model lives on into the next rows.
             model->setShowMirroring(true);
             QTest::keyClick(sheet.get(), Qt::Key_Escape);
             processEvents();
             EXPECT_TRUE(sheet->isVisible()) << "no dismissal while VLC is busy in the panel";
             EXPECT_FALSE(button(u"backButton"_s)->isEnabled());
             Access::setBusy(remote(), false);
             processEvents();
             QTest::keyClick(sheet.get(), Qt::Key_Escape);
             processEvents();
             EXPECT_FALSE(sheet->isVisible());
             EXPECT_FALSE(remote().trustRequest());
             model->setShowMirroring(false);
         }},
        {"No listing while the panel shows; back in the form the sources are listed at once", [] {},
         [&] {
             chooseReceiver(0);
             click(u"pairButton"_s);
             const int listed = sources->listings();
             // This time has to be longer than the pause between two listings, and the limit after
             // Back has to be shorter than it. If that pause changes, both numbers need another
             // look.
             spin(3500ms);
             EXPECT_EQ(sources->listings(), listed);
             click(u"backButton"_s);
             // Sooner than the loop's pause: at once, not after it.
             EXPECT_TRUE(waitUntil([&] { return sources->listings() == listed + 1; }, 2500ms));
         }},
        {"A listing the panel stopped keeps nothing; back in the form the first listing still chooses", [] {},
         [&] {
             auto* form = find(u"mirrorForm"_s);
             EXPECT_TRUE(find(u"sourceProgress"_s)->isVisibleTo(form)) << "nothing listed yet";
             chooseReceiver(0);
             click(u"pairButton"_s);
             // The held listing ends only now, after the panel has stopped the run it belongs to.
             sources->release();
             // The form is hidden behind the panel, so the question is whether the progress row
             // would show if the form did. Its disappearance is the sign that the stopped run is
             // over, which the two checks after it rely on.
             ASSERT_TRUE(waitUntil([&] { return !find(u"sourceProgress"_s)->isVisibleTo(form); }));
             EXPECT_FALSE(find(u"sourcePicker"_s)->isVisibleTo(form)) << "the stopped run's list was dropped";
             EXPECT_TRUE(find<QLabel>(u"mirrorWarning"_s)->text().isEmpty());
             click(u"backButton"_s);
             ASSERT_TRUE(waitUntil([&] { return picker(u"sourcePicker"_s)->count() == 3; }));
             // The dropped list did not count as the sheet's first, so this one still preselects
             // the display.
             EXPECT_EQ(picker(u"sourcePicker"_s)->currentData().toString(), u"display-1"_s);
         },
         true},
        {"A failed listing shows the capture's sentence; an empty list says so; a listing clears both", [] {},
         [&] {
             sources->fail(u"The display :7 cannot be opened."_s);
             ASSERT_TRUE(waitUntil([&] { return warning().isVisible(); }, 10s));
             EXPECT_EQ(warning().text(), u"Could not list screens and windows: The display :7 cannot be opened."_s);
             EXPECT_FALSE(shows(u"sourcePicker"_s));
             EXPECT_FALSE(button(u"startButton"_s)->isEnabled());
             EXPECT_TRUE(test::closeColours(test::inkColour(&warning()), problemColor())) << test::inkColour(&warning()).name().toStdString();
             test::saveGrab(sheet.get(), u"mirroring-sheet-listing-failed"_s);
             // The failure is cleared before the list is emptied, since content() throws ahead of
             // returning any list. A refresh between the two calls may still bring the full list;
             // the wait for the exact text passes over it.
             sources->fail(std::nullopt);
             sources->set({});
             ASSERT_TRUE(waitUntil([&] { return warning().text() == u"No screens or windows are available to share."_s; }, 10s));
             sources->reset();
             ASSERT_TRUE(waitUntil([&] { return !warning().isVisible(); }, 10s));
             EXPECT_EQ(picker(u"sourcePicker"_s)->count(), 3);
             EXPECT_EQ(picker(u"sourcePicker"_s)->currentIndex(), 0) << "only the presentation's first listing chooses";
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The state shared by the rows is put back here, while no sheet exists that could react to
        // it.
        unpairVLC();
        sources->reset();
        model->setMirrorMessage({});
        row.before();
        // The hold comes after reset(), which would lift it, and before open(), because it catches
        // only listings that begin later.
        if (row.held)
            sources->hold();
        open(!row.held);
        // An ASSERT in open() returns from open() alone, so the loop has to stop itself. A fatal
        // failure in an earlier row's check counts here as well and ends the test once the
        // following sheet is open.
        if (HasFatalFailure())
            return;
        row.check();
        sheet.reset();
    }
}

// The sheet's texts come and go as the sources are listed, a window or a screen is chosen, a
// receiver is picked and the model answers a start: no button, switch or picker moves.
TEST_F(ScreenMirrorViewTest, NoControlMovesWhileTheSheetsTextsChange)
{
    pairVLC(true);
    // Held so that the places are taken while the sheet still waits for its sources; the arrival
    // of the list is then the first change measured.
    sources->hold();
    open(false);
    test::ControlPlaces places(sheet.get());
    sources->release();
    ASSERT_TRUE(waitUntil([&] { return picker(u"sourcePicker"_s)->count() == 3; }));
    EXPECT_EQ(places.moved(), QStringList()) << "the sources listed";
    // The order matters, since each state builds on the one before. The window is chosen a second
    // time so that the receivers change with the audio note's source selected, and the model's
    // answer stays up while the receiver goes back to Paired VLC.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } states[] = {
        {"a window", [&] { choose(u"sourcePicker"_s, 2); }},
        {"a screen", [&] { choose(u"sourcePicker"_s, 1); }},
        {"a window again", [&] { choose(u"sourcePicker"_s, 2); }},
        {"VLC Browse", [&] { chooseReceiver(1); }},
        {"TV Browser", [&] { chooseReceiver(2); }},
        {"the model's answer",
         [&] { model->setMirrorMessage(u"Screen recording permission is needed. Allow it in the desktop's settings, then try again."_s); }},
        {"Paired VLC", [&] { chooseReceiver(0); }},
        {"the answer withdrawn", [&] { model->setMirrorMessage({}); }},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        processEvents();
        EXPECT_EQ(places.moved(), QStringList());
        // Tied to the row's name: renaming "a window" would silently drop the check that the note
        // really appeared.
        if (QString::fromLatin1(state.name) == u"a window"_s) {
            EXPECT_TRUE(shows(u"audioNote"_s));
            test::saveGrab(sheet.get(), u"mirroring-sheet-window-audio-note"_s);
        }
    }
    // A helper that had recorded no controls would report none as moved. These names make sure
    // that buttons, a segment, a picker and a switch were among those watched.
    for (const QString& name : {u"cancelButton"_s, u"startButton"_s, u"receiverSegment0"_s, u"qualityPicker"_s, u"cursorToggle"_s})
        EXPECT_TRUE(places.names().contains(name)) << name.toStdString();
}

// Here the main window makes the sheet from the model's flag, so the fixture's own sheet and
// launches stay unused. The flag and the sheet are followed in both directions: closing the sheet
// lowers the flag, and lowering the flag closes the sheet.
TEST_F(ScreenMirrorViewTest, TheMainWindowPresentsTheSheetWhileTheModelAsksAndTheModelsRefusalStaysInIt)
{
    // A local object, so it is gone before TearDown() destroys the model it refers to. Its name
    // hides the constant with the window's source id in this test.
    MainWindow window(*model, [](const QString&) {});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    model->requestMirroring();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<ScreenMirrorView*>() && window.findChild<ScreenMirrorView*>()->isVisible(); }));
    // Good only until Cancel is clicked; after that the sheet is looked up again each time.
    auto* shown = window.findChild<ScreenMirrorView*>();
    EXPECT_EQ(shown->windowTitle(), u"Mirror Computer Screen"_s);
    ASSERT_TRUE(waitUntil([&] { return shown->findChild<QComboBox*>(u"sourcePicker"_s)->count() == 3; }));
    // The model's own refusal shows in its line under the form.
    model->setMirrorMessage(u"Start Sharing first."_s);
    processEvents();
    auto* line = shown->findChild<QLabel*>(u"mirrorMessage"_s);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), u"Start Sharing first."_s);
    test::saveGrab(shown, u"mirroring-sheet-model-message"_s);
    // Cancel closes it and clears the model's flag; the model clearing its flag closes it too.
    shown->findChild<QPushButton*>(u"cancelButton"_s)->click();
    ASSERT_TRUE(waitUntil([&] { return !model->showMirroring(); }));
    model->requestMirroring();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<ScreenMirrorView*>() != nullptr; }));
    // No button is pressed this time: the flag alone has to take the sheet away.
    model->setShowMirroring(false);
    ASSERT_TRUE(waitUntil([&] { return !window.findChild<ScreenMirrorView*>(); }));
}

} // namespace
} // namespace corvane::ui
