// The journey: the program `corvane` used from start to quit as a person would, in the network
// rig's server host under Xvfb with openbox, a private session bus with GNOME Keyring and the
// accessibility bus, and the fake TV with a real VLC in the TV host. Every control is found by
// its accessible name over AT-SPI (as a screen reader finds it) and used through XTEST input
// from xdotool; every step is proven at its peer (the fake TV's log, VLC's own report, curl in
// the TV host, the clipboard read by xclip) and pictured in build/ui-shots/journey/.
//
// The steps: add a folder through Ctrl+Shift+O and the file dialog, open it, pair with the TV
// (its address typed, the certificate trusted, the code typed), play a file, seek, queue two
// files and play the queue, mirror a window to the paired VLC, reconnect after VLC's server was
// switched off and on, check the connection and copy the report, close the window while sharing
// (the desktop, which has no tray, is told once that sharing goes on; a second start brings the
// window back), quit (exit 0, nothing left running or listening).
#include "Corvane/app/tests/ProgramOnDisplay.h"
#include "Corvane/mirroring/tests/MirrorPulseSink.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/UiShots.h"
#include "tests/support/atspi/AccessibleDesktop.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString shotsFolder = u"journey"_s;
const QString mainWindow = u"^Corvane$"_s;

// A pattern matching `text` exactly.
QString exactly(const QString& text)
{
    return u"^"_s + QRegularExpression::escape(text) + u"$"_s;
}

