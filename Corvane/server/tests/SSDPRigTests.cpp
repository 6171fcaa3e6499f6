// SSDP discovery between two hosts: the server host runs SSDPDiscovery, the TV host runs real
// peers (GSSDP through python3-gi, and plain sockets that record the wire text).
#include "Corvane/server/SSDPDiscovery.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/NetworkIdentity.h"
#include "Corvane/server/net/StreamingError.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString deviceUUID = u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s;
const QString peerScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/ssdp_peer.py");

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

    // The next line within the time, or nothing.
    std::optional<QJsonObject> next(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_process->canReadLine()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !m_process->waitForReadyRead(int(left.count())))
                return m_process->canReadLine() ? readLine() : std::nullopt;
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

private:
    std::optional<QJsonObject> readLine()
    {
        return QJsonDocument::fromJson(m_process->readLine()).object();
    }

    std::unique_ptr<QProcess> m_process;
};

struct Family {
    const char* name;
    bool ipv6;
};

QStringList texts(const std::vector<QJsonObject>& lines, const QString& event)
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

const char* familyName(const testing::TestParamInfo<Family>& info)
{
    return info.param.name;
}

} // namespace

TEST_P(SSDPRig, AnnouncesInBurstsAndEveryFiveSecondsThenSaysByebye)
{
    Peer listener = peer({u"listen"_s, rig->tv().interfaceName, group, u"8"_s});
    ASSERT_FALSE(listener.until(u"ready"_s, 10s).empty());

    startDiscovery();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started + 5500ms);
    discovery->stop();

    const std::vector<QJsonObject> lines = listener.collect(1s);
    std::vector<double> times;
    QStringList received;
    for (const QJsonObject& line : lines) {
        EXPECT_EQ(line[u"sender"].toString(), serverAddress.section(u'%', 0, 0));
        times.push_back(line[u"t"].toDouble());
        received += line[u"text"].toString();
    }
    // A burst at once, after 1 s and after 3 s; the periodic announcement at 5 s; then byebye.
    const QStringList expected = alive() + alive() + alive() + alive() + byebye();
    ASSERT_EQ(received, expected);
    const double first = times.front();
    for (int round = 0; round < 4; ++round) {
        const double due = std::array{0.0, 1.0, 3.0, 5.0}[round];
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(times[round * 5 + i] - first, due, 0.35) << "round " << round;
    }
    EXPECT_GT(times[20] - first, 5.3);
}

TEST_P(SSDPRig, BurstsAreSpacedAndStopCancelsDelayedAnnouncements)
{
    Peer listener = peer({u"listen"_s, rig->tv().interfaceName, group, u"7"_s});
    ASSERT_FALSE(listener.until(u"ready"_s, 10s).empty());

    const auto started = std::chrono::steady_clock::now();
    startDiscovery();              // burst at 0 (then 1 and 3)
    discovery->refresh();          // within 1 s of the last burst: nothing
    discovery->refresh();
    std::this_thread::sleep_until(started + 1500ms);
    discovery->refresh();          // burst at 1.5 (then 2.5 and 4.5)
    std::this_thread::sleep_until(started + 2000ms);
    discovery->stop();             // byebye; 2.5, 3, 4.5 and the tick at 5 never come

    const std::vector<QJsonObject> lines = listener.collect(4500ms);
    EXPECT_EQ(texts(lines, u"datagram"_s), alive() + alive() + alive() + byebye());
}

