// The program `corvane` as a user meets it on an X display, started inside the network rig's
// server host, with curl in the TV host as the TV: the main window's size and its lower
// bound, sharing from the start, closing the window (sharing goes on) and getting it back
// through a second launch, and quitting with Ctrl+Q or signals (sharing ends); and the Fire TV
// inspector's picker finding a Fire TV that a DIAL responder in the TV host describes. With the
// window closed the program stays in sight: on a desktop with a tray through its icon there
// (whose menu shows the window again, holds the Sharing menu and quits), on one without through
// one notification that it keeps sharing.
#include "Corvane/app/tests/ProgramOnDisplay.h"
#include "Corvane/ui/tests/DialResponder.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace corvane::test {
namespace {

const QString program = QStringLiteral(CORVANE_PROGRAM);

QSize windowSize(const XvfbSession& session, quint32 window)
{
    const XvfbSession::Result geometry = session.xdotool(
        {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    const QString text = QString::fromLatin1(geometry.standardOutput);
    const auto value = [&text](const QString& name) {
        const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^%1=(\\d+)$").arg(name),
            QRegularExpression::MultilineOption).match(text);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return QSize(value(QStringLiteral("WIDTH")), value(QStringLiteral("HEIGHT")));
}

bool isViewable(const XvfbSession& session, quint32 window)
{
    const XvfbSession::Result info = session.run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    return info.standardOutput.contains("Map State: IsViewable");
}

// Waits until the window's area on the screen shows drawn content (a mapped window is black
// until its first paint).
bool waitForPaint(const XvfbSession& session)
{
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!deadline.hasExpired()) {
        const QImage screen = session.screenshot();
        QSet<QRgb> colours;
        for (int y = 0; y < screen.height(); y += 8)
            for (int x = 0; x < screen.width(); x += 8)
                colours.insert(screen.pixel(x, y));
        if (colours.size() > 8)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Waits until no Corvane main window is mapped.
bool waitUntilNoMainWindow(const XvfbSession& session)
{
    const QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!deadline.hasExpired()) {
        const XvfbSession::Result found = session.xdotool(
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), mainTitle});
        if (found.standardOutput.trimmed().isEmpty())
            return true;
        QThread::msleep(100);
    }
    return false;
}

// Waits for the program's end; the elapsed time is what the user waits after asking.
struct Ending {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    qint64 milliseconds = 0;
};

Ending waitForEnd(QProcess* process, const QElapsedTimer& since)
{
    Ending ending;
    ending.finished = process->waitForFinished(30000);
    ending.milliseconds = since.elapsed();
    ending.exitCode = process->exitCode();
    ending.status = process->exitStatus();
    return ending;
}

class CorvaneProgram : public ProgramOnDisplayTest {
protected:
    // `corvane` as started on the server host (its display and bus are path sockets, which
    // the host reaches).
    QStringList inServerHost() const
    {
        return {QStringLiteral("netns"), QStringLiteral("exec"), rig->server().namespaceName, program};
    }

    quint32 launch()
    {
        corvane = session->start(QStringLiteral("ip"), inServerHost());
        const std::optional<quint32> window = session->waitForWindow(mainTitle);
        if (!window)
            ADD_FAILURE() << "no main window: " << corvane->readAllStandardError().toStdString();
        return window.value_or(0);
    }

