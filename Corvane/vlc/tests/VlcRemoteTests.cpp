// The TV client's core without a TV: the saved pairing in the Secret Service (cross-checked
// with secret-tool) and the user defaults, the record's rules, resets, error mapping and the
// one-operation-at-a-time rule.

#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "maker-framework/UserDefaults.h"
#include "maker-framework/VossikSecurity.h"
#include "tests/support/EventLoopWaiting.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane {
namespace {

using test::SecretServiceSession;

// 64 lowercase hex digits. The rule tests below derive the bad lengths 63 and 65 from it by
// cutting or adding one digit.
const QString fingerprint = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"_s;

// A record that passes VlcRemote::valid() as it stands. The token depends on the kind: free text
// for android, a UUID otherwise, because validToken() refuses other text for vega.
VlcSession pairedTV(VlcKind kind = VlcKind::android)
{
    return {QUrl(u"https://192.168.1.20:8443"_s), fingerprint, kind,
            kind == VlcKind::android ? u"tok3n-Value"_s : u"0f8fad5b-d9cb-469f-a165-70867728950e"_s};
}

// A store that counts how often it is opened and can be made to fail.
struct CountingStore : vossik::VossikSecretStore {
    // Not owned: points at the fixture's map, so saved items outlive the store and a second client
    // finds what the first one wrote.
    std::map<QString, QByteArray>* items;
    // Copied from the fixture when the store is opened. Changing the fixture's flag therefore
    // affects stores opened later, not one that already exists.
    bool failing;
    std::optional<QByteArray> read(const QString& account) override
    {
        // The code -25308 comes back in the problem line that
        // DamagedOrDisabledPairingsLeaveTheClientUnpaired expects, so change both together.
        if (failing)
            throw vossik::VossikKeychainPlatformError(-25308, u"locked"_s);
        const auto found = items->find(account);
        // A missing item is nullopt, not an exception, which keeps "nothing saved" apart from "the
        // store failed".
        return found == items->end() ? std::nullopt : std::optional(found->second);
    }
    void write(const QByteArray& secret, const QString& account) override
    {
        if (failing)
            throw vossik::VossikKeychainPlatformError(-25308, u"locked"_s);
        (*items)[account] = secret;
    }
    void remove(const QString& account) override
    {
        if (failing)
            throw vossik::VossikKeychainPlatformError(-25308, u"locked"_s);
        items->erase(account);
    }
};

class VlcRemoteTest : public ::testing::Test {
protected:
    // With useKeychain set, openStore keeps its default and the client uses the real Secret
    // Service. Otherwise it gets a CountingStore. The opener captures the fixture, and the client
    // holds a pointer to its defaults, so a remote must not outlive the test.
    std::unique_ptr<VlcRemote> makeRemote(bool useKeychain = false)
    {
        VlcRemote::Dependencies dependencies;
        dependencies.defaults = &defaults;
        if (!useKeychain) {
            dependencies.openStore = [this]() -> std::unique_ptr<vossik::VossikSecretStore> {
                // Counted here and not in the store, so a test can prove that no store was opened
                // at all.
                ++opened;
                auto store = std::make_unique<CountingStore>();
                store->items = &items;
                store->failing = failing;
                return store;
            };
        }
        return std::make_unique<VlcRemote>(dependencies);
    }

