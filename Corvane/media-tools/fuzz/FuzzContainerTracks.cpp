// libFuzzer target: the track reader of MP4 and Matroska headers on arbitrary files.
#include "IndexWalkFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return corvane::fuzzing::walk(corvane::fuzzing::Walk::tracks, data, size);
}
