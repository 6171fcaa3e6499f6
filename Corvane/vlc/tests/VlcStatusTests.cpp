// The playback gates without a TV, on a clock the test sets: the 20 s freshness boundary, and
// what control and seeking need (a connected Remote Access pairing, control allowed, a known
// length, something other than the live mirror).

#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "maker-framework/UserDefaults.h"
#include "maker-framework/VossikSecurity.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a remote whose settings live in a temporary folder and whose time is the member `now`.
// Tests put it in a state directly through VlcRemoteTestAccess, then ask what it permits.
class VlcStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VlcRemote::Dependencies dependencies;
        dependencies.defaults = &defaults;
        dependencies.openStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
            throw std::runtime_error("no store in these tests");
        };
        // Captures the fixture and not a copy of the time, so assigning `now` in a test moves the
        // remote's clock at once.
        dependencies.now = [this] { return now; };
        remote = std::make_unique<VlcRemote>(dependencies);
    }

    // Sets the session and the connection state together, since the gates depend on both. The
    // credential differs by kind: a token for android, a UUID for the other.
    void connectedTo(VlcKind kind)
    {
        const VlcSession tv{QUrl(u"https://192.168.1.20:8443/"_s), QString(64, u'a'), kind,
                            kind == VlcKind::android ? u"token"_s : u"0f8fad5b-d9cb-469f-a165-70867728950e"_s};
        VlcRemoteTestAccess::setSession(*remote, tv);
        VlcRemoteTestAccess::setConnectionState(*remote, VlcConnectionState::connected);
    }

    // `at` is when the state counts as received, apart from the clock's present value, so a test
    // can age a state by moving `now`.
    void shows(const QString& uri, double duration, Clock::time_point at)
    {
        VlcRemoteTestAccess::setNowPlaying(*remote, VlcPlaybackState{QUrl(uri), 12, duration, true}, at);
    }

    // Declaration order matters: the settings are built from the folder's path, and the remote,
    // declared last, is destroyed first, while the settings and clock it refers to still exist.
    test::TemporaryFolder folder;
    vossik::UserDefaults defaults{u"com.vossikhq.Corvane"_s, folder.path()};
    Clock::time_point now = Clock::time_point(1000h);
    std::unique_ptr<VlcRemote> remote;
};

TEST_F(VlcStatusTest, AStateIsFreshForTwentySeconds)
{
    const QString film = u"http://192.168.1.2:8765/library/item-1/film.mkv"_s;
    EXPECT_FALSE(remote->hasFreshPlayback());
    const Clock::time_point accepted = now;
    shows(film, 600, accepted);
    now = accepted + 20s;
    EXPECT_TRUE(remote->hasFreshPlayback());
    // The smallest step of the clock past the boundary: exactly 20 s is fresh, 20 s and 1 ns is
    // not.
    now = accepted + 20s + 1ns;
    EXPECT_FALSE(remote->hasFreshPlayback());
    now = accepted - 5s; // the state is dated in the future
    EXPECT_TRUE(remote->hasFreshPlayback());
}

TEST_F(VlcStatusTest, ControlAndSeekingNeedAConnectedRemoteAccessPairing)
{
    const QString film = u"http://192.168.1.2:8765/library/item-1/film.mkv"_s;
    // Shown before any pairing and kept through the steps below, so each refusal comes from the
    // session, connection or control flag being tested and not from a missing state.
    shows(film, 600, now);
    EXPECT_FALSE(remote->canObservePlayback()); // not paired
    EXPECT_FALSE(remote->canControl());

    connectedTo(VlcKind::vega);
    EXPECT_EQ(remote->capabilities(), VlcCapabilities{});
    EXPECT_FALSE(remote->canObservePlayback());
    EXPECT_FALSE(remote->canSeek());

    connectedTo(VlcKind::android);
    EXPECT_TRUE(remote->canObservePlayback());
    EXPECT_TRUE(remote->canControl());
    EXPECT_TRUE(remote->canSeek());
    // The pairing and the shown film stay as they were; leaving the connected state is enough to
    // close the gates.
    VlcRemoteTestAccess::setConnectionState(*remote, VlcConnectionState::saved);
    EXPECT_FALSE(remote->canObservePlayback());
    EXPECT_FALSE(remote->canSeek());
    VlcRemoteTestAccess::setConnectionState(*remote, VlcConnectionState::connected);

    // Forbidding control leaves observation open, so the panels can go on following playback
    // without offering buttons.
    VlcRemoteTestAccess::setPlaybackControlForbidden(*remote, true);
    EXPECT_TRUE(remote->canObservePlayback());
    EXPECT_FALSE(remote->canControl());
    EXPECT_FALSE(remote->canSeek());
    VlcRemoteTestAccess::setPlaybackControlForbidden(*remote, false);

    struct Case {
        QString uri;
        double duration;
        bool seekable;
    };
    // The last address has "mirror" inside the library path and stays seekable, so finding that
    // word somewhere in an address must not be enough to treat it as the live mirror.
    for (const Case& c : {Case{film, 600, true}, Case{film, 0, false},
                          Case{u"http://192.168.1.2:8765/mirror/4f2a/live.ts"_s, 600, false},
                          Case{u"http://192.168.1.2:8765/library/mirror/film.mkv"_s, 600, true}}) {
        SCOPED_TRACE(c.uri.toStdString());
        shows(c.uri, c.duration, now);
        EXPECT_EQ(remote->canSeek(), c.seekable);
    }
}

} // namespace
} // namespace corvane
