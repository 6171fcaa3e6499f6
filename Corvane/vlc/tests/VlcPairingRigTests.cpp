// Pairing and certificate trust against the fake TV in both modes: the code proved against
// VLC's challenge (DEL included) and the Wi-Fi sharing PIN end connected with the token in
// the Secret Service; the attempt limit, 429 answers, expired, cancelled and rejected
// challenges on an injected clock; trust confirmed and declined.

#include "Corvane/vlc/tests/FakeTVRigTest.h"

#include "tests/support/QtPrinting.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

class VlcPairingRigTest : public FakeTVRigTest {
protected:
    VlcSession identified(VlcKind kind) const
    {
        return {QUrl(tv->httpsOrigin()), tv->certificate().fingerprint, kind, std::nullopt};
    }

    QByteArray savedPairing() const
    {
        QByteArray saved;
        SecretServiceSession::secretTool(QStringList{u"lookup"_s} + keychainItem, {}, &saved);
        return saved;
    }

};

TEST_F(VlcPairingRigTest, RemoteAccessCodePairsAgainstAChallengeWithDEL)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    tv->set({{u"codeDigits"_s, 6}});
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        const RemoteTrust trust = *remote.trustRequest();
        EXPECT_EQ(trust.host, tv->httpsOrigin());
        EXPECT_EQ(trust.fingerprint, tv->certificate().fingerprint);

        co_await remote.trustAndContinue(QUuid::createUuid()); // another prompt's answer: nothing
        EXPECT_TRUE(remote.trustRequest());
        co_await remote.trustAndContinue(trust.id);
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_TRUE(remote.pairingChallengeReady());
        EXPECT_EQ(remote.statusMessage(), u"Enter the pairing code shown by VLC."_s);
        EXPECT_TRUE(remote.canSubmitPairingCode());
        const QString challenge = tv->state()[u"challenge"_s].toString();
        EXPECT_TRUE(challenge.contains(QChar(0x7F)));

        const QUuid revision = remote.pairingChallengeRevision();
        const QString typed = u" "_s + tv->shownCode() + u"\n"_s;
        co_await remote.pair(typed, revision);
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_TRUE(remote.isPaired());
        EXPECT_EQ(remote.errorMessage(), std::nullopt);
        EXPECT_EQ(remote.statusMessage(), u"TV paired. Send a file or start screen mirroring from the computer."_s);
        EXPECT_TRUE(remote.session() && remote.session()->fingerprint == tv->certificate().fingerprint);
        // The session works for an authenticated request.
        const HTTPClientResponse ticket = co_await VlcRemoteTestAccess::authenticated(remote, u"/wsticket"_s);
        EXPECT_EQ(ticket.status, 200);
    });
    const auto saved = VlcSession::fromJSON(savedPairing());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(VlcRemote::valid(*saved));
    EXPECT_EQ(tv->state()[u"sessions"_s].toInt(), 1);
    EXPECT_FALSE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));
    // Pairing went over HTTPS only; the code request carried the one-byte body.
    for (const QJsonValue& request : tv->log())
        EXPECT_NE(request[u"port"_s].toInt(), 8080);
    EXPECT_EQ(tv->requests(u"/code"_s)[0][u"body"_s].toString(), u"&"_s);
}

TEST_F(VlcPairingRigTest, WiFiSharingPINPairs)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path(), FakeTV::Mode::vega);
    const QString pin = tv->shownCode();
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::vega));
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        EXPECT_EQ(remote.statusMessage(), u"Enter the six-digit PIN from VLC\u2019s Share screen."_s);
        EXPECT_TRUE(remote.canSubmitPairingCode());
        co_await remote.pair(u"12345"_s, remote.pairingChallengeRevision()); // wrong form: not sent
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::invalidCode));
        const QString wrong = pin == u"000000"_s ? u"000001"_s : u"000000"_s;
        co_await remote.pair(wrong, remote.pairingChallengeRevision());
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::invalidCode));
        EXPECT_FALSE(remote.isPaired());
        const QString typed = u"  "_s + pin + u"\n"_s;
        co_await remote.pair(typed, remote.pairingChallengeRevision());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_EQ(remote.controlExplanation(),
                  u"VLC Wi-Fi Sharing can open media, but does not report playback or accept remote playback controls. Use the Fire TV remote."_s);
    });
    const QJsonArray auths = tv->requests(u"/auth"_s);
    ASSERT_EQ(auths.size(), 2);
    EXPECT_EQ(auths[1][u"body"_s].toString(), u"pin="_s + pin);
    const auto saved = VlcSession::fromJSON(savedPairing());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->kind, VlcKind::vega);
    EXPECT_TRUE(VlcRemote::validToken(*saved->token, VlcKind::vega));
}

