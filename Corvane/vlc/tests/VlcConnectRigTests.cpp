// Connecting to the fake TV in the rig's TV host: typed addresses through VLC's "/secure-url"
// to HTTPS, discovered TVs over HTTPS then HTTP, the one redirect VLC makes, page recognition,
// the trust request for a new TV (its fingerprint is the one openssl prints), the saved TV
// confirmed over its pairing, addresses that never answer, and the address field.

#include "Corvane/vlc/tests/FakeTVRigTest.h"

#include "Corvane/server/net/IPv6Address.h"
#include "tests/support/QtPrinting.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {


const QString notReachable = u"VLC is not reachable. Enable Wi-Fi sharing on your TV, then choose Reconnect."_s;
const QString invalidAddress = u"Enter the private Wi-Fi address shown in VLC\u2019s Share or Remote Access screen."_s;
// Expected when a discovered TV, connect's second argument true, answers on neither the HTTPS nor
// the HTTP port.
const QString discoveryFailed =
    u"Enable Remote Access or Wi-Fi sharing in VLC on this TV. If VLC shows a different port, choose Enter Address Manually."_s;
const QString reconnected = u"Reconnected to VLC using the saved pairing."_s;
// Goes with a certificate that changed in the middle of a connect: the state is trustRequired, but
// there is no trust request to accept.
const QString verifyAgain = u"Connect to VLC again and verify the TV certificate."_s;

// The helpers use `tv`, which each test creates first, because the fake's mode can differ from
// test to test.
class VlcConnectRigTest : public FakeTVRigTest {
protected:
    // "port path" of every request the fake saw since its log was cleared.
    QStringList requestLines() const
    {
        // The port tells the schemes apart: 8080 is the plain HTTP port and 8443 the HTTPS one.
        // Entries without a path string are left out here, while tests that check
        // `tv->log().size()` count them too.
        QStringList lines;
        for (const QJsonValue& entry : tv->log())
            if (entry[u"path"_s].isString())
                lines << QString::number(entry[u"port"_s].toInt()) + u' ' + entry[u"path"_s].toString();
        return lines;
    }

    // A pairing as an earlier run would have left it. The fingerprint is read at the time of the
    // call, so a session taken before `replaceCertificate` keeps the old one. The fake has to be
    // given the same token with `addSession` where a test needs the pairing accepted.
    VlcSession saved(VlcKind kind) const
    {
        return {QUrl(tv->httpsOrigin() + u'/'), tv->certificate().fingerprint, kind,
                QString::fromLatin1(kind == VlcKind::android ? androidToken : vegaToken)};
    }

    // Drops (or, with `reset`, refuses) the TV host's incoming connections to these ports.
    void firewallTV(const QString& ports, bool reset) const
    {
        // A reset makes the client's connection attempt fail at once; a drop leaves it unanswered,
        // so that the client's own timeout has to end it.
        const QString verdict = reset ? u"reject with tcp reset"_s : u"drop"_s;
        // The whole ruleset goes to nft as one argument. With ports "8080, 8443" and no reset the
        // rule reads `tcp dport { 8080, 8443 } drop`; other traffic passes by the accept policy.
        // Rules are appended, so for a port named in two calls the first verdict wins.
        const ProcessResult nft = rig->run(NetHost::tv, u"/usr/sbin/nft"_s,
                                           {u"add table inet guard; add chain inet guard in { type filter hook input priority 0; "
                                            u"policy accept; }; add rule inet guard in tcp dport { "_s
                                            + ports + u" } "_s + verdict});
        // ASSERT_EQ needs a function that returns void. A failure ends this helper, not the test
        // that called it.
        ASSERT_EQ(nft.exitCode, 0) << nft.standardError.toStdString();
    }
};

