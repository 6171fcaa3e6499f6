// SSDP on the wire between two hosts: announcements, bursts, answers, limits and recovery,
// checked byte for byte with plain sockets in the TV host.
#include "Corvane/server/tests/SSDPRigTesting.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/StreamingError.h"

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

using namespace corvane;
using namespace corvane::test;
using namespace corvane::test::ssdp;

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

TEST_P(SSDPRig, SearchesAreAnsweredPerTargetWithRepeatsFiltered)
{
    startDiscovery();
    // Every searcher is a program of its own (its own port), so they all run at once.
    struct Search {
        const char* what;
        QByteArray text;
        int count;
        double gap;
        std::unique_ptr<Peer> searcher = {};
    };
    const QByteArray head = "M-SEARCH * HTTP/1.1\r\nHOST: " + hostHeader.toUtf8() + "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n";
    Search searches[] = {
        {"all", head + "ST: ssdp:all\r\n\r\n", 1, 0},
        {"root device", head + "ST: upnp:rootdevice\r\n\r\n", 1, 0},
        {"device", head + "ST: uuid:" + deviceUUID.toUtf8() + "\r\n\r\n", 1, 0},
        {"repeat within 0.1 s", head + "ST: upnp:rootdevice\r\n\r\n", 2, 0},
        {"repeat after 0.3 s", head + "ST: upnp:rootdevice\r\n\r\n", 2, 0.3},
        {"MX 0", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n\r\n", 1, 0},
        {"other device type", head + "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n", 1, 0},
    };
    for (Search& search : searches) {
        search.searcher = std::make_unique<Peer>(
            rig->start(NetHost::tv, u"/usr/bin/python3"_s,
                       {peerScript, u"search"_s, group, rig->tv().interfaceName, u"1.5"_s, QString::number(search.count),
                        QString::number(search.gap)}));
        search.searcher->input(search.text);
    }
    std::map<std::string, QStringList> answers;
    for (Search& search : searches) {
        const std::vector<QJsonObject> lines = search.searcher->finish(10s);
        for (const QJsonObject& line : lines) {
            if (line[u"event"].toString() == u"answer") {
                EXPECT_EQ(line[u"sender"].toString(), serverAddress.section(u'%', 0, 0)) << search.what;
            }
        }
        answers[search.what] = texts(lines, u"answer"_s);
    }

    QStringList all;
    for (const QString& target : discovery->targets())
        all += answer(target);
    EXPECT_EQ(answers["all"], all);
    EXPECT_EQ(answers["root device"], QStringList{answer(u"upnp:rootdevice"_s)});
    EXPECT_EQ(answers["device"], QStringList{answer(u"uuid:"_s + deviceUUID)});
    // The same searcher twice within 0.1 s gets one answer; 0.3 s apart it gets two.
    EXPECT_EQ(answers["repeat within 0.1 s"].size(), 1);
    EXPECT_EQ(answers["repeat after 0.3 s"].size(), 2);
    // Malformed searches and searches for what we are not get nothing.
    EXPECT_EQ(answers["MX 0"], QStringList());
    EXPECT_EQ(answers["other device type"], QStringList());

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

INSTANTIATE_TEST_SUITE_P(Families, SSDPRig, testing::Values(Family{"IPv4", false}, Family{"IPv6LinkLocal", true}),
                         familyName);

class SSDPRigIPv4 : public SSDPRig {};

TEST_P(SSDPRigIPv4, BurstsAreSpacedAndStopCancelsDelayedAnnouncements)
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
    searcher.input("M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n");
    EXPECT_EQ(texts(searcher.collect(1500ms), u"answer"_s), QStringList{answer(u"upnp:rootdevice"_s)});
    EXPECT_EQ(threads(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Families, SSDPRigIPv4, testing::Values(Family{"IPv4", false}), familyName);

// With a unique-local address the server announces on the site-local group ff05::c, and
// still hears searchers that use the link-local group ff02::c.

TEST_P(SSDPRigIPv4, SendFailuresBecomeTheWarningUntilSendsSucceedAgain)
{
    startDiscovery();
    std::atomic<int> changes{0};
    discovery->onWarningChange([&] { ++changes; });
    EXPECT_EQ(discovery->errorMessage(), std::nullopt);

    rig->ip(NetHost::server, {u"link"_s, u"set"_s, u"eth1"_s, u"down"_s});
    std::this_thread::sleep_for(1100ms);
    discovery->refresh();
    // The system's text is English whatever the locale (the tests run under a German one).
    EXPECT_EQ(discovery->errorMessage(), u"Multicast discovery could not send (Network is unreachable). "
                                         "Check Connection can test the VLC address separately."_s);
    EXPECT_EQ(changes.load(), 1);

    rig->ip(NetHost::server, {u"link"_s, u"set"_s, u"eth1"_s, u"up"_s});
    rig->waitForAddresses(NetHost::server);
    std::this_thread::sleep_for(1100ms);
    discovery->refresh();
    EXPECT_EQ(discovery->errorMessage(), std::nullopt);
    EXPECT_EQ(changes.load(), 2);
}
