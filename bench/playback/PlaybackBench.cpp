// Play on TV with a library folder of 10,000 files: the time from the model's Play (a new
// selection each round) to the fake TV reading the "/play" request, beside curl sending the
// same request from the same host. The fake TV runs in the rig's TV host, the model in the
// server host; the times are read from the one monotonic clock both hosts share. Prints
// figures; never fails on a number.
//
// Run (as root): build/ci/bench/playback/bench_playback [rounds]

#include "BenchModelRig.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;

namespace {

void line(const char* what, const std::vector<double>& times)
{
    if (times.empty()) {
        std::printf("%-36s no rounds\n", what);
        return;
    }
    const Summary s = summarize(times);
    std::printf("%-36s median %8.2f ms   p95 %8.2f ms   mean %8.2f ms   (%zu rounds)\n", what, s.median, s.p95, s.mean,
                times.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BenchModelRig::available())
        return 0;

    BenchModelRig bench;
    AppModel& model = *bench.model;
    const QString folder = bench.homePath(QStringLiteral("Episodes"));
    QDir().mkpath(folder);
    for (int i = 0; i < 10000; ++i) {
        QFile file(folder + QStringLiteral("/Episode %1.mp4").arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    if (!bench.share(folder, QStringLiteral("Episodes"), 10000))
        return 1;
    bench.pair();
    FakeTV& tv = bench.tv;

    // One warm-up round each, then the model's Play and curl alternately.
    std::vector<double> viaModel, viaCurl, lookups;
    QStringList curlArguments{QStringLiteral("-sk"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("--cookie"),
                              QStringLiteral("user_session=") + QString::fromLatin1(BenchModelRig::token)};
    for (int round = -1; round < rounds; ++round) {
        const LibraryRow row = model.visibleRows().at((round + 1) * 97 % 10000);
        model.setSelectedIDs({row.id});
        const auto start = Clock::now();
        QCoro::waitFor(model.playSelection());
        const auto [sentAt, path] = lastPlay(tv);
        const double modelTime = (sentAt - seconds(start)) * 1000;
        if (!model.lastSentItemID() || *model.lastSentItemID() != row.id || path.isEmpty()) {
            std::printf("round %d: the send did not go out\n", round);
            return 1;
        }

        // The same request from curl in the same host.
        tv.clearLog();
        QProcess curl;
        const auto curlStart = Clock::now();
        curl.start(QStringLiteral("curl"), curlArguments + QStringList{tv.httpsOrigin() + path});
        curl.waitForFinished(30000);
        const double curlTime = (lastPlay(tv).first - seconds(curlStart)) * 1000;
        // The URL lookup alone, as Play runs it on the file-work queue.
        const auto lookupStart = Clock::now();
        QCoro::waitFor([](AppModel* model, QString id) -> QCoro::Task<void> {
            auto lookup = [server = &model->server(), id] { return server->mediaURL(id); };
            co_await model->fileWork(std::move(lookup));
        }(&model, row.id));
        const double lookupTime = millisecondsSince(lookupStart);
        if (round >= 0) {
            viaModel.push_back(modelTime);
            viaCurl.push_back(curlTime);
            lookups.push_back(lookupTime);
        }
        tv.clearLog();
    }

    std::printf("Play on TV with a library folder of 10,000 files, to the fake TV's \"/play\"; aim: under 100 ms\n");
    line("AppModel::playSelection", viaModel);
    line("curl (process start included)", viaCurl);
    line("of Play: the URL lookup", lookups);
    return 0;
}
