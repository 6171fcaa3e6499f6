// Prints how quickly a waiting VLC reader gets the bytes the remuxer appends (8 readers,
// 32 KiB appends at 6 Mb/s), and the memory a broadcast holds with its buffers full.
// Never fails on a number.
//
//   bench_mirroring [seconds]
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "bench/BenchTiming.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::bench;

namespace {

// Resident memory of this process in KiB.
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Packet `index` of an endless stream: a PAT, the PMT and a key frame start every 64 packets,
// plain video packets between them.
QByteArray packetAt(qint64 index)
{
    QByteArray packet(188, char(0xff));
    const int place = int(index % 64);
    const int pid = place == 0 ? 0 : place == 1 ? 0x1000 : 0x100;
    packet[0] = 0x47;
    packet[1] = char((place < 3 ? 0x40 : 0) | (pid >> 8));
    packet[2] = char(pid & 0xff);
    packet[3] = place == 2 ? 0x30 : 0x10;
    packet[4] = 7;
    packet[5] = 0x40;
    return packet;
}

// `size` bytes of that stream from `offset`, cut anywhere as a pipe read cuts it.
QByteArray transportPiece(qint64 offset, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (qint64 index = offset / 188; bytes.size() < size; ++index) {
        const qint64 from = index == offset / 188 ? offset % 188 : 0;
        bytes.append(packetAt(index).constData() + from, qsizetype(std::min<qint64>(188 - from, size - bytes.size())));
    }
    return bytes;
}

void appendToReaderLatency(double seconds)
{
    const auto session = MirrorSession::create(QStringLiteral("Bench"), std::nullopt, true, false);
    constexpr int readers = 8;
    constexpr int pieceSize = 32768;
    const double interval = pieceSize * 8.0 / 6e6; // 6 Mb/s
    std::mutex timesLock;
    std::map<qint64, Clock::time_point> appendedAt; // chunk end -> when it was appended
    std::vector<double> delays;
    std::atomic<bool> done = false;
    std::atomic<int> behind = 0;

    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            std::optional<qint64> offset;
            while (!done && !offset) {
                offset = session->openReader(QStringLiteral("10.0.0.2"));
                if (!offset)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::vector<double> mine;
            while (!done) {
                const auto read = session->read(*offset, 0.2);
                if (read.kind == MirrorSession::ReadResult::Kind::behind) {
                    ++behind;
                    break;
                }
                if (read.kind != MirrorSession::ReadResult::Kind::data)
                    continue;
                const auto now = Clock::now();
                {
                    std::lock_guard guard(timesLock);
                    const auto found = appendedAt.find(read.next);
                    if (found != appendedAt.end())
                        mine.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
                }
                *offset = read.next;
            }
            std::lock_guard guard(timesLock);
            delays.insert(delays.end(), mine.begin(), mine.end());
        });
    }

    const auto start = Clock::now();
    qint64 written = 0;
    for (int n = 0; std::chrono::duration<double>(Clock::now() - start).count() < seconds; ++n) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n * interval)));
        const QByteArray piece = transportPiece(written, pieceSize);
        {
            // Readers look the time up under this lock, so it is recorded before they can.
            std::lock_guard guard(timesLock);
            const auto appended = Clock::now();
            session->appendTransport(piece);
            std::lock_guard sessionGuard(session->mutex());
            appendedAt[session->endOffsetLocked()] = appended;
        }
        written += pieceSize;
    }
    done = true;
    for (auto& thread : threads)
        thread.join();
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        std::printf("append -> waiting reader: no samples\n");
        return;
    }
    auto at = [&](double q) { return delays[std::min(delays.size() - 1, size_t(q * double(delays.size())))]; };
    std::printf("append -> waiting reader (8 readers, 32 KiB at 6 Mb/s, %.0f s): %zu deliveries, p50 %.3f ms, "
                "p95 %.3f ms, p99 %.3f ms, max %.3f ms (aim p99 <= 5 ms); readers behind: %d\n",
                seconds, delays.size(), at(0.5), at(0.95), at(0.99), delays.back(), behind.load());
}

void memoryAtCaps()
{
    const long before = residentKiB();
    {
        const auto session = MirrorSession::create(QStringLiteral("Bench"), std::nullopt, true, false);
        qint64 written = 0;
        // Appended within the same 2 s, so only the 12 MiB distance prunes.
        for (int i = 0; i < 14 * 32; ++i) {
            session->appendTransport(transportPiece(written, 32768));
            written += 32768;
        }
        qint64 kept = 0;
        {
            std::lock_guard guard(session->mutex());
            kept = session->endOffsetLocked();
        }
        std::printf("transport buffer at its cap: %lld bytes appended, resident +%ld KiB (cap 12,288 KiB + one chunk)\n",
                    (long long)kept, residentKiB() - before);
    }
    const long beforeBrowser = residentKiB();
    {
        MirrorBrowserStream stream;
        stream.appendInitialization(QByteArray(1024, 'i'));
        int stored = 0;
        for (int i = 0; i < 420; ++i) {
            QByteArray fragment(256 * 1024, char(i)); // distinct blocks: each one really held
            stored += stream.appendSegment(fragment, 0.04) ? 1 : 0;
        }
        std::printf("browser stream at its caps: %d of 420 fragments of 256 KiB stored, resident +%ld KiB "
                    "(caps 400 fragments, 98,304 KiB)\n",
                    stored, residentKiB() - beforeBrowser);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    appendToReaderLatency(seconds);
    memoryAtCaps();
    return 0;
}