    // One item of the tray icon's menu as the desktop's panel reads it (com.canonical.dbusmenu).
    struct TrayItem {
        int id = 0;
        QString label; // "-" for a separator
        bool visible = true;
        bool enabled = true;
    };
    QString gdbusCall(const QString& service, const QString& path, const QString& method, const QStringList& arguments = {}) const
    {
        const XvfbSession::Result answer = session->run(QStringLiteral("gdbus"),
            QStringList {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), service,
                         QStringLiteral("--object-path"), path, QStringLiteral("--method"), method, QStringLiteral("--")}
                + arguments);
        return QString::fromUtf8(answer.standardOutput + answer.standardError);
    }
    // The menu of the status-notifier item that `service` registered, in order.
    QList<TrayItem> trayMenu(const QString& service, QString* menuPath, QString* answer) const
    {
        const QString property = gdbusCall(service, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                           {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        *menuPath = QRegularExpression(QStringLiteral("objectpath '([^']+)'")).match(property).captured(1);
        const QString layout = gdbusCall(service, *menuPath, QStringLiteral("com.canonical.dbusmenu.GetLayout"),
                                         {QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("[]")});
        *answer = property + layout;
        QList<TrayItem> items;
        auto found = QRegularExpression(QStringLiteral("\\((\\d+), \\{([^{}]*)\\}")).globalMatch(layout);
        while (found.hasNext()) {
            const QRegularExpressionMatch item = found.next();
            const QString properties = item.captured(2);
            if (item.captured(1).toInt() == 0)
                continue; // the menu itself
            TrayItem entry;
            entry.id = item.captured(1).toInt();
            entry.label = properties.contains(QStringLiteral("'type': <'separator'>"))
                ? QStringLiteral("-")
                : QRegularExpression(QStringLiteral("'label': <'([^']*)'>")).match(properties).captured(1);
            entry.visible = !properties.contains(QStringLiteral("'visible': <false>"));
            entry.enabled = !properties.contains(QStringLiteral("'enabled': <false>"));
            items.append(entry);
        }
        return items;
    }
    // Closes the main window as a person would (the window manager's Alt+F4).
    void closeMainWindow(quint32 window)
    {
        key(window, QStringLiteral("alt+F4"));
        if (!waitUntilNoMainWindow(*session)) {
            // The window manager missed the keys (seen once under load): shown, and pressed again.
            session->saveScreenshot(QStringLiteral("CorvaneProgram.close-missed"));
            key(window, QStringLiteral("alt+F4"));
            ASSERT_TRUE(waitUntilNoMainWindow(*session));
        }
    }

    // Whether the media server the program started answers the TV host.
    bool serving() const
    {
        const ProcessResult answer = rig->run(NetHost::tv, QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("5"),
             QStringLiteral("http://%1:8765/description.xml").arg(rig->server().ipv4)});
        return answer.ok() && answer.standardOutput.contains("<friendlyName>");
    }
};

TEST_F(CorvaneProgram, MainWindowMapsAtItsDefaultSizeAndKeepsItsLowerBound)
{
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(isViewable(*session, window));
    EXPECT_EQ(windowSize(*session, window), QSize(1160, 800));
    EXPECT_TRUE(waitForPaint(*session));
    EXPECT_TRUE(waitUntilServing());
    QThread::msleep(500);
    session->saveScreenshot(QStringLiteral("CorvaneProgram.main-window"));

    session->xdotool({QStringLiteral("windowsize"), QString::number(window), QStringLiteral("400"), QStringLiteral("300")});
    QThread::msleep(1000);
    const QSize shrunk = windowSize(*session, window);
    EXPECT_EQ(shrunk, QSize(900, 650));
    session->saveScreenshot(QStringLiteral("CorvaneProgram.smallest-window"));
}

TEST_F(CorvaneProgram, TheInspectorsPickerFindsTheFireTVOnTheNetwork)
{
    DialResponder dial;
    dial.start(*rig, QStringLiteral("Living Room"));
    ASSERT_FALSE(HasFailure());
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    // The inspector column is open at the first start; its picker searches from the address
    // the program shares on and reads the TV's description.
    EXPECT_TRUE(dial.waitForEvent(QStringLiteral("fetch"), std::chrono::seconds(60),
                                  {{QStringLiteral("path"), QStringLiteral("/dd.xml")},
                                   {QStringLiteral("client"), rig->server().ipv4}}));
    QThread::msleep(1000);
    EXPECT_TRUE(waitForPaint(*session));
    session->saveScreenshot(QStringLiteral("CorvaneProgram.picker-found-tv"));
}

TEST_F(CorvaneProgram, ClosedWindowLeavesTheProgramRunningAndASecondLaunchBringsItBack)
{
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    key(window, QStringLiteral("alt+F4"));
    if (!waitUntilNoMainWindow(*session)) {
        // The window manager missed the keys (seen once under load): shown, and pressed again.
        session->saveScreenshot(QStringLiteral("CorvaneProgram.close-missed"));
        key(window, QStringLiteral("alt+F4"));
        ASSERT_TRUE(waitUntilNoMainWindow(*session));
    }
    QThread::msleep(500);
    EXPECT_EQ(corvane->state(), QProcess::Running);
    // Without a window the program goes on sharing.
    EXPECT_TRUE(serving());
    session->saveScreenshot(QStringLiteral("CorvaneProgram.window-closed"));

    const XvfbSession::Result second = session->run(QStringLiteral("ip"), inServerHost(), std::chrono::seconds(60));
    EXPECT_EQ(second.exitCode, 0) << second.standardError.toStdString();
    const std::optional<quint32> back = session->waitForWindow(mainTitle);
    ASSERT_TRUE(back);
    EXPECT_TRUE(isViewable(*session, *back));
    EXPECT_EQ(windowSize(*session, *back), QSize(1160, 800));

    // With the window open a second launch changes nothing and still ends at once.
    const XvfbSession::Result third = session->run(QStringLiteral("ip"), inServerHost(), std::chrono::seconds(60));
    EXPECT_EQ(third.exitCode, 0) << third.standardError.toStdString();
    const XvfbSession::Result windows = session->xdotool(
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), mainTitle});
    EXPECT_EQ(windows.standardOutput.trimmed().split('\n').size(), 1) << windows.standardOutput.toStdString();
    EXPECT_EQ(corvane->state(), QProcess::Running);
}

