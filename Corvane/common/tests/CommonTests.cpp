#include "Corvane/common/AtomicFile.h"
#include "Corvane/common/Generation.h"
#include "Corvane/common/Group.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/common/ParallelRanges.h"
#include "Corvane/common/SerialQueue.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/common/Utf8Bytes.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace corvane;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOnOneNamedThread)
{
    SerialQueue queue("com.vossikhq.corvane.discovery");
    EXPECT_EQ(queue.label(), "com.vossikhq.corvane.discovery");
    std::vector<int> order;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] { order.push_back(i); worker = std::this_thread::get_id(); });
    const bool onQueue = queue.sync([&] { return queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_NE(worker, std::this_thread::get_id());

    char name[32] = {};
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_STREQ(name, "discovery");
}

TEST(SerialQueue, ThreadNamesFitTheKernelLimitAndErrorsTravelThroughSync)
{
    EXPECT_EQ(SerialQueue::shortThreadName("com.vossikhq.Corvane.network-recovery"), "network-recover");
    EXPECT_EQ(SerialQueue::shortThreadName("plain"), "plain");
    SerialQueue queue("com.vossikhq.corvane.prepare");
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.submit([] { return 7; }).get(), 7);
}

TEST(SerialQueue, DestructionRunsWhatWasQueued)
{
    std::atomic<int> ran = 0;
    {
        SerialQueue queue("test.drain");
        for (int i = 0; i < 50; ++i)
            queue.async([&] { std::this_thread::sleep_for(100us); ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(Group, WaitsForEveryLeaveOrTimesOut)
{
    Group group;
    EXPECT_TRUE(group.wait(0ms));
    group.enter();
    group.enter();
    EXPECT_FALSE(group.wait(20ms));
    std::thread a([&] { std::this_thread::sleep_for(10ms); group.leave(); });
    std::thread b([&] { std::this_thread::sleep_for(20ms); group.leave(); });
    EXPECT_TRUE(group.wait(5s));
    EXPECT_EQ(group.outstanding(), 0);
    a.join();
    b.join();
}

TEST(Generation, OnlyTheLatestTokenIsCurrent)
{
    Generation generation;
    const auto first = generation.advance();
    EXPECT_TRUE(generation.isCurrent(first));
    const auto second = generation.advance();
    EXPECT_FALSE(generation.isCurrent(first));
    EXPECT_TRUE(generation.isCurrent(second));

    RequestToken token;
    EXPECT_FALSE(token.isCurrent(QUuid()));
    const QUuid a = token.renew();
    EXPECT_TRUE(token.isCurrent(a));
    token.renew();
    EXPECT_FALSE(token.isCurrent(a));
    token.clear();
    EXPECT_FALSE(token.isCurrent(token.value()));
}

TEST(UniqueFd, ClosesOnceAndHandsOver)
{
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), raw);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1); // closed by the moved-to owner
}

TEST(AtomicFile, ReplacesContentsWithExactModeAndLeavesNoTemporary)
{
    test::TemporaryFolder folder;
    const QString path = folder.write("store.json", "old", 0644);
    const mode_t previous = ::umask(0);
    writeFileAtomically(path, "new contents", 0600);
    ::umask(previous);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("new contents"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"store.json"});
}

TEST(AtomicFile, FailureKeepsTheOldFileAndRefusesBadNames)
{
    test::TemporaryFolder folder;
    const QString path = folder.write("locked/store.json", "old");
    ::chmod(QFile::encodeName(folder.filePath("locked")).constData(), 0500);
    if (::geteuid() != 0) { // root ignores folder permissions
        EXPECT_THROW(writeFileAtomically(path, "new"), std::system_error);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("old"));
    }
    UniqueFd dir(::open(QFile::encodeName(folder.path()).constData(), O_RDONLY | O_DIRECTORY));
    for (const QByteArray& bad : {QByteArray("a/b"), QByteArray(".."), QByteArray()})
        EXPECT_THROW(writeFileAtomicallyAt(dir.get(), bad, "x"), std::system_error) << bad.constData();
}

TEST(Utf8Bytes, GivesTheBytesToUtf8Writes)
{
    const QString texts[] = {
        QString(),
        QStringLiteral("item-0a|\"12-34\"|cover"),
        QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x8E\xAC end"),
        QStringLiteral("ascii then ") + QChar(0xDC00) + QStringLiteral(" a lone low surrogate"),
        QChar(0xD800) + QStringLiteral(" a lone high surrogate first, and one last ") + QChar(0xD83C),
    };
    for (const QString& text : texts) {
        QByteArray bytes;
        forEachUtf8Byte(text, [&](unsigned char byte) { bytes.append(char(byte)); });
        EXPECT_EQ(bytes, text.toUtf8()) << text.toStdString();
    }
}

