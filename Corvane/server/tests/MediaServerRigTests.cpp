// The media server seen from other hosts of the network rig: a GUPnP control point on the TV
// finds it and reads its services; curl proves the Host rule, HEAD, the refusals and the
// local-peer rule against the product server (run by the test launcher); and with a second TV
// the library belongs to the first TV that streams.

#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/server/tests/RigCurl.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gmock/gmock.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;

const QString launcherProgram = QStringLiteral(CORVANE_SERVER_LAUNCHER);
const QString controlPointScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/gupnp_control_point.py");
const QString deviceUUID = u"2f4e9c1a-7b3d-4e8f-a6c2-5d1b0e9f8a74"_s;
const QString sharingText = u"Corvane is sharing with another TV. Choose Stop Sharing on the computer to switch TVs."_s;

class MediaServerRigTest : public NetRigTest {
protected:
    void TearDown() override
    {
        if (m_launcher && m_launcher->state() != QProcess::NotRunning) {
            m_launcher->terminate();
            EXPECT_TRUE(m_launcher->waitForFinished(10000));
            EXPECT_EQ(m_launcher->exitCode(), 0) << m_launcher->readAllStandardError().toStdString();
        }
        m_launcher.reset();
        NetRigTest::TearDown();
    }

    // Starts the launcher in the server host and returns its running URL.
    QUrl launch(const QStringList& arguments)
    {
        m_launcher = rig->start(NetHost::server, launcherProgram, arguments);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            while (m_launcher->canReadLine()) {
                const QString line = QString::fromUtf8(m_launcher->readLine()).trimmed();
                if (line.startsWith(u"running "))
                    return QUrl(line.mid(8));
            }
            if (!m_launcher->waitForReadyRead(200) && m_launcher->state() == QProcess::NotRunning)
                break;
        }
        ADD_FAILURE() << "the launcher did not start: " << m_launcher->readAllStandardError().toStdString();
        return {};
    }

    CurlResult curl(NetHost from, const QStringList& arguments) { return curlFrom(*rig, from, arguments); }

    std::unique_ptr<QProcess> m_launcher;
};

TEST_F(MediaServerRigTest, AControlPointOnTheTVFindsTheServerAndReadsItsServices)
{
    const QUrl running = launch({u"--address"_s, rig->server().ipv4, u"--uuid"_s, deviceUUID});
    ASSERT_TRUE(running.isValid());
    EXPECT_EQ(running.toString(), u"http://10.203.0.1:8765"_s);

    const ProcessResult found = rig->run(NetHost::tv, u"/usr/bin/python3"_s,
                                         {controlPointScript, rig->tv().interfaceName, u"uuid:"_s + deviceUUID, u"20"_s}, 40000);
    ASSERT_EQ(found.exitCode, 0) << found.standardError.toStdString();
    const QJsonObject report = QJsonDocument::fromJson(found.standardOutput).object();
    EXPECT_EQ(report[u"deviceType"].toString(), u"urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(report[u"friendlyName"].toString(), u"Corvane — Test");
    EXPECT_EQ(report[u"location"].toString(), u"http://10.203.0.1:8765/description.xml");
    EXPECT_EQ(report[u"urlBase"].toString(), u"http://10.203.0.1:8765/");

    const QJsonArray services = report[u"services"].toArray();
    ASSERT_EQ(services.size(), 2);
    const QJsonObject connectionManager = services[0].toObject();
    const QJsonObject contentDirectory = services[1].toObject();
    EXPECT_EQ(contentDirectory[u"serviceType"].toString(), u"urn:schemas-upnp-org:service:ContentDirectory:1");
    EXPECT_EQ(contentDirectory[u"error"].toString(), QString());
    EXPECT_EQ(contentDirectory[u"actions"].toVariant().toStringList(),
              QStringList({u"Browse"_s, u"GetSearchCapabilities"_s, u"GetSortCapabilities"_s, u"GetSystemUpdateID"_s}));
    EXPECT_EQ(connectionManager[u"serviceType"].toString(), u"urn:schemas-upnp-org:service:ConnectionManager:1");
    EXPECT_EQ(connectionManager[u"error"].toString(), QString());
    EXPECT_EQ(connectionManager[u"actions"].toVariant().toStringList(),
              QStringList({u"GetCurrentConnectionIDs"_s, u"GetCurrentConnectionInfo"_s, u"GetProtocolInfo"_s}));
}

TEST_F(MediaServerRigTest, CurlFromTheTVMeetsTheRoutesAndTheLocalPeerRule)
{
    const QUrl running = launch({u"--address"_s, rig->server().ipv4, u"--port"_s, u"0"_s, u"--no-discovery"_s});
    ASSERT_TRUE(running.isValid());
    const QString base = running.toString();
    const QString port = QString::number(running.port());

    const CurlResult root = curl(NetHost::tv, {base + u"/"_s});
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, u"Corvane’s local server is running.");

    const CurlResult wrongHost = curl(NetHost::tv, {u"-H"_s, u"Host: 10.203.0.1:1"_s, base + u"/description.xml"_s});
    EXPECT_EQ(wrongHost.status, 403);
    EXPECT_EQ(wrongHost.body, u"Use the computer’s displayed local address.");

    const CurlResult document = curl(NetHost::tv, {base + u"/description.xml"_s});
    ASSERT_EQ(document.status, 200);
    const CurlResult head = curl(NetHost::tv, {u"-I"_s, base + u"/description.xml"_s});
    EXPECT_EQ(head.status, 200);
    EXPECT_THAT(head.head.toStdString(), HasSubstr("Content-Length: " + std::to_string(document.body.toUtf8().size())));
    EXPECT_TRUE(head.body.isEmpty());

    const CurlResult post = curl(NetHost::tv, {u"-X"_s, u"POST"_s, base + u"/description.xml"_s});
    EXPECT_EQ(post.status, 405);
    EXPECT_THAT(post.head.toStdString(), HasSubstr("Allow: GET, HEAD, POST"));
    EXPECT_EQ(curl(NetHost::tv, {u"-X"_s, u"DELETE"_s, base + u"/"_s}).status, 405);

    const CurlResult missing = curl(NetHost::tv, {base + u"/no/such/thing"_s});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, u"Not found.");

    // This computer itself may ask from its own address.
    EXPECT_EQ(curl(NetHost::server, {base + u"/"_s}).status, 200);

    // Local-peer rule: a loopback peer, and a peer with a public address, are closed without a
    // response. The public address lives only inside the TV host's namespace.
    const CurlResult loopbackPeer = curl(NetHost::server, {u"--interface"_s, u"127.0.0.1"_s, base + u"/"_s});
    EXPECT_THAT(loopbackPeer.exitCode, AnyOf(52, 56)) << loopbackPeer.head;
    EXPECT_EQ(loopbackPeer.status, 0);
    EXPECT_TRUE(loopbackPeer.head.isEmpty());
    rig->addAddress(NetHost::tv, rig->tv().interfaceName, u"192.0.2.2/32"_s);
    rig->ip(NetHost::server, {u"route"_s, u"add"_s, u"192.0.2.2/32"_s, u"dev"_s, rig->server().interfaceName});
    const CurlResult publicPeer = curl(NetHost::tv, {u"--interface"_s, u"192.0.2.2"_s, base + u"/"_s});
    EXPECT_THAT(publicPeer.exitCode, AnyOf(52, 56)) << publicPeer.head;
    EXPECT_EQ(publicPeer.status, 0);
    EXPECT_TRUE(publicPeer.head.isEmpty());
    // The server goes on serving the TV.
    EXPECT_EQ(curl(NetHost::tv, {base + u"/"_s}).status, 200);
}

