#pragma once

// What the benchmarks that run the application model in a network rig share: the check that
// a rig can be made, the "--runs N" option and (BenchHome.h) a private home for the model.

#include "bench/BenchHome.h"

#include <QByteArray>
#include <QString>

#include "tests/support/netrig/NetRig.h"

#include <cstdio>

#include <algorithm>

namespace corvane::bench {

// True, after saying why, when no rig can be made here (the benchmark then ends).
inline bool skippedWithoutRig()
{
    const QString why = test::NetRig::unavailableReason();
    if (!why.isEmpty())
        std::printf("skipped: %s\n", qPrintable(why));
    return !why.isEmpty();
}

// The N of "--runs N", else `fallback`.
inline int runsOption(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--runs")
            return std::max(1, QByteArray(argv[i + 1]).toInt());
    }
    return fallback;
}

} // namespace corvane::bench
