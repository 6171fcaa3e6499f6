#pragma once

// What the container walks must hold on any file, checked around one walk of the fuzzer's
// bytes: every positioned read lies inside the file's size, no read is larger than the
// reader's maximum, the bytes read stay within the byte budget and the headers within the
// header budget, nothing is read once the deadline has passed, the descriptor's offset is
// where it was, and what the reader's check throws reaches the caller unchanged.
//
// The reads are observed by linking with `-Wl,--wrap=pread,--wrap=pread64`: the walker's
// calls land in __wrap_pread, which records them and passes them on.

#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/media-tools/ContainerTracks.h"
#include "Corvane/media-tools/IndexReader.h"
#include "Corvane/media-tools/MediaIndexInspector.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" ssize_t __real_pread(int fd, void* buffer, size_t count, off_t offset);
extern "C" ssize_t __real_pread64(int fd, void* buffer, size_t count, off_t offset);

namespace corvane::fuzzing {

struct ReadLog {
    int descriptor = -1;
    std::uint64_t fileSize = 0;
    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;
    bool afterDeadline = false;
    std::chrono::steady_clock::time_point latestDeadline {};
};

inline ReadLog readLog;

inline void record(int fd, size_t count, off_t offset)
{
    if (fd != readLog.descriptor)
        return;
    check(offset >= 0 && count >= 1 && count <= IndexReader::maximumRead);
    check(std::uint64_t(offset) + count <= readLog.fileSize); // never a read past the file
    ++readLog.reads;
    readLog.bytes += count;
    if (std::chrono::steady_clock::now() > readLog.latestDeadline)
        readLog.afterDeadline = true;
}

// Thrown by the reader's check to stand for a cancelled inspection.
struct Cancelled {};

enum class Walk { mp4, matroska, tracks };

inline int walk(Walk kind, const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The budget varies with the input's length, so every seed meets each kind of limit.
    IndexBudget budget;
    int cancelAfter = -1; // checks allowed before the check throws; -1: never
    switch (size % 6) {
    case 1: budget.headers = 16; break;
    case 2: budget.bytes = 4096; break;
    case 3: budget.time = std::chrono::seconds(0); break;
    case 4: budget.headers = 200; budget.bytes = 65536; break;
    case 5: cancelAfter = int(size % 97); break;
    default: break;
    }

    const int fd = ::memfd_create("fuzz-media", MFD_CLOEXEC);
    check(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0);
        done += std::size_t(n);
    }
    const off_t start = off_t(size / 2);
    check(::lseek(fd, start, SEEK_SET) == start);

    int checks = 0;
    IndexReader::Check cancel = [&] {
        ++checks;
        if (cancelAfter >= 0 && checks > cancelAfter)
            throw Cancelled {};
    };
    readLog = ReadLog {fd, std::uint64_t(size)};
    const auto begun = std::chrono::steady_clock::now();
    IndexReader reader(fd, cancel, budget);
    // A little slack: a thread descheduled between the deadline check and its read is no fault.
    readLog.latestDeadline = std::chrono::steady_clock::now() + budget.time + std::chrono::milliseconds(250);
    bool cancelled = false;
    try {
        if (kind == Walk::mp4)
            MediaIndexInspector::inspectMP4(reader, size);
        else if (kind == Walk::matroska)
            MediaIndexInspector::inspectMatroska(reader, size);
        else if (const auto tracks = ContainerTracks::read(reader, size))
            check(!tracks->tracks.isEmpty() && tracks->seconds && *tracks->seconds > 0);
    } catch (IndexError) {
    } catch (Cancelled) {
        cancelled = true;
    }
    const auto spent = std::chrono::steady_clock::now() - begun;

    check(cancelled == (cancelAfter >= 0 && checks > cancelAfter));
    check(readLog.bytes <= std::uint64_t(budget.bytes));
    check(reader.remainingHeaders() >= 0 && reader.remainingBytes() >= 0);
    check(std::int64_t(readLog.bytes) == budget.bytes - reader.remainingBytes());
    check(!readLog.afterDeadline);
    if (budget.time == std::chrono::steady_clock::duration::zero())
        check(readLog.reads == 0);
    // Work after the last deadline check is bounded by one header or one table block.
    check(spent < budget.time + std::chrono::seconds(3));
    check(::lseek(fd, 0, SEEK_CUR) == start);
    readLog = ReadLog {};
    ::close(fd);
    return 0;
}

} // namespace corvane::fuzzing

extern "C" ssize_t __wrap_pread(int fd, void* buffer, size_t count, off_t offset)
{
    corvane::fuzzing::record(fd, count, offset);
    return __real_pread(fd, buffer, count, offset);
}

extern "C" ssize_t __wrap_pread64(int fd, void* buffer, size_t count, off_t offset)
{
    corvane::fuzzing::record(fd, count, offset);
    return __real_pread64(fd, buffer, count, offset);
}
