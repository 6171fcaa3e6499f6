#include "Corvane/media-tools/PreparedCopyProtection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

struct ManualClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    PreparedCopyProtection::Clock clock() const
    {
        return [now = now] { return *now; };
    }
    void advance(double seconds) { *now += seconds; }
};

} // namespace

TEST(PreparedCopyProtection, GracePeriodCountsFromTheLastAcquireOrRelease)
{
    ManualClock time;
    const auto protection = PreparedCopyProtection::make(60, nullptr, time.clock());
    EXPECT_FALSE(protection->isProtected()) << "no reader, no pin, no request yet";

    auto reader = protection->acquireReader();
    ASSERT_TRUE(reader);
    time.advance(500); // a long stream
    EXPECT_TRUE(protection->isProtected());
    reader->release();

    time.advance(59.75);
    EXPECT_TRUE(protection->isProtected()) << "the grace period starts at the release";
    time.advance(0.25);
    EXPECT_FALSE(protection->isProtected()) << "at exactly the grace period the copy is free";

    protection->setPinned(true);
    EXPECT_TRUE(protection->isProtected());
    EXPECT_FALSE(protection->retireIfUnused(false)) << "a pin keeps the copy";
    EXPECT_TRUE(protection->retireIfUnused(true)) << "unless recent activity is ignored";
    EXPECT_FALSE(protection->isProtected()) << "retirement outranks the pin";
}

TEST(PreparedCopyProtection, ReadersOutrankRetirement)
{
    ManualClock time;
    int changes = 0;
    const auto protection = PreparedCopyProtection::make(10, nullptr, time.clock());
    protection->setChanged([&] {
        ++changes;
        // Runs outside the lock: calling back in must not deadlock.
        (void)protection->readers();
    });

    auto reader = protection->acquireReader();
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(protection->retireIfUnused(true)) << "a reader always keeps the copy";

    protection->retire();
    EXPECT_TRUE(protection->isProtected()) << "the reader still holds the retired copy";
    EXPECT_EQ(protection->acquireReader(), nullptr) << "no new reader on a retired copy";
    EXPECT_EQ(changes, 1) << "a refused acquire changes nothing";

    reader->release();
    reader->release();
    EXPECT_EQ(changes, 2) << "a second release does nothing";
    EXPECT_EQ(protection->readers(), 0);
    EXPECT_FALSE(protection->isProtected());
    EXPECT_TRUE(protection->retireIfUnused(false)) << "already retired";
}

TEST(PreparedCopyProtection, DestroyingAReaderReleasesItAndTheOwnerLivesAsLongAsTheProtection)
{
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> ownerAlive = owner;
    auto protection = PreparedCopyProtection::make(-5, owner);
    owner.reset();
    EXPECT_EQ(protection->gracePeriod(), 0.0) << "a negative grace period becomes 0";
    EXPECT_FALSE(ownerAlive.expired());

    auto reader = protection->acquireReader();
    protection.reset();
    EXPECT_FALSE(ownerAlive.expired()) << "a reader keeps the protection and its owner";
    reader.reset();
    EXPECT_TRUE(ownerAlive.expired());

    EXPECT_EQ(PreparedCopyProtection::make(std::numeric_limits<double>::quiet_NaN())->gracePeriod(), 0.0);
}

TEST(PreparedCopyProtection, ConcurrentReadersAndRetirementNeverLoseACount)
{
    const auto protection = PreparedCopyProtection::make(0);
    std::atomic<int> acquired{0};
    std::vector<std::thread> threads;
    // Each reader thread takes and drops leases until the copy is retired.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (auto reader = protection->acquireReader())
                ++acquired;
        });
    }
    while (acquired.load() < 1000)
        std::this_thread::yield();
    while (!protection->retireIfUnused(false))
        std::this_thread::yield();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(protection->readers(), 0);
    EXPECT_FALSE(protection->isProtected());
    EXPECT_EQ(protection->acquireReader(), nullptr);
}
