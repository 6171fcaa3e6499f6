// The connection check in a two-host network rig, the model's threads in the server host and
// the fake TV in the TV host. A healthy check (a shared 64 MiB file selected, VLC paired and
// answering) is timed from the call to the published report, beside curl in the server host
// making the same three requests in one run (the device description, HEAD of the file, its
// last 4,096 bytes). Then the TV host drops every packet to VLC's port and one check is timed
// again: the direct connection's 3-second limit decides it. Needs root. Prints figures; never
// fails on a number.
//
//   bench_connection_check [--runs N]

#include "BenchModelRig.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/ConnectionCheckReport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace corvane;
using namespace corvane::bench;
using namespace Qt::Literals::StringLiterals;

namespace {

int runsOption(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--runs")
            return std::max(1, QByteArray(argv[i + 1]).toInt());
    }
    return fallback;
}

// Every row passed.
bool healthy(const AppModel& model)
{
    const std::optional<ConnectionCheckReport>& report = model.diagnostics();
    if (!report || report->checks.size() != 7)
        return false;
    return std::all_of(report->checks.begin(), report->checks.end(),
                       [](const ConnectionCheck& check) { return check.status == ConnectionCheckStatus::passed; });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BenchModelRig::available())
        return 0;
    const int rounds = runsOption(argc, argv, 20);

    BenchModelRig bench;
    AppModel& model = *bench.model;
    const QString folder = bench.homePath(u"Movies"_s);
    QDir().mkpath(folder);
    constexpr qint64 size = 64 << 20;
    {
        QFile file(folder + u"/movie.mp4"_s);
        file.open(QIODevice::WriteOnly);
        file.resize(size);
    }
    if (!bench.share(folder, u"Movies"_s, 1))
        return 1;
    bench.pair();
    VlcRemoteTestAccess::setAddress(model.remote(), bench.tv.httpsOrigin() + u'/');
    const QString id = MediaLibrary::itemID(bench.sourceID, {u"movie.mp4"_s});
    model.setSelectedIDs({id});

    const QUrl base = *model.server().runningURL();
    const QString media = model.server().localRequestURL(model.server().mediaURL(id))->toString();
    const QStringList curlArguments{u"-s"_s, u"-o"_s, u"/dev/null"_s, base.resolved(QUrl(u"/description.xml"_s)).toString(),
                                    u"--next"_s, u"-s"_s, u"-I"_s, u"-o"_s, u"/dev/null"_s, media,
                                    u"--next"_s, u"-s"_s, u"-o"_s, u"/dev/null"_s, u"-r"_s,
                                    u"%1-%2"_s.arg(size - 4096).arg(size - 1), media};

    std::vector<double> viaModel, viaCurl;
    for (int round = -1; round < rounds; ++round) {
        const auto start = Clock::now();
        QCoro::waitFor(model.checkConnection());
        const double modelTime = millisecondsSince(start);
        if (!healthy(model)) {
            std::printf("round %d: the check did not pass:\n%s", round, qPrintable(model.diagnostics()->redactedText()));
            return 1;
        }
        QProcess curl;
        const auto curlStart = Clock::now();
        curl.start(u"curl"_s, curlArguments);
        curl.waitForFinished(30000);
        const double curlTime = millisecondsSince(curlStart);
        if (curl.exitCode() != 0) {
            std::printf("curl failed: %s\n", curl.readAllStandardError().constData());
            return 1;
        }
        if (round >= 0) {
            viaModel.push_back(modelTime);
            viaCurl.push_back(curlTime);
        }
    }
    std::printf("healthy check, 7 rows (aim: under 300 ms)\n");
    printTimes("  checkConnection() to the report", viaModel);
    printTimes("  curl, the same three requests", viaCurl);

    // VLC's port goes silent: the direct connection waits for its limit.
    bench.rig.blockIncoming(test::NetHost::tv, u"8443"_s, false);
    std::vector<double> blackHoled;
    for (int round = 0; round < std::min(rounds, 3); ++round) {
        const auto start = Clock::now();
        QCoro::waitFor(model.checkConnection());
        blackHoled.push_back(millisecondsSince(start));
    }
    const ConnectionCheck direct = model.diagnostics()->checks.at(5);
    std::printf("black-holed TV (aim: about 3.5 s), direct row %s\n", qPrintable(rawValue(direct.status)));
    printTimes("  checkConnection() to the report", blackHoled);
    return 0;
}
