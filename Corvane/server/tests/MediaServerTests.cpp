// The server core: starting with its port rules, status reports, the connection limit,
// stopping within its waits with idle and stuck peers, and what a server leaves behind.

#include "Corvane/server/tests/MediaServerTesting.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/server/net/StreamingError.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString loopback = u"127.0.0.1"_s;

template <typename Function>
StreamingError streamingErrorOf(Function function)
{
    try {
        function();
    } catch (const Failure<StreamingError>& failure) {
        return failure.code();
    }
    ADD_FAILURE() << "no StreamingError was thrown";
    return StreamingError::notRunning;
}

// A listening socket of our own on a loopback port (to make that port taken).
UniqueFd occupy(std::uint16_t port)
{
    const auto endpoint = SocketEndpoint::make(loopback, port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), endpoint->address(), endpoint->length()) != 0 || ::listen(fd.get(), 1) != 0)
        return {};
    return fd;
}

TEST(MediaServerTest, DefaultPortFallsBackAnExplicitPortDoesNot)
{
    LoopbackServer first(false);
    {
        // 8765 is taken (by us, or by whatever else holds it): the default falls back.
        const UniqueFd taken = occupy(MediaServer::defaultPort);
        first.server->start(loopback);
        EXPECT_NE(first.port(), MediaServer::defaultPort);
        EXPECT_TRUE(first.server->isRunning());
        ASSERT_TRUE(first.server->stop());
    }

    if (occupy(MediaServer::defaultPort).valid()) {
        first.server->start(loopback);
        EXPECT_EQ(first.port(), MediaServer::defaultPort);
    } else {
        first.server->start(loopback, 0);
    }

    LoopbackServer second(false);
    second.server->start(loopback, 0);
    ASSERT_TRUE(second.server->isRunning());
    const StreamingError error = streamingErrorOf([&] { second.server->start(loopback, first.port()); });
    EXPECT_EQ(error.kind, StreamingError::cannotListen);
    EXPECT_EQ(error.reason, QString::fromLocal8Bit(std::strerror(EADDRINUSE)));
    EXPECT_FALSE(second.server->isRunning()); // the old listener was stopped first
    EXPECT_EQ(sentence(error), u"Could not start sharing: "_s + error.reason);
}

TEST(MediaServerTest, AddressesThatAreNotLocalLeaveARunningServerRunning)
{
    LoopbackServer served;
    const QUrl running = *served.server->runningURL();
    for (const QString& address : {u"8.8.8.8"_s, u"127.0.0.2"_s, u"not an address"_s, u""_s, u"ff02::1"_s}) {
        EXPECT_EQ(streamingErrorOf([&] { served.server->start(address); }).kind, StreamingError::invalidAddress)
            << address;
        EXPECT_EQ(served.server->runningURL(), running);
    }
    // The product refuses loopback altogether.
    MediaLibrary library;
    MediaServer product(library, u"Corvane"_s, u"0"_s, false, false);
    EXPECT_EQ(streamingErrorOf([&] { product.start(loopback, 0); }).kind, StreamingError::invalidAddress);
}

