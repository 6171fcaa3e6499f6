// Copy Diagnostics on an X display: the connection-check sheet of a real model sharing from
// the rig's server host, its button clicked through XTEST, and the clipboard read back with
// xclip as another program would: exactly the report's redacted text, naming no address, path
// or file of the rig.
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(ConnectionCheckClipboard, CopyDiagnosticsPutsExactlyTheRedactedReportOnTheClipboard)
{
    if (const QString reason = NetRig::unavailableReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    NetRig rig;
    rig.ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig.server().interfaceName});
    XvfbSession session(XvfbSession::Options{{1400, 900}, true});
    ASSERT_TRUE(session.isUp()) << session.error().toStdString();
    TemporaryFolder folder;
    const QString movies = folder.mkdir(u"Private Movies"_s);
    folder.write(u"Private Movies/secret-title.mp4"_s, QByteArray(20000, 'm'));

    QProcess* helper = session.start(u"ip"_s, {u"netns"_s, u"exec"_s, rig.server().namespaceName,
                                               QStringLiteral(CORVANE_CHECK_WINDOW), u"--share"_s, movies,
                                               u"--address"_s, rig.tv().ipv4});
    QByteArray line;
    const QDeadlineTimer deadline(std::chrono::seconds(90));
    while (!line.startsWith("ready ") && !deadline.hasExpired()) {
        if (helper->canReadLine())
            line = helper->readLine().trimmed();
        else if (!helper->waitForReadyRead(200) && helper->state() == QProcess::NotRunning)
            break;
    }
    ASSERT_TRUE(line.startsWith("ready ")) << helper->readAllStandardError().toStdString();
    const QList<QByteArray> fields = line.split(' ');
    ASSERT_EQ(fields.size(), 4);
    const QString report = QString::fromUtf8(QByteArray::fromHex(fields.at(3)));
    ASSERT_TRUE(report.startsWith(u"Corvane Connection Check\n"_s));
    session.saveScreenshot(u"ConnectionCheckClipboard.sheet"_s);

    const XvfbSession::Result clicked = session.xdotool(
        {u"mousemove"_s, u"--sync"_s, QString::fromLatin1(fields.at(1)), QString::fromLatin1(fields.at(2)), u"click"_s, u"1"_s});
    ASSERT_TRUE(clicked.ok()) << clicked.standardError.toStdString();
    // Another program reads the clipboard once the copy has reached it.
    QByteArray pasted;
    const QDeadlineTimer pasteDeadline(std::chrono::seconds(20));
    while (pasted != report.toUtf8() && !pasteDeadline.hasExpired()) {
        pasted = session.run(u"xclip"_s, {u"-selection"_s, u"clipboard"_s, u"-o"_s}).standardOutput;
        if (pasted != report.toUtf8())
            QThread::msleep(100);
    }
    EXPECT_EQ(QString::fromUtf8(pasted), report);
    for (const QString& secret : {rig.server().ipv4, rig.tv().ipv4, u"fd63"_s, u"8765"_s, folder.path(), u"Private"_s,
                                  u"secret-title"_s})
        EXPECT_FALSE(report.contains(secret)) << secret.toStdString();
    // The rows of a check against the rig's TV address, nothing paired.
    EXPECT_TRUE(report.contains(u"[passed] Shared file access: "_s)) << report.toStdString();
    EXPECT_TRUE(report.contains(u"] Direct connection to TV: "_s)) << report.toStdString();
}

} // namespace
} // namespace corvane::test
