// The Fire TV panel's messages and the main window's status line against the fake TV in the
// rig, each followed from the event that sets it to the event that withdraws it: a TV whose
// certificate changed while it holds the share is paired again through Reconnect and the
// trust sheet, and no sentence names a disabled control or contradicts the sharing state; a
// send VLC no longer plays stops waiting for VLC's report (its idle report, or 20 seconds
// without one), and the resume's line goes once VLC has the file open; with the network gone
// the VLC line names the network. One walk goes through connect, play, TV Back, TV gone, link
// down and up, certificate change, stop and forget and compares, after each step, every
// message shown with the step's own set, saving a picture of each state.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/NetworkRecoveryMonitor.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"
#include "maker-framework/VossikSecurity.h"

#include "tests/support/fake-tv/TVCertificate.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// The saved pairing kept in memory for the test's run.
class MemoryPairingStore final : public vossik::VossikSecretStore {
public:
    explicit MemoryPairingStore(std::shared_ptr<std::map<QString, QByteArray>> items) : m_items(std::move(items)) {}
    std::optional<QByteArray> read(const QString& account) override
    {
        const auto found = m_items->find(account);
        return found == m_items->end() ? std::nullopt : std::optional(found->second);
    }
    void write(const QByteArray& secret, const QString& account) override { (*m_items)[account] = secret; }
    void remove(const QString& account) override { m_items->erase(account); }

private:
    std::shared_ptr<std::map<QString, QByteArray>> m_items;
};

const QString remoteAccessInstruction = u"On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect."_s;

class FireTVMessagesRigTest : public test::ModelPlaybackRigTest {
protected:
    FireTVMessagesRigTest()
    {
        environment.openPairingStore = [items = pairingItems] { return std::make_unique<MemoryPairingStore>(items); };
    }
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
        // The address a connect leaves, as the saved pairing shows it.
        VlcRemoteTestAccess::setAddress(model->remote(), tv->httpsOrigin() + u'/');
        model->setShowTVInspector(true);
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

    FireTVInspector* panel() const { return window->findChild<FireTVInspector*>(u"fireTVInspector"_s); }
    template <typename Widget = QPushButton>
    Widget* control(const QString& name) const
    {
        return panel() ? panel()->findChild<Widget*>(name) : nullptr;
    }
    QLabel* statusLine() const { return control<QLabel>(u"vlcStatusLine"_s); }
    bool shows(QWidget* widget) const { return widget && widget->isVisibleTo(window.get()); }

    // Every text the Fire TV panel shows (its playback strip included; the running times
    // aside), then the main window's status line and notices, each marked with its place.
    QStringList shownMessages() const
    {
        static const QRegularExpression time(u"^-?\\d+:\\d\\d(:\\d\\d)?$"_s);
        QStringList shown;
        const auto textOf = [](QLabel* label) {
            auto* elided = qobject_cast<ElidedLabel*>(label);
            return elided ? elided->fullText() : label->text();
        };
        if (FireTVInspector* inspector = panel(); shows(inspector))
            for (QLabel* label : inspector->findChildren<QLabel*>())
                if (shows(label) && !textOf(label).isEmpty() && !time.match(textOf(label)).hasMatch())
                    shown << u"panel: "_s + textOf(label);
        for (auto* label : window->findChildren<ElidedLabel*>(u"statusMessage"_s))
            if (shows(label) && !label->fullText().isEmpty())
                shown << u"status: "_s + label->fullText();
        for (QWidget* row : window->findChildren<QWidget*>(u"messageRow"_s))
            if (shows(row))
                for (QLabel* label : row->findChildren<QLabel*>())
                    if (shows(label) && !label->text().isEmpty())
                        shown << u"notice: "_s + label->text();
        shown.sort();
        return shown;
    }
    // Waits until the messages shown are exactly `expected`, then saves the window and the
    // panel as pictures named after the step.
    void expectMessages(const QString& step, QStringList expected, std::chrono::milliseconds deadline = 30s)
    {
        expected.sort();
        QStringList shown;
        const bool reached = waitUntil([&] {
            processEvents();
            shown = shownMessages();
            return shown == expected;
        }, deadline);
        test::saveGrab(window.get(), u"FireTVWalk.%1"_s.arg(step));
        test::saveGrab(panel(), u"FireTVWalk.%1.panel"_s.arg(step));
        EXPECT_TRUE(reached) << step.toStdString() << "\n  shown:    " << shown.join(u"\n            "_s).toStdString()
                             << "\n  expected: " << expected.join(u"\n            "_s).toStdString();
    }