TEST(MediaServerTest, StatusReportsAcrossStartAndStop)
{
    std::mutex lock;
    QList<MediaServerStatus> reports; // outlives the server, whose destructor reports once more
    LoopbackServer served(false);
    served.server->setOnStatusChange([&](const MediaServerStatus& status) {
        std::lock_guard guard(lock);
        reports.append(status);
    });

    EXPECT_TRUE(served.server->stop()); // stopped already: true, and still a report
    served.server->start(loopback, 0);
    const MediaServerStatus running = served.server->status();
    EXPECT_TRUE(running.isRunning);
    EXPECT_EQ(running.baseURL, served.server->runningURL());
    EXPECT_EQ(running.bytesSent, 0u);
    EXPECT_EQ(running.discoveryWarning, std::nullopt);
    EXPECT_EQ(served.server->advertisedBaseURL(), served.server->runningURL());
    EXPECT_TRUE(served.server->stop());

    const MediaServerStatus stopped = served.server->status();
    EXPECT_FALSE(stopped.isRunning);
    EXPECT_EQ(stopped.baseURL, std::nullopt);
    EXPECT_EQ(served.server->advertisedBaseURL(), std::nullopt);

    std::lock_guard guard(lock);
    // stop (stopped), start's own stop, start, stop.
    ASSERT_EQ(reports.size(), 4);
    EXPECT_FALSE(reports[0].isRunning);
    EXPECT_FALSE(reports[1].isRunning);
    EXPECT_TRUE(reports[2].isRunning);
    EXPECT_EQ(reports[2], running);
    EXPECT_EQ(reports[3], stopped);
}

TEST(MediaServerTest, FortyEightConnectionsAreServedTheFortyNinthIsClosedUnanswered)
{
    const int threadsBefore = threadCount();
    LoopbackServer served;
    std::vector<UniqueFd> idle;
    for (int i = 0; i < MediaServer::maximumConnections; ++i) {
        idle.push_back(connectTo(loopback, served.port()));
        ASSERT_TRUE(idle.back().valid());
    }
    ASSERT_TRUE(eventually([&] { return MediaServerTestAccess::clientCount(*served.server) == MediaServer::maximumConnections; }));
    // One thread per connection.
    EXPECT_GE(threadCount(), threadsBefore + MediaServer::maximumConnections);

    const UniqueFd extra = connectTo(loopback, served.port());
    ASSERT_TRUE(extra.valid());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(exchange(extra.get(), requestText(u"GET"_s, u"/"_s, loopback, served.port()), 4s).isEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s); // closed, not left to time out

    // Every admitted connection is still served.
    const Response answer = parseResponse(exchange(idle.front().get(), requestText(u"GET"_s, u"/"_s, loopback, served.port())));
    EXPECT_EQ(answer.status, 200);
    idle.erase(idle.begin());
    ASSERT_TRUE(eventually([&] { return MediaServerTestAccess::clientCount(*served.server) < MediaServer::maximumConnections; }));
    EXPECT_EQ(served.get(u"/"_s).status, 200); // a place freed up
}

TEST(MediaServerTest, BurstsLargerThanOneAcceptRoundAreAllServed)
{
    LoopbackServer served;
    std::vector<UniqueFd> burst;
    for (int i = 0; i < 40; ++i) // more than the 32 one read event takes
        burst.push_back(connectTo(loopback, served.port()));
    const QByteArray text = requestText(u"GET"_s, u"/"_s, loopback, served.port());
    for (const UniqueFd& fd : burst)
        ASSERT_EQ(::send(fd.get(), text.constData(), size_t(text.size()), MSG_NOSIGNAL), text.size());
    for (const UniqueFd& fd : burst)
        EXPECT_EQ(parseResponse(exchange(fd.get(), {})).status, 200);
}

TEST(MediaServerTest, StopCancelsIdleAndStuckPeersWithinItsWaits)
{
    LoopbackServer served;
    auto endpoints = std::make_shared<FakeLiveScreen>();
    endpoints->streamBytes = qint64(1) << 32; // far more than any socket buffer holds
    served.server->setLiveScreenEndpoints(endpoints);
    ASSERT_TRUE(served.server->publishLiveMirror(FakeMirror::make(u"tok"_s)));

    std::vector<UniqueFd> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(connectTo(loopback, served.port())); // never send a request
    // A peer that asks for the live stream and never reads: its sender blocks.
    std::vector<UniqueFd> stuck;
    for (int i = 0; i < 3; ++i) {
        stuck.push_back(connectTo(loopback, served.port()));
        const QByteArray text = requestText(u"GET"_s, u"/mirror/tok/live.ts"_s, loopback, served.port());
        ASSERT_EQ(::send(stuck.back().get(), text.constData(), size_t(text.size()), MSG_NOSIGNAL), text.size());
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(endpoints->lock);
        return endpoints->calls.size() == 3;
    }));
    ASSERT_TRUE(eventually([&] { return MediaServerTestAccess::clientCount(*served.server) == 11; }));
    std::this_thread::sleep_for(200ms); // let the senders fill the buffers and block

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(served.server->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(MediaServerTestAccess::clientCount(*served.server), 0);
    EXPECT_EQ(served.server->liveMirror(), nullptr);
}

