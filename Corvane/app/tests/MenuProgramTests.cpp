// The menu bar of the program `corvane` as a user meets it on an X display, started inside the
// network rig's server host with curl in the TV host as the TV; keys are XTEST input from
// xdotool. Help opens the help installed beside the program through xdg-open (a recording
// browser); About opens from the Help menu and its Ctrl+N brings back a closed main window and
// does nothing while one shows; Ctrl+O and Ctrl+Shift+O open the two panels (a file chosen in
// the first is shared); Ctrl+Shift+C copies the selected file's stream URL, which the TV host
// reads as partial content; Ctrl+Alt+I shows the Fire TV column again; Ctrl+R reads the
// library again, so a shared file grown meanwhile (a change no watch follows) shows its new
// size only then; Ctrl+Return, with no TV paired, does nothing. Ctrl+, opens the one Settings
// window. About and Settings open centred on the main window and wholly on the screen, whatever
// the window manager's own placing.
#include "Corvane/app/tests/ProgramOnDisplay.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString program = QStringLiteral(CORVANE_PROGRAM);

class MenuProgram : public ProgramOnDisplayTest {
protected:
    void SetUp() override
    {
        ProgramOnDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A browser that writes each address it gets to a file: xdg-open runs it through
        // BROWSER, with no desktop's handlers to find.
        QFile script(folder.filePath(u"browser.sh"_s));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browserLog().toUtf8() + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // For the programs started from now on (the window manager keeps its own folders).
        const QString empty = folder.mkdir(u"empty"_s);
        for (const auto& [name, value] : {std::pair{"BROWSER", script.fileName()}, std::pair{"XDG_DATA_DIRS", empty},
                                          std::pair{"XDG_CONFIG_DIRS", empty}}) {
            saved.emplace_back(name, qgetenv(name));
            qputenv(name, value.toUtf8());
        }
        makeMediaFixture(MediaFixture::mp4IndexAtFront, movie(), {.seconds = 2, .width = 160, .height = 90});
    }
    void TearDown() override
    {
        ProgramOnDisplayTest::TearDown();
        for (const auto& [name, value] : saved)
            qputenv(name, value);
    }

    QString movie() const { return folder.filePath(u"Media/Movie.mp4"_s); }
    QString browserLog() const { return folder.filePath(u"opened.txt"_s); }
    QStringList browserOpened() const
    {
        QFile file(browserLog());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts) : QStringList();
    }

    void launch()
    {
        startProgram();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntilServing());
        // The start-up operation holds the model until sharing runs.
        QThread::msleep(1000);
    }
    QStringList windowsNamed(const QString& title) const
    {
        return QString::fromLatin1(session->xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, title}).standardOutput)
            .split(u'\n', Qt::SkipEmptyParts);
    }
    bool waitForNoWindow(const QString& title) const
    {
        return waitFor([&] { return windowsNamed(title).isEmpty(); });
    }
    // The dark (text) pixels of the screen's rectangle from `from` to `to`.
    int ink(QPoint from, QPoint to) const
    {
        const QImage screen = session->screenshot();
        int dark = 0;
        for (int y = from.y(); y < to.y(); ++y)
            for (int x = from.x(); x < to.x(); ++x)
                dark += qGray(screen.pixel(x, y)) < 100 ? 1 : 0;
        return dark;
    }
    // A window's client area on the screen.
    QRect placeOf(quint32 id) const
    {
        const QString text = QString::fromLatin1(session->run(u"xwininfo"_s, {u"-id"_s, QString::number(id)}).standardOutput);
        const auto value = [&text](const QString& name) {
            return QRegularExpression(name + u":\\s+(-?\\d+)"_s).match(text).captured(1).toInt();
        };
        return QRect(value(u"Absolute upper-left X"_s), value(u"Absolute upper-left Y"_s), value(u"Width"_s), value(u"Height"_s));
    }
    // `secondary` lies on the screen, its middle near the main window's (a title bar apart at most).
    void expectCentredOnMain(quint32 secondary) const
    {
        const QRect main = placeOf(window), shown = placeOf(secondary);
        EXPECT_TRUE(QRect(0, 0, 1600, 1000).contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        EXPECT_LE((shown.center() - main.center()).manhattanLength(), 40)
            << shown.center().x() << "," << shown.center().y() << " for " << main.center().x() << "," << main.center().y();
    }
    // The Fire TV column's heading: drawn while the column shows.
    int inspectorInk() const
    {
        const QPoint at = origin();
        return ink(at + QPoint(880, 70), at + QPoint(1000, 100));
    }

    TemporaryFolder folder;
    std::vector<std::pair<const char*, QByteArray>> saved;
};