    void clickPlay(const QString& name)
    {
        select(name);
        QToolButton* play = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            for (auto* button : window->findChild<QWidget*>(u"playStrip"_s)->findChildren<QToolButton*>())
                if (button->accessibleName() == u"Play selection on TV"_s)
                    play = button;
            return play && play->isEnabled();
        }));
        QTest::mouseClick(play, Qt::LeftButton);
    }
    void click(const QString& name)
    {
        QPushButton* button = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            button = control(name);
            return shows(button) && button->isEnabled();
        })) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The TV host fetches an item, which makes it the TV that holds the share.
    void tvFetches(const QString& name)
    {
        const test::ProcessResult fetched =
            rig->run(test::NetHost::tv, u"curl"_s, {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"--max-time"_s, u"20"_s, libraryURL(name)});
        ASSERT_TRUE(fetched.ok()) << fetched.standardError.toStdString();
        ASSERT_TRUE(waitUntil([&] { return model->server().currentReceiverAddress() == rig->tv().ipv4; }));
    }
    // The TV's certificate is replaced, as a reinstalled VLC makes a new one; returns its fingerprint.
    QString changeCertificate()
    {
        const test::TVCertificate replacement = test::TVCertificate::make(tvFolder.path(), u"new-certificate"_s);
        tv->replaceCertificate(replacement);
        return replacement.fingerprint;
    }
    // The trust sheet for `fingerprint` answered with Trust and Continue, then the code the TV
    // shows typed into the code entry: paired and connected again.
    // With `trusting` and `pairing`, the messages shown with the sheet open and at the code
    // entry are compared with them too.
    void trustAndPairAgain(const QString& fingerprint, const QStringList& trusting = {}, const QStringList& pairing = {})
    {
        const QString code = tv->showNewCode();
        QDialog* sheet = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            sheet = window->findChild<QDialog*>(u"tvTrustDialog"_s);
            return sheet && sheet->isVisible();
        })) << statusLine()->text().toStdString();
        bool namesFingerprint = false;
        for (QLabel* label : sheet->findChildren<QLabel*>())
            namesFingerprint |= label->text().remove(u' ').remove(u'\n') == fingerprint;
        EXPECT_TRUE(namesFingerprint);
        if (!trusting.isEmpty())
            expectMessages(u"8a-trustSheet"_s, trusting);
        test::saveGrab(sheet, u"FireTVWalk.8a-trustSheet.sheet"_s);
        QTest::mouseClick(sheet->findChild<QPushButton*>(u"trustContinueButton"_s), Qt::LeftButton);
        QLineEdit* field = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            field = control<QLineEdit>(u"codeField"_s);
            return shows(field) && model->remote().canSubmitPairingCode();
        }));
        if (!pairing.isEmpty())
            expectMessages(u"8b-codeEntry"_s, pairing);
        QTest::keyClicks(field, code);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] {
            processEvents();
            return model->remote().connectionState() == VlcConnectionState::connected && !model->remote().isBusy();
        }));
        EXPECT_EQ(model->remote().session()->fingerprint, fingerprint);
    }
    void playerShows(const QString& name)
    {
        tv->set({{u"player"_s, QJsonObject{{u"uri"_s, libraryURL(name)}, {u"playing"_s, true}, {u"progress"_s, 4000},
                                           {u"duration"_s, 30000}, {u"title"_s, name}}}});
    }

    std::shared_ptr<std::map<QString, QByteArray>> pairingItems = std::make_shared<std::map<QString, QByteArray>>();
    std::unique_ptr<MainWindow> window;
};

