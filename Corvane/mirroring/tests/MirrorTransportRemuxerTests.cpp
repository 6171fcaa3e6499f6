/*
 * Runs the remuxer against real child processes: ffmpeg for the normal path, small shell scripts
 * for tools that misbehave. What is submitted goes to the tool, and the tool's output lands in the
 * fixture's session, where the tests look for a join point, pictures or a failure text; failures
 * also arrive through the callback that Reports collects. A remuxer is started once, takes
 * submissions, and ends with one stop or one failure. Tests that check for leftovers release the
 * remuxer first and then compare threads and descriptors with earlier counts.
 */
#include "Corvane/media-tools/MediaHelperError.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorTransportRemuxer.h"
#include "Corvane/mirroring/tests/MirrorTesting.h"
#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <signal.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Failure reports, as the model's callback receives them.
struct Reports {
    // A report can arrive from another thread while the test polls all(), so both take the lock.
    void operator()(const QString& text)
    {
        std::lock_guard guard(lock);
        texts.append(text);
    }
    QStringList all()
    {
        // Returns a copy, which the caller can read after the lock is released.
        std::lock_guard guard(lock);
        return texts;
    }
    std::mutex lock;
    QStringList texts;
};

// A child that has exited keeps its /proc entry until its parent reaps it, so false also means
// that the remuxer has collected it. A pid of -1, as before a start, counts as not existing.
bool processExists(pid_t pid)
{
    return pid > 0 && QDir(u"/proc/%1"_s.arg(pid)).exists();
}