TEST_F(MenuProgram, HelpAboutAndNewWindow)
{
    launch();
    ASSERT_FALSE(HasFatalFailure());
    // Help: the first item of the Help menu opens the help installed beside the program.
    key(window, u"alt+h"_s);
    session->saveScreenshot(u"MenuProgram.help-menu"_s);
    key(window, u"Return"_s);
    ASSERT_TRUE(waitFor([&] { return !browserOpened().isEmpty(); }));
    const QUrl help(browserOpened().constFirst());
    EXPECT_EQ(help.fileName(), u"Help.html"_s) << help.toString().toStdString();
    EXPECT_TRUE(QFileInfo(help.toLocalFile()).isFile()) << help.toString().toStdString();
    EXPECT_EQ(QFileInfo(help.toLocalFile()).canonicalPath(),
              QFileInfo(QFileInfo(program).path() + u"/../share/corvane"_s).canonicalFilePath());

    // About is the Help menu's last item.
    key(window, u"alt+h"_s);
    key(window, u"Up"_s);
    key(window, u"Return"_s);
    const std::optional<quint32> about = session->waitForWindow(u"^About Corvane$"_s);
    ASSERT_TRUE(about);
    QThread::msleep(500);
    session->saveScreenshot(u"MenuProgram.about"_s);
    expectCentredOnMain(*about);

    // Ctrl+N there while the main window shows: nothing new.
    key(*about, u"ctrl+n"_s);
    QThread::msleep(800);
    EXPECT_EQ(windowsNamed(mainTitle).size(), 1);
    // The main window closed (sharing goes on): Ctrl+N in About brings one back, only one.
    key(window, u"alt+F4"_s);
    ASSERT_TRUE(waitForNoWindow(mainTitle));
    key(*about, u"ctrl+n"_s);
    const std::optional<quint32> back = session->waitForWindow(mainTitle);
    ASSERT_TRUE(back);
    QThread::msleep(500);
    key(*about, u"ctrl+n"_s);
    QThread::msleep(800);
    EXPECT_EQ(windowsNamed(mainTitle).size(), 1);
    EXPECT_EQ(corvane->state(), QProcess::Running);
}

TEST_F(MenuProgram, ControlCommaOpensOneSettingsWindow)
{
    launch();
    ASSERT_FALSE(HasFatalFailure());
    // The first opening shows General, titled by its pane.
    key(window, u"ctrl+comma"_s);
    const std::optional<quint32> settings = session->waitForWindow(u"^General$"_s);
    ASSERT_TRUE(settings);
    QThread::msleep(500);
    session->saveScreenshot(u"MenuProgram.settings"_s);
    expectCentredOnMain(*settings);
    // Again, from Settings itself: still one window.
    key(*settings, u"ctrl+comma"_s);
    QThread::msleep(800);
    EXPECT_EQ(windowsNamed(u"^General$"_s).size(), 1);
    EXPECT_EQ(corvane->state(), QProcess::Running);
}