TEST_F(VlcConnectRigTest, ATypedAddressGoesThroughSecureURLAndANewTVAsksForTrust)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    const QString origin = tv->httpsOrigin() + u'/';
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        // The second argument says how the address was come by: false for one typed by the user,
        // true for a discovered one. The two take different routes and fail with different
        // sentences.
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        EXPECT_FALSE(remote.isBusy());
        EXPECT_FALSE(remote.isPaired());
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
        EXPECT_EQ(remote.address(), origin);
        EXPECT_EQ(remote.kind(), VlcKind::android);
        EXPECT_EQ(remote.statusMessage(), VlcRemote::initialStatus);
        const std::optional<RemoteTrust> trust = remote.trustRequest();
        EXPECT_TRUE(trust);
        // The ASSERT macros leave with a plain `return`, which a coroutine may not contain, so the
        // test checks with EXPECT and leaves by hand before the optional is read.
        if (!trust)
            co_return;
        EXPECT_EQ(trust->host, origin);
        EXPECT_EQ(trust->fingerprint, tv->certificate().fingerprint); // what openssl printed
        EXPECT_EQ(trust->kind, VlcKind::android);
        // VLC's plain port names its secure address; the page there is not examined.
        EXPECT_EQ(requestLines(), (QStringList{u"8080 /secure-url"_s, u"8443 /"_s}));

        // Trusting it goes on to pairing with the identified TV.
        co_await remote.trustAndContinue(trust->id);
        EXPECT_TRUE(remote.pairingChallengeReady());
        // Exactly one challenge is asked for, so accepting the trust request must not start the
        // pairing twice.
        EXPECT_EQ(tv->requests(u"/code"_s).size(), 1);
    });
}

TEST_F(VlcConnectRigTest, SecureAddressesFollowVLCsOneRedirectAndRecognizeThePage)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    const QString https = tv->httpsOrigin();
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        // A typed HTTPS address skips "/secure-url" on port 8080. Its "/index.html" is accepted
        // but not asked for directly: the connect starts at "/" and reaches the page through the
        // redirect, and the reported address has no path.
        co_await remote.connect(https + u"/index.html"_s, false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        EXPECT_EQ(requestLines(), (QStringList{u"8443 /"_s, u"8443 /index.html"_s}));
        EXPECT_EQ(remote.address(), https + u'/');

        // A `kind` of nullopt means the page must be refused as not VLC. `requests` counts what
        // the TV saw, which shows how far the connect went before it decided.
        struct Case {
            const char* name;
            QJsonObject root;  // the answer to "/"
            QJsonObject page;  // the answer to "/index.html", when injected
            std::optional<VlcKind> kind;
            int requests;
        };
        // Headers are given as a list of name and value pairs; this is a single Location header.
        const QJsonArray toIndex{QJsonArray{u"Location"_s, u"/index.html"_s}};
        // Leads to the same page on the same TV, but as a full URL. That form is refused without a
        // second request.
        const QJsonArray elsewhere{QJsonArray{u"Location"_s, https + u"/index.html"_s}};
        // The sharing page counts as `vega` when its '/auth/check' text is there; without it the
        // "VLC" in the text still makes it `android`. In "second redirect", "/" sends the client
        // to "/index.html", which answers 302 again: two requests, and the second Location is not
        // followed.
        const std::vector<Case> cases{
            {"Wi-Fi sharing page",
             {{u"status"_s, 200}, {u"body"_s, u"<title>VLC Wi-Fi Sharing</title><input id=pinInput><script>'/auth/check'</script>"_s}},
             {}, VlcKind::vega, 1},
            {"sharing title without its check", {{u"status"_s, 200}, {u"body"_s, u"VLC Wi-Fi Sharing pinInput"_s}}, {},
             VlcKind::android, 1},
            {"any case of vlc", {{u"status"_s, 200}, {u"body"_s, u"<title>Vlc</title>"_s}}, {}, VlcKind::android, 1},
            {"another program", {{u"status"_s, 200}, {u"body"_s, u"Media server"_s}}, {}, std::nullopt, 1},
            {"not UTF-8", {{u"status"_s, 200}, {u"bodyHex"_s, u"3c7469746c653e564c43ff"_s}}, {}, std::nullopt, 1},
            {"redirect to a full URL", {{u"status"_s, 302}, {u"headers"_s, elsewhere}}, {}, std::nullopt, 1},
            {"second redirect", {{u"status"_s, 302}, {u"headers"_s, toIndex}},
             {{u"status"_s, 302}, {u"headers"_s, toIndex}}, std::nullopt, 2},
            {"page missing", {{u"status"_s, 302}, {u"headers"_s, toIndex}}, {{u"status"_s, 404}}, std::nullopt, 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tv->inject(u"/"_s, c.root);
            // Set in each round, even when empty: an empty object takes an injected answer away,
            // so one case's page cannot leak into the next.
            tv->inject(u"/index.html"_s, c.page);
            tv->clearLog();
            co_await remote.connect(https, false);
            EXPECT_EQ(tv->log().size(), c.requests);
            if (c.kind) {
                EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
                // Wrapped so that a missing trust request compares as nullopt and fails the check,
                // instead of an empty optional being read.
                EXPECT_EQ(remote.trustRequest() ? std::optional(remote.trustRequest()->kind) : std::nullopt, c.kind);
            } else {
                EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
                EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::notVLC));
                EXPECT_FALSE(remote.trustRequest());
            }
        }
        // Both paths go back to the fake's own answers.
        tv->inject(u"/"_s, {});
        tv->inject(u"/index.html"_s, {});

        // Other paths and queries are refused before anything is sent.
        tv->clearLog();
        // Another path, a query, a public address, the loopback address and no text at all end
        // with the same sentence.
        for (const QString& typed : {https + u"/other"_s, https + u"/?x=1"_s, u"8.8.8.8"_s, u"127.0.0.1"_s, QString()}) {
            SCOPED_TRACE(typed.toStdString());
            co_await remote.connect(typed, false);
            EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
            EXPECT_EQ(remote.errorMessage(), invalidAddress);
        }
        // The log was cleared once before the loop, so the zero covers all five addresses.
        EXPECT_EQ(tv->log().size(), 0);
    });
}