// The same user under another login (another session bus, here none the first Corvane is on):
// the second start cannot ask the first to show itself, says why it ends, and exits 1; one
// server runs.
TEST_F(CorvaneProgram, ASecondStartOfTheSameUserOnAnotherBusEndsWithOne)
{
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    const QString elsewhere = QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=%1/another-login-bus").arg(session->folder());
    const XvfbSession::Result second =
        session->run(QStringLiteral("env"), QStringList{elsewhere, QStringLiteral("ip")} + inServerHost(), std::chrono::seconds(60));
    EXPECT_EQ(second.exitCode, 1) << second.standardError.toStdString();
    EXPECT_TRUE(second.standardError.contains("Corvane is already running for this user.")) << second.standardError.toStdString();
    const XvfbSession::Result windows = session->xdotool(
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), mainTitle});
    EXPECT_EQ(windows.standardOutput.trimmed().split('\n').size(), 1) << windows.standardOutput.toStdString();
    EXPECT_EQ(corvane->state(), QProcess::Running);
    EXPECT_TRUE(serving());

    // Once the first has ended, a start on that other bus runs.
    ::kill(pid_t(corvane->processId()), SIGTERM);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(waitForEnd(corvane, since).finished);
    QProcess* third = session->start(QStringLiteral("env"), QStringList{elsewhere, QStringLiteral("ip")} + inServerHost());
    EXPECT_TRUE(session->waitForWindow(mainTitle).has_value()) << third->readAllStandardError().toStdString();
}

TEST_F(CorvaneProgram, ControlQEndsTheProgram)
{
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    QElapsedTimer since;
    since.start();
    key(window, QStringLiteral("ctrl+q"));
    const Ending ending = waitForEnd(corvane, since);
    ASSERT_TRUE(ending.finished);
    EXPECT_EQ(ending.status, QProcess::NormalExit);
    EXPECT_EQ(ending.exitCode, 0) << corvane->readAllStandardError().toStdString();
    // Within the server's drain bounds (2 s + 3 s) and the rest of the shutdown.
    EXPECT_LT(ending.milliseconds, 10000);
    EXPECT_FALSE(serving());
}

TEST_F(CorvaneProgram, TwoTerminationSignalsInARowEndTheProgramOnce)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const quint32 window = launch();
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(waitUntilServing());
        QElapsedTimer since;
        since.start();
        ::kill(pid_t(corvane->processId()), signal);
        ::kill(pid_t(corvane->processId()), signal);
        const Ending ending = waitForEnd(corvane, since);
        ASSERT_TRUE(ending.finished);
        EXPECT_EQ(ending.status, QProcess::NormalExit);
        EXPECT_EQ(ending.exitCode, 0) << corvane->readAllStandardError().toStdString();
        EXPECT_LT(ending.milliseconds, 10000);
        EXPECT_FALSE(serving());
    }
}

