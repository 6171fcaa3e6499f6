// Who may see what: the library gate, stream admission and the one TV that holds the library,
// exposure, and publication of the live broadcast. Connections are socket pairs carrying the
// peer address each case needs; the server itself runs on loopback (its own address).

#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <limits>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString tvA = u"10.0.0.2"_s;
const QString tvB = u"10.0.0.3"_s;

// GoogleTest builds a new fixture for each test, so the receiver, the exposure setting, the
// revision and the report count do not carry over from one test to the next.
class SharingAdmissionTest : public ::testing::Test {
protected:
    SharingAdmissionTest()
    {
        served.server->setOnStatusChange([this](const MediaServerStatus&) { ++reports; });
    }
    // Members are destroyed in reverse order, so the counter goes before the server does. Without
    // this reset, a status change reported during the server's teardown would write to a counter
    // that no longer exists.
    ~SharingAdmissionTest() override { served.server->setOnStatusChange({}); }

    // The admission calls are made with the server's lock held. The guard ends on return, so a
    // test can go on to call the server's other methods without holding it.
    bool gate(HTTPClient& client)
    {
        std::lock_guard guard(served.server->lock());
        return served.server->admitLibraryRequest(client);
    }
    // A null mirror asks for a library stream. A broadcast stream passes its session and, where a
    // code has to be checked, a validation that the server runs as part of the admission.
    StreamAdmission stream(HTTPClient& client, bool claim, const LiveMirrorSession* mirror = nullptr,
                           const MediaServer::Validation& validate = {})
    {
        std::lock_guard guard(served.server->lock());
        return served.server->admitStream(client, claim, mirror, validate);
    }

    LoopbackServer served;
    std::atomic<int> reports{0};
};

TEST_F(SharingAdmissionTest, FirstTVToStreamHoldsTheLibrary)
{
    FakeConnection a(tvA), b(tvB), own(u"127.0.0.1"_s);
    // Before any claim every local TV passes, and neither the gate nor a non-claiming
    // admission (browsing, previews, HEAD) claims.
    EXPECT_TRUE(gate(*a.client));
    EXPECT_TRUE(gate(*b.client));
    EXPECT_TRUE(stream(*b.client, false).admitted);
    EXPECT_EQ(served.server->sharingReceiver().address, std::nullopt);

    // Read after the non-claiming calls, so the difference checked below belongs to the claim
    // alone.
    const auto revision = served.server->liveMirrorRevision();
    const StreamAdmission claimed = stream(*a.client, true);
    EXPECT_TRUE(claimed.admitted);
    EXPECT_TRUE(claimed.claimed);
    EXPECT_EQ(served.server->sharingReceiver().address, tvA);
    EXPECT_EQ(served.server->liveMirrorRevision(), revision + 1);

    // New connections from the same two addresses: the claim belongs to the address, not to the
    // connection that made it.
    FakeConnection a2(tvA), b2(tvB);
    EXPECT_TRUE(gate(*a2.client));
    const StreamAdmission again = stream(*a2.client, true);
    EXPECT_TRUE(again.admitted);
    // The flag reports a new claim, not possession. The holder asks with claim set again and is
    // admitted, but nothing changes hands.
    EXPECT_FALSE(again.claimed);
    EXPECT_FALSE(gate(*b2.client));
    EXPECT_FALSE(stream(*b2.client, true).admitted);
    EXPECT_TRUE(served.server->canShare(tvA));
    EXPECT_FALSE(served.server->canShare(tvB));

    // This computer itself always passes and never becomes the receiver.
    EXPECT_TRUE(gate(*own.client));
    EXPECT_EQ(stream(*own.client, true).claimed, false);
    EXPECT_TRUE(stream(*own.client, true).admitted);
    EXPECT_EQ(served.server->sharingReceiver().address, tvA);
}

TEST_F(SharingAdmissionTest, ReceiversCompareAsPeersNotAsText)
{
    // The first two spell the same IPv6 address, since the extra zero group is already covered by
    // the double colon. A text comparison would turn the holder away on its second connection.
    FakeConnection a(u"fd00::2"_s), same(u"fd00:0::2"_s), other(u"fd00::3"_s);
    EXPECT_TRUE(stream(*a.client, true).claimed);
    EXPECT_TRUE(gate(*same.client));
    EXPECT_FALSE(gate(*other.client));
}