TEST_F(VlcConnectRigTest, SecureURLMustNameThisTVOverHTTPS)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    const QString tvIPv6 = rig->tv().ipv6;
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        struct Case {
            QJsonObject answer;
            QString error;
        };
        const QString notVLC = sentence(VlcProtocolError::notVLC);
        const std::vector<Case> cases{
            {{{u"status"_s, 200}, {u"body"_s, u"https://10.203.0.9:8443"_s}}, notVLC},
            {{{u"status"_s, 200}, {u"body"_s, u"http://10.203.0.2:8443"_s}}, notVLC},
            {{{u"status"_s, 200}, {u"body"_s, u"https://10.203.0.2:8443/remote"_s}}, notVLC},
            {{{u"status"_s, 200}, {u"body"_s, u"https://10.203.0.2:8443/?a=b"_s}}, notVLC},
            {{{u"status"_s, 404}, {u"body"_s, u"https://10.203.0.2:8443"_s}}, notVLC},
            {{{u"status"_s, 200}, {u"body"_s, u""_s}}, invalidAddress},
            {{{u"status"_s, 200}, {u"body"_s, u"https://8.8.8.8:8443"_s}}, invalidAddress},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.answer[u"body"_s].toString().toStdString());
            tv->inject(u"/secure-url"_s, c.answer);
            tv->clearLog();
            co_await remote.connect(tv->host(), false);
            EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
            EXPECT_EQ(remote.errorMessage(), c.error);
            // The refused URL itself is not contacted: no request to port 8443 follows.
            EXPECT_EQ(requestLines(), QStringList{u"8080 /secure-url"_s});
        }

        // The same IPv6 address written out in full: the same host.
        const std::optional<IPv6Address> parsed = IPv6Address::parse(tvIPv6);
        QString full;
        // Two bytes make one group, high byte first: 0xfe and 0x80 give "fe80", and two zero bytes
        // give "0". An address such as fe80::2 comes out as fe80:0:0:0:0:0:0:2, so comparing the
        // hosts as text would fail.
        for (int i = 0; i < 16; i += 2)
            full += (i ? u":"_s : QString()) + QString::number(parsed->bytes[i] << 8 | parsed->bytes[i + 1], 16);
        tv->inject(u"/secure-url"_s, {{u"status"_s, 200}, {u"body"_s, u"https://["_s + full + u"]:8443"_s}});
        tv->clearLog();
        co_await remote.connect(tvIPv6, false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        // The long spelling from the answer does not reach the user: the address is shown in the
        // rig's short form.
        EXPECT_EQ(remote.address(), u"https://["_s + tvIPv6 + u"]:8443/"_s);
        EXPECT_EQ(requestLines(), (QStringList{u"8080 /secure-url"_s, u"8443 /"_s}));
    });
}

