// libFuzzer target: the front-index check of prepared copies. The first byte chooses the
// container (even: MP4, odd: Matroska), the rest is the copy. The check may answer either way
// or refuse with invalidIndex; anything else, a crash or a hang is a finding.
#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/preparation/PreparedIndex.h"

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const int fd = ::memfd_create("fuzz-copy", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        __builtin_trap();
    const std::size_t length = size - 1;
    if (length > 0 && ::pwrite(fd, data + 1, length, 0) != ssize_t(length))
        __builtin_trap();
    int checks = 0;
    try {
        (void)PreparedIndex::hasFrontIndex(fd, length, (data[0] & 1) == 0, [&] { ++checks; });
    } catch (const Failure<MediaPreparationError>& failure) {
        if (failure.code() != MediaPreparationError::invalidIndex)
            __builtin_trap();
    }
    // Every step was checked, and the walk stayed within its header budget.
    if (checks > PreparedIndex::headerBudget + 2048)
        __builtin_trap();
    return 0;
}