    // Must stay above defaults: members are built in the order of declaration, and defaults takes
    // its path from this folder.
    test::TemporaryFolder folder;
    vossik::UserDefaults defaults{u"com.vossikhq.Corvane"_s, folder.path()};
    std::map<QString, QByteArray> items;
    bool failing = false;
    int opened = 0;
};

// Checks the static rules without a client. Parsing comes first, then valid(), validToken() and
// jsonOK(), since a record can parse well and still be refused as a pairing.
TEST_F(VlcRemoteTest, PairingRecordsAndTheirRules)
{
    const VlcSession tv = pairedTV();
    EXPECT_EQ(VlcSession::fromJSON(tv.toJSON()), tv);
    // Escaped slashes and an unknown key are accepted, and a missing token becomes nullopt. The
    // two-digit fingerprint parses too, because its length is a matter for valid().
    const auto escaped = VlcSession::fromJSON(
        R"({"origin":"https:\/\/192.168.1.20:8443\/","fingerprint":"AB","kind":"vega","extra":1})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->origin, QUrl(u"https://192.168.1.20:8443/"_s));
    EXPECT_EQ(escaped->token, std::nullopt);
    // An unknown kind or a missing fingerprint fails the whole record instead of leaving a
    // half-filled one.
    EXPECT_FALSE(VlcSession::fromJSON(R"({"origin":"https://192.168.1.20:8443","fingerprint":"AB","kind":"tizen"})"));
    EXPECT_FALSE(VlcSession::fromJSON(R"({"origin":"https://192.168.1.20:8443","kind":"vega"})"));

    // Starts from a good record and changes one thing, so a refusal can come from that change
    // alone. The empty change below proves that the starting record is accepted.
    const auto with = [&](auto change) {
        VlcSession record = pairedTV();
        change(record);
        return VlcRemote::valid(record);
    };
    EXPECT_TRUE(with([](VlcSession&) {}));
    // A bare slash counts as no path. A real path or a query is refused further down.
    EXPECT_TRUE(with([](VlcSession& r) { r.origin = QUrl(u"https://192.168.1.20:8443/"_s); }));
    EXPECT_TRUE(with([](VlcSession& r) { r.fingerprint = r.fingerprint.toUpper(); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.origin = QUrl(u"http://192.168.1.20:8443"_s); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.origin = QUrl(u"https://192.168.1.20:8443/index.html"_s); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.origin = QUrl(u"https://192.168.1.20:8443/?a=1"_s); }));
    // A public address and the loopback address are both refused, though the scheme, port and the
    // other fields are fine.
    EXPECT_FALSE(with([](VlcSession& r) { r.origin = QUrl(u"https://8.8.8.8:8443"_s); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.origin = QUrl(u"https://127.0.0.1:8443"_s); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.fingerprint.chop(1); }));
    EXPECT_FALSE(with([](VlcSession& r) { r.fingerprint += u'0'; }));
    EXPECT_FALSE(with([](VlcSession& r) { r.fingerprint[3] = u'g'; }));
    // U+FF11 is the full-width digit one. Unicode calls it a digit, so a check with
    // QChar::isDigit() would let it through, but it is not an ASCII hex digit.
    EXPECT_FALSE(with([](VlcSession& r) { r.fingerprint[3] = QChar(0xFF11); }));
    // The token may be absent in JSON but not in a usable pairing.
    EXPECT_FALSE(with([](VlcSession& r) { r.token.reset(); }));

    EXPECT_TRUE(VlcRemote::validToken(u"0F8FAD5B-D9CB-469F-A165-70867728950E"_s, VlcKind::vega));
    EXPECT_FALSE(VlcRemote::validToken(u"not-a-uuid"_s, VlcKind::vega));
    // QUuid's own parser accepts the braces, so parsing alone is not a sufficient check.
    EXPECT_FALSE(VlcRemote::validToken(u"{0f8fad5b-d9cb-469f-a165-70867728950e}"_s, VlcKind::vega));
    // 8192 characters is the longest android token accepted; one more is refused.
    EXPECT_TRUE(VlcRemote::validToken(QString(8192, u'x'), VlcKind::android));
    EXPECT_FALSE(VlcRemote::validToken(QString(8193, u'x'), VlcKind::android));
    // A space, a semicolon, a tab, a character outside ASCII and an empty token are each refused.
    for (const QString& bad : {u"a b"_s, u"a;b"_s, u"a\tb"_s, u"a\u00e9"_s, QString()})
        EXPECT_FALSE(VlcRemote::validToken(bad, VlcKind::android)) << bad.toStdString();

    // Success needs status 200 exactly and an object whose "status" is the string "ok" in lower
    // case. The cases below miss one of these at a time: 201, "OK", the number 1, an array, and
    // text that is not JSON.
    const auto ok = [](int status, QByteArray body) { return VlcRemote::jsonOK({status, body, {}, std::nullopt}); };
    EXPECT_TRUE(ok(200, R"({"status":"ok"})"));
    EXPECT_FALSE(ok(201, R"({"status":"ok"})"));
    EXPECT_FALSE(ok(200, R"({"status":"OK"})"));
    EXPECT_FALSE(ok(200, R"({"status":1})"));
    EXPECT_FALSE(ok(200, R"(["ok"])"));
    EXPECT_FALSE(ok(200, "ok"));
}

TEST_F(VlcRemoteTest, ASavedPairingFromTheSecretServiceIsRestoredUnlessDisabled)
{
    // start() returns the reason when no session can be had; the test is then skipped, not failed.
    if (const QString why = SecretServiceSession::start(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    // Built from the client's own constants, so secret-tool addresses the same item as the client.
    const QStringList attributes{u"service"_s, VlcRemote::keychainService, u"account"_s, VlcRemote::keychainAccount};
    ASSERT_EQ(SecretServiceSession::secretTool(QStringList{u"store"_s, u"--label=TV"_s} + attributes, pairedTV().toJSON()), 0);

    auto remote = makeRemote(true);
    EXPECT_EQ(remote->connectionState(), VlcConnectionState::saved);
    EXPECT_TRUE(remote->isPaired());
    EXPECT_EQ(remote->session(), pairedTV());
    EXPECT_EQ(remote->address(), u"https://192.168.1.20:8443"_s);
    EXPECT_EQ(remote->statusMessage(), u"Saved TV. Corvane will reconnect when VLC sharing is available."_s);

    // Forgetting the saved pairing writes the flag first and removes the item.
    const QUuid revision = remote->pairingRevision();
    EXPECT_TRUE(VlcRemoteTestAccess::removeSavedPairing(*remote));
    // A new UserDefaults on the same folder shows that the flag was really stored and not just
    // held in the fixture's object.
    EXPECT_TRUE(vossik::UserDefaults(u"com.vossikhq.Corvane"_s, folder.path()).boolValue(VlcRemote::ignoreSavedPairingKey));
    EXPECT_NE(SecretServiceSession::secretTool(QStringList{u"lookup"_s} + attributes), 0);
    // Deleting the stored item does not touch the session in memory, and the revision follows the
    // session.
    EXPECT_EQ(remote->pairingRevision(), revision);

    // Saved again: the flag is cleared only after the item is written.
    VlcRemoteTestAccess::saveSession(*remote, pairedTV(VlcKind::vega));
    EXPECT_FALSE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));
    QByteArray stored;
    ASSERT_EQ(SecretServiceSession::secretTool(QStringList{u"lookup"_s} + attributes, {}, &stored), 0);
    EXPECT_EQ(VlcSession::fromJSON(stored), pairedTV(VlcKind::vega));
    EXPECT_EQ(makeRemote(true)->session(), pairedTV(VlcKind::vega));

    // With the flag set the item is never read, even though it is there.
    ASSERT_TRUE(defaults.set(VlcRemote::ignoreSavedPairingKey, true));
    auto skipped = makeRemote(true);
    EXPECT_EQ(skipped->connectionState(), VlcConnectionState::unpaired);
    EXPECT_FALSE(skipped->isPaired());
    EXPECT_EQ(skipped->statusMessage(), VlcRemote::initialStatus);
    // Removes the item from the Secret Service, which unlike the fixture's folder is not tied to
    // this one test.
    ASSERT_EQ(SecretServiceSession::secretTool(QStringList{u"clear"_s} + attributes), 0);
}

// A store whose reads wait until the test lets them go; it is read on the client's own thread.
struct GatedStore : vossik::VossikSecretStore {
    // A shared future, because the opener copies it into each store it makes. Once the gate is
    // open, later reads return at once.
    std::shared_future<void> open;
    QByteArray saved;
    // Shared with the test and atomic, so it can be counted and read from different threads and
    // does not depend on the store's lifetime.
    std::shared_ptr<std::atomic<int>> removed;
    std::optional<QByteArray> read(const QString&) override
    {
        open.wait();
        return saved;
    }
    void write(const QByteArray&, const QString&) override {}
    void remove(const QString&) override { ++*removed; }
};

TEST_F(VlcRemoteTest, ASavedPairingReadInTheBackgroundArrivesLaterAndForgettingDropsIt)
{
    // The remote is declared last and so destroyed first, and its destruction waits for the read.
    // Open the gate before a started Run goes out of scope, or the test hangs.
    struct Run {
        std::promise<void> gate;
        std::shared_ptr<std::atomic<int>> removed = std::make_shared<std::atomic<int>>(0);
        std::unique_ptr<VlcRemote> remote;
    };
    // Call it once per Run: a promise gives out its future a single time and throws on the second
    // request. The opener holds its own copies, so it needs nothing from the Run on the reading
    // thread.
    const auto start = [&](Run& run) {
        VlcRemote::Dependencies dependencies;
        dependencies.defaults = &defaults;
        dependencies.readSavedPairingInBackground = true;
        dependencies.openStore = [open = run.gate.get_future().share(), removed = run.removed]() {
            auto store = std::make_unique<GatedStore>();
            store->open = open;
            store->saved = pairedTV().toJSON();
            store->removed = removed;
            return store;
        };
        run.remote = std::make_unique<VlcRemote>(dependencies);
    };

    // Until the read ends the client shows no pairing; a reconnect asked for then waits.
    Run first;
    start(first);
    VlcRemote& remote = *first.remote;
    const QUuid revision = remote.pairingRevision();
    QSignalSpy paired(&remote, &VlcRemote::isPairedChanged);
    // The gate is still closed, so the read can't finish between these checks.
    EXPECT_TRUE(remote.isReadingSavedPairing());
    EXPECT_FALSE(remote.isPaired());
    EXPECT_EQ(remote.connectionState(), VlcConnectionState::unpaired);
    EXPECT_EQ(remote.statusMessage(), VlcRemote::initialStatus);
    remote.scheduleReconnect();
    EXPECT_TRUE(VlcRemoteTestAccess::reconnectAfterPairingRead(remote));
    // Sleeping also withdraws the reconnect that was waiting for the read, while the read itself
    // goes on and its pairing is still taken over below.
    remote.suspend(true); // the computer sleeps: nothing is to start after the read
    EXPECT_FALSE(VlcRemoteTestAccess::reconnectAfterPairingRead(remote));
    first.gate.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return !remote.isReadingSavedPairing(); }));
    EXPECT_TRUE(remote.isPaired());
    // Exactly one signal: the flag goes from false to true once, with no flicker on the way.
    EXPECT_EQ(paired.count(), 1);
    EXPECT_EQ(remote.session(), pairedTV());
    EXPECT_EQ(remote.connectionState(), VlcConnectionState::saved);
    EXPECT_EQ(remote.statusMessage(), u"Saved TV. Corvane will reconnect when VLC sharing is available."_s);
    EXPECT_EQ(remote.pairingRevision(), revision); // restoring is not a new pairing

    // Forgotten while the read runs: the pairing read afterwards is never used.
    Run second;
    start(second);
    second.remote->forget();
    // The item is removed at once, without waiting for the blocked read.
    EXPECT_EQ(*second.removed, 1);
    EXPECT_TRUE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));
    second.gate.set_value();
    // The read is still reported as ended although its result is dropped; otherwise the client
    // would seem to be reading forever.
    ASSERT_TRUE(test::waitUntil([&] { return !second.remote->isReadingSavedPairing(); }));
    EXPECT_FALSE(second.remote->isPaired());
    EXPECT_EQ(second.remote->session(), std::nullopt);
    // With the flag left set, the third client would skip the read and there would be nothing for
    // its destruction to wait for.
    ASSERT_TRUE(defaults.set(VlcRemote::ignoreSavedPairingKey, false));

    // Destroyed while the read still waits: the destruction lets the read end first.
    Run third;
    start(third);
    // reset() blocks this thread until the read ends, so another thread has to open the gate. The
    // 100 ms give the destruction time to begin waiting first.
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        third.gate.set_value();
    });
    third.remote.reset();
    opener.join();
    // Delivers whatever the finished read may have queued, so that a late result reaching the
    // destroyed client would show up here.
    test::processEvents();
}