// A desktop with a tray: the icon is there while the program runs; with the window closed the
// program shares on, its menu holds Show Corvane, the Sharing menu's items and Quit Corvane; Show
// Corvane brings the window back and Quit Corvane ends the program. No notification is needed.
TEST_F(CorvaneProgram, WithATrayItsIconShowsTheClosedWindowAgainAndQuits)
{
    DesktopServices desktop(*session, true);
    ASSERT_TRUE(desktop.isReady()) << desktop.errors().toStdString();
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    ASSERT_TRUE(waitFor([&] { return !desktop.calls(QStringLiteral("RegisterStatusNotifierItem")).isEmpty(); }))
        << desktop.errors().toStdString() << corvane->readAllStandardError().toStdString();
    const QString item = desktop.calls(QStringLiteral("RegisterStatusNotifierItem")).constFirst().value(QStringLiteral("service")).toString();

    closeMainWindow(window);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(serving());
    session->saveScreenshot(QStringLiteral("CorvaneProgram.tray-window-closed"));
    QString menuPath, answer;
    QList<TrayItem> menu;
    QStringList shown;
    ASSERT_TRUE(waitFor([&] {
        menu = trayMenu(item, &menuPath, &answer);
        shown.clear();
        for (const TrayItem& entry : menu)
            if (entry.visible)
                shown << entry.label;
        return shown.contains(QStringLiteral("Quit Corvane"));
    })) << item.toStdString() << " " << answer.toStdString();
    EXPECT_EQ(shown, (QStringList {QStringLiteral("Show Corvane"), QStringLiteral("-"),
                                   QStringLiteral("Mirror Computer Screen\u2026"), QStringLiteral("Stop Sharing"),
                                   QStringLiteral("-"), QStringLiteral("Play Selected File on TV"), QStringLiteral("Copy Stream URL"),
                                   QStringLiteral("-"), QStringLiteral("Prepare Selected File for Faster Seeking"),
                                   QStringLiteral("Prepare and Play Selected File on TV"), QStringLiteral("Cancel Preparation"),
                                   QStringLiteral("-"), QStringLiteral("Refresh Library"), QStringLiteral("Show Fire TV"),
                                   QStringLiteral("Check Connection\u2026"), QStringLiteral("-"), QStringLiteral("Quit Corvane")}));
    const auto idOf = [&](const QString& label) {
        for (const TrayItem& entry : menu)
            if (entry.label == label)
                return entry.id;
        return -1;
    };

    // Show Corvane, clicked in the panel's menu: the window is back.
    gdbusCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu.Event"),
              {QString::number(idOf(QStringLiteral("Show Corvane"))), QStringLiteral("clicked"), QStringLiteral("<0>"), QStringLiteral("0")});
    const std::optional<quint32> back = session->waitForWindow(mainTitle);
    ASSERT_TRUE(back) << corvane->readAllStandardError().toStdString();
    EXPECT_TRUE(waitForPaint(*session));
    session->saveScreenshot(QStringLiteral("CorvaneProgram.tray-window-shown"));
    EXPECT_TRUE(desktop.calls(QStringLiteral("Notify")).isEmpty()) << "the tray icon already shows the program runs";

    // Quit Corvane there ends the program, and its sharing.
    QElapsedTimer since;
    since.start();
    gdbusCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu.Event"),
              {QString::number(idOf(QStringLiteral("Quit Corvane"))), QStringLiteral("clicked"), QStringLiteral("<0>"), QStringLiteral("0")});
    const Ending ending = waitForEnd(corvane, since);
    EXPECT_TRUE(ending.finished);
    EXPECT_EQ(ending.exitCode, 0);
    EXPECT_FALSE(serving());
}

// The tray goes away while the window is closed: the closed window is left with no icon, and
// the one notification says that sharing goes on. A tray that comes back gets the icon again.
TEST_F(CorvaneProgram, ATrayThatGoesAwayWithTheWindowClosedLeavesTheNotificationAndOneThatComesBackTheIcon)
{
    DesktopServices notifications(*session, false);
    ASSERT_TRUE(notifications.isReady()) << notifications.errors().toStdString();
    DesktopServices tray(*session, true, false);
    ASSERT_TRUE(tray.isReady()) << tray.errors().toStdString();
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    ASSERT_TRUE(waitFor([&] { return !tray.calls(QStringLiteral("RegisterStatusNotifierItem")).isEmpty(); }))
        << corvane->readAllStandardError().toStdString();
    closeMainWindow(window);
    ASSERT_FALSE(HasFatalFailure());

    tray.stop();
    ASSERT_TRUE(waitFor([&] { return !notifications.calls(QStringLiteral("Notify")).isEmpty(); }))
        << corvane->readAllStandardError().toStdString();
    // The close itself, with the icon in the tray, told nothing: it would have come first.
    EXPECT_EQ(notifications.calls(QStringLiteral("Notify")).size(), 1);
    EXPECT_EQ(notifications.calls(QStringLiteral("Notify")).constFirst().value(QStringLiteral("summary")).toString(),
              QStringLiteral("Corvane is still sharing"));
    EXPECT_TRUE(serving());
    session->saveScreenshot(QStringLiteral("CorvaneProgram.tray-gone-window-closed"));

    DesktopServices back(*session, true, false);
    ASSERT_TRUE(back.isReady()) << back.errors().toStdString();
    EXPECT_TRUE(waitFor([&] { return !back.calls(QStringLiteral("RegisterStatusNotifierItem")).isEmpty(); }))
        << corvane->readAllStandardError().toStdString();
    EXPECT_EQ(notifications.calls(QStringLiteral("Notify")).size(), 1);
}

