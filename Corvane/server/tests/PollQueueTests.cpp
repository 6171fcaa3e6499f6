#include "Corvane/server/PollQueue.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace corvane;
using namespace std::chrono_literals;

TEST(PollQueue, RunsWorkInOrderOnItsNamedThread)
{
    PollQueue queue("com.vossikhq.corvane.discovery");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        queue.async([&order, i] { order.push_back(i); });
    const auto [current, name] = queue.sync([&] {
        char text[16] = {};
        pthread_getname_np(pthread_self(), text, sizeof text);
        return std::pair(queue.isCurrent(), std::string(text));
    });
    EXPECT_TRUE(current);
    EXPECT_EQ(name, "discovery");
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(queue.label(), "com.vossikhq.corvane.discovery");
}

TEST(PollQueue, SyncPassesResultsAndFailuresAndNestsWithoutDeadlock)
{
    PollQueue queue("test.queue");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 7; }) + 1; }), 8);
}

TEST(PollQueue, TimersFireInDueOrderAndStopWhenCancelled)
{
    PollQueue queue("test.timers");
    std::promise<void> done;
    std::vector<std::string> fired;
    std::atomic<int> ticks{0};
    queue.sync([&] {
        queue.after(60ms, [&] { fired.push_back("late"); done.set_value(); });
        queue.after(20ms, [&] { fired.push_back("early"); });
        const auto cancelled = queue.after(10ms, [&] { fired.push_back("cancelled"); });
        queue.cancel(cancelled);
        const auto repeating = std::make_shared<PollQueue::Handle>();
        *repeating = queue.every(5ms, 5ms, [&, repeating] {
            if (++ticks == 3)
                queue.cancel(*repeating);
        });
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(30ms);
    queue.sync([] {});
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(ticks.load(), 3);
}

TEST(PollQueue, ReadersRunWhileDescriptorIsReadableAndStopWhenCancelled)
{
    PollQueue queue("test.readers");
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<int> reads{0};
    PollQueue::Handle reader = queue.sync([&] {
        return queue.watchReadable(fd, [&] {
            std::uint64_t value;
            if (::read(fd, &value, sizeof value) == sizeof value)
                ++reads;
        });
    });
    const std::uint64_t one = 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
        for (int wait = 0; wait < 500 && reads.load() <= i; ++wait)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(reads.load(), 3);

    queue.sync([&] { queue.cancel(reader); });
    ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
    std::this_thread::sleep_for(50ms);
    queue.sync([] {});
    EXPECT_EQ(reads.load(), 3);
    ::close(fd);
}

TEST(PollQueue, DestructionRunsQueuedWorkAndDropsTimers)
{
    std::atomic<int> ran{0};
    std::atomic<bool> timerRan{false};
    {
        PollQueue queue("test.teardown");
        queue.sync([&] { queue.after(10s, [&] { timerRan = true; }); });
        for (int i = 0; i < 10; ++i)
            queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(timerRan.load());
}