TEST_F(VlcConnectRigTest, DiscoveredTVsAreTriedOverHTTPSThenHTTP)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    // Made before the connect starts, so that just the swap has to fit into the time the first
    // answer is held back.
    const TVCertificate changed = TVCertificate::make(folder.path(), u"changed"_s);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await remote.connect(tv->host(), true);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        // A discovered TV is asked on its HTTPS port straight away, without "/secure-url", and the
        // redirect to its page is followed.
        EXPECT_EQ(requestLines(), (QStringList{u"8443 /"_s, u"8443 /index.html"_s}));

        // Not a private local address: nothing is sent.
        tv->clearLog();
        co_await remote.connect(u"8.8.8.8"_s, true);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), invalidAddress);
        EXPECT_EQ(tv->log().size(), 0);

        // Another certificate on the followed redirect: reported at once, plain HTTP untried.
        tv->inject(u"/"_s, {{u"status"_s, 301}, {u"headers"_s, QJsonArray{QJsonArray{u"Location"_s, u"index.html"_s}}}, {u"delay"_s, 1.5}});
        tv->clearLog();
        // A QCoro task starts running when it is called, so the request is on its way while the
        // test watches the log. It is awaited further down, after the swap.
        auto connecting = remote.connect(tv->host(), true);
        // The request has been read, so its handshake saw the first certificate.
        for (int i = 0; i < 100 && tv->log().isEmpty(); ++i)
            co_await sleepFor(20ms, {});
        // The answer to "/" is still held for its 1.5 s. The redirect it carries then leads to a
        // handshake with the new certificate.
        tv->replaceCertificate(changed);
        co_await std::move(connecting);
        tv->inject(u"/"_s, {});
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        // There is no prompt for the new certificate, because the change came within one connect;
        // the user has to connect again.
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_EQ(remote.errorMessage(), sentence(HTTPClientError::certificateChanged));
        EXPECT_EQ(remote.statusMessage(), verifyAgain);
        // The second handshake ended before a request was sent, so "/index.html" is missing here,
        // and so is any line for port 8080.
        EXPECT_EQ(requestLines(), (QStringList{u"8443 /"_s}));
    });

    // The HTTPS port refuses connections: the HTTP port is asked next.
    firewallTV(u"8443"_s, true);
    tv->clearLog();
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await remote.connect(tv->host(), true);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), discoveryFailed);
        // The refused HTTPS attempt leaves no trace, since the firewall answers before the fake
        // sees it. The plain port does answer, but the secure address it names is on the blocked
        // port, so the connect still fails.
        EXPECT_EQ(requestLines(), QStringList{u"8080 /secure-url"_s});
    });
}

