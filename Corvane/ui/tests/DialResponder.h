#pragma once

// The Fire TV the window tests find on the network: a DIAL responder (a real SSDP stack, run
// as the discovery tests run it) on port 8008 of the rig's TV host, whose device description
// names the TV. The fake TV's VLC listens in the same host, so the address found is the one
// Connect reaches.

#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace corvane::test {

class DialResponder {
public:
    ~DialResponder() { stop(); }

    // Starts the responder describing a Fire TV called `name`; a failure to start fails the
    // test (check with HasFailure()).
    void start(NetRig& rig, const QString& name)
    {
        using namespace Qt::Literals::StringLiterals;
        using namespace std::chrono_literals;
        QFile file(m_descriptions.filePath(u"dd.xml"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(description(name));
        file.close();
        const QString address = rig.tv().ipv4;
        m_process = rig.start(NetHost::tv, u"/usr/bin/python3"_s,
                              {QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/vlc/tests/dial_tv.py"), u"--http"_s, u"8008"_s,
                               u"--root"_s, m_descriptions.path(), u"--gssdp"_s, rig.tv().interfaceName, address,
                               u"http://"_s + address + u":8008/dd.xml"_s,
                               u"uuid:7C2A41F0-FIRE-TV00-0001::urn:dial-multiscreen-org:service:dial:1"_s});
        ASSERT_TRUE(waitForEvent(u"ready"_s, 30s)) << m_process->readAllStandardError().toStdString();
    }

    // Waits for the responder to print an event (a JSON line such as {"event": "fetch",
    // "path": ..., "client": ...}) whose fields include `fields`; false when none came in time.
    bool waitForEvent(const QString& event, std::chrono::milliseconds timeout, const QJsonObject& fields = {})
    {
        const QDeadlineTimer deadline(timeout);
        for (;;) {
            while (m_process->canReadLine()) {
                const QJsonObject line = QJsonDocument::fromJson(m_process->readLine()).object();
                bool match = line.value(QStringLiteral("event")).toString() == event;
                for (auto field = fields.begin(); match && field != fields.end(); ++field)
                    match = line.value(field.key()) == field.value();
                if (match)
                    return true;
            }
            if (deadline.hasExpired() || m_process->state() == QProcess::NotRunning)
                return false;
            m_process->waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        }
    }

    // The TV leaves the network: its searches go unanswered from now on.
    void stop()
    {
        if (!m_process)
            return;
        m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

    // A DIAL device description as a Fire TV serves it.
    static QByteArray description(const QString& name)
    {
        using namespace Qt::Literals::StringLiterals;
        return (u"<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
                u"<minor>0</minor></specVersion><device><deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>"
                u"<friendlyName>"_s
                + name + u"</friendlyName><manufacturer>Amazon</manufacturer><modelName>AFTMM</modelName>"
                         u"<UDN>uuid:ignored</UDN></device></root>\n"_s)
            .toUtf8();
    }

private:
    TemporaryFolder m_descriptions;
    std::unique_ptr<QProcess> m_process;
};

} // namespace corvane::test