TEST_F(VlcPairingRigTest, AttemptLimitsRefusalsAndExpiredChallenges)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    withRemote([&](VlcRemote& remote, ClockOffset& clock) -> QCoro::Task<void> {
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        const QString code = tv->shownCode();
        const QString wrong = code == u"1000"_s ? u"1001"_s : u"1000"_s;

        // A refused code: VLC redirects to its error page; the prompt must be renewed.
        const QUuid first = remote.pairingChallengeRevision();
        co_await remote.pair(wrong, first);
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::invalidCode));
        EXPECT_EQ(remote.statusMessage(), u"VLC rejected this code. Request a new code and use the latest TV prompt."_s);
        EXPECT_FALSE(remote.pairingChallengeReady());
        EXPECT_NE(remote.pairingChallengeRevision(), first);
        co_await remote.pair(code, first); // the old prompt's code is never sent
        EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 1);

        // A new code request hands back the held challenge.
        co_await remote.requestNewPairingCode();
        EXPECT_EQ(tv->requests(u"/code"_s).last()[u"body"_s].toString().startsWith(u"challenge="_s), true);
        EXPECT_TRUE(remote.pairingChallengeReady());

        // Five submissions in a minute, the sixth waits; a minute later it goes.
        for (int i = 0; i < 4; ++i) {
            co_await remote.requestNewPairingCode();
            co_await remote.pair(wrong, remote.pairingChallengeRevision());
        }
        EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 5);
        co_await remote.requestNewPairingCode();
        clock += 50s; // the first attempt is still less than a minute old

        co_await remote.pair(wrong, remote.pairingChallengeRevision());
        EXPECT_EQ(remote.statusMessage(), u"Please wait a minute before trying another pairing code."_s);
        EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 5);

        // 56 s after the challenge arrived: expired here, not sent, but counted.
        co_await remote.requestNewPairingCode();
        clock += 56s;
        co_await remote.pair(tv->shownCode(), remote.pairingChallengeRevision());
        EXPECT_EQ(remote.statusMessage(), u"The pairing code expired. Choose Request New Code and enter the new code on the TV."_s);
        EXPECT_FALSE(remote.pairingChallengeReady());
        EXPECT_EQ(tv->requests(u"/verify-code"_s).size(), 5);

        // VLC limiting attempts.
        tv->inject(u"/verify-code"_s, {{u"status"_s, 429}});
        co_await remote.requestNewPairingCode();
        co_await remote.pair(tv->shownCode(), remote.pairingChallengeRevision());
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::pairingRateLimited));
        tv->inject(u"/verify-code"_s, {});

        // A challenge the TV handed back with little life left: its code has expired there,
        // VLC redirects elsewhere, and the code counts as refused.
        clock += 61s;
        tv->set({{u"codeLifetime"_s, 1.0}});
        co_await remote.requestNewPairingCode();
        const QString lateCode = tv->shownCode();
        co_await sleepFor(1500ms, {});
        co_await remote.pair(lateCode, remote.pairingChallengeRevision());
        EXPECT_EQ(remote.errorMessage(), sentence(VlcProtocolError::invalidCode));
        tv->set({{u"codeLifetime"_s, 60.0}});

        // Finally the right code pairs.
        clock += 61s;
        co_await remote.requestNewPairingCode();
        co_await remote.pair(tv->shownCode(), remote.pairingChallengeRevision());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);

        // Forgetting deletes the item and clears everything.
        remote.forget();
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unpaired);
        EXPECT_EQ(remote.statusMessage(), u"TV forgotten. Your shared files are still available in VLC Browse."_s);
        EXPECT_FALSE(remote.session());
    });
    EXPECT_TRUE(savedPairing().isEmpty());
    EXPECT_TRUE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));
}