class MirrorTransportRemuxerTest : public ::testing::Test {
protected:
    // These counts must match exactly later on, so tests that prepare media or scripts first take
    // them again just before they create the remuxer.
    void SetUp() override
    {
        threads = test::threadCount();
        descriptors = test::descriptorCount();
    }
    // Nothing left behind once everything is released: no thread, no descriptor, no child.
    void expectClean(pid_t pid)
    {
        // Call this after the last reference to the remuxer is gone. The state is polled for up to
        // 10 s, so the release need not be complete at once.
        EXPECT_TRUE(test::eventually([&] { return !processExists(pid); }, 10s)) << "tool " << pid << " still there";
        EXPECT_TRUE(test::eventually([&] { return test::threadCount() == threads; }, 10s)) << test::threadCount();
        EXPECT_TRUE(test::eventually([&] { return test::descriptorCount() == descriptors; }, 10s))
            << test::descriptorCount() << " vs " << descriptors;
    }
    // Mode 0755 makes the script executable, as a tool must be. Bodies ending in exec replace the
    // shell, so the remuxer's pid is the command itself and signals reach it directly.
    QString script(const QString& name, const QByteArray& body)
    {
        return folder.write(name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    // Uses whatever session the fixture holds at the time of the call. The callback keeps a plain
    // pointer to the fixture, so no report may come after the fixture is gone.
    std::shared_ptr<MirrorTransportRemuxer> remuxer(const QString& tool)
    {
        return MirrorTransportRemuxer::create(session, tool, [this](const QString& text) { reports(text); });
    }
    std::optional<QString> firstFailure()
    {
        std::lock_guard guard(session->mutex());
        return session->failureLocked();
    }

    test::TemporaryFolder folder;
    // With no named receiver and browsing on, any peer can open a reader once there is a join
    // point.
    std::shared_ptr<MirrorSession> session = MirrorSession::create(u"Test"_s, std::nullopt, true, false);
    Reports reports;
    int threads = 0;
    int descriptors = 0;
};

TEST_F(MirrorTransportRemuxerTest, FFmpegTurnsFragmentsIntoTransportWithJoinPoints)
{
    // 100 frames in groups of 12 make 9 groups, the last with 4 frames.
    const test::FragmentedMP4 mp4 =
        test::splitFragmentedMP4(test::makeFragmentedMP4(folder.filePath(u"in.mp4"_s), 4, 25, 12));
    threads = test::threadCount();
    descriptors = test::descriptorCount();
    pid_t pid = -1;
    {
        // The inner scope releases the remuxer before expectClean looks for leftovers.
        const auto remuxer = this->remuxer(test::ffmpegPath());
        remuxer->start();
        pid = remuxer->processID();
        EXPECT_TRUE(processExists(pid));
        EXPECT_TRUE(remuxer->submit(mp4.initialization));
        // ffmpeg starts slowly on a loaded machine; the encoder's first fragment also comes
        // only after its first frames.
        std::this_thread::sleep_for(1s);
        // At the pace the encoder makes them (12 frames at 25 fps), as ffmpeg gets them live.
        for (const QByteArray& fragment : mp4.fragments) {
            std::this_thread::sleep_for(480ms);
            ASSERT_TRUE(remuxer->submit(fragment)) << firstFailure().value_or(u"open"_s);
        }
        // openReader succeeds only with a usable join point, so this shows that a PAT, a PMT and a
        // key frame came through ffmpeg into the session.
        EXPECT_TRUE(test::eventually([&] { return session->openReader(u"10.0.0.2"_s).has_value(); }, 10s));
        // The first call does the stopping and says so; the second finds it done. After that, even
        // a good fragment is refused.
        EXPECT_TRUE(remuxer->stopOnce());
        EXPECT_FALSE(remuxer->stopOnce());
        EXPECT_FALSE(remuxer->submit(mp4.fragments.first()));
    }
    EXPECT_TRUE(reports.all().isEmpty()) << "a normal stop reports nothing";
    EXPECT_FALSE(firstFailure());
    expectClean(pid);
}

// The video pictures whose first packet has reached the session so far.
int videoPicturesIn(MirrorSession& session)
{
    int pictures = 0;
    // Counting starts over at offset 0 on each call. Any answer other than data ends it, so a
    // session that has already dropped its first bytes counts as 0.
    qint64 offset = 0;
    for (;;) {
        const MirrorSession::ReadResult read = session.read(offset, 0);
        if (read.kind != MirrorSession::ReadResult::Kind::data)
            return pictures;
        for (qsizetype at = 0; at + MirrorSession::packetSize <= read.bytes.size(); at += MirrorSession::packetSize) {
            const auto* packet = reinterpret_cast<const uchar*>(read.bytes.constData() + at);
            // A picture is counted at its unit start packet. The PID is put back together from the
            // low 5 bits of byte 1 and all of byte 2: 0x41 0x00 is a unit start on PID 0x100.
            pictures += (packet[1] & 0x40) && (((packet[1] & 0x1f) << 8) | packet[2]) == MirrorSession::videoPID;
        }
        offset = read.next;
    }
}

TEST_F(MirrorTransportRemuxerTest, PicturesAreNotHeldBackForSoundThatLagsThem)
{
    // A fragment of 8 pictures (320 ms at 25 fps) whose sound covers only its first 40 ms, as
    // when the system's sound comes in later than the screen. The sound that covers the later
    // pictures is a fragment (or more) away: they must not wait for it. Only the newest picture
    // waits for the next packet.
    const test::FragmentedMP4 mp4 =
        test::splitFragmentedMP4(test::makeFragmentedMP4(folder.filePath(u"in.mp4"_s), 2, 25, 8, true, 0.04));
    const auto remuxer = this->remuxer(test::ffmpegPath());
    remuxer->start();
    ASSERT_TRUE(remuxer->submit(mp4.initialization));
    ASSERT_TRUE(remuxer->submit(mp4.fragments.first()));
    // No second fragment is sent, so 7 of the 8 pictures can arrive only if they did not wait for
    // later sound.
    EXPECT_TRUE(test::eventually([&] { return videoPicturesIn(*session) >= 7; }, 30s)) << videoPicturesIn(*session);
    EXPECT_TRUE(remuxer->stopOnce());
}

TEST_F(MirrorTransportRemuxerTest, KillingTheToolReportsOnce)
{
    const test::FragmentedMP4 mp4 =
        test::splitFragmentedMP4(test::makeFragmentedMP4(folder.filePath(u"in.mp4"_s), 2, 25, 12));
    threads = test::threadCount();
    descriptors = test::descriptorCount();
    pid_t pid = -1;
    {
        const auto remuxer = this->remuxer(test::ffmpegPath());
        remuxer->start();
        pid = remuxer->processID();
        EXPECT_TRUE(remuxer->submit(mp4.initialization));
        // No submit is under way when the tool dies, so the remuxer has to notice the death by
        // itself.
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(test::eventually([&] { return !reports.all().isEmpty(); }, 10s));
        // The failure has already ended the remuxer, so there is nothing left to stop and the
        // answer is false.
        EXPECT_FALSE(remuxer->stopOnce());
        EXPECT_FALSE(remuxer->submit(mp4.fragments.first()));
    }
    // Comparing the whole list checks both the text and that it came once; the refused stop and
    // submit added nothing.
    EXPECT_EQ(reports.all(), QStringList {MirrorTransportRemuxer::stoppedText});
    EXPECT_EQ(firstFailure(), MirrorTransportRemuxer::stoppedText);
    expectClean(pid);
}

TEST_F(MirrorTransportRemuxerTest, GarbageOutputIsInvalidData)
{
    // Prints 1000 x characters, none of them the sync byte 0x47, and then stays alive for 30 s.
    // The failure therefore comes from the data and not from an exit, and expectClean, which waits
    // 10 s, passes only if the remuxer ends the tool itself.
    const QString tool = script(u"garbage.sh"_s, "head -c 1000 /dev/zero | tr '\\000' x\nexec sleep 30");
    threads = test::threadCount();
    descriptors = test::descriptorCount();
    pid_t pid = -1;
    {
        const auto remuxer = this->remuxer(tool);
        remuxer->start();
        pid = remuxer->processID();
        EXPECT_TRUE(test::eventually([&] { return !reports.all().isEmpty(); }, 10s));
    }
    // Ending the tool after the bad data must not add a second report with stoppedText.
    EXPECT_EQ(reports.all(), QStringList {MirrorSession::invalidTransportText});
    EXPECT_EQ(firstFailure(), MirrorSession::invalidTransportText);
    expectClean(pid);
}

TEST_F(MirrorTransportRemuxerTest, AToolThatIgnoresTermIsKilledASecondLater)
{
    // An ignored signal stays ignored across exec, so the sleep process ignores TERM too.
    const QString tool = script(u"stubborn.sh"_s, "trap '' TERM\nexec sleep 30");
    const auto remuxer = this->remuxer(tool);
    remuxer->start();
    const pid_t pid = remuxer->processID();
    // The name turns to sleep at the exec, which comes after the trap. A stop sent earlier could
    // reach the shell before the trap is set, and TERM would end it.
    ASSERT_TRUE(test::eventually([&] {
        QFile status(u"/proc/%1/comm"_s.arg(pid));
        return status.open(QIODevice::ReadOnly) && status.readAll().startsWith("sleep");
    }));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(remuxer->stopOnce());
    // The tool can still be there after this pause only if stopOnce returned without waiting for
    // it to go.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(processExists(pid)) << "TERM is ignored";
    EXPECT_TRUE(test::eventually([&] { return !processExists(pid); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 900ms);
    EXPECT_TRUE(reports.all().isEmpty());
}

TEST_F(MirrorTransportRemuxerTest, AToolThatStopsReadingMakesSubmitFailAtItsDeadline)
{
    const QString tool = script(u"deaf.sh"_s, "exec sleep 30");
    const auto remuxer = this->remuxer(tool);
    remuxer->start();
    const QByteArray segment(4 * 1024 * 1024, 'm'); // far more than a pipe holds
    const auto started = std::chrono::steady_clock::now();
    // The tool never reads its input, so the pipe fills up and the rest of the 4 MiB cannot be
    // written.
    EXPECT_FALSE(remuxer->submit(segment));
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that submit gave the tool time to read, the upper one that it did not
    // wait for the 30 s sleep to end.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(remuxer->submit({}));
    // This is 16 MiB plus one byte.
    EXPECT_FALSE(remuxer->submit(QByteArray(16777217, 'm')));
}

TEST_F(MirrorTransportRemuxerTest, StartRules)
{
    try {
        // A missing tool is refused by create itself, before any start.
        remuxer(folder.filePath(u"missing/ffmpeg"_s));
        ADD_FAILURE() << "a missing tool was accepted";
    } catch (const Failure<MediaHelperError>& failure) {
        EXPECT_EQ(failure.code(), MediaHelperError::missingTools);
    }
    const auto stoppedFirst = remuxer(script(u"tool.sh"_s, "exec cat"));
    EXPECT_FALSE(stoppedFirst->submit("early")) << "nothing is written before the start";
    // Stopping counts even before a start: it answers true, and the start that follows throws.
    EXPECT_TRUE(stoppedFirst->stopOnce());
    EXPECT_THROW(stoppedFirst->start(), Failure<MediaHelperError>);
    EXPECT_EQ(stoppedFirst->processID(), -1) << "a stopped remuxer never launches";

    // The helper reads this member, so the next remuxer gets a session that the stopped one never
    // touched.
    session = MirrorSession::create(u"Test"_s, std::nullopt, true, false);
    const auto twice = remuxer(script(u"tool2.sh"_s, "exec cat"));
    twice->start();
    try {
        // The first start is still in force and its tool is running; the second is refused with
        // the code cancelled.
        twice->start();
        ADD_FAILURE() << "started twice";
    } catch (const Failure<MediaHelperError>& failure) {
        EXPECT_EQ(failure.code(), MediaHelperError::cancelled);
    }
}

} // namespace
} // namespace corvane