// The TV that holds the share presents a new certificate. The VLC line names the way that
// works while sharing (Reconnect, not the disabled Forget TV); Reconnect asks to trust the new
// certificate and pairs again. After Stop Sharing and Forget TV the line says how the files
// become available, beside "Not sharing".
TEST_F(FireTVMessagesRigTest, AChangedCertificateWhileSharingIsTrustedAgainThroughReconnect)
{
    tvFetches(u"One.mp4"_s);
    const QString fingerprint = changeCertificate();
    // The next status read meets the new certificate.
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return model->remote().connectionState() == VlcConnectionState::trustRequired && shows(statusLine());
    }, 30s));
    EXPECT_FALSE(control(u"forgetButton"_s)->isEnabled());
    EXPECT_TRUE(control(u"reconnectButton"_s)->isEnabled());
    EXPECT_EQ(statusLine()->text(),
              u"VLC\u2019s certificate changed. Check the TV address, then choose Reconnect to verify its new certificate."_s);
    test::saveGrab(panel(), u"FireTVMessages.certificateChangedWhileSharing"_s);

    click(u"reconnectButton"_s);
    trustAndPairAgain(fingerprint);
    processEvents();
    EXPECT_FALSE(shows(statusLine())) << statusLine()->text().toStdString();

    // Stop Sharing, then Forget TV: the line does not claim the files are available.
    click(u"stopSharingButton"_s);
    ASSERT_TRUE(waitUntil([&] { return !model->isSharing() && !model->isBusy() && !model->stoppingSharing(); }));
    click(u"forgetButton"_s);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return shows(statusLine());
    }));
    EXPECT_EQ(statusLine()->text(), u"TV forgotten. Choose Start Sharing to make your files available in VLC Browse."_s);
    EXPECT_TRUE(shows(control(u"startSharingButton"_s)));
    test::saveGrab(panel(), u"FireTVMessages.forgottenNotSharing"_s);
}

// What VLC plays ends, and what waited for it goes: the playback strip's wait for VLC's report
// ends with VLC's idle report after it played the send (a restarted TV), or 20 seconds after a
// send VLC never reported; the resume's status line goes once VLC reports the file open.
TEST_F(FireTVMessagesRigTest, WaitingForVLCEndsWithItsIdleReportOrTwentySecondsWithoutOne)
{
    const auto strip = [&] { return panel()->findChild<QWidget*>(u"playbackArea"_s); };
    const auto stripShows = [&](const QString& text) {
        return shownMessages().contains(u"panel: "_s + text);
    };
    clickPlay(u"One.mp4"_s);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return stripShows(u"Playing on Fire TV"_s);
    }, 30s));

    // The TV restarts: VLC reports that it plays nothing.
    tv->set({{u"player"_s, QJsonValue::Null}});
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return !shows(strip());
    }, 15s)) << shownMessages().join(u" | "_s).toStdString();
    EXPECT_FALSE(stripShows(u"Waiting for VLC to report playback."_s));

    // A resume VLC accepts but never reports: the strip waits, the resume's line stands,
    // both for 20 seconds, then both go.
    const ResolvedMedia media = model->library().resolveFile(idOf(u"Two.mp4"_s));
    const PlaybackHistoryEntry entry{idOf(u"Two.mp4"_s), sourceID, u"Two.mp4"_s, media.etag, 12, 30,
                                     PlaybackHistoryEntry::now(), QStringList{u"Two.mp4"_s}};
    tv->inject(u"/play"_s, {{u"status"_s, 200}});
    test::run(model->resumeHistory(entry));
    processEvents();
    EXPECT_TRUE(stripShows(u"Waiting for VLC to report playback."_s)) << shownMessages().join(u" | "_s).toStdString();
    EXPECT_EQ(model->statusMessage(), u"VLC will resume after it confirms the requested file is open."_s);
    QElapsedTimer waited;
    waited.start();
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return !shows(strip());
    }, 40s));
    EXPECT_GE(waited.elapsed(), 15000);
    EXPECT_TRUE(model->statusMessage().isEmpty()) << model->statusMessage().toStdString();

    // A resume VLC plays: the line goes with VLC's next report of the file, which follows the
    // resume.
    tv->inject(u"/play"_s, {});
    test::run(model->resumeHistory(entry));
    EXPECT_EQ(model->statusMessage(), u"VLC will resume after it confirms the requested file is open."_s);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return stripShows(u"Playing on Fire TV"_s) && model->statusMessage().isEmpty();
    }, 30s)) << model->statusMessage().toStdString();
    EXPECT_EQ(tv->player()[u"progress"_s].toInteger(), 12000) << "resumed at the remembered position";
}

