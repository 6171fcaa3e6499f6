#pragma once

// The program `corvane` on a private X display (Xvfb with openbox, 1600 × 1000), started inside
// the network rig's server host so that sharing stays inside the rig, with curl in the TV host
// as the TV. The main window is placed at the screen's top left at its default size; input is
// XTEST from xdotool.

#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace corvane::test {

// The main window's title, as a pattern for xdotool.
inline const QString mainTitle = QStringLiteral("^Corvane$");

// Polls what another process shows (a window, a peer's log) until it holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    const QDeadlineTimer timer(deadline);
    while (!timer.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(150);
    }
    return condition();
}

// The desktop's own services on the session's bus (tests/support/xvfb/desktop_services.py): a
// notification service that records what it is asked to show and, with a tray, a
// status-notifier watcher with a host, as a panel with a system tray has. Started before the
// program, so the program finds them as it would on such a desktop, or while it runs (a tray
// alone, `notifications` false); `stop()` takes them away again.
class DesktopServices {
public:
    DesktopServices(XvfbSession& session, bool tray, bool notifications = true)
    {
        QStringList arguments {QStringLiteral(CORVANE_DESKTOP_SERVICES)};
        if (notifications)
            arguments << QStringLiteral("--notifications");
        if (tray)
            arguments << QStringLiteral("--tray");
        m_process = session.start(QStringLiteral("/usr/bin/python3"), arguments);
        m_ready = waitFor([this] {
            read();
            return m_ready;
        });
    }
    bool isReady() const { return m_ready; }
    // The calls taken so far of this method ("Notify", "RegisterStatusNotifierItem").
    QList<QJsonObject> calls(const QString& method)
    {
        read();
        QList<QJsonObject> found;
        for (const QJsonObject& call : m_calls)
            if (call.value(QStringLiteral("call")).toString() == method)
                found.append(call);
        return found;
    }
    QString errors() const { return QString::fromLocal8Bit(m_process->readAllStandardError()); }
    // The services end, and their names leave the bus with their connection.
    void stop()
    {
        read();
        m_process->kill();
        m_process->waitForFinished(10000);
    }

private:
    void read()
    {
        // No event loop runs here: the pipe is read now.
        m_process->waitForReadyRead(50);
        m_pending += m_process->readAllStandardOutput();
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            if (line == "ready")
                m_ready = true;
            else if (!line.isEmpty())
                m_calls.append(QJsonDocument::fromJson(line).object());
        }
    }

    QProcess* m_process = nullptr;
    QByteArray m_pending;
    QList<QJsonObject> m_calls;
    bool m_ready = false;
};

class ProgramOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const QString reason = NetRig::unavailableReason(); !reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        rig = std::make_unique<NetRig>();
        // Only the rig's IPv4 address: the address the program shares on is then known.
        rig->ip(NetHost::server, {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("flush"), QStringLiteral("dev"),
                                  rig->server().interfaceName});
        session = std::make_unique<XvfbSession>(XvfbSession::Options{QSize(1600, 1000), true});
        ASSERT_TRUE(session->isUp()) << session->error().toStdString();
    }
    void TearDown() override
    {
        session.reset();
        rig.reset();
    }

    // Starts the program and places its main window; `window` is then its id.
    void startProgram()
    {
        corvane = session->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                                        rig->server().namespaceName, QStringLiteral(CORVANE_PROGRAM)});
        const std::optional<quint32> found = session->waitForWindow(mainTitle);
        ASSERT_TRUE(found) << corvane->readAllStandardError().toStdString();
        window = *found;
        session->xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), QString::number(window), QStringLiteral("0"),
                          QStringLiteral("0")});
        session->xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), QString::number(window), QStringLiteral("1160"),
                          QStringLiteral("800")});
    }
    // The program's media server answers the TV host.
    bool waitUntilServing() const
    {
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (!deadline.hasExpired()) {
            const ProcessResult answer = rig->run(NetHost::tv, QStringLiteral("curl"),
                {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("5"),
                 QStringLiteral("http://%1:8765/description.xml").arg(rig->server().ipv4)});
            if (answer.ok() && answer.standardOutput.contains("<friendlyName>"))
                return true;
            QThread::msleep(200);
        }
        return false;
    }
    // What a Browse of an object made from the TV host lists (the DIDL-Lite, escaped); "0" is the
    // library's root.
    QString browseFromTV(const QString& objectID = QStringLiteral("0")) const
    {
        const QString envelope =
            QStringLiteral("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                           "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>%1</ObjectID>"
                           "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                           "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>")
                .arg(objectID);
        return QString::fromUtf8(
            rig->run(NetHost::tv, QStringLiteral("curl"),
                     {QStringLiteral("-sS"), QStringLiteral("-H"),
                      QStringLiteral("SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""), QStringLiteral("-H"),
                      QStringLiteral("Content-Type: text/xml; charset=\"utf-8\""), QStringLiteral("--data-binary"), envelope,
                      QStringLiteral("http://%1:8765/upnp/content-directory/control").arg(rig->server().ipv4)})
                .standardOutput);
    }
    // Where the main window's client area starts on the screen.
    QPoint origin() const
    {
        const XvfbSession::Result info = session->run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
        const QString text = QString::fromLatin1(info.standardOutput);
        const auto value = [&text](const QString& name) {
            const QRegularExpressionMatch match = QRegularExpression(name + QStringLiteral(":\\s+(-?\\d+)")).match(text);
            return match.hasMatch() ? match.captured(1).toInt() : 0;
        };
        return {value(QStringLiteral("Absolute upper-left X")), value(QStringLiteral("Absolute upper-left Y"))};
    }
    // Keys typed as a person would (XTEST) into a window, made active first, so that the window
    // manager's own bindings (Alt+F4) apply too.
    void key(quint32 target, const QString& keys)
    {
        QString seen;
        ASSERT_TRUE(session->activate(target, &seen)) << seen.toStdString();
        const XvfbSession::Result pressed = session->xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
        ASSERT_TRUE(pressed.ok()) << pressed.exitCode << " " << pressed.standardError.toStdString();
        QThread::msleep(200);
    }
    // Text typed as a person would (XTEST) into a window, made active first: a window that has
    // just appeared may not have the keyboard yet, and keys typed then reach the one that has.
    void type(quint32 target, const QString& text)
    {
        QString seen;
        ASSERT_TRUE(session->activate(target, &seen)) << seen.toStdString();
        const XvfbSession::Result typed = session->xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
        ASSERT_TRUE(typed.ok()) << typed.exitCode << " " << typed.standardError.toStdString();
    }
    void click(QPoint at, const QString& button = QStringLiteral("1"))
    {
        session->xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()), QString::number(at.y())});
        session->xdotool({QStringLiteral("click"), button});
        QThread::msleep(200);
    }

    std::unique_ptr<NetRig> rig;
    std::unique_ptr<XvfbSession> session;
    QProcess* corvane = nullptr;
    quint32 window = 0;
};

} // namespace corvane::test