TEST_F(MenuProgram, LibraryShortcuts)
{
    launch();
    ASSERT_FALSE(HasFatalFailure());
    // Ctrl+Shift+O: the folder panel; Escape closes it.
    key(window, u"ctrl+shift+o"_s);
    const std::optional<quint32> folders = session->waitForWindow(u"^Add a Shared Folder$"_s);
    ASSERT_TRUE(folders);
    key(*folders, u"Escape"_s);
    ASSERT_TRUE(waitForNoWindow(u"^Add a Shared Folder$"_s));

    // Ctrl+O: the file panel; the movie typed there is shared.
    key(window, u"ctrl+o"_s);
    const std::optional<quint32> files = session->waitForWindow(u"^Add Media Files$"_s);
    ASSERT_TRUE(files);
    type(*files, movie());
    key(*files, u"Return"_s);
    ASSERT_TRUE(waitForNoWindow(u"^Add Media Files$"_s));
    ASSERT_TRUE(waitFor([&] { return browseFromTV().contains(u"Movie.mp4"_s); }, std::chrono::seconds(30))) << browseFromTV().toStdString();

    // A video shared on its own: the program offers to read its folder; not now.
    const std::optional<quint32> offer = session->waitForWindow(u"^Allow Subtitles and Artwork$"_s);
    ASSERT_TRUE(offer);
    key(*offer, u"Escape"_s);
    ASSERT_TRUE(waitForNoWindow(u"^Allow Subtitles and Artwork$"_s));

    // The row selected from the keyboard, then Ctrl+Shift+C: its stream URL on the clipboard.
    const QPoint at = origin();
    ASSERT_TRUE(waitFor([&] { return ink(at + QPoint(230, 160), at + QPoint(500, 190)) > 20; }))
        << session->saveScreenshot(u"MenuProgram.no-row"_s).toStdString();
    click(at + QPoint(500, 600));
    key(window, u"Down"_s);
    session->saveScreenshot(u"MenuProgram.selected"_s);
    key(window, u"ctrl+shift+c"_s);
    QString copied;
    EXPECT_TRUE(waitFor([&] {
        copied = QString::fromUtf8(session->run(u"xclip"_s, {u"-selection"_s, u"clipboard"_s, u"-o"_s}).standardOutput);
        return copied.startsWith(u"http://"_s);
    })) << copied.toStdString();
    const ProcessResult range = rig->run(
        NetHost::tv, u"curl"_s, {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s, u"-r"_s, u"0-99"_s, copied});
    EXPECT_EQ(range.standardOutput, "206") << copied.toStdString();
    EXPECT_TRUE(copied.endsWith(u"/Movie.mp4"_s)) << copied.toStdString();

    // Ctrl+Return with no TV paired: the item is disabled, so nothing happens.
    key(window, u"ctrl+Return"_s);
    QThread::msleep(500);
    EXPECT_EQ(corvane->state(), QProcess::Running);

    // Ctrl+Alt+I: the Fire TV column, hidden through the toolbar, shows again.
    ASSERT_TRUE(waitFor([&] { return inspectorInk() > 20; }));
    const QPoint toggle = at + QPoint(1140, 40);
    click(toggle);
    EXPECT_TRUE(waitFor([&] { return inspectorInk() < 5; })) << inspectorInk();
    key(window, u"ctrl+alt+i"_s);
    EXPECT_TRUE(waitFor([&] { return inspectorInk() > 20; })) << inspectorInk();
    session->saveScreenshot(u"MenuProgram.library"_s);

    // Ctrl+R: the movie grown meanwhile; its row shows the new size only when the library is
    // read again. (A file gone, put back or unreadable is followed on disk and refreshes by
    // itself; one that only changed its content is not.)
    const auto row = [&] { return session->screenshot().copy(QRect(at + QPoint(200, 160), QSize(640, 30))); };
    const QImage before = row();
    {
        QFile grown(movie());
        ASSERT_TRUE(grown.open(QIODevice::Append));
        const QByteArray more(8 * 1024 * 1024, '\0');
        ASSERT_EQ(grown.write(more), more.size());
    }
    QThread::msleep(1500);
    ASSERT_EQ(row(), before) << "the row changed before the refresh";
    key(window, u"ctrl+r"_s);
    EXPECT_TRUE(waitFor([&] { return row() != before; }, std::chrono::seconds(30)));
    session->saveScreenshot(u"MenuProgram.refreshed"_s);
}

} // namespace
} // namespace corvane::test
