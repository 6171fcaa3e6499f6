// libFuzzer target: the Matroska/WebM element walk of the seek-index inspector on arbitrary
// files.
#include "IndexWalkFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return corvane::fuzzing::walk(corvane::fuzzing::Walk::matroska, data, size);
}
