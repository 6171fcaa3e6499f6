// Times the program as a user meets it, on a private X display with a window manager:
// from the launch to the main window mapped on the screen, and from SIGTERM to the end of
// the process with the window shown, sharing started and nothing streamed (an idle quit).
// `corvane` runs beside a minimal Qt Widgets window (the floor: what Qt itself costs), both
// on two cores (taskset -c 0,1) and inside the network rig's server host, so the sharing the
// program starts stays on the rig's link. Windows are looked for every 10 ms. Prints
// figures; never fails.
#include "bench/BenchTiming.h"

#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

using namespace corvane;
using corvane::bench::Clock;

namespace {

struct Run {
    double toWindow = -1;
    double toExit = -1;
    int exitCode = -1;
};

bool mapped(const test::XvfbSession& session, const QString& title)
{
    const test::XvfbSession::Result found = session.xdotool(
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title});
    return found.ok() && !found.standardOutput.trimmed().isEmpty();
}

std::optional<Run> measure(test::XvfbSession& session, const test::NetRig& rig, const QString& program, const QString& title)
{
    Run run;
    const Clock::time_point launched = Clock::now();
    QProcess* process = session.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), rig.server().namespaceName,
                                                             QStringLiteral("taskset"), QStringLiteral("-c"), QStringLiteral("0,1"), program});
    while (!mapped(session, title)) {
        if (process->state() == QProcess::NotRunning || bench::millisecondsSince(launched) > 60000)
            return std::nullopt;
        QThread::msleep(10);
    }
    run.toWindow = bench::millisecondsSince(launched);
    // Settled: the first paint and whatever the program does once shown have happened.
    QThread::msleep(1500);
    const Clock::time_point asked = Clock::now();
    ::kill(pid_t(process->processId()), SIGTERM);
    if (!process->waitForFinished(60000))
        return std::nullopt;
    run.toExit = bench::millisecondsSince(asked);
    run.exitCode = process->exitCode();
    return run;
}

void report(const char* name, const std::vector<Run>& runs)
{
    std::vector<double> windows, exits;
    for (const Run& run : runs) {
        windows.push_back(run.toWindow);
        exits.push_back(run.toExit);
    }
    const bench::Summary window = bench::summarize(windows);
    const bench::Summary exit = bench::summarize(exits);
    std::printf("%-8s launch to mapped window: median %7.1f ms  p95 %7.1f ms  mean %7.1f ms\n", name, window.median,
        window.p95, window.mean);
    std::printf("%-8s SIGTERM to exit:         median %7.1f ms  p95 %7.1f ms  mean %7.1f ms  (exit codes %s)\n", name,
        exit.median, exit.p95, exit.mean,
        std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.exitCode == 0; }) ? "all 0" : "NOT all 0");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (const QString reason = test::NetRig::unavailableReason(); !reason.isEmpty()) {
        std::printf("no network rig: %s\n", qPrintable(reason));
        return 0;
    }
    const test::NetRig rig;
    test::XvfbSession session(test::XvfbSession::Options{QSize(1600, 1000), true});
    if (!session.isUp()) {
        std::printf("no X display: %s\n", qPrintable(session.error()));
        return 0;
    }
    std::printf("%d rounds each, alternating; aims: 800 ms to the first window on 2 cores, 1000 ms to an idle quit\n",
        rounds);
    std::vector<Run> corvaneRuns, floorRuns;
    for (int i = 0; i < rounds; ++i) {
        if (const std::optional<Run> run = measure(session, rig, QStringLiteral(CORVANE_PROGRAM), QStringLiteral("^Corvane$")))
            corvaneRuns.push_back(*run);
        if (const std::optional<Run> run = measure(session, rig, QStringLiteral(FLOOR_PROGRAM), QStringLiteral("^Corvane floor$")))
            floorRuns.push_back(*run);
    }
    if (corvaneRuns.empty() || floorRuns.empty()) {
        std::printf("a program did not show its window\n");
        return 0;
    }
    report("corvane", corvaneRuns);
    report("floor", floorRuns);
    return 0;
}
