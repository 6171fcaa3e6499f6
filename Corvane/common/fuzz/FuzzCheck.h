#pragma once

// The one assertion of the libFuzzer targets: a broken promise stops the run at once, so the
// fuzzer keeps the input that broke it.

namespace corvane::fuzzing {

inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace corvane::fuzzing
