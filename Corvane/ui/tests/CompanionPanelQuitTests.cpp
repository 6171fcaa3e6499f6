// Quitting while a companion-folder panel is open, on a private X display: the program's
// window with the real panel asked for by Allow Subtitles and Artwork (which holds the model's
// operation gate while the panel is open), Ctrl+Q typed into the main window through XTEST.
// Shutdown closes the panel as cancelled and the program exits with 0 within its drains.
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include "tests/support/TemporaryFolder.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(CompanionPanelQuit, ControlQWithTheCompanionPanelOpenEndsTheProgram)
{
    if (const QString reason = NetRig::unavailableReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    NetRig rig;
    XvfbSession session(XvfbSession::Options{{1600, 1000}, true});
    ASSERT_TRUE(session.isUp()) << session.error().toStdString();
    TemporaryFolder media;
    const QString movie = media.write(u"Lone/Film.mp4"_s, "x");

    QProcess* helper = session.start(u"ip"_s, {u"netns"_s, u"exec"_s, rig.server().namespaceName,
                                               QStringLiteral(CORVANE_COMPANION_WINDOW), u"--movie"_s, movie});
    ASSERT_TRUE(helper->waitForReadyRead(60000)) << helper->readAllStandardError().toStdString();
    ASSERT_EQ(helper->readLine().trimmed(), "panel");
    const std::optional<quint32> panel = session.waitForWindow(u"^Allow Subtitles and Artwork$"_s);
    ASSERT_TRUE(panel.has_value());
    const std::optional<quint32> window = session.waitForWindow(u"^Corvane$"_s);
    ASSERT_TRUE(window.has_value());
    QThread::msleep(300);
    session.saveScreenshot(u"CompanionPanelQuit.panel-open"_s);

    const QString id = QString::number(*window);
    session.xdotool({u"windowactivate"_s, u"--sync"_s, id});
    session.xdotool({u"windowfocus"_s, u"--sync"_s, id});
    QElapsedTimer since;
    since.start();
    const XvfbSession::Result pressed = session.xdotool({u"key"_s, u"--clearmodifiers"_s, u"ctrl+q"_s});
    ASSERT_TRUE(pressed.ok()) << pressed.standardError.toStdString();
    ASSERT_TRUE(helper->waitForFinished(30000)) << helper->readAllStandardError().toStdString();
    EXPECT_EQ(helper->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper->exitCode(), 0) << helper->readAllStandardError().toStdString();
    // The server's drains are 2 s and 3 s; nothing waits on the question.
    EXPECT_LT(since.elapsed(), 5000 + 2000);
}

} // namespace
} // namespace corvane::test