TEST_F(VlcConnectRigTest, ALinkLocalTVIsReachedThroughItsZone)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    const QString linkLocal = rig->tv().linkLocal; // fe80::2%eth1, the server's side is eth1 too
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        co_await remote.connect(linkLocal, true);
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        // Inside a URL the percent sign before the zone is itself escaped, so %eth1 becomes
        // %25eth1.
        EXPECT_EQ(remote.address(), u"https://[fe80::2%25eth1]:8443/"_s);
        EXPECT_EQ(requestLines(), (QStringList{u"8443 /"_s, u"8443 /index.html"_s}));
    });
}

TEST_F(VlcConnectRigTest, AnAddressThatNeverAnswersFailsAfterItsTimeOuts)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    firewallTV(u"8080, 8443"_s, false);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        QElapsedTimer timer;
        timer.start();
        co_await remote.connect(tv->host(), false); // one request, 8 s
        // `restart` returns the time so far and begins again at zero, so the second measurement
        // covers the discovered connect alone.
        const qint64 typed = timer.restart();
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), notReachable);
        EXPECT_GE(typed, 7'500);
        // Two attempts of 8 s would take 16 s, so this limit also shows that a typed address is
        // tried once.
        EXPECT_LT(typed, 14'000);

        co_await remote.connect(tv->host(), true); // HTTPS, then HTTP: 3 s each
        const qint64 discovered = timer.elapsed();
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), discoveryFailed);
        // One attempt of 3 s would end well before this, so the lower limit shows that both ports
        // were waited for.
        EXPECT_GE(discovered, 5'500);
        EXPECT_LT(discovered, 11'000);
    });
    // The log was not cleared in between: neither connect got through the firewall.
    EXPECT_EQ(tv->log().size(), 0);
}

TEST_F(VlcConnectRigTest, TheSavedTVIsConfirmedOverItsPairing)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->addSession(QString::fromLatin1(androidToken));
    tv->set({{u"longPollHold"_s, 0.2},
             {u"player"_s, QJsonObject{{u"uri"_s, u"http://10.203.0.1:8765/library/item-1/film.mkv"_s},
                                       {u"playing"_s, true}, {u"progress"_s, 4000}, {u"duration"_s, 600000}}}});
    // Taken before the certificate is replaced at the end of the test, so it still carries the
    // first fingerprint when it is set again there.
    const VlcSession pairing = saved(VlcKind::android);
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        // Puts the pairing in place directly, without the trust and code steps.
        VlcRemoteTestAccess::setSession(remote, pairing);
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_TRUE(remote.isPaired());
        EXPECT_EQ(remote.statusMessage(), reconnected);
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
        const QJsonArray polls = tv->requests(u"/longpolling"_s);
        EXPECT_EQ(polls.size(), 1);
        if (!polls.isEmpty()) {
            EXPECT_EQ(polls[0][u"headers"_s][u"cookie"_s].toString(), u"user_session="_s + QString::fromLatin1(androidToken));
        }
        // The check's answer is the first playback state.
        EXPECT_TRUE(remote.nowPlaying() && remote.nowPlaying()->positionSeconds == 4);

        // No long polling in this VLC: the ticket route confirms the pairing.
        tv->inject(u"/longpolling"_s, {{u"status"_s, 404}});
        tv->clearLog();
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_TRUE(VlcRemoteTestAccess::pollingUnavailable(remote));
        EXPECT_FALSE(remote.canObservePlayback());
        // A 404 from long polling is no failure of the pairing: the connect falls back to one
        // ticket request and still ends as connected, but playback can no longer be observed.
        EXPECT_EQ(tv->requests(u"/wsticket"_s).size(), 1);

        // Unlike the 404, a 500 does not lead to the ticket route; the connect fails.
        tv->inject(u"/longpolling"_s, {{u"status"_s, 500}});
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), u"VLC could not complete that action. Keep its sharing service enabled."_s);

        // A check answered with something other than JSON: the sentence, not the reader's words.
        tv->inject(u"/longpolling"_s, {{u"status"_s, 200}, {u"body"_s, u"<html>busy</html>"_s}});
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unavailable);
        EXPECT_EQ(remote.errorMessage(), unreadableData);

        // A successful check offers long polling again.
        tv->inject(u"/longpolling"_s, {});
        // The session is not set again before this connect, so its success also shows that the 500
        // and the unreadable answer left the pairing in place.
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_FALSE(VlcRemoteTestAccess::pollingUnavailable(remote));
        EXPECT_TRUE(remote.canObservePlayback());

        tv->inject(u"/longpolling"_s, {{u"status"_s, 401}});
        co_await remote.connect(tv->host(), false);
        tv->inject(u"/longpolling"_s, {});
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::pairingRequired);
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::pairingRequired));
        // A 401 is the answer that drops the saved session, which is why the pairing has to be set
        // again for the next step.
        EXPECT_FALSE(remote.session());

        // The saved TV at the same address with another certificate: a trust request, and the
        // saved pairing stays until the user decides.
        VlcRemoteTestAccess::setSession(remote, pairing);
        const TVCertificate replacement = TVCertificate::make(folder.path(), u"reinstalled"_s);
        tv->replaceCertificate(replacement);
        co_await remote.connect(tv->host(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        // `isPaired` is false although the session is still stored: a saved pairing does not count
        // as usable while the new certificate waits for a decision.
        EXPECT_FALSE(remote.isPaired());
        EXPECT_EQ(remote.session(), pairing);
        EXPECT_TRUE(remote.trustRequest() && remote.trustRequest()->fingerprint == replacement.fingerprint);
    });
}