TEST(MediaServerTest, LeavesNoThreadOrDescriptorBehind)
{
    const int threadsBefore = threadCount();
    const int descriptorsBefore = descriptorCount();
    {
        LoopbackServer served;
        std::vector<UniqueFd> peers;
        for (int i = 0; i < 60; ++i) // beyond the limit, so some are refused
            peers.push_back(connectTo(loopback, served.port()));
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(parseResponse(exchange(peers[std::size_t(i)].get(), requestText(u"GET"_s, u"/"_s, loopback, served.port()))).status, 200);
        served.server->stop();
        served.server->start(loopback, 0);
        EXPECT_EQ(served.get(u"/"_s).status, 200);
        peers.clear();
    }
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(descriptorCount(), descriptorsBefore);
}

TEST(HTTPClientTest, PeerClosedAndCancelledConnections)
{
    FakeConnection live(u"10.0.0.2"_s);
    EXPECT_FALSE(live.client->cancelIfPeerClosed());
    EXPECT_FALSE(live.client->isCancelled());

    // Unread request bytes still mean the peer is there.
    ASSERT_EQ(::send(live.peerEnd.get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_FALSE(live.client->cancelIfPeerClosed());

    FakeConnection gone(u"10.0.0.3"_s);
    gone.peerEnd.reset();
    EXPECT_TRUE(gone.client->cancelIfPeerClosed());
    EXPECT_TRUE(gone.client->isCancelled());
    EXPECT_THROW(MediaServer::send(*gone.client, "late"), Failure<StreamingError>);

    live.client->setActiveMediaID(u"item-1"_s);
    EXPECT_EQ(live.client->streamingMediaID(), u"item-1"_s);
    live.client->cancel();
    EXPECT_EQ(live.client->streamingMediaID(), std::nullopt);
    live.client->setActiveMediaID(u"item-1"_s);
    EXPECT_EQ(live.client->streamingMediaID(), std::nullopt);
    EXPECT_TRUE(live.client->cancelIfPeerClosed()); // cancelled counts as gone
}

TEST(HTTPClientTest, SendWritesEverythingAndFailsOnceThePeerIsGone)
{
    FakeConnection connection(u"10.0.0.2"_s);
    MediaServer::send(*connection.client, "hello");
    MediaServer::send(*connection.client, {}); // nothing to write
    char buffer[16] = {};
    ASSERT_EQ(::recv(connection.peerEnd.get(), buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "hello");

    connection.peerEnd.reset();
    EXPECT_THROW(MediaServer::send(*connection.client, "more"), Failure<StreamingError>);
    EXPECT_TRUE(connection.client->isCancelled());
}

TEST(HTTPClientTest, CancelAndDrainWaitsForEachSocketToClose)
{
    EXPECT_TRUE(MediaServer::cancelAndDrain({}));

    FakeConnection a(u"10.0.0.2"_s);
    FakeConnection b(u"10.0.0.3"_s);
    std::thread finisher([&] {
        std::this_thread::sleep_for(100ms);
        a.client->finish();
        b.client->finish();
    });
    EXPECT_TRUE(MediaServer::cancelAndDrain({a.client, b.client}));
    EXPECT_TRUE(a.client->isCancelled());
    EXPECT_TRUE(b.client->isClosed());
    finisher.join();
}

} // namespace
} // namespace corvane::test