TEST_F(MediaServerRigTest, LinkLocalServerAdvertisesItsAddressWithoutTheZone)
{
    const QUrl running = launch({u"--address"_s, rig->server().linkLocal, u"--port"_s, u"0"_s, u"--no-discovery"_s});
    ASSERT_TRUE(running.isValid());
    const QString port = QString::number(running.port());
    EXPECT_EQ(running.toString(), u"http://[fe80::1%25eth1]:"_s + port);

    const CurlResult document = curl(NetHost::tv, {u"http://[fe80::1%25eth1]:"_s + port + u"/description.xml"_s});
    EXPECT_EQ(document.status, 200);
    EXPECT_THAT(document.body.toStdString(), HasSubstr("<URLBase>http://[fe80::1]:" + port.toStdString() + "/</URLBase>"));
    const CurlResult otherForm = curl(NetHost::tv, {u"-H"_s, u"Host: [fe80:0::1%25eth7]:"_s + port,
                                                    u"http://[fe80::1%25eth1]:"_s + port + u"/"_s});
    EXPECT_EQ(otherForm.status, 200);
}

// Two TVs: the first to stream holds the library, the second is refused until sharing stops.
TEST_F(MediaServerRigTest, TheLibraryBelongsToTheFirstTVThatStreams)
{
    rig->addSecondTV();
    MediaLibrary library;
    MediaServer server(library, u"Corvane — Test"_s, deviceUUID, false, false);
    auto endpoints = std::make_shared<FakeLiveScreen>();
    server.setLiveScreenEndpoints(endpoints);
    const QString address = rig->server().ipv4;
    rig->inside(NetHost::server, [&] { server.start(address, 0); });
    const QString base = server.advertisedBaseURL()->toString();
    ASSERT_TRUE(server.publishLiveMirror(FakeMirror::make(u"tok"_s)));

    // Before a claim both TVs see the library (an unknown path is simply not found).
    EXPECT_EQ(curl(NetHost::secondTV, {base + u"/x"_s}).body, u"Not found.");
    EXPECT_EQ(curl(NetHost::tv, {u"-I"_s, base + u"/mirror/tok/live.ts"_s}).status, 200); // HEAD never claims
    EXPECT_EQ(server.sharingReceiver().address, std::nullopt);

    EXPECT_EQ(curl(NetHost::tv, {base + u"/mirror/tok/live.ts"_s}).status, 200);
    EXPECT_EQ(server.sharingReceiver().address, rig->tv().ipv4);

    const CurlResult refused = curl(NetHost::secondTV, {base + u"/x"_s});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, sharingText);
    EXPECT_EQ(curl(NetHost::secondTV, {base + u"/playlist.m3u"_s}).status, 403);
    EXPECT_EQ(curl(NetHost::secondTV, {base + u"/mirror/tok/live.ts"_s}).status, 403);
    // What is not library content stays open to everyone.
    EXPECT_EQ(curl(NetHost::secondTV, {base + u"/"_s}).status, 200);
    EXPECT_EQ(curl(NetHost::secondTV, {base + u"/description.xml"_s}).status, 200);
    // The holder and this computer itself pass the gate.
    EXPECT_EQ(curl(NetHost::tv, {base + u"/x"_s}).body, u"Not found.");
    EXPECT_EQ(curl(NetHost::server, {base + u"/x"_s}).body, u"Not found.");

    // Stop Sharing releases the library; then the other TV is served.
    EXPECT_TRUE(server.stop());
    server.clearSharingReceiver();
    rig->inside(NetHost::server, [&] { server.start(address, 0); });
    const QString restarted = server.advertisedBaseURL()->toString();
    EXPECT_EQ(curl(NetHost::secondTV, {restarted + u"/x"_s}).body, u"Not found.");
    EXPECT_TRUE(server.stop());
}

} // namespace
} // namespace corvane::test
