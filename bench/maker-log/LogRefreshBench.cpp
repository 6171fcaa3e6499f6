// Fills the diagnostic log to its cap (10,000 lines of 8,192 characters), opens the debug
// log window offscreen and times its refresh tick: idle (nothing recorded since the last
// tick), after one new line, and, for comparison, what an idle tick would cost if it
// compared the whole log text with the shown text.
#include "bench/BenchTiming.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/ui/VossikLogWindow.h"

#include <QApplication>

#include <cstdio>

using namespace corvane::bench;
using vossik::VossikDiagnostics;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    VossikDiagnostics& log = VossikDiagnostics::shared();
    const QString filler(VossikDiagnostics::maximumMessageCharacters, QLatin1Char('x'));
    for (int i = 0; i < VossikDiagnostics::maximumLines; ++i)
        log.record(filler);

    auto preferences = std::make_shared<vossik::VossikPreferences>(QStringLiteral("com.example.Bench"),
                                                                    vossik::PreferenceDomain::InMemory{});
    vossik::VossikLogWindow window(preferences, [] {});
    Clock::time_point start = Clock::now();
    window.present();
    std::printf("full log: %d lines of %d characters (%.1f MB of text)\n", VossikDiagnostics::maximumLines,
                VossikDiagnostics::maximumMessageCharacters, double(log.text().size()) * 2 / 1e6);
    std::printf("present (text into the view): %.1f ms\n", millisecondsSince(start));

    std::vector<double> idle;
    for (int i = 0; i < 2000; ++i) {
        start = Clock::now();
        window.refresh();
        idle.push_back(millisecondsSince(start));
    }
    const Summary idleSummary = summarize(idle);
    std::printf("idle tick: median %.6f ms, p95 %.6f ms (aim: under 0.1 ms)\n", idleSummary.median, idleSummary.p95);

    std::vector<double> changed;
    for (int i = 0; i < 5; ++i) {
        log.record(filler);
        start = Clock::now();
        window.refresh();
        changed.push_back(millisecondsSince(start));
    }
    const Summary changedSummary = summarize(changed);
    std::printf("tick after one new line: median %.1f ms, p95 %.1f ms\n", changedSummary.median, changedSummary.p95);

    // What a tick without the change count does when nothing changed: build the text and
    // compare it with the shown copy.
    const QString shown = log.text();
    std::vector<double> plain;
    for (int i = 0; i < 10; ++i) {
        start = Clock::now();
        const bool same = log.text() == shown;
        plain.push_back(millisecondsSince(start));
        if (!same)
            std::puts("unexpected difference");
    }
    const Summary plainSummary = summarize(plain);
    std::printf("plain comparison of the two texts: median %.1f ms, p95 %.1f ms\n", plainSummary.median, plainSummary.p95);
    return 0;
}