TEST_P(SSDPRig, SearchesAreAnsweredPerTargetWithRepeatsFiltered)
{
    startDiscovery();
    const auto search = [&](const QByteArray& text, int count = 1, double gap = 0) {
        Peer searcher = peer({u"search"_s, group, rig->tv().interfaceName, u"1.2"_s, QString::number(count),
                              QString::number(gap)});
        searcher.process().write(text);
        searcher.process().closeWriteChannel();
        const std::vector<QJsonObject> lines = searcher.collect(std::chrono::milliseconds(int(1500 + count * gap * 1000)));
        for (const QJsonObject& line : lines) {
            if (line[u"event"].toString() == u"answer") {
                EXPECT_EQ(line[u"sender"].toString(), serverAddress.section(u'%', 0, 0));
            }
        }
        return texts(lines, u"answer"_s);
    };
    const QByteArray head = "M-SEARCH * HTTP/1.1\r\nHOST: " + hostHeader.toUtf8() + "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n";

    QStringList all;
    for (const QString& target : discovery->targets())
        all += answer(target);
    EXPECT_EQ(search(head + "ST: ssdp:all\r\n\r\n"), all);
    EXPECT_EQ(search(head + "ST: upnp:rootdevice\r\n\r\n"), QStringList{answer(u"upnp:rootdevice"_s)});
    EXPECT_EQ(search(head + "ST: uuid:" + deviceUUID.toUtf8() + "\r\n\r\n"),
              QStringList{answer(u"uuid:"_s + deviceUUID)});
    // The same searcher twice within 0.1 s gets one answer; 0.3 s apart it gets two.
    EXPECT_EQ(search(head + "ST: upnp:rootdevice\r\n\r\n", 2, 0.0).size(), 1);
    EXPECT_EQ(search(head + "ST: upnp:rootdevice\r\n\r\n", 2, 0.3).size(), 2);
    // Malformed searches get nothing.
    EXPECT_EQ(search("M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n\r\n"), QStringList());
    EXPECT_EQ(search(head + "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"), QStringList());

    // A search from the server host's own loopback address is ignored.
    if (!GetParam().ipv6) {
        const bool answered = rig->inside(NetHost::server, [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(1900);
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const QByteArray text = head + "ST: ssdp:all\r\n\r\n";
            ::sendto(fd, text.constData(), size_t(text.size()), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
            timeval wait{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char buffer[2048];
            const bool got = ::recv(fd, buffer, sizeof buffer, 0) > 0;
            ::close(fd);
            return got;
        });
        EXPECT_FALSE(answered);
    }
}

TEST_P(SSDPRig, GSSDPSeesAnnouncementsSearchAnswersAndByebye)
{
    QStringList usns;
    for (const QString& target : discovery->targets())
        usns += discovery->usn(target);
    const auto available = [](const std::vector<QJsonObject>& lines) {
        QStringList result;
        for (const QJsonObject& line : lines) {
            if (line[u"event"].toString() == u"available")
                result += line[u"usn"].toString();
        }
        return result;
    };

    // The first browser has finished its own searches before the server starts, so it can
    // only learn of the server from the announcements.
    Peer early = peer({u"gssdp"_s, rig->tv().interfaceName, tvAddress, u"20"_s});
    ASSERT_FALSE(early.until(u"ready"_s, 10s).empty());
    std::this_thread::sleep_for(2s);
    EXPECT_THAT(early.collect(10ms), testing::IsEmpty());

    startDiscovery();
    const auto started = std::chrono::steady_clock::now();
    std::vector<QJsonObject> seen = early.collect(800ms);
    EXPECT_THAT(available(seen), testing::UnorderedElementsAreArray(usns));
    for (const QJsonObject& line : seen)
        EXPECT_EQ(line[u"locations"].toVariant().toStringList(), QStringList{location.toString()});

    // The second browser starts after the burst and before the 5-second announcement, so only
    // the answers to its own searches can tell it.
    std::this_thread::sleep_until(started + 3300ms);
    Peer late = peer({u"gssdp"_s, rig->tv().interfaceName, tvAddress, u"20"_s});
    ASSERT_FALSE(late.until(u"ready"_s, 10s).empty());
    ASSERT_LT(std::chrono::steady_clock::now() - started, 4500ms) << "too slow to tell answers from announcements";
    seen = late.collect(std::chrono::duration_cast<std::chrono::milliseconds>(started + 4900ms - std::chrono::steady_clock::now()));
    EXPECT_THAT(available(seen), testing::UnorderedElementsAreArray(usns));

    discovery->stop();
    for (Peer* browser : {&early, &late}) {
        QStringList gone;
        for (const QJsonObject& line : browser->collect(1s)) {
            if (line[u"event"].toString() == u"unavailable")
                gone += line[u"usn"].toString();
        }
        EXPECT_THAT(gone, testing::UnorderedElementsAreArray(usns));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRig, testing::Values(Family{"IPv4", false}, Family{"IPv6LinkLocal", true}),
                         familyName);

class SSDPRigIPv4 : public SSDPRig {};

TEST_P(SSDPRigIPv4, BlockedPortIsReportedThenRecoveredByTheTimer)
{
    // Another program holds the SSDP port without letting anyone share it.
    const int blocker = rig->inside(NetHost::server, [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        return fd;
    });
    std::atomic<int> changes{0};
    discovery->onWarningChange([&] { ++changes; });

    try {
        startDiscovery();
        FAIL() << "start should fail while the port is taken";
    } catch (const Failure<StreamingError>& failure) {
        EXPECT_EQ(failure.code().kind, StreamingError::cannotListen);
        EXPECT_EQ(failure.code().reason, u"The UPnP discovery port is unavailable."_s);
    }
    const QString expected = u"Local discovery could not start. "_s
        + sentence(StreamingError::cannotListenBecause(u"The UPnP discovery port is unavailable."_s));
    EXPECT_EQ(discovery->errorMessage(), expected);
    EXPECT_EQ(changes.load(), 1);

    // Once the port is free, the next 5-second tick opens the sockets and clears the warning.
    ::close(blocker);
    Peer listener = peer({u"listen"_s, rig->tv().interfaceName, group, u"6"_s});
    ASSERT_FALSE(listener.until(u"ready"_s, 10s).empty());
    const std::vector<QJsonObject> lines = listener.collect(5500ms);
    EXPECT_EQ(texts(lines, u"datagram"_s), alive());
    EXPECT_EQ(discovery->errorMessage(), std::nullopt);
    EXPECT_EQ(changes.load(), 2);
}

TEST_P(SSDPRigIPv4, SearchStormStaysWithinTheSearcherLimits)
{
    startDiscovery();
    const auto threads = [] { return QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const qsizetype threadsBefore = threads();

    // 5000 searches in about 3 s from 500 source ports: far more than 256 searchers a second.
    Peer storm = peer({u"storm"_s, group, rig->tv().interfaceName, u"5000"_s, u"3"_s, u"500"_s});
    const std::vector<QJsonObject> lines = storm.until(u"storm"_s, 30s);
    ASSERT_FALSE(lines.empty());
    const QJsonObject result = lines.back();
    const int answers = result[u"answers"].toInt();
    const double seconds = result[u"seconds"].toDouble();
    EXPECT_GE(result[u"sent"].toInt(), 4900);
    EXPECT_EQ(answers % 5, 0) << "every answered search gets all five targets";
    // At most 256 searchers are answered in any second (and some certainly are).
    EXPECT_GE(answers / 5, 256);
    EXPECT_LE(answers / 5, 256 * (int(seconds) + 2)) << answers;
    for (const QJsonValue perSecond : result[u"perSecond"].toObject())
        EXPECT_LE(perSecond.toInt() / 5, 2 * 256);

    // The responder is still there for a new searcher, and made no threads.
    Peer searcher = peer({u"search"_s, group, rig->tv().interfaceName, u"1"_s});
    searcher.process().write("M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n");
    searcher.process().closeWriteChannel();
    EXPECT_EQ(texts(searcher.collect(1500ms), u"answer"_s), QStringList{answer(u"upnp:rootdevice"_s)});
    EXPECT_EQ(threads(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRigIPv4, testing::Values(Family{"IPv4", false}), familyName);

// With a unique-local address the server announces on the site-local group ff05::c, and
// still hears searchers that use the link-local group ff02::c.
class SSDPRigUniqueLocal : public SSDPRig {
protected:
    void SetUp() override
    {
        SSDPRig::SetUp();
        if (IsSkipped())
            return;
        serverAddress = rig->server().ipv6;
        hostHeader = u"[ff05::c]:1900"_s;
        location = QUrl(u"http://["_s + serverAddress + u"]:8765/description.xml"_s);
    }
};

TEST_P(SSDPRigUniqueLocal, AnnouncesOnSiteLocalGroupAndAnswersBothGroups)
{
    Peer listener = peer({u"listen"_s, rig->tv().interfaceName, u"ff05::c"_s, u"3"_s});
    ASSERT_FALSE(listener.until(u"ready"_s, 10s).empty());
    startDiscovery();
    const std::vector<QJsonObject> lines = listener.collect(1500ms);
    EXPECT_EQ(texts(lines, u"datagram"_s), alive() + alive());
    for (const QJsonObject& line : lines)
        EXPECT_EQ(line[u"sender"].toString(), serverAddress);

    const QByteArray search = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n";
    for (const QString& searchGroup : {u"ff05::c"_s, u"ff02::c"_s}) {
        SCOPED_TRACE(searchGroup.toStdString());
        Peer searcher = peer({u"search"_s, searchGroup, rig->tv().interfaceName, u"1"_s});
        searcher.process().write(search);
        searcher.process().closeWriteChannel();
        EXPECT_EQ(texts(searcher.collect(1500ms), u"answer"_s), QStringList{answer(u"upnp:rootdevice"_s)});
    }

    // A GSSDP control point on its link-local address searches on ff02::c and finds us.
    Peer browser = peer({u"gssdp"_s, rig->tv().interfaceName, rig->tv().linkLocal.section(u'%', 0, 0), u"5"_s,
                         u"upnp:rootdevice"_s});
    const std::vector<QJsonObject> found = browser.until(u"available"_s, 4s);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back()[u"usn"].toString(), discovery->usn(u"upnp:rootdevice"_s));
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRigUniqueLocal, testing::Values(Family{"IPv6UniqueLocal", true}), familyName);