TEST_F(SharingAdmissionTest, CancelledOrStoppedConnectionsAreRefused)
{
    FakeConnection a(tvA), b(tvB);
    // No TV holds the library yet, so this address would pass otherwise; the cancellation alone
    // causes the refusal.
    a.client->cancel();
    EXPECT_FALSE(gate(*a.client));
    EXPECT_FALSE(stream(*a.client, true).admitted);
    served.server->stop();
    // This connection was neither cancelled here nor added to the server's clients, so the refusal
    // comes from the stopped server itself.
    EXPECT_FALSE(gate(*b.client));
    EXPECT_FALSE(stream(*b.client, true).admitted);
    // Both refused streams asked to claim, and a refused claim must leave no receiver behind.
    EXPECT_EQ(served.server->sharingReceiver().address, std::nullopt);
}

TEST_F(SharingAdmissionTest, TheReceiverIsReleasedOnlyWhileStopped)
{
    FakeConnection a(tvA);
    ASSERT_TRUE(stream(*a.client, true).claimed);
    // Taken after the claim, so that a report made by the claim is not counted against the call
    // below.
    const int before = reports;
    served.server->clearSharingReceiver();
    EXPECT_EQ(served.server->sharingReceiver().address, tvA);
    EXPECT_EQ(reports, before);

    served.server->stop(); // a stop alone keeps the receiver
    EXPECT_EQ(served.server->sharingReceiver().address, tvA);
    // Taken again because the stop may have reported a change of its own; the next comparison is
    // about the clearing only.
    const int stopped = reports;
    served.server->clearSharingReceiver();
    EXPECT_EQ(served.server->sharingReceiver().address, std::nullopt);
    EXPECT_EQ(reports, stopped + 1);
    served.server->clearSharingReceiver(); // nothing left to clear: no report
    EXPECT_EQ(reports, stopped + 1);
}

TEST_F(SharingAdmissionTest, HidingTheLibraryCancelsOnlyLibraryConnections)
{
    FakeConnection library(tvA), other(tvA);
    MediaServerTestAccess::addClient(*served.server, library.client);
    MediaServerTestAccess::addClient(*served.server, other.client);
    // Passing the gate is what marks this connection as library work. The other one is registered
    // from the same address but never goes through the gate, which is why hiding spares it.
    ASSERT_TRUE(gate(*library.client));

    const auto revision = served.server->liveMirrorRevision();
    served.server->setLibraryExposed(false);
    served.server->setLibraryExposed(false); // unchanged: nothing happens
    // Two calls, one step: the second finds the value already set and must not raise the revision
    // again.
    EXPECT_EQ(served.server->liveMirrorRevision(), revision + 1);
    EXPECT_TRUE(library.client->isCancelled());
    EXPECT_FALSE(other.client->isCancelled());

    FakeConnection later(tvA);
    EXPECT_FALSE(gate(*later.client));
    EXPECT_FALSE(stream(*later.client, true).admitted);
    EXPECT_TRUE(served.server->canShare(tvA)); // refused because hidden, not because of another TV

    served.server->setLibraryExposed(true);
    // The same connection that was refused while hidden now passes, so a refusal neither cancels a
    // connection nor sticks to it.
    EXPECT_TRUE(gate(*later.client));
}

TEST_F(SharingAdmissionTest, LibraryWorkDrainsWhenItsConnectionsEnd)
{
    // With nothing admitted there is nothing to wait for, so the future comes back already
    // finished.
    QFuture<void> idle = served.server->waitForLibraryRequestsToDrain();
    EXPECT_TRUE(idle.isFinished());

    FakeConnection a(tvA), b(tvA);
    ASSERT_TRUE(gate(*a.client));
    // Counting per admission would give three entries here against two unregistrations below, and
    // the drain would never finish.
    ASSERT_TRUE(gate(*a.client)); // admitted twice, counted once
    ASSERT_TRUE(gate(*b.client));
    QFuture<void> draining = served.server->waitForLibraryRequestsToDrain();
    MediaServerTestAccess::unregister(*served.server, *a.client);
    // One of the two connections is still registered. The short wait gives a future that finishes
    // too early time to show itself.
    EXPECT_FALSE(eventually([&] { return draining.isFinished(); }, std::chrono::milliseconds(100)));
    MediaServerTestAccess::unregister(*served.server, *b.client);
    EXPECT_TRUE(eventually([&] { return draining.isFinished(); }));
}

TEST_F(SharingAdmissionTest, RevisionWrapsAround)
{
    // Hiding the library raises the revision by one, so from the largest 32-bit value, 4294967295,
    // the next one is 0. Clients of the counter can rely on it changing, not on it growing.
    MediaServerTestAccess::setRevision(*served.server, std::numeric_limits<std::uint32_t>::max());
    served.server->setLibraryExposed(false);
    EXPECT_EQ(served.server->liveMirrorRevision(), 0u);
}