TEST_F(VlcConnectRigTest, ASavedWiFiSharingTVIsCheckedThroughItsSession)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path(), FakeTV::Mode::vega);
    tv->addSession(QString::fromLatin1(vegaToken));
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        VlcRemoteTestAccess::setSession(remote, saved(VlcKind::vega));
        // The full HTTPS address is given, so the connect does not go through "/secure-url".
        co_await remote.connect(tv->httpsOrigin(), false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_EQ(remote.statusMessage(), reconnected);
        EXPECT_FALSE(remote.canObservePlayback());
        const QJsonArray checks = tv->requests(u"/auth/check"_s);
        EXPECT_EQ(checks.size(), 1);
        if (!checks.isEmpty()) {
            // This kind of TV gets its token in the request body, not in a `user_session` cookie.
            EXPECT_EQ(checks[0][u"body"_s].toString(), u"session="_s + QString::fromLatin1(vegaToken));
        }
    });
}

TEST_F(VlcConnectRigTest, AFailedConnectKeepsTheSavedPairingInUse)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->addSession(QString::fromLatin1(androidToken));
    const QString nothingListens = rig->server().ipv4; // refused at once
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        const VlcSession pairing = saved(VlcKind::android);
        VlcRemoteTestAccess::setSession(remote, pairing);
        // Sets the state a working pairing would have, so that the test can see the failed connect
        // return to it.
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connected);
        co_await remote.connect(nothingListens, false);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        // A refused connection gives the transport error's sentence, while a typed address that
        // times out gives `notReachable`.
        EXPECT_EQ(remote.errorMessage(), sentence(HTTPTransportError::cannotConnect)); // the error's own words
        EXPECT_TRUE(remote.isPaired());
        EXPECT_EQ(remote.session(), pairing);
        EXPECT_FALSE(remote.isBusy());
        // The pairing is not just still stored: a request made with it is accepted by the TV.
        const HTTPClientResponse ticket = co_await VlcRemoteTestAccess::authenticated(remote, u"/wsticket"_s);
        EXPECT_EQ(ticket.status, 200);

        // Connecting while the background reconnect ran: it stays `connecting`, and the
        // reconnect is scheduled again rather than left cancelled.
        VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connecting);
        co_await remote.connect(nothingListens, true);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        // The address was passed as a discovered one this time, so the same refusal is reported
        // with the discovery sentence.
        EXPECT_EQ(remote.errorMessage(), discoveryFailed);
        EXPECT_EQ(remote.session(), pairing);
    });
}