TEST_F(VlcRemoteTest, DamagedOrDisabledPairingsLeaveTheClientUnpaired)
{
    ASSERT_TRUE(defaults.set(VlcRemote::ignoreSavedPairingKey, true));
    items[VlcRemote::keychainAccount] = pairedTV().toJSON();
    EXPECT_FALSE(makeRemote()->isPaired());
    // The flag is checked before the store is opened, so a disabled pairing does not touch secure
    // storage.
    EXPECT_EQ(opened, 0);

    ASSERT_TRUE(defaults.set(VlcRemote::ignoreSavedPairingKey, false));
    VlcSession plain = pairedTV();
    plain.origin = QUrl(u"http://192.168.1.20:8080"_s);
    // Three kinds of damage: text that is not JSON, a readable record that valid() refuses for its
    // http address, and a record cut off inside a string.
    for (const QByteArray& saved : {QByteArray("{not json"), plain.toJSON(), QByteArray(R"({"origin":"https://192.168.1.20:8443","fingerprint":")")}) {
        items[VlcRemote::keychainAccount] = saved;
        EXPECT_EQ(makeRemote()->connectionState(), VlcConnectionState::unpaired);
        EXPECT_EQ(items[VlcRemote::keychainAccount], saved); // a damaged item is left alone
    }
    failing = true;
    // A store that throws on reading leaves the client unpaired; the exception must not leave the
    // constructor.
    EXPECT_FALSE(makeRemote()->isPaired());

    // A store that refuses to delete: the flag still keeps the pairing from coming back.
    failing = false;
    items[VlcRemote::keychainAccount] = pairedTV().toJSON();
    auto remote = makeRemote();
    ASSERT_TRUE(remote->isPaired());
    // Set after the client has read its pairing. It takes effect because the removal opens a store
    // of its own.
    failing = true;
    EXPECT_FALSE(VlcRemoteTestAccess::removeSavedPairing(*remote));
    EXPECT_EQ(remote->errorMessage(),
              u"Keychain could not delete the old pairing. Corvane has disabled it and will not reuse it."_s);
    failing = false;
    // The store works again and still holds the good record, so the flag alone keeps this client
    // unpaired.
    EXPECT_FALSE(makeRemote()->isPaired());

    // A save that fails keeps the pairing for this run only.
    failing = true;
    VlcRemoteTestAccess::saveSession(*remote, pairedTV());
    EXPECT_EQ(remote->statusMessage(), u"Paired for this session. Keychain could not save the TV pairing."_s);
    // Also as the problem line, which stays shown while VLC is connected, with the storage's reason.
    EXPECT_EQ(remote->errorMessage(), u"Paired for this session. Keychain could not save the TV pairing. Secure storage is "
                                      u"locked or needs your authorization. Unlock your device and try again. (Security "
                                      u"error -25308.)"_s);
    // Still set from the failed removal above. Clearing it despite the failed write would bring
    // the old item back at the next start.
    EXPECT_TRUE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));
}