TEST_F(SharingAdmissionTest, BroadcastForOneTVKeepsOthersOut)
{
    auto mirror = FakeMirror::make(u"tok"_s, tvA);
    EXPECT_EQ(served.server->currentReceiverAddress(), std::nullopt);
    const std::optional<QUrl> url = served.server->publishLiveMirror(mirror);
    ASSERT_TRUE(url);
    // The broadcast's TV holds the share before it claims the library.
    EXPECT_EQ(served.server->sharingReceiver().address, std::nullopt);
    // This address follows the broadcast's TV while one is published and otherwise the library's
    // holder, whereas sharingReceiver() tells only of a claim. Here the first is set and the
    // second still empty.
    EXPECT_EQ(served.server->currentReceiverAddress(), tvA);
    EXPECT_EQ(url->toString(), served.server->advertisedBaseURL()->toString() + u"/mirror/tok/live.ts"_s);

    FakeConnection a(tvA), b(tvB);
    EXPECT_TRUE(gate(*a.client));
    // No TV has claimed the library at this point; the published broadcast alone is enough to keep
    // the other TV out of it.
    EXPECT_FALSE(gate(*b.client));
    EXPECT_FALSE(served.server->canShare(tvB));
    EXPECT_FALSE(stream(*b.client, true, mirror.get()).admitted);
    // Joining the broadcast claims the library for its TV.
    EXPECT_TRUE(stream(*a.client, true, mirror.get()).claimed);
    EXPECT_EQ(served.server->sharingReceiver().address, tvA);
    // Without the broadcast the library's TV still holds it.
    served.server->removeLiveMirror();
    EXPECT_EQ(served.server->currentReceiverAddress(), tvA);
}

TEST_F(SharingAdmissionTest, StreamAdmissionToABroadcast)
{
    auto browser = std::make_shared<FakeBrowserStream>(u"12345678"_s);
    auto mirror = FakeMirror::make(u"tok"_s, std::nullopt, true, browser);
    auto unpublished = FakeMirror::make(u"other"_s);
    ASSERT_TRUE(served.server->publishLiveMirror(mirror));

    FakeConnection a(tvA);
    // The session passed in must be the published one. This one is well formed but was never
    // published, so the stream is refused.
    EXPECT_FALSE(stream(*a.client, true, unpublished.get()).admitted);
    // The validation returns false for the wrong code, which must refuse the stream and also leave
    // the library unclaimed, as the next check shows.
    EXPECT_FALSE(stream(*a.client, true, mirror.get(), [&] { return browser->join(u"00000000"_s, tvA, false); }).admitted);
    EXPECT_EQ(served.server->sharingReceiver().address, std::nullopt);

    // The broadcast stays reachable while the library is hidden.
    served.server->setLibraryExposed(false);
    const StreamAdmission joined = stream(*a.client, true, mirror.get(), [&] { return browser->join(u"12345678"_s, tvA, false); });
    EXPECT_TRUE(joined.admitted);
    EXPECT_TRUE(joined.claimed);
    // One join with the wrong code and one with the right code make two: the fake counts attempts,
    // and each admission ran its validation exactly once.
    EXPECT_EQ(browser->joins, 2);
}

TEST_F(SharingAdmissionTest, PublishingTakesOnlyReadyBroadcastsOneAtATime)
{
    auto notReady = FakeMirror::make(u"early"_s);
    // Without its join value the session is not ready to be joined, and publishing refuses it.
    notReady->join.reset();
    EXPECT_EQ(served.server->publishLiveMirror(notReady), std::nullopt);

    auto browser = std::make_shared<FakeBrowserStream>(u"87654321"_s);
    browser->ready = false;
    auto browserMirror = FakeMirror::make(u"web"_s, std::nullopt, true, browser);
    EXPECT_EQ(served.server->publishLiveMirror(browserMirror), std::nullopt);
    // The same session is published further down, so an earlier refusal must not close it or spoil
    // it in another way.
    browser->ready = true;

    auto closed = FakeMirror::make(u"closed"_s);
    {
        // The methods ending in Locked expect the caller to hold the session's mutex. The scope
        // ends before publishing, so the test does not hold it while the server examines the
        // session.
        std::lock_guard guard(closed->mutex());
        closed->closeLocked(u"gone"_s);
        closed->closeLocked(u"again"_s); // once only
        // The first reason stays; a second close must not overwrite it.
        EXPECT_EQ(closed->failureLocked(), u"gone"_s);
    }
    EXPECT_EQ(served.server->publishLiveMirror(closed), std::nullopt);

    const auto url = served.server->publishLiveMirror(browserMirror);
    ASSERT_TRUE(url);
    // A browser broadcast is addressed by its stream's code, not by the token given to the
    // session.
    EXPECT_EQ(url->path(), u"/watch/87654321");
    auto second = FakeMirror::make(u"second"_s);
    EXPECT_EQ(served.server->publishLiveMirror(second), std::nullopt);

    // A TV holds the library: a broadcast for another TV is refused.
    FakeConnection a(tvA);
    ASSERT_TRUE(stream(*a.client, true).claimed);
    // Takes away the one-at-a-time rule as a reason for refusal, so the two calls below differ
    // only in the TV they name.
    served.server->removeLiveMirror();
    EXPECT_EQ(served.server->publishLiveMirror(FakeMirror::make(u"forB"_s, tvB)), std::nullopt);
    EXPECT_TRUE(served.server->publishLiveMirror(FakeMirror::make(u"forA"_s, tvA)));
}

