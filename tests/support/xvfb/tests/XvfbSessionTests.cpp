// The Xvfb session maps a real window under a window manager, takes input through xdotool,
// is reachable from another network namespace, and leaves nothing running.
#include "tests/support/xvfb/XvfbSession.h"

#include <QColor>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace corvane::test {
namespace {

// Each probe gets this as its first argument and takes it as its window title. waitForWindow and
// xdotool search read it as a regular expression; it has no special characters, so it matches
// literally.
const QString probeTitle = QStringLiteral("Corvane probe window");

// Signal 0 delivers nothing and only checks that the id exists. A process that has exited but not
// been reaped still counts as present, so this is true only after reaping; a refusal such as EPERM
// also means it is still there.
bool processGone(qint64 id)
{
    return ::kill(pid_t(id), 0) == -1 && errno == ESRCH;
}

// Samples every fourth pixel both ways, so a 1280 by 800 screen costs 320 * 200 = 64000 lookups. A
// null image has no rows and gives 0.
int distinctColours(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

TEST(XvfbSession, MapsAManagedWindowTakesInputAndLeavesNothingRunning)
{
    // Declared outside the inner block because they are checked after the session's destructor has
    // run at its end.
    QList<qint64> started;
    QString socket;
    {
        XvfbSession session;
        ASSERT_TRUE(session.isUp()) << session.error().toStdString();
        socket = session.socketPath();
        EXPECT_TRUE(QFileInfo::exists(socket));

        QProcess* probe = session.start(QStringLiteral(CORVANE_PROBE_WINDOW), {probeTitle});
        const std::optional<quint32> window = session.waitForWindow(probeTitle);
        ASSERT_TRUE(window) << probe->readAllStandardError().toStdString();
        const QString id = QString::number(*window);

        const XvfbSession::Result info = session.run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        EXPECT_TRUE(info.standardOutput.contains("Map State: IsViewable")) << info.standardOutput.toStdString();
        // openbox manages the window: it puts a frame around it.
        const XvfbSession::Result frame = session.run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
        // xprop prints the type and the equals sign only when the property is set; for a missing
        // one it names the property and says "not found", so matching the name alone would prove
        // nothing.
        EXPECT_TRUE(frame.standardOutput.contains("_NET_FRAME_EXTENTS(CARDINAL) =")) << frame.standardOutput.toStdString();

        // A click in the middle of the window lands on its one button.
        const XvfbSession::Result geometry = session.xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id});
        ASSERT_TRUE(geometry.ok());
        // The offsets count from the window's own corner, so the spot holds wherever openbox put
        // the frame. The button is at least 200 by 120, which keeps 100,60 inside it.
        ASSERT_TRUE(session.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), id, QStringLiteral("100"),
                                        QStringLiteral("60"), QStringLiteral("click"), QStringLiteral("1")})
                        .ok());
        // xdotool can return before the probe has handled the click, so wait for its output before
        // reading.
        EXPECT_TRUE(probe->waitForReadyRead(30000));
        EXPECT_EQ(probe->readAllStandardOutput().trimmed(), QByteArray("pressed"));

        const QImage screen = session.screenshot();
        EXPECT_EQ(screen.size(), QSize(1280, 800));
        EXPECT_GT(distinctColours(screen), 3) << "the screen shows no window";
        EXPECT_FALSE(session.saveScreenshot(QStringLiteral("XvfbSession.probe-window")).isEmpty());

        // Taken while the session is alive. The xwininfo, xprop and xdotool runs have already
        // ended, so they add nothing to the count.
        started = session.processIds();
        EXPECT_EQ(started.size(), 4); // Xvfb, the bus, openbox, the probe
    }
    for (const qint64 id : started)
        EXPECT_TRUE(processGone(id)) << "process " << id << " still runs";
    EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST(XvfbSession, DisplayAndBusAreReachableFromAnotherNetworkNamespace)
{
    XvfbSession session;
    ASSERT_TRUE(session.isUp()) << session.error().toStdString();
    // Creating a network namespace needs privileges the machine may not grant, so a trial run of
    // "true" decides between skipping and testing.
    if (!session.run(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}).ok())
        GTEST_SKIP() << "cannot make a network namespace here";

    session.start(QStringLiteral(CORVANE_PROBE_WINDOW), {probeTitle});
    ASSERT_TRUE(session.waitForWindow(probeTitle));
    const XvfbSession::Result found = session.run(QStringLiteral("unshare"),
        {QStringLiteral("--net"), QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--name"), probeTitle});
    EXPECT_TRUE(found.ok()) << found.standardError.toStdString();
    // The bus daemon answers GetId itself, so no other service has to be running.
    const XvfbSession::Result bus = session.run(QStringLiteral("unshare"),
        {QStringLiteral("--net"), QStringLiteral("dbus-send"), QStringLiteral("--session"), QStringLiteral("--print-reply"),
            QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus.GetId")});
    EXPECT_TRUE(bus.ok()) << bus.standardError.toStdString();
}

TEST(XvfbSession, ProgramsSeeOnlyTheSessionsDisplayBusAndFolders)
{
    XvfbSession session({QSize(640, 480), false});
    ASSERT_TRUE(session.isUp()) << session.error().toStdString();
    const QProcessEnvironment environment = session.environment();
    EXPECT_EQ(environment.value(QStringLiteral("DISPLAY")), session.display());
    EXPECT_EQ(environment.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), session.busAddress());
    EXPECT_TRUE(session.busAddress().startsWith(QStringLiteral("unix:path=") + session.folder()));
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        EXPECT_TRUE(environment.value(QString::fromLatin1(name)).startsWith(session.folder())) << name;
    EXPECT_FALSE(environment.contains(QStringLiteral("WAYLAND_DISPLAY")));
    // Differs from the default 1280 by 800, so a match shows the requested size reached the
    // server.
    EXPECT_EQ(session.screenshot().size(), QSize(640, 480));
}

} // namespace
} // namespace corvane::test