TEST_F(VlcRemoteTest, SessionRuleResetsAndErrorMapping)
{
    auto remote = makeRemote();
    const QUuid first = remote->pairingRevision();
    VlcRemoteTestAccess::setSession(*remote, pairedTV());
    const QUuid second = remote->pairingRevision();
    EXPECT_NE(second, first);
    // Setting an equal session is no new pairing, so the revision stays. Both a different session
    // and clearing it renew the revision.
    VlcRemoteTestAccess::setSession(*remote, pairedTV());
    EXPECT_EQ(remote->pairingRevision(), second);
    VlcRemoteTestAccess::setSession(*remote, std::nullopt);
    EXPECT_NE(remote->pairingRevision(), second);

    VlcRemoteTestAccess::setSession(*remote, pairedTV());
    const VlcPlaybackState playing{QUrl(u"http://10.0.0.1/a"_s), 1, 2, true};
    // Sets the starting state and playback again for each case, so no case depends on the one
    // before. It returns the state that the error led to.
    const auto state = [&](VlcConnectionState from, auto error) {
        VlcRemoteTestAccess::setConnectionState(*remote, from);
        VlcRemoteTestAccess::setNowPlaying(*remote, playing);
        VlcRemoteTestAccess::handleConnectionError(*remote, std::make_exception_ptr(error));
        return remote->connectionState();
    };
    EXPECT_EQ(state(VlcConnectionState::connected, Failure<HTTPTransportError>(HTTPTransportError::cannotConnect)),
              VlcConnectionState::unavailable);
    EXPECT_EQ(remote->nowPlaying(), std::nullopt);
    EXPECT_EQ(remote->errorMessage(), u"VLC is not reachable. Enable Wi-Fi sharing on your TV, then choose Reconnect."_s);
    // The same error is treated by state: once connected, a bad answer costs just that action and
    // playback stays. While connecting, as in the next case, it means unavailable.
    EXPECT_EQ(state(VlcConnectionState::connected, Failure<VlcProtocolError>(VlcProtocolError::invalidResponse)),
              VlcConnectionState::connected);
    EXPECT_TRUE(remote->nowPlaying());
    EXPECT_EQ(remote->errorMessage(), u"VLC could not complete that action. Keep its sharing service enabled."_s);
    EXPECT_EQ(state(VlcConnectionState::connecting, Failure<VlcProtocolError>(VlcProtocolError::invalidResponse)),
              VlcConnectionState::unavailable);
    EXPECT_EQ(state(VlcConnectionState::connected, Failure<VlcProtocolError>(VlcProtocolError::pairingRequired)),
              VlcConnectionState::pairingRequired);
    // Paired: a changed certificate asks for trust but leaves the pairing prompt and candidate.
    EXPECT_EQ(state(VlcConnectionState::connected, Failure<HTTPClientError>(HTTPClientError::certificateChanged)),
              VlcConnectionState::trustRequired);
    EXPECT_EQ(remote->nowPlaying(), std::nullopt);
    // The candidate was filled by setSession() above and must survive the certificate error.
    EXPECT_TRUE(VlcRemoteTestAccess::candidate(*remote));
    EXPECT_EQ(remote->errorMessage(),
              u"VLC\u2019s certificate changed. Check the TV address, then forget this TV and pair again."_s);

    // The certificate case has just cleared playback. Without setting it again, the last check
    // would pass even if invalidateRequests() cleared nothing.
    VlcRemoteTestAccess::setNowPlaying(*remote, playing);
    VlcRemoteTestAccess::invalidateRequests(*remote);
    EXPECT_FALSE(remote->isBusy());
    EXPECT_EQ(remote->nowPlaying(), std::nullopt);
}