TEST(LocalFileURL, OnlyThisComputersFileURLsNameAPathAndLocalhostNamesTheSamePath)
{
    struct Case {
        const char* url;
        std::optional<QString> path;
    };
    const Case cases[] = {
        {"file:///home/ana/Film%201.mp4", QStringLiteral("/home/ana/Film 1.mp4")},
        {"file://localhost/home/ana/Film%201.mp4", QStringLiteral("/home/ana/Film 1.mp4")},
        {"file://LOCALHOST/home/ana/", QStringLiteral("/home/ana/")},
        {"file:/home/ana", QStringLiteral("/home/ana")},
        {"file://nas/share/a.mp4", std::nullopt},
        {"file://localhost.example/a.mp4", std::nullopt},
        {"https://localhost/a.mp4", std::nullopt},
        {"file:relative/a.mp4", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(localFilePath(url), c.path);
        const std::optional<QUrl> local = localFileURL(url);
        ASSERT_EQ(local.has_value(), c.path.has_value());
        if (local) {
            EXPECT_EQ(local->host(), QString());
            EXPECT_EQ(local->toLocalFile(), *c.path);
        }
    }
}

TEST(ParallelRanges, HelpersOnlyOnIdleProcessorsTheThreadMayRunOn)
{
    struct Case {
        long long allowed, online, runnable, helpers;
    };
    for (const Case& c : {
             Case{8, 8, 1, 7},  // an idle machine
             Case{8, 8, 6, 2},  // a busy one
             Case{8, 8, 12, 0}, // more runnable threads than processors
             Case{1, 8, 1, 0},  // bound to one processor of an idle machine
             Case{2, 8, 1, 1},  // bound to two
             Case{2, 2, 2, 0},  // two processors, one busy besides the caller
             Case{4, 8, 0, 3},  // an unread count stands for the caller alone
         }) {
        EXPECT_EQ(helperRoom(c.allowed, c.online, c.runnable), c.helpers)
            << c.allowed << " allowed, " << c.online << " online, " << c.runnable << " runnable";
    }

    // A thread bound to one processor does every range itself, however idle the machine.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(idleProcessors(), 0);
    std::mutex lock;
    std::set<std::thread::id> workers;
    forEachRange(10000, 100, 4, [&](long long, long long) {
        std::lock_guard guard(lock);
        workers.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelRanges, EveryItemOnceInRangesOfTheSizeAskedAndFailuresComeBack)
{
    // Item counts around the range size, with one thread allowed and with several.
    for (const int threads : {1, 4}) {
        for (const long long count : {0LL, 1LL, 99LL, 100LL, 101LL, 399LL, 400LL, 401LL, 10007LL}) {
            std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
            std::mutex lock;
            std::set<std::thread::id> workers;
            std::set<std::pair<long long, long long>> ranges;
            forEachRange(count, 100, threads, [&](long long begin, long long end) {
                for (long long i = begin; i < end; ++i)
                    ++seen[static_cast<size_t>(i)];
                std::lock_guard guard(lock);
                workers.insert(std::this_thread::get_id());
                ranges.emplace(begin, end);
            });
            for (long long i = 0; i < count; ++i)
                EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "item " << i << " of " << count;
            EXPECT_LE(static_cast<long long>(workers.size()), threads);
            if (threads == 1 || count <= 100) {
                // One range of everything, on the calling thread.
                EXPECT_EQ(ranges, (count == 0 ? std::set<std::pair<long long, long long>>{}
                                              : std::set<std::pair<long long, long long>>{{0, count}}));
                EXPECT_LE(workers.size(), 1u);
                if (count > 0)
                    EXPECT_EQ(*workers.begin(), std::this_thread::get_id());
                continue;
            }
            EXPECT_EQ(static_cast<long long>(ranges.size()), rangeCount(count, 100)) << count;
            for (const auto& [begin, end] : ranges)
                EXPECT_EQ(std::pair(begin, end), std::pair(begin, std::min(count, begin + 100))) << count;
        }
    }

    // A failure in a range comes back to the caller once every thread has ended; the ranges
    // not yet taken are left.
    for (const long long failing : {0LL, 5000LL, 9999LL}) {
        std::atomic<long long> done = 0;
        std::atomic<int> running = 0;
        EXPECT_THROW(forEachRange(10000, 100, 4,
                                  [&](long long begin, long long end) {
                                      ++running;
                                      for (long long i = begin; i < end; ++i) {
                                          if (i == failing) {
                                              --running;
                                              throw std::runtime_error("failed");
                                          }
                                          ++done;
                                      }
                                      --running;
                                  }),
                     std::runtime_error);
        EXPECT_EQ(running, 0) << "a range still ran after the caller had the failure";
        EXPECT_LT(done.load(), 10000) << failing;
    }
}