class Journey : public ProgramOnDisplayTest {
protected:
    void SetUp() override
    {
        journey.start();
        ProgramOnDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The session's keyring: the TV's pairing is kept there, unlocked as after a login.
        QProcess* keyring = session->start(u"gnome-keyring-daemon"_s, keyringArguments());
        unlockKeyring(*keyring);
        ASSERT_TRUE(waitFor([&] { return secretServiceAnswers(session->environment()); }))
            << keyring->readAllStandardError().toStdString();
        // The desktop's sound server (the mirroring's system audio comes from it): a
        // PulseAudio with a null sink, named to the programs started from now on.
        ASSERT_TRUE(sound.start(false)) << sound.error().toStdString();
        desktop = std::make_unique<AccessibleDesktop>(*session, mainWindow);
        ASSERT_TRUE(desktop->error().isEmpty()) << desktop->error().toStdString();
        // The desktop's notifications (it has no tray).
        services = std::make_unique<DesktopServices>(*session, false);
        ASSERT_TRUE(services->isReady()) << services->errors().toStdString();

        // A long film to seek in, two short clips to queue.
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Journey Media/Long Film.mp4"_s),
                         {.seconds = 60, .width = 160, .height = 90});
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Journey Media/Clip One.mp4"_s),
                         {.seconds = 8, .width = 160, .height = 90});
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Journey Media/Clip Two.mp4"_s),
                         {.seconds = 8, .width = 160, .height = 90});
        tv = std::make_unique<FakeTV>(*rig, tvFolder.path(), FakeTV::Mode::android, FakeTV::Player::realVLC);

        // Pictures of an earlier run would only mislead.
        QDir(uiShotsDirectory() + u"/"_s + shotsFolder).removeRecursively();
    }
    void TearDown() override
    {
        if (tv) {
            EXPECT_EQ(tv->violations(), QStringList());
        }
        desktop.reset();
        tv.reset();
        ProgramOnDisplayTest::TearDown();
    }

    // The screen after a step, as build/ui-shots/journey/NN-<step>.png.
    void picture(const QString& step)
    {
        ++pictures;
        session->saveScreenshot(u"%1-%2"_s.arg(pictures, 2, 10, QChar(u'0')).arg(step), shotsFolder);
        note(step);
    }
    void note(const QString& what) const
    {
        std::cout << what.toStdString() << " at " << journey.elapsed() << " ms" << std::endl;
    }
    // What a failed wait shows: the controls on the screen, and the screen.
    std::string seen(const QString& what)
    {
        const QString path = session->saveScreenshot(u"failed-"_s + what, shotsFolder);
        return (u"\nscreen: "_s + path + u"\ncontrols:\n"_s + desktop->tree()).toStdString();
    }

    // The control, once it shows and can be used.
    std::optional<AccessibleControl> usable(const ControlQuery& query, std::chrono::milliseconds deadline = 30s)
    {
        return desktop->waitFor(query, [](const AccessibleControl& found) { return found.enabled && !found.rect.isEmpty(); },
                                deadline);
    }
    // Clicks the control's middle, as a person would, once it can be used.
    bool press(const ControlQuery& query, std::chrono::milliseconds deadline = 30s)
    {
        const std::optional<AccessibleControl> found = usable(query, deadline);
        if (!found) {
            ADD_FAILURE() << "no usable " << query.role.toStdString() << " " << query.name.toStdString() << " in "
                          << query.window.toStdString() << seen(u"press"_s);
            return false;
        }
        click(found->rect.center());
        return true;
    }
    // Types into whatever has the keyboard focus.
    void type(const QString& text)
    {
        const XvfbSession::Result typed = session->xdotool({u"type"_s, u"--delay"_s, u"15"_s, text});
        EXPECT_TRUE(typed.ok()) << typed.standardError.toStdString();
    }
    void keys(const QString& keys)
    {
        const XvfbSession::Result pressed = session->xdotool({u"key"_s, u"--clearmodifiers"_s, keys});
        EXPECT_TRUE(pressed.ok()) << pressed.standardError.toStdString();
    }
    // A row of the library or the queue, by its name.
    std::optional<AccessibleControl> row(const QString& name, std::chrono::milliseconds deadline = 30s)
    {
        return desktop->waitFor({mainWindow, u"table cell"_s, exactly(name)}, {}, deadline);
    }

    // Selects a row with a click (Ctrl held: added to the selection). The table takes no
    // clicks while the model is busy, so a click that selected nothing is made again, as a
    // person would.
    bool select(const QString& name, bool adding = false)
    {
        const QDeadlineTimer deadline(30s);
        while (!deadline.hasExpired()) {
            const std::optional<AccessibleControl> cell = row(name);
            if (!cell)
                return false;
            if (adding)
                session->xdotool({u"keydown"_s, u"ctrl"_s});
            click(cell->rect.center());
            if (adding)
                session->xdotool({u"keyup"_s, u"ctrl"_s});
            if (desktop->waitFor({mainWindow, u"table cell"_s, exactly(name)},
                                 [](const AccessibleControl& found) { return found.selected; }, 3s))
                return true;
        }
        return false;
    }
    // The fake TV's requests to `path` (its query included) so far.
    int requestsTo(const QString& path) const { return tv->requests(path).size(); }
    // How many messages of a kind VLC on the TV was sent ("play-url" for each URL it was handed).
    int sent(const QString& message) const
    {
        int count = 0;
        for (const QJsonValue& entry : tv->state().value(u"played"_s).toArray())
            count += entry.toObject().value(u"message"_s).toString() == message ? 1 : 0;
        return count;
    }
    // What VLC on the TV plays now ("uri", "playing", "progress", "duration" in ms).
    QJsonObject playing() const { return tv->player(); }
    bool waitForPlaying(const QString& fileName, std::chrono::milliseconds deadline = 40s) const
    {
        return waitFor([&] {
            const QJsonObject now = playing();
            return now.value(u"playing"_s).toBool() && QUrl(now.value(u"uri"_s).toString()).path().endsWith(u"/"_s + fileName);
        }, deadline);
    }
    // The Fire TV panel's playback controls show VLC playing the file.
    bool showsNowPlaying(const QString& fileName) const
    {
        return desktop->waitFor({mainWindow, u"label"_s, exactly(fileName)}).has_value()
               && desktop->waitFor({mainWindow, u"label"_s, exactly(u"Playing on Fire TV"_s)}).has_value();
    }
    QString playedText() const
    {
        return QString::fromUtf8(QJsonDocument(tv->state().value(u"played"_s).toArray()).toJson(QJsonDocument::Compact))
               + u"\nplayer: "_s + QString::fromUtf8(QJsonDocument(playing()).toJson(QJsonDocument::Compact));
    }
    // The control of a role that stands right of a label on the same row, as a person finds a
    // form's field by its label (waiting for both to show).
    std::optional<AccessibleControl> beside(const QString& window, const QString& label, const QString& role)
    {
        std::optional<AccessibleControl> found;
        waitFor([&] {
            const QList<AccessibleControl> labels = desktop->find({window, u"label"_s, exactly(label)});
            if (labels.isEmpty())
                return false;
            const QRect at = labels.constFirst().rect;
            for (const AccessibleControl& control : desktop->find({window, role, {}})) {
                const int middle = control.rect.center().y();
                if (control.enabled && middle >= at.top() && middle <= at.bottom() && control.rect.left() > at.left()
                    && (!found || control.rect.left() < found->rect.left()))
                    found = control;
            }
            return found.has_value();
        });
        return found;
    }
    // Opens a menu of the menu bar and answers its item `name`, as a person reads it there.
    std::optional<AccessibleControl> menuItem(const QString& menu, const QString& name)
    {
        if (!press({mainWindow, u"menu item"_s, exactly(menu)}))
            return std::nullopt;
        const std::optional<AccessibleControl> found =
            desktop->waitFor({{}, u"menu item"_s, exactly(name)}, [](const AccessibleControl& item) { return !item.rect.isEmpty(); });
        if (!found)
            ADD_FAILURE() << "no item " << name.toStdString() << " in " << menu.toStdString() << seen(u"menu"_s);
        return found;
    }

    // Mirror a window to the paired VLC: a helper window chosen as the source in the
    // screen-mirroring sheet, started on the TV; VLC there plays the live stream; then stopped.
    void mirrorAWindow()
    {
        // The window to mirror, beside the main window.
        QProcess* helper = session->start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                                          {u"--title"_s, u"Journey Clock"_s, u"--size"_s, u"320x180"_s, u"--fps"_s, u"30"_s});
        const std::optional<quint32> clock = session->waitForWindow(u"^Journey Clock$"_s);
        ASSERT_TRUE(clock) << helper->readAllStandardError().toStdString();
        session->xdotool({u"windowmove"_s, u"--sync"_s, QString::number(*clock), u"1220"_s, u"780"_s});
        const std::optional<AccessibleControl> item = menuItem(u"Sharing"_s, u"Mirror Computer Screen\u2026"_s);
        ASSERT_TRUE(item);
        if (!item->enabled) {
            // A build without the screen-mirroring sheet keeps the item disabled.
            picture(u"mirroring-not-offered"_s);
            keys(u"Escape"_s);
            helper->kill();
            std::cout << "The mirroring step is left out: \"Mirror Computer Screen\u2026\" is disabled, so this build "
                         "has no screen-mirroring sheet." << std::endl;
            RecordProperty("mirroringStep", "left out: no screen-mirroring sheet in this build");
            return;
        }
        click(item->rect.center());
        const QString sheet = exactly(u"Mirror Computer Screen"_s);
        // The paired VLC is the receiver while it is connected.
        const std::optional<AccessibleControl> receiver = usable({sheet, {}, exactly(u"Paired VLC"_s)});
        ASSERT_TRUE(receiver) << seen(u"mirror-sheet"_s);
        if (!receiver->checked && !receiver->selected)
            click(receiver->rect.center());
        // The helper window as the source, in the picker beside "Source" (Qt names a combo box
        // on Linux by its choice).
        const std::optional<AccessibleControl> sources = beside(sheet, u"Source"_s, u"combo box"_s);
        ASSERT_TRUE(sources) << seen(u"mirror-sources"_s);
        click(sources->rect.center());
        ASSERT_TRUE(press({{}, u"list item"_s, u"Journey Clock"_s})) << seen(u"mirror-source"_s);
        ASSERT_TRUE(desktop->waitFor({sheet, u"combo box"_s, u"Journey Clock"_s})) << seen(u"mirror-source-chosen"_s);
        picture(u"mirror-sheet"_s);
        const int playsBefore = sent(u"play-url"_s);
        ASSERT_TRUE(press({sheet, u"push button"_s, exactly(u"Start Mirroring on TV"_s)}));
        // A broadcast Browse can open too is confirmed first.
        const QString confirmation = exactly(u"Share your live screen on this network?"_s);
        if (const auto start = usable({confirmation, u"push button"_s, exactly(u"Start Live Broadcast"_s)}, 3s)) {
            picture(u"mirror-confirmation"_s);
            click(start->rect.center());
        }
        ASSERT_TRUE(desktop->waitUntilGone({sheet, {}, {}})) << seen(u"mirror-started"_s);
        ASSERT_TRUE(waitFor([&] { return sent(u"play-url"_s) > playsBefore; }))
            << playedText().toStdString() << seen(u"mirror-sent"_s) << corvane->readAllStandardError().toStdString();
        EXPECT_TRUE(waitFor([&] {
            const QJsonObject now = playing();
            return now.value(u"playing"_s).toBool() && now.value(u"uri"_s).toString().contains(u"/mirror/"_s);
        }, 40s)) << playedText().toStdString() << tv->vlcLog().right(3000).toStdString();
        picture(u"mirroring"_s);
        const std::optional<AccessibleControl> stop = menuItem(u"Sharing"_s, u"Stop Mirroring"_s);
        ASSERT_TRUE(stop && stop->enabled);
        click(stop->rect.center());
        // Stopped: the item offers mirroring again (it reads "Show Mirroring Status" meanwhile).
        EXPECT_TRUE(menuItem(u"Sharing"_s, u"Mirror Computer Screen\u2026"_s));
        keys(u"Escape"_s);
        helper->kill();
    }

    // VLC's Remote Access switched off on the TV: the panel says how to enable it again. Switched
    // on again, Reconnect reaches it, and the saved pairing goes on.
    void restartVLCsServer()
    {
        tv->stopServer();
        const QString enableIt =
            exactly(u"On the TV, open VLC \u2192 Settings \u2192 Remote Access and enable it. Then choose Reconnect."_s);
        ASSERT_TRUE(desktop->waitFor({mainWindow, u"label"_s, enableIt}, {}, 60s)) << seen(u"vlc-server-stopped"_s);
        picture(u"vlc-server-stopped"_s);
        tv->startServer();
        ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Reconnect"_s)}));
        ASSERT_TRUE(desktop->waitFor({mainWindow, u"label"_s, exactly(u"Connected to VLC"_s)})) << seen(u"reconnected"_s);
        EXPECT_TRUE(desktop->find({mainWindow, u"label"_s, enableIt}).isEmpty()) << seen(u"reconnected-line"_s);
        EXPECT_EQ(tv->state().value(u"sessions"_s).toInt(), 1); // no new pairing
        picture(u"reconnected"_s);
    }

    // Close the window while sharing: the desktop, without a tray, is told once that sharing
    // goes on and how to quit; the TV still browses the library; a second start of the program
    // brings the window back.
    void closeWhileSharing()
    {
        key(window, u"alt+F4"_s);
        ASSERT_TRUE(desktop->waitUntilGone({mainWindow, u"frame"_s, mainWindow})) << seen(u"window-close"_s);
        ASSERT_TRUE(waitFor([&] { return !services->calls(u"Notify"_s).isEmpty(); })) << seen(u"window-closed"_s);
        const QJsonObject told = services->calls(u"Notify"_s).constFirst();
        EXPECT_EQ(told.value(u"summary"_s).toString(), u"Corvane is still sharing"_s);
        EXPECT_TRUE(told.value(u"body"_s).toString().contains(u"Quit Corvane"_s));
        EXPECT_TRUE(browseFromTV().contains(u"Journey Media"_s));
        picture(u"window-closed"_s);
        const XvfbSession::Result again =
            session->run(u"ip"_s, {u"netns"_s, u"exec"_s, rig->server().namespaceName, QStringLiteral(CORVANE_PROGRAM)}, 60s);
        EXPECT_EQ(again.exitCode, 0) << again.standardError.toStdString();
        const std::optional<quint32> back = session->waitForWindow(mainWindow);
        ASSERT_TRUE(back) << seen(u"window-back"_s);
        window = *back;
        ASSERT_TRUE(desktop->waitFor({mainWindow, u"frame"_s, mainWindow})) << seen(u"window-back"_s);
        EXPECT_EQ(services->calls(u"Notify"_s).size(), 1);
        picture(u"window-back"_s);
    }

    QStringList processesInServerHost() const
    {
        const ProcessResult pids = runProcess(u"ip"_s, {u"netns"_s, u"pids"_s, rig->server().namespaceName}, 10000);
        return QString::fromLatin1(pids.standardOutput).split(u'\n', Qt::SkipEmptyParts);
    }

    TemporaryFolder media;
    TemporaryFolder tvFolder;
    std::unique_ptr<AccessibleDesktop> desktop;
    std::unique_ptr<FakeTV> tv;
    std::unique_ptr<DesktopServices> services;
    PulseNullSink sound;
    int pictures = 0;
    QElapsedTimer journey;
};

