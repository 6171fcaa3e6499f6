// Times the action strip's update step on a five-segment strip with two menus (the size of
// the playback and library rows): the update alone, and the update followed by the event
// loop's turn that lays out and paints the shown strip. Prints figures; never fails.
#include "bench/BenchTiming.h"

#include "Corvane/ui/playback/NativeActionStrip.h"

#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace corvane;
using ui::IconAction;

namespace {

QList<IconAction> fiveSegments(int generation)
{
    auto perform = [generation] { std::printf("%d\n", generation); };
    const bool playing = generation % 2 == 0;
    return {
        IconAction{QStringLiteral("Rewind 10 Seconds"), QStringLiteral("gobackward.10"), true, {}, perform},
        IconAction{playing ? QStringLiteral("Pause") : QStringLiteral("Resume"),
            playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"), true, {}, perform},
        IconAction{QStringLiteral("Forward 10 Seconds"), QStringLiteral("goforward.10"), true, {}, perform},
        IconAction{QStringLiteral("Add"), QStringLiteral("plus"), true,
            {IconAction{QStringLiteral("Add Files…"), QStringLiteral("doc.badge.plus"), true, {}, perform},
                IconAction{QStringLiteral("Add Folder…"), QStringLiteral("folder.badge.plus"), true, {}, perform}},
            {}},
        IconAction{QStringLiteral("Queue actions"), QStringLiteral("gearshape"), true,
            {IconAction{QStringLiteral("Clear Queue"), QStringLiteral("list.bullet.rectangle.portrait"), generation % 3 != 0, {}, perform},
                std::nullopt,
                IconAction{QStringLiteral("Remove Missing"), QStringLiteral("minus.circle"), true, {}, perform}},
            {}},
    };
}

void report(const char* label, int runs, const std::function<void(int)>& work)
{
    std::vector<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        work(i);
        times.push_back(bench::millisecondsSince(start) * 1000.0);
    }
    const bench::Summary s = bench::summarize(times);
    std::printf("%-52s median %8.1f µs   p95 %8.1f µs   mean %8.1f µs   (%d runs)\n", label, s.median, s.p95, s.mean, runs);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    ui::NativeActionStrip strip;
    strip.setActions(fiveSegments(0));
    strip.show();
    QApplication::processEvents();

    // Warm the icon cache and the style as the running program would have.
    for (int i = 0; i < 50; ++i)
        strip.setActions(fiveSegments(i));
    QApplication::processEvents();

    report("update (five segments, two menus)", 2000, [&](int i) {
        strip.setActions(fiveSegments(i));
        if (i % 100 == 99)
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    report("update + layout and paint of the shown strip", 500, [&](int i) {
        strip.setActions(fiveSegments(i));
        strip.repaint();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    return 0;
}
