// The playback queue with 1000 rows: saveQueue() on the GUI thread (the records and the
// document it hands to the writer), and Play Queue from the model's call to the fake TV
// reading the "/play" request, beside curl sending the same request from the same host. The
// fake TV runs in the rig's TV host, the model in the server host; times are read from the
// one monotonic clock both hosts share. curl pins the TV's public key with -k, so that neither
// side loads the system's authority bundle. Prints figures; never fails on a number.
//
// Run (as root): build/ci/bench/playback/bench_queue [rounds]

#include "BenchModelRig.h"

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace corvane;
using namespace corvane::bench;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!BenchModelRig::available())
        return 0;

    BenchModelRig bench;
    AppModel& model = *bench.model;
    // A season folder of 1000 episodes, the whole of which goes into the queue.
    const QString folder = bench.homePath(QStringLiteral("Season 01"));
    QDir().mkpath(folder);
    for (int i = 0; i < 1000; ++i) {
        QFile file(folder + QStringLiteral("/A Long Running Series - S01E%1 - The Episode Title.mkv").arg(i, 4, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    if (!bench.share(folder, QStringLiteral("Season 01"), 1000))
        return 1;
    model.setFolders({});
    QCoro::waitFor(AppModelTestAccess::loadRows(model));
    model.setSelectedIDs({bench.sourceID});
    QCoro::waitFor(model.addSelectionToQueue());
    if (model.queueRows().size() != 1000) {
        std::printf("the queue did not come up (%lld rows)\n", qlonglong(model.queueRows().size()));
        return 1;
    }
    bench.pair();

    // saveQueue() on the GUI thread: it returns once the document is with the writer.
    std::vector<double> saves;
    for (int round = -1; round < rounds; ++round) {
        const auto start = Clock::now();
        model.saveQueue();
        if (round >= 0)
            saves.push_back(millisecondsSince(start));
        model.drainSavedState();
    }
    const QByteArray document = model.savedPlaybackData(AppModel::queueKey).value_or(QByteArray());

    // curl does the check the model does: the TV's own key pinned, no authority bundle
    // loaded (-k skips the chain, --pinnedpubkey still refuses another key).
    const QString pinnedKey = bench.homePath(QStringLiteral("tv-key.pem"));
    QProcess extract;
    extract.setStandardOutputFile(pinnedKey);
    extract.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), bench.tv.certificate().certificate,
                                             QStringLiteral("-pubkey"), QStringLiteral("-noout")});
    if (!extract.waitForFinished(30000) || extract.exitCode() != 0) {
        std::printf("the TV's public key could not be read\n");
        return 1;
    }

    // Play Queue and curl alternately, after one warm-up round each.
    std::vector<double> viaModel, viaCurl, curlConnects, matches;
    const QStringList curlArguments{QStringLiteral("-sk"), QStringLiteral("--pinnedpubkey"), pinnedKey, QStringLiteral("-o"),
                                    QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{time_appconnect}"),
                                    QStringLiteral("--cookie"), QStringLiteral("user_session=") + QString::fromLatin1(BenchModelRig::token)};
    for (int round = -1; round < rounds; ++round) {
        bench.tv.clearLog();
        const auto start = Clock::now();
        QCoro::waitFor(model.playQueue(false));
        const auto [sentAt, path] = lastPlay(bench.tv);
        const double modelTime = (sentAt - seconds(start)) * 1000;
        if (path.isEmpty() || model.sentQueueIDs().size() != 1000) {
            std::printf("round %d: the queue did not go out (%s)\n", round, qPrintable(model.notice().value_or(QString())));
            return 1;
        }

        // The same request from curl in the same host.
        bench.tv.clearLog();
        QProcess curl;
        const auto curlStart = Clock::now();
        curl.start(QStringLiteral("curl"), curlArguments + QStringList{bench.tv.httpsOrigin() + path});
        if (!curl.waitForFinished(30000) || curl.exitCode() != 0) {
            std::printf("round %d: curl failed (exit %d)\n", round, curl.exitCode());
            return 1;
        }
        const double curlTime = (lastPlay(bench.tv).first - seconds(curlStart)) * 1000;
        // curl's own clock: from its start of the transfer to the end of the TLS handshake.
        const double curlConnect = curl.readAllStandardOutput().trimmed().toDouble() * 1000;
        // The match of the saved queue alone, which Play Queue runs first.
        const auto matchStart = Clock::now();
        QCoro::waitFor(model.restoreSavedQueue());
        const double matchTime = millisecondsSince(matchStart);
        if (round >= 0) {
            viaModel.push_back(modelTime);
            viaCurl.push_back(curlTime);
            curlConnects.push_back(curlConnect);
            matches.push_back(matchTime);
        }
    }

    std::printf("The playback queue of 1000 rows (saved document %lld bytes)\n", qlonglong(document.size()));
    std::printf("saveQueue() on the GUI thread; aim: under 16 ms\n");
    printTimes("AppModel::saveQueue", saves);
    std::printf("Play Queue to the fake TV's \"/play\"; aim: under 200 ms\n");
    printTimes("AppModel::playQueue", viaModel);
    printTimes("curl (process start included)", viaCurl);
    printTimes("of curl: connect and TLS handshake", curlConnects);
    printTimes("of Play Queue: the match of the queue", matches);
    return 0;
}