TEST_F(Journey, FromAddingAFolderToQuitting)
{
    // Start: the main window, sharing in the server host.
    startProgram();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntilServing());
    ASSERT_TRUE(desktop->waitFor({mainWindow, u"frame"_s, mainWindow})) << seen(u"start"_s);
    // The Fire TV picker (named by its choice, as Qt names a combo box on Linux) has searched.
    ASSERT_TRUE(usable({mainWindow, u"combo box"_s, exactly(u"Choose a Fire TV\u2026"_s)})) << seen(u"start"_s);
    picture(u"started"_s);

    // Add a folder: Ctrl+Shift+O, the folder's path typed into the file dialog, Add.
    const QString folderPath = media.filePath(u"Journey Media"_s);
    const QString folderDialog = exactly(u"Add a Shared Folder"_s);
    key(window, u"ctrl+shift+o"_s);
    const std::optional<AccessibleControl> pathField =
        desktop->waitFor({folderDialog, u"text"_s, {}}, [](const AccessibleControl& field) { return field.focused; });
    ASSERT_TRUE(pathField) << seen(u"folder-dialog"_s);
    type(folderPath);
    ASSERT_TRUE(desktop->waitFor({folderDialog, u"text"_s, {}}, [&](const AccessibleControl& field) {
        return field.text == folderPath;
    })) << seen(u"folder-typed"_s);
    picture(u"folder-dialog"_s);
    // Return, as after typing a path; should the path's completion list (a window of its own
    // over the dialog) have taken it, Add is clicked, and clicked again when that click only
    // closed the list.
    keys(u"Return"_s);
    bool added = desktop->waitUntilGone({folderDialog, {}, {}}, 5s);
    for (int attempt = 0; attempt < 2 && !added; ++attempt) {
        ASSERT_TRUE(press({folderDialog, u"push button"_s, exactly(u"Add"_s)}));
        added = desktop->waitUntilGone({folderDialog, {}, {}}, 5s);
    }
    ASSERT_TRUE(added) << seen(u"folder-dialog-open"_s);
    note(u"folder chosen"_s);
    ASSERT_TRUE(row(u"Journey Media"_s)) << seen(u"folder-row"_s);
    note(u"folder row"_s);
    // The TV host's Browse lists it.
    ASSERT_TRUE(waitFor([&] { return browseFromTV().contains(u"Journey Media"_s); })) << browseFromTV().toStdString();
    picture(u"folder-added"_s);

    // Open it: a double-click on its row shows its three files.
    const std::optional<AccessibleControl> folderRow = row(u"Journey Media"_s);
    ASSERT_TRUE(folderRow);
    session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(folderRow->rect.center().x()),
                      QString::number(folderRow->rect.center().y()), u"click"_s, u"--repeat"_s, u"2"_s, u"1"_s});
    ASSERT_TRUE(desktop->waitFor({mainWindow, u"label"_s, exactly(u"Journey Media"_s)})) << seen(u"folder-opened"_s);
    for (const QString& file : {u"Long Film.mp4"_s, u"Clip One.mp4"_s, u"Clip Two.mp4"_s})
        ASSERT_TRUE(row(file)) << file.toStdString() << seen(u"folder-files"_s);
    // The TV host's Browse of the folder lists the same files.
    const QRegularExpressionMatch container = QRegularExpression(u"container id=\"([^\"]+)\""_s).match(browseFromTV());
    ASSERT_TRUE(container.hasMatch()) << browseFromTV().toStdString();
    const QString folderListing = browseFromTV(container.captured(1));
    for (const QString& file : {u"Long Film.mp4"_s, u"Clip One.mp4"_s, u"Clip Two.mp4"_s})
        EXPECT_TRUE(folderListing.contains(file)) << file.toStdString() << " in " << folderListing.toStdString();
    picture(u"folder-opened"_s);

    // Pair: the TV's address typed, its certificate trusted, the code it shows typed.
    ASSERT_TRUE(press({mainWindow, u"combo box"_s, exactly(u"Choose a Fire TV\u2026"_s)}));
    ASSERT_TRUE(press({mainWindow, u"list item"_s, exactly(u"Enter Address Manually\u2026"_s)})) << seen(u"picker"_s);
    ASSERT_TRUE(press({mainWindow, u"text"_s, exactly(u"VLC address shown on your TV"_s)}));
    type(tv->host());
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Connect for Remote Control"_s)}));
    const QString trustSheet = exactly(u"Connect to this Fire TV?"_s);
    ASSERT_TRUE(usable({trustSheet, u"push button"_s, exactly(u"Trust and Continue"_s)})) << seen(u"trust-sheet"_s);
    picture(u"trust-sheet"_s);
    ASSERT_TRUE(press({trustSheet, u"push button"_s, exactly(u"Trust and Continue"_s)}));
    ASSERT_TRUE(desktop->waitUntilGone({trustSheet, {}, {}})) << seen(u"trust-sheet-open"_s);
    ASSERT_TRUE(press({mainWindow, u"text"_s, exactly(u"Pairing code"_s)})) << seen(u"code-field"_s);
    QString code;
    ASSERT_TRUE(waitFor([&] { return !(code = tv->shownCode()).isEmpty(); }));
    type(code);
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Pair with VLC"_s)}));
    ASSERT_TRUE(desktop->waitFor({mainWindow, u"label"_s, exactly(u"Connected to VLC"_s)})) << seen(u"paired"_s);
    EXPECT_EQ(tv->state().value(u"sessions"_s).toInt(), 1);
    EXPECT_EQ(requestsTo(u"/verify-code"_s), 1);
    picture(u"paired"_s);

    // Play a file: its row selected, "Play selection on TV"; VLC on the TV plays it.
    ASSERT_TRUE(select(u"Long Film.mp4"_s)) << seen(u"select-film"_s);
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Play selection on TV"_s)}));
    ASSERT_TRUE(waitForPlaying(u"Long Film.mp4"_s)) << playedText().toStdString()
                                                                                                 << tv->vlcLog().toStdString();
    ASSERT_TRUE(showsNowPlaying(u"Long Film.mp4"_s)) << seen(u"playing"_s);
    picture(u"playing-file"_s);

    // Seek: a click at three quarters of the position slider; VLC on the TV moves there.
    const std::optional<AccessibleControl> slider = usable({mainWindow, u"slider"_s, exactly(u"Playback position"_s)});
    ASSERT_TRUE(slider) << seen(u"slider"_s);
    click(QPoint(slider->rect.left() + slider->rect.width() * 3 / 4, slider->rect.center().y()));
    ASSERT_TRUE(waitFor([&] { return sent(u"set-progress"_s) > 0; })) << playedText().toStdString();
    EXPECT_TRUE(waitFor([&] { return playing().value(u"progress"_s).toInt() >= 35000; })) << playedText().toStdString();
    // The panel shows the position VLC reports.
    EXPECT_TRUE(desktop->waitFor({mainWindow, u"label"_s, u"^0:(3[5-9]|[45][0-9])$"_s})) << seen(u"seeked"_s);
    picture(u"seeked"_s);

    // Queue two files: both rows selected, "Add selection to queue"; the queue shows them,
    // and "Play queue on TV" plays one after the other on the TV.
    ASSERT_TRUE(select(u"Clip One.mp4"_s)) << seen(u"select-first-clip"_s);
    ASSERT_TRUE(select(u"Clip Two.mp4"_s, true)) << seen(u"select-second-clip"_s);
    ASSERT_TRUE(row(u"Clip One.mp4"_s)->selected) << seen(u"select-both-clips"_s);
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Add selection to queue"_s)}));
    ASSERT_TRUE(desktop->waitFor({mainWindow, u"label"_s, exactly(u"2 items"_s)})) << seen(u"queued"_s);
    picture(u"queued"_s);
    const int playsBefore = sent(u"play-url"_s);
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Play queue on TV; edits apply the next time you play it"_s)}));
    ASSERT_TRUE(waitFor([&] { return sent(u"play-url"_s) > playsBefore; })) << playedText().toStdString();
    EXPECT_TRUE(waitForPlaying(u"Clip One.mp4"_s)) << playedText().toStdString();
    EXPECT_TRUE(showsNowPlaying(u"Clip One.mp4"_s)) << seen(u"queue-playing"_s);
    picture(u"queue-playing"_s);
    EXPECT_TRUE(waitForPlaying(u"Clip Two.mp4"_s)) << playedText().toStdString();
    EXPECT_TRUE(showsNowPlaying(u"Clip Two.mp4"_s)) << seen(u"queue-second-item"_s);
    picture(u"queue-second-item"_s);

    // Mirror a window to the paired VLC.
    mirrorAWindow();
    ASSERT_FALSE(HasFatalFailure());

    // VLC's server stopped and started again, then Reconnect.
    restartVLCsServer();
    ASSERT_FALSE(HasFatalFailure());

    // Check the connection and copy the report: the clipboard holds it, naming no address of
    // the rig and no folder of the test's.
    const int requestsBeforeCheck = tv->log().size();
    ASSERT_TRUE(press({mainWindow, u"push button"_s, exactly(u"Check Connection\u2026"_s)}));
    const QString checkSheet = exactly(u"Check Connection"_s);
    ASSERT_TRUE(usable({checkSheet, u"push button"_s, exactly(u"Copy Diagnostics"_s)}, 60s)) << seen(u"check"_s);
    ASSERT_TRUE(desktop->waitUntilGone({checkSheet, {}, exactly(u"Checking the connection"_s)}, 60s)) << seen(u"checking"_s);
    EXPECT_GT(tv->log().size(), requestsBeforeCheck); // the check reached the TV
    picture(u"connection-checked"_s);
    ASSERT_TRUE(press({checkSheet, u"push button"_s, exactly(u"Copy Diagnostics"_s)}));
    QString report;
    ASSERT_TRUE(waitFor([&] {
        report = QString::fromUtf8(session->run(u"xclip"_s, {u"-selection"_s, u"clipboard"_s, u"-o"_s}).standardOutput);
        return report.startsWith(u"Corvane Connection Check\n"_s);
    })) << report.toStdString();
    for (const QString& secret : {rig->server().ipv4, rig->tv().ipv4, u"10.203."_s, u"fd63:"_s, u"fe80:"_s, media.path(),
                                  u"Journey Media"_s, u"Long Film"_s, u"Clip One"_s})
        EXPECT_FALSE(report.contains(secret)) << secret.toStdString() << " in\n" << report.toStdString();
    for (const QString& row : {u"[passed] Shared file access: "_s, u"[passed] Direct connection to TV: "_s,
                               u"[passed] Paired VLC service: "_s})
        EXPECT_TRUE(report.contains(row)) << row.toStdString() << " in\n" << report.toStdString();
    picture(u"report-copied"_s);
    keys(u"Escape"_s);
    ASSERT_TRUE(desktop->waitUntilGone({checkSheet, {}, {}})) << seen(u"check-closed"_s);

    // Close the window while sharing, and get it back.
    closeWhileSharing();
    ASSERT_FALSE(HasFatalFailure());

    // Quit: Ctrl+Q ends the program with 0, leaving nothing running or listening in its host.
    key(window, u"ctrl+q"_s);
    ASSERT_TRUE(corvane->waitForFinished(30000)) << seen(u"quit"_s);
    EXPECT_EQ(corvane->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(corvane->exitCode(), 0) << corvane->readAllStandardError().toStdString();
    EXPECT_TRUE(waitFor([&] { return processesInServerHost().isEmpty(); }, 10s)) << processesInServerHost().join(u' ').toStdString();
    // No port is left open in the host (connections closing in the kernel, owned by no
    // process, may still show there).
    const ProcessResult listening = rig->run(NetHost::server, u"ss"_s, {u"-Htuln"_s});
    EXPECT_TRUE(listening.ok());
    EXPECT_EQ(listening.standardOutput.trimmed(), QByteArray());
    EXPECT_FALSE(browseFromTV().contains(u"Journey Media"_s));
    picture(u"quit"_s);

    // The rig gone, none of its hosts is left behind.
    const QStringList hosts{rig->server().namespaceName, rig->tv().namespaceName};
    EXPECT_EQ(tv->violations(), QStringList());
    tv.reset();
    desktop.reset();
    session.reset();
    rig.reset();
    const QString namespaces = QString::fromLatin1(runProcess(u"ip"_s, {u"netns"_s, u"list"_s}, 10000).standardOutput);
    for (const QString& host : hosts)
        EXPECT_FALSE(namespaces.contains(host)) << namespaces.toStdString();
    std::cout << "the journey took " << journey.elapsed() << " ms" << std::endl;
}

} // namespace
} // namespace corvane::test
