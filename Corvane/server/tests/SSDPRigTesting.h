#pragma once

// Shared pieces of the SSDP rig tests: the server host runs SSDPDiscovery, the TV host runs
// peers from ssdp_peer.py (GSSDP through python3-gi, and plain sockets that record the wire
// text), read line by line as JSON.

#include "Corvane/server/SSDPDiscovery.h"

#include "Corvane/server/net/NetworkIdentity.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::test::ssdp {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

inline const QString deviceUUID = u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s;
inline const QString peerScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/ssdp_peer.py");

// One peer program in the TV host, read line by line (one JSON object a line).
class Peer {
public:
    explicit Peer(std::unique_ptr<QProcess> process) : m_process(std::move(process)) {}
    ~Peer()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    QProcess& process() { return *m_process; }

    // Hands the text to the program's standard input and closes it.
    void input(const QByteArray& text)
    {
        m_process->write(text);
        m_process->waitForBytesWritten(5000); // QProcess writes only when asked to wait
        m_process->closeWriteChannel();
    }

    // The next line within the time, or nothing.
    std::optional<QJsonObject> next(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_process->canReadLine()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !m_process->waitForReadyRead(int(left.count())))
                return m_process->canReadLine() ? std::optional(readLine()) : std::nullopt;
        }
        return readLine();
    }

    // Lines until one has the event (included), within the time; empty when it never came.
    std::vector<QJsonObject> until(const QString& event, std::chrono::milliseconds timeout)
    {
        std::vector<QJsonObject> lines;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
            lines.push_back(*line);
            if ((*line)[u"event"].toString() == event)
                return lines;
        }
        ADD_FAILURE() << "no " << event.toStdString() << " from the peer; stderr: "
                      << m_process->readAllStandardError().toStdString();
        return {};
    }

    // Every line that arrives within the time.
    std::vector<QJsonObject> collect(std::chrono::milliseconds duration)
    {
        std::vector<QJsonObject> lines;
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                break;
            if (auto line = next(left))
                lines.push_back(*line);
        }
        return lines;
    }

    // Every line until the program ends by itself (within the time).
    std::vector<QJsonObject> finish(std::chrono::milliseconds timeout)
    {
        EXPECT_TRUE(m_process->waitForFinished(int(timeout.count()))) << "the peer did not finish";
        std::vector<QJsonObject> lines;
        while (m_process->canReadLine())
            lines.push_back(readLine());
        return lines;
    }

private:
    QJsonObject readLine()
    {
        return QJsonDocument::fromJson(m_process->readLine()).object();
    }

    std::unique_ptr<QProcess> m_process;
};

struct Family {
    const char* name;
    bool ipv6;
};

inline QStringList texts(const std::vector<QJsonObject>& lines, const QString& event)
{
    QStringList result;
    for (const QJsonObject& line : lines) {
        if (line[u"event"].toString() == event)
            result += line[u"text"].toString();
    }
    return result;
}

class SSDPRig : public NetRigTest, public testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        const bool ipv6 = GetParam().ipv6;
        serverAddress = ipv6 ? rig->server().linkLocal : rig->server().ipv4;
        tvAddress = ipv6 ? rig->tv().linkLocal.section(u'%', 0, 0) : rig->tv().ipv4;
        group = ipv6 ? u"ff02::c"_s : u"239.255.255.250"_s;
        hostHeader = ipv6 ? u"[ff02::c]:1900"_s : u"239.255.255.250:1900"_s;
        location = QUrl(u"http://"_s + (ipv6 ? u"[fe80::1]"_s : serverAddress) + u":8765/description.xml"_s);
        // Made inside the server host, so the discovery queue's thread (and every socket
        // it opens) belongs to that host.
        discovery = rig->inside(NetHost::server, [] { return std::make_unique<SSDPDiscovery>(deviceUUID, u"Desk"_s); });
    }

    void TearDown() override
    {
        discovery.reset();
        NetRigTest::TearDown();
    }

    Peer peer(const QStringList& arguments)
    {
        return Peer(rig->start(NetHost::tv, u"/usr/bin/python3"_s, QStringList{peerScript} + arguments));
    }

    void startDiscovery() { discovery->start(serverAddress, 8765, location); }

    QStringList alive() const
    {
        QStringList result;
        for (const QString& target : discovery->targets())
            result += QString::fromUtf8(SSDPDiscovery::notifyMessage(hostHeader, target, discovery->usn(target), true,
                                                                     location, NetworkIdentity::upnpServer()));
        return result;
    }

    QStringList byebye() const
    {
        QStringList result;
        for (const QString& target : discovery->targets())
            result += QString::fromUtf8(
                SSDPDiscovery::notifyMessage(hostHeader, target, discovery->usn(target), false, location, QString()));
        return result;
    }

    QString answer(const QString& target) const
    {
        return QString::fromUtf8(
            SSDPDiscovery::searchResponse(location, NetworkIdentity::upnpServer(), target, discovery->usn(target)));
    }

    QString serverAddress, tvAddress, group, hostHeader;
    QUrl location;
    std::unique_ptr<SSDPDiscovery> discovery;
};

inline const char* familyName(const testing::TestParamInfo<Family>& info)
{
    return info.param.name;
}

} // namespace corvane::test::ssdp