// The link goes down: the VLC line says the network is gone, not that VLC's Remote Access is
// off; once it is back and the TV answers, the line goes.
TEST_F(FireTVMessagesRigTest, WithTheLinkDownTheVLCLineNamesTheNetwork)
{
    const QString link = rig->server().interfaceName;
    rig->ip(test::NetHost::server, {u"link"_s, u"set"_s, link, u"down"_s});
    // This fixture runs no network monitor: its report of the loss is handed to the model.
    AppModelTestAccess::networkChanged(*model, NetworkRecoveryMonitor::Event::networkUnavailable);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return shows(statusLine()) && !model->isBusy() && !model->isSharing();
    }, 30s));
    EXPECT_EQ(statusLine()->text(), u"Waiting for the local network. Your TV pairing is saved."_s);
    test::saveGrab(panel(), u"FireTVMessages.linkDown"_s);
    rig->ip(test::NetHost::server, {u"link"_s, u"set"_s, link, u"up"_s});
    AppModelTestAccess::networkChanged(*model, NetworkRecoveryMonitor::Event::networkAvailable);
    ASSERT_TRUE(waitUntil([&] {
        processEvents();
        return model->remote().connectionState() == VlcConnectionState::connected && !shows(statusLine());
    }, 60s)) << statusLine()->text().toStdString();
}

