#include "Corvane/server/ConnectionThreads.h"

#include "Corvane/server/tests/MediaServerTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

using namespace corvane;
using corvane::test::eventually;
using corvane::test::threadCount;
using namespace std::chrono_literals;

namespace {

// A number for the thread that runs it, given the first time: unlike a thread id, never taken
// again by a later thread.
int threadNumber()
{
    static std::atomic<int> made{0};
    thread_local const int number = ++made;
    return number;
}

// Work that stays running until released, noting the thread it ran on.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    bool open = false;
    std::multiset<int> threads;
    std::set<std::string> names;

    std::function<void()> work()
    {
        return [this] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::unique_lock lock(mutex);
            ++running;
            threads.insert(threadNumber());
            names.insert(name);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            ++finished;
        };
    }
    void release()
    {
        std::lock_guard guard(mutex);
        open = true;
        changed.notify_all();
    }
    int count(int Gate::*field)
    {
        std::lock_guard guard(mutex);
        return this->*field;
    }
};

} // namespace

TEST(ConnectionThreads, EachWorkRunsAtOnceOnItsOwnThreadAndEndedThreadsAreReused)
{
    ConnectionThreads threads("client", 2, 60s);
    Gate gate;
    // Three at once, each on a thread of its own: none waits for another to end.
    for (int i = 0; i < 3; ++i)
        threads.run(gate.work());
    ASSERT_TRUE(eventually([&] { return gate.count(&Gate::running) == 3; }, 20s));
    gate.release();
    ASSERT_TRUE(eventually([&] { return gate.count(&Gate::finished) == 3; }, 20s));
    // Only two of the three threads stay waiting.
    ASSERT_TRUE(eventually([&] { return threads.waiting() == 2; }, 20s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(threads.waiting(), 2);

    // The next two run on waiting threads; a third needs a new one.
    Gate next;
    for (int i = 0; i < 3; ++i)
        threads.run(next.work());
    ASSERT_TRUE(eventually([&] { return next.count(&Gate::running) == 3; }, 20s));
    EXPECT_EQ(threads.waiting(), 0);
    int reused = 0;
    for (const int id : std::set(next.threads.begin(), next.threads.end()))
        reused += gate.threads.count(id) > 0;
    EXPECT_EQ(reused, 2);
    EXPECT_EQ(std::set(next.threads.begin(), next.threads.end()).size(), 3u);
    EXPECT_EQ(gate.names, std::set<std::string>{"client"});
    next.release();
    ASSERT_TRUE(eventually([&] { return next.count(&Gate::finished) == 3; }, 20s));
}

TEST(ConnectionThreads, WorkGoesToTheThreadThatBeganToWaitLast)
{
    ConnectionThreads threads("client", 4, 60s);
    // Three threads, ending their work one after the other: the third ends last.
    Gate gates[3];
    for (Gate& gate : gates)
        threads.run(gate.work());
    for (Gate& gate : gates)
        ASSERT_TRUE(eventually([&] { return gate.count(&Gate::running) == 1; }, 20s));
    for (int i = 0; i < 3; ++i) {
        gates[i].release();
        ASSERT_TRUE(eventually([&, i] { return threads.waiting() == i + 1; }, 20s));
    }
    const int latest = *gates[2].threads.begin();
    const int before = *gates[1].threads.begin();

    // Connections one at a time all run on the latest; the others stay unused (and so are the
    // ones whose linger runs out).
    for (int i = 0; i < 5; ++i) {
        Gate one;
        one.release();
        threads.run(one.work());
        ASSERT_TRUE(eventually([&] { return one.count(&Gate::finished) == 1 && threads.waiting() == 3; }, 20s));
        EXPECT_EQ(one.threads, std::multiset{latest});
    }
    // Two at once take the latest and the one before it.
    Gate two;
    threads.run(two.work());
    threads.run(two.work());
    ASSERT_TRUE(eventually([&] { return two.count(&Gate::running) == 2; }, 20s));
    EXPECT_EQ(two.threads, (std::multiset{latest, before}));
    two.release();
    ASSERT_TRUE(eventually([&] { return two.count(&Gate::finished) == 2; }, 20s));
}

TEST(ConnectionThreads, WaitingThreadsEndAfterTheirLingerAndAllEndWithTheObject)
{
    const int threadsBefore = threadCount();
    Gate gate;
    gate.release();
    {
        ConnectionThreads threads("client", 4, 100ms);
        threads.run(gate.work());
        ASSERT_TRUE(eventually([&] { return gate.count(&Gate::finished) == 1; }, 20s));
        // It waits, then ends once nothing came within its linger.
        EXPECT_TRUE(eventually([&] { return threads.waiting() == 0; }, 20s));
    }
    // The object's end waits for running work and ends the waiting threads; what the work
    // captured is released by then.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watched = held;
    Gate slow;
    {
        ConnectionThreads threads("client", 4, 60s);
        threads.run(gate.work()); // ends at once and waits
        threads.run([work = slow.work(), held = std::move(held)] { work(); });
        ASSERT_TRUE(eventually([&] { return slow.count(&Gate::running) == 1; }, 20s));
        std::thread([&slow] {
            std::this_thread::sleep_for(100ms);
            slow.release();
        }).detach();
    }
    EXPECT_EQ(slow.count(&Gate::finished), 1);
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 20s)) << threadCount() << " threads, " << threadsBefore << " before";
}