TEST_F(VlcPairingRigTest, CodeRequestsCanBeCancelledAndUnusableChallengesAreNamed)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        tv->inject(u"/code"_s, {{u"status"_s, 200}, {u"body"_s, u"has a space"_s}});
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        EXPECT_EQ(remote.statusMessage(), u"VLC did not return a usable pairing challenge (HTTP 200). Request a new code."_s);
        EXPECT_FALSE(remote.pairingChallengeReady());

        tv->inject(u"/code"_s, {{u"delay"_s, 10.0}});
        auto waiting = remote.requestNewPairingCode();
        co_await sleepFor(300ms, {});
        EXPECT_TRUE(remote.waitingForPairingChallenge());
        remote.cancelPairingCodeRequest();
        EXPECT_FALSE(remote.isBusy());
        EXPECT_EQ(remote.statusMessage(), u"Code request cancelled. Choose Request New Code when VLC is ready."_s);
        co_await std::move(waiting);
        EXPECT_EQ(remote.statusMessage(), u"Code request cancelled. Choose Request New Code when VLC is ready."_s);
        tv->inject(u"/code"_s, {});

        // The TV's certificate changed under the pin: the trust prompt state, not a code.
        tv->replaceCertificate(TVCertificate::make(folder.path(), u"new-certificate"_s));
        co_await remote.requestNewPairingCode();
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::trustRequired);
        EXPECT_EQ(remote.statusMessage(), u"Connect to VLC again and verify the TV certificate."_s);
    });
}

TEST_F(VlcPairingRigTest, DecliningTrustSelectsTheSavedTVAgain)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        // Nothing saved: declining shows the unpaired state.
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        const QUuid first = remote.trustRequest()->id;
        remote.cancelTrust(QUuid::createUuid());
        EXPECT_TRUE(remote.trustRequest());
        remote.cancelTrust(first);
        EXPECT_FALSE(remote.trustRequest());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::unpaired);
        EXPECT_EQ(remote.statusMessage(), u"Choose a Fire TV or enter its VLC address."_s);

        // TV A saved, TV B trusted and being paired: cancelling brings A back.
        const VlcSession a{QUrl(u"https://10.203.0.77:8443"_s), QString(64, u'a'), VlcKind::android, u"token-a"_s};
        VlcRemoteTestAccess::setSession(remote, a);
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        EXPECT_EQ(VlcRemoteTestAccess::previousTV(remote), a);
        EXPECT_FALSE(remote.session());
        remote.cancelTrust();
        EXPECT_EQ(remote.session(), a);
        EXPECT_EQ(remote.address(), u"https://10.203.0.77:8443"_s);
        EXPECT_TRUE(remote.isPaired());
        // Selected again, and the background reconnect to it has begun.
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connecting);
        EXPECT_EQ(remote.statusMessage(), u"Reconnecting to VLC using the saved pairing…"_s);
    });
}

TEST_F(VlcPairingRigTest, ConfirmingTrustReplacesTheSavedPairing)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    withRemote([&](VlcRemote& remote, ClockOffset&) -> QCoro::Task<void> {
        // The saved TV answers with another certificate: trusting it deletes the old pairing.
        const VlcSession old{QUrl(tv->httpsOrigin()), QString(64, u'c'), VlcKind::android,
                             QString::fromLatin1(androidToken)};
        VlcRemoteTestAccess::saveSession(remote, old);
        VlcRemoteTestAccess::setSession(remote, old);
        EXPECT_FALSE(savedPairing().isEmpty());
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        EXPECT_TRUE(savedPairing().isEmpty());
        EXPECT_FALSE(remote.session());
        EXPECT_FALSE(VlcRemoteTestAccess::previousTV(remote));
        EXPECT_TRUE(defaults.boolValue(VlcRemote::ignoreSavedPairingKey));

        // TV A saved, TV B trusted: A is put aside until B pairs, and then dropped for good.
        const VlcSession a{QUrl(u"https://10.203.0.77:8443"_s), QString(64, u'a'), VlcKind::android, u"token-a"_s};
        VlcRemoteTestAccess::saveSession(remote, a);
        VlcRemoteTestAccess::setSession(remote, a);
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        co_await remote.trustAndContinue(remote.trustRequest()->id);
        EXPECT_EQ(VlcRemoteTestAccess::previousTV(remote), a);
        EXPECT_EQ(VlcSession::fromJSON(savedPairing()), a) << "A stays saved while B pairs";
        co_await remote.pair(tv->shownCode(), remote.pairingChallengeRevision());
        EXPECT_EQ(remote.connectionState(), VlcConnectionState::connected);
        EXPECT_FALSE(VlcRemoteTestAccess::previousTV(remote));
        const std::optional<VlcSession> saved = VlcSession::fromJSON(savedPairing());
        EXPECT_TRUE(saved && saved->origin == QUrl(tv->httpsOrigin()) && saved->fingerprint == tv->certificate().fingerprint);
        // Nothing brings A back now: a later declined prompt keeps B.
        VlcRemoteTestAccess::raiseTrustRequest(remote, identified(VlcKind::android));
        remote.cancelTrust();
        EXPECT_TRUE(remote.session() && remote.session()->origin == QUrl(tv->httpsOrigin()));
    });
}

} // namespace
} // namespace corvane::test