TEST_F(VlcRemoteTest, OneUserOperationAtATime)
{
    auto remote = makeRemote();
    int ran = 0;
    // Captures live in the lambda and not in the coroutine's frame, so the lambda must be kept
    // until its task has ended. The count rises before the first wait, so it counts starts, not
    // completed runs.
    const auto slow = [&](std::stop_token stop) -> QCoro::Task<void> {
        ++ran;
        co_await sleepFor(200ms, stop);
        throw Failure<VlcProtocolError>(VlcProtocolError::invalidResponse);
    };
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        // A QCoro task runs at once up to its first suspension, so the client is already busy when
        // perform() returns.
        auto first = VlcRemoteTestAccess::perform(*remote, false, slow);
        EXPECT_TRUE(remote->isBusy());
        co_await VlcRemoteTestAccess::perform(*remote, false, slow); // dropped at once
        EXPECT_EQ(ran, 1);
        // The operation's exception does not come out of this await: perform() turns it into the
        // error message checked below.
        co_await std::move(first);
    }());
    EXPECT_FALSE(remote->isBusy());
    EXPECT_EQ(remote->errorMessage(), sentence(VlcProtocolError::invalidResponse));

    // Invalidated while it runs: its failure is never reported and it leaves isBusy alone.
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        auto running = VlcRemoteTestAccess::perform(*remote, false, [&](std::stop_token stop) -> QCoro::Task<void> {
            co_await sleepFor(100ms, stop);
            throw Failure<VlcProtocolError>(VlcProtocolError::notVLC);
        });
        // Starting an operation clears the message left by the previous one.
        EXPECT_EQ(remote->errorMessage(), std::nullopt);
        VlcRemoteTestAccess::invalidateRequests(*remote);
        // Free at once, although the operation's coroutine has not been awaited yet.
        EXPECT_FALSE(remote->isBusy());
        // Waits for the end, so that the checks below see what a late failure would have changed.
        co_await std::move(running);
    }());
    EXPECT_EQ(remote->errorMessage(), std::nullopt);
    EXPECT_FALSE(remote->isBusy());
    // The second block runs its own lambda, so a count of 1 shows that the dropped operation was
    // not queued to run later.
    EXPECT_EQ(ran, 1);
}

} // namespace
} // namespace corvane