// The walk: after each step every message the Fire TV panel and the main window show is the
// step's own; nothing an earlier step set stands.
TEST_F(FireTVMessagesRigTest, EachStepShowsItsOwnMessagesAndNothingOfTheStepsBefore)
{
    const QString address = tv->httpsOrigin() + u'/';
    const QString browse = u"In VLC on your TV, open Browse \u2192 Local Network \u2192 "_s + model->server().name() + u'.';
    const QStringList head{u"panel: Fire TV"_s, u"panel: Sharing"_s, u"panel: VLC Remote Control"_s};
    const QStringList shared = head + QStringList{u"panel: Media library shared"_s, u"panel: "_s + browse};
    const QStringList sharingWithTV = head + QStringList{u"panel: Sharing with "_s + rig->tv().ipv4, u"panel: Stop Sharing to switch TVs."_s};
    const QStringList connected{u"panel: Connected to VLC"_s, u"panel: "_s + address};
    const QStringList saved{u"panel: Saved TV pairing"_s, u"panel: "_s + address};
    const QString link = rig->server().interfaceName;
    const QString started = u"status: Media sharing started."_s;

    // Connect: the saved TV, reached with Reconnect. The status bar still reports the start of
    // sharing, which stands.
    VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::saved);
    click(u"reconnectButton"_s);
    expectMessages(u"1-connected"_s, shared + connected + QStringList{started});

    // Play: the strip names the item VLC plays; the TV fetching it holds the share.
    clickPlay(u"One.mp4"_s);
    tvFetches(u"One.mp4"_s);
    expectMessages(u"2-playing"_s, sharingWithTV + connected + QStringList{u"panel: One.mp4"_s, u"panel: Playing on Fire TV"_s});

    // TV Back: VLC leaves the player and plays nothing; the strip goes with what it showed.
    tv->set({{u"player"_s, QJsonValue::Null}});
    expectMessages(u"3-tvBack"_s, sharingWithTV + connected);

    // TV gone: the saved TV cannot be reached, and the line says what to do on the TV.
    tv->set({{u"away"_s, true}});
    expectMessages(u"4-tvGone"_s, sharingWithTV + saved + QStringList{u"panel: "_s + remoteAccessInstruction}, 60s);
    tv->set({{u"away"_s, false}});
    click(u"reconnectButton"_s);
    expectMessages(u"5-tvBackAgain"_s, sharingWithTV + connected);

    // Link down: the network is the cause, said in the network's words.
    rig->ip(test::NetHost::server, {u"link"_s, u"set"_s, link, u"down"_s});
    AppModelTestAccess::networkChanged(*model, NetworkRecoveryMonitor::Event::networkUnavailable);
    expectMessages(u"6-linkDown"_s, head + saved + QStringList{u"panel: Waiting to share media"_s,
        u"panel: Waiting for the local network. Your TV pairing is saved."_s,
        u"status: Sharing will resume when this computer is awake and connected."_s});

    // Link up: sharing and VLC come back (the TV keeps its hold on the share), and the loss's
    // messages go.
    rig->ip(test::NetHost::server, {u"link"_s, u"set"_s, link, u"up"_s});
    AppModelTestAccess::networkChanged(*model, NetworkRecoveryMonitor::Event::networkAvailable);
    expectMessages(u"7-linkUp"_s, sharingWithTV + connected + QStringList{started}, 60s);

    // Certificate change while the TV holds the share: Reconnect is the way, and it works.
    const QString fingerprint = changeCertificate();
    expectMessages(u"8-certificateChanged"_s, sharingWithTV + saved + QStringList{started,
        u"panel: VLC\u2019s certificate changed. Check the TV address, then choose Reconnect to verify its new certificate."_s});
    click(u"reconnectButton"_s);
    // The sheet over the panel, whose picker waits behind it; then the code entry.
    trustAndPairAgain(fingerprint,
                      sharingWithTV + QStringList{started, u"panel: In VLC, enable Remote Access on Fire OS or Wi-Fi sharing on Vega OS."_s},
                      sharingWithTV + QStringList{started, u"panel: "_s + address, u"panel: Enter the pairing code shown by VLC."_s});
    expectMessages(u"9-pairedAgain"_s, sharingWithTV + connected + QStringList{started});

    // Stop Sharing, then Forget TV.
    click(u"stopSharingButton"_s);
    ASSERT_TRUE(waitUntil([&] { return !model->isSharing() && !model->isBusy() && !model->stoppingSharing(); }));
    expectMessages(u"10-stopped"_s, head + connected + QStringList{u"panel: Not sharing"_s,
                                                                   u"status: Sharing stopped. Your library is remembered."_s});
    click(u"forgetButton"_s);
    // The picker takes the pairing's place and finds no TV (no DIAL responder here).
    expectMessages(u"11-forgotten"_s, head + QStringList{u"panel: Not sharing"_s,
        u"panel: TV forgotten. Choose Start Sharing to make your files available in VLC Browse."_s,
        u"panel: In VLC, enable Remote Access on Fire OS or Wi-Fi sharing on Vega OS."_s,
        u"panel: No Fire TVs found. Wake your TV and search again, or enter its VLC address manually."_s,
        u"status: Sharing stopped. Your library is remembered."_s}, 60s);
}

} // namespace
} // namespace corvane::ui
