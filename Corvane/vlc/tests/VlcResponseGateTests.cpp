/*
 * Checks which answers from VLC may still be applied and when a saved resume position may be sent.
 * Tickets are taken before a request and offered back to the gate with the answer; a later
 * accepted ticket, a command or a session reset makes them stale. Resume requests are matched
 * against reported playback states at fixed instants, so no test waits.
 */
#include "Corvane/vlc/VlcResponseGate.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane {
namespace {

TEST(VlcResponseGateTest, TicketsGoStaleByOrderCommandAndSession)
{
    VlcResponseGate gate;
    const auto first = gate.ticket();
    const auto second = gate.ticket();
    EXPECT_EQ(second.sequence, first.sequence + 1);
    EXPECT_TRUE(gate.accept(second));
    EXPECT_FALSE(gate.isCurrent(first)); // older than the applied answer
    EXPECT_FALSE(gate.accept(second));   // applied once only

    const auto beforeCommand = gate.ticket();
    gate.beginCommand();
    EXPECT_FALSE(gate.isCurrent(beforeCommand));
    EXPECT_TRUE(gate.isCurrent(gate.ticket()));

    const auto oldSession = gate.ticket();
    gate.invalidateSession();
    const auto fresh = gate.ticket();
    EXPECT_EQ(fresh.sequence, 1u);
    EXPECT_TRUE(gate.isCurrent(fresh));
    EXPECT_FALSE(gate.isCurrent(oldSession));
    // Sequence 1 equals that of the fresh ticket, so the number alone would let this one pass; the
    // old session must still count against it.
    EXPECT_FALSE(gate.isCurrent(VlcResponseGate::Ticket{oldSession.epoch, oldSession.command, 1}));
}

TEST(VlcResponseGateTest, ResumeRequests)
{
    const auto now = VlcResumeRequest::Clock::now();
    const QUrl uri(u"http://[fe80::1%25eth1]:8765/library/item-1/a.mkv"_s);
    // 2147483.648 s is 2147483648 ms, one more than a signed 32-bit integer holds; 2147483.647 s
    // just fits.
    for (double bad : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::nan(""), 2147483.648})
        EXPECT_FALSE(VlcResumeRequest::make(uri, bad, now)) << bad;
    EXPECT_TRUE(VlcResumeRequest::make(uri, 2147483.647, now));

    const VlcResumeRequest resume = *VlcResumeRequest::make(uri, 1200, now);
    EXPECT_EQ(resume.expiresAt, now + 30s);
    // Only the zone differs from the requested address (wlan0, not eth1), and it must still count
    // as the same item.
    const VlcPlaybackState reported{QUrl(u"http://[fe80::1%25wlan0]:8765/library/item-1/a.mkv"_s), 3, 3600, true};
    EXPECT_EQ(resume.seekTarget(reported, now), 1200.0);
    // The deadline itself is included: 30 s after the request still seeks, 1 ms later does not.
    EXPECT_EQ(resume.seekTarget(reported, resume.expiresAt), 1200.0);
    EXPECT_EQ(resume.seekTarget(reported, resume.expiresAt + 1ms), std::nullopt);

    VlcPlaybackState unknownLength = reported;
    unknownLength.durationSeconds = 0;
    EXPECT_EQ(resume.seekTarget(unknownLength, now), std::nullopt);
    VlcPlaybackState tooShort = reported;
    // A target equal to the length is refused too: 1200 s into a 1200 s item leaves nothing to
    // play.
    tooShort.durationSeconds = 1200;
    EXPECT_EQ(resume.seekTarget(tooShort, now), std::nullopt);
    VlcPlaybackState other = reported;
    other.uri = QUrl(u"http://[fe80::1%25eth1]:8765/library/item-2/b.mkv"_s);
    EXPECT_EQ(resume.seekTarget(other, now), std::nullopt);
}

} // namespace
} // namespace corvane