// No tray at the start; one that appears while the program runs gets the icon, whose menu
// shows the closed window again; closing the window with the icon there tells nothing.
TEST_F(CorvaneProgram, ATrayThatAppearsAfterTheStartGetsTheIcon)
{
    DesktopServices notifications(*session, false);
    ASSERT_TRUE(notifications.isReady()) << notifications.errors().toStdString();
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());

    DesktopServices tray(*session, true, false);
    ASSERT_TRUE(tray.isReady()) << tray.errors().toStdString();
    ASSERT_TRUE(waitFor([&] { return !tray.calls(QStringLiteral("RegisterStatusNotifierItem")).isEmpty(); }))
        << corvane->readAllStandardError().toStdString();
    const QString item = tray.calls(QStringLiteral("RegisterStatusNotifierItem")).constFirst().value(QStringLiteral("service")).toString();
    closeMainWindow(window);
    ASSERT_FALSE(HasFatalFailure());
    QString menuPath, answer;
    QList<TrayItem> menu;
    ASSERT_TRUE(waitFor([&] {
        menu = trayMenu(item, &menuPath, &answer);
        for (const TrayItem& entry : menu)
            if (entry.visible && entry.label == QStringLiteral("Show Corvane"))
                return true;
        return false;
    })) << item.toStdString() << " " << answer.toStdString();
    int show = -1;
    for (const TrayItem& entry : menu)
        if (entry.label == QStringLiteral("Show Corvane"))
            show = entry.id;
    gdbusCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu.Event"),
              {QString::number(show), QStringLiteral("clicked"), QStringLiteral("<0>"), QStringLiteral("0")});
    ASSERT_TRUE(session->waitForWindow(mainTitle)) << corvane->readAllStandardError().toStdString();
    EXPECT_TRUE(waitForPaint(*session));
    session->saveScreenshot(QStringLiteral("CorvaneProgram.tray-appeared-window-shown"));
    // The window's return went through the program's event loop after the close: a
    // notification of the close would have been sent by now.
    EXPECT_TRUE(notifications.calls(QStringLiteral("Notify")).isEmpty());
}

// A desktop without a tray: the first close while sharing is told once through the desktop's
// notifications, with how to quit; the window comes back through a second start, and a second
// close tells nothing new.
TEST_F(CorvaneProgram, WithoutATrayTheFirstCloseWhileSharingSaysOnceThatSharingGoesOn)
{
    DesktopServices desktop(*session, false);
    ASSERT_TRUE(desktop.isReady()) << desktop.errors().toStdString();
    const quint32 window = launch();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(waitUntilServing());
    closeMainWindow(window);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitFor([&] { return !desktop.calls(QStringLiteral("Notify")).isEmpty(); }))
        << corvane->readAllStandardError().toStdString();
    const QJsonObject told = desktop.calls(QStringLiteral("Notify")).constFirst();
    EXPECT_EQ(told.value(QStringLiteral("app")).toString(), QStringLiteral("Corvane"));
    EXPECT_EQ(told.value(QStringLiteral("summary")).toString(), QStringLiteral("Corvane is still sharing"));
    EXPECT_TRUE(told.value(QStringLiteral("body")).toString().contains(QStringLiteral("Quit Corvane"))) << told.value(QStringLiteral("body")).toString().toStdString();
    EXPECT_TRUE(serving());

    const XvfbSession::Result second = session->run(QStringLiteral("ip"), inServerHost(), std::chrono::seconds(60));
    EXPECT_EQ(second.exitCode, 0) << second.standardError.toStdString();
    const std::optional<quint32> back = session->waitForWindow(mainTitle);
    ASSERT_TRUE(back);
    closeMainWindow(*back);
    ASSERT_FALSE(HasFatalFailure());
    // The program answers a second start (the window again) only once it has handled the close:
    // after that answer, a notification of the second close would have been sent already.
    const XvfbSession::Result third = session->run(QStringLiteral("ip"), inServerHost(), std::chrono::seconds(60));
    EXPECT_EQ(third.exitCode, 0) << third.standardError.toStdString();
    ASSERT_TRUE(session->waitForWindow(mainTitle));
    EXPECT_EQ(desktop.calls(QStringLiteral("Notify")).size(), 1);
    EXPECT_EQ(corvane->state(), QProcess::Running);
}

} // namespace
} // namespace corvane::test