TEST_F(SharingAdmissionTest, RemovingTheBroadcastClosesItAndCancelsItsViewers)
{
    auto mirror = FakeMirror::make(u"tok"_s);
    ASSERT_TRUE(served.server->publishLiveMirror(mirror));
    FakeConnection viewer(tvA), other(tvA);
    // The token ties a connection to a broadcast. Both connections come from one address, so
    // cancelling by address would wrongly hit the second one too.
    viewer.client->setLiveMirrorToken(u"tok"_s);
    MediaServerTestAccess::addClient(*served.server, viewer.client);
    MediaServerTestAccess::addClient(*served.server, other.client);

    const auto revision = served.server->liveMirrorRevision();
    // Given a session, removal acts only if that very session is published. A late removal of an
    // old broadcast therefore cannot take down its successor.
    served.server->removeLiveMirror(FakeMirror::make(u"stranger"_s)); // not the published one
    EXPECT_EQ(served.server->liveMirror(), mirror);
    EXPECT_EQ(served.server->liveMirrorRevision(), revision);

    served.server->removeLiveMirror(mirror);
    EXPECT_EQ(served.server->liveMirror(), nullptr);
    EXPECT_EQ(served.server->liveMirrorRevision(), revision + 1);
    {
        std::lock_guard guard(mirror->mutex());
        EXPECT_TRUE(mirror->closedLocked());
        // An ordinary removal closes the session without a failure text, unlike a close that is
        // given a reason.
        EXPECT_EQ(mirror->failureLocked(), std::nullopt);
    }
    EXPECT_TRUE(viewer.client->isCancelled());
    EXPECT_FALSE(other.client->isCancelled());

    // Stopping the server closes and withdraws a published broadcast too.
    auto next = FakeMirror::make(u"next"_s);
    ASSERT_TRUE(served.server->publishLiveMirror(next));
    served.server->stop();
    EXPECT_EQ(served.server->liveMirror(), nullptr);
    std::lock_guard guard(next->mutex());
    EXPECT_TRUE(next->closedLocked());
}

TEST(LiveMirrorSessionTest, RouteNodeAndVisibility)
{
    auto plain = FakeMirror::make(u"abc"_s, u"fe80::2%lo"_s);
    EXPECT_EQ(plain->route(), u"/mirror/abc/live.ts");
    const LibraryNode node = plain->node();
    EXPECT_EQ(node.id, u"live-mirror-abc");
    EXPECT_EQ(node.parentID, u"0");
    EXPECT_EQ(node.name, u"Screen");
    EXPECT_EQ(node.mime, u"video/mp2t"_s);
    EXPECT_EQ(node.upnpClass, u"object.item.videoItem.videoBroadcast");
    EXPECT_EQ(node.route, u"/mirror/abc/live.ts"_s);
    EXPECT_EQ(node.size, std::nullopt);

    // The session was made for the address with a scope, "%lo"; the same address without it still
    // counts as the same TV.
    EXPECT_TRUE(plain->visible(u"fe80::2"_s));
    EXPECT_FALSE(plain->visible(u"fe80::3"_s));
    plain->join.reset();
    EXPECT_FALSE(plain->visible(u"fe80::2"_s)); // not joinable yet
    EXPECT_FALSE(FakeMirror::make(u"hidden"_s, std::nullopt, false)->visible(tvA));

    auto browser = std::make_shared<FakeBrowserStream>(u"12345678"_s);
    auto web = FakeMirror::make(u"web"_s, std::nullopt, true, browser);
    EXPECT_EQ(web->route(), u"/watch/12345678");
    // This session names no TV, so another address sees it too, until it is closed below.
    EXPECT_TRUE(web->visible(tvB));
    {
        std::lock_guard guard(web->mutex());
        web->closeLocked();
    }
    EXPECT_FALSE(web->visible(tvB));
}

} // namespace
} // namespace corvane::test