TEST_F(VlcConnectRigTest, OneConnectAtATimeAndAnOvertakenConnectEndsSilently)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    // The long delay keeps the first connect unfinished while the test tries a second one and then
    // drops the requests.
    tv->inject(u"/"_s, {{u"delay"_s, 5.0}});
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        auto first = remote.connect(tv->httpsOrigin(), false);
        for (int i = 0; i < 100 && tv->log().isEmpty(); ++i) // VLC holds the request
            co_await sleepFor(20ms, {});
        EXPECT_TRUE(remote.isBusy());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        // Compared after the second call: an unchanged revision shows that the ignored connect did
        // not begin anew or disturb the first.
        const QUuid revision = remote.pairingChallengeRevision();
        co_await remote.connect(u"10.203.0.9"_s, false); // ignored while busy
        EXPECT_EQ(remote.pairingChallengeRevision(), revision);
        EXPECT_TRUE(remote.isBusy());

        // Another action drops every request: the first connect publishes nothing more.
        VlcRemoteTestAccess::invalidateRequests(remote);
        // The dropped connect must still run to its end, or this wait would not return.
        co_await std::move(first);
        EXPECT_FALSE(remote.isBusy());
        // The overtaken connect leaves the state as it was. Setting it is left to the action that
        // took over, and here the test's direct call stands in for that action without setting
        // one.
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_EQ(remote.address(), QString());
    });
    // The dropped request for "/" was not sent to the TV again.
    EXPECT_EQ(tv->log().size(), 1);
}

TEST_F(VlcConnectRigTest, EditingTheAddressDropsAPendingPrompt)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        remote.editAddress(u"10.203.0.5"_s);
        EXPECT_EQ(remote.address(), u"10.203.0.5"_s);

        // A trust prompt for a new TV, nothing saved: dropped, and the text kept.
        const VlcSession identified{QUrl(tv->httpsOrigin() + u'/'), tv->certificate().fingerprint, VlcKind::android, std::nullopt};
        // The session has nullopt in place of a token: the TV has been identified but not paired
        // with.
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified);
        const QUuid revision = remote.pairingChallengeRevision();
        remote.editAddress(u"10.203.0.6"_s);
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_NE(remote.pairingChallengeRevision(), revision);
        EXPECT_EQ(remote.statusMessage(), u"Connect to the new address before entering its pairing code."_s);
        EXPECT_EQ(remote.address(), u"10.203.0.6"_s);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unpaired);

        // Paired: the field is not editable.
        const VlcSession pairing = saved(VlcKind::android);
        VlcRemoteTestAccess::setSession(remote, pairing);
        remote.editAddress(u"10.203.0.7"_s);
        // The edit is ignored without an error, and the address from before stays.
        EXPECT_EQ(remote.address(), u"10.203.0.6"_s);

        // A prompt in front of the saved TV: the saved TV comes back with its address, and the
        // background reconnect to it begins.
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified);
        remote.editAddress(u"10.203.0.8"_s);
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_TRUE(remote.isPaired());
        EXPECT_EQ(remote.address(), pairing.origin.toString());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        EXPECT_EQ(remote.statusMessage(), u"Reconnecting to VLC using the saved pairing…"_s);
        remote.suspend(false);
        // The body awaits nothing, so this statement is what makes the lambda a coroutine and
        // gives it a task to return.
        co_return;
    });
    // Nothing but that reconnect's session check reached the TV.
    for (const QJsonValue& entry : tv->log())
        EXPECT_EQ(entry[u"path"_s].toString(), u"/longpolling"_s);
}

} // namespace
} // namespace corvane::test
