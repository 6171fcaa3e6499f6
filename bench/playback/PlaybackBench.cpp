// Play on TV with a library folder of 10,000 files: the time from the model's Play (a new
// selection each round) to the fake TV reading the "/play" request, beside curl sending the
// same request from the same host. The fake TV runs in the rig's TV host, the model in the
// server host; the times are read from the one monotonic clock both hosts share. Prints
// figures; never fails on a number.
//
// Run (as root): build/ci/bench/playback/bench_playback [rounds]

#include "BenchTiming.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"
#include "maker-framework/VossikSecurity.h"

#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/netrig/NetRig.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

namespace corvane {
// The model's own steps the bench runs directly (this program's definition of the test access).
struct AppModelTestAccess {
    static QCoro::Task<void> restoreLibrary(AppModel& model) { return model.restoreLibrary(); }
    static QCoro::Task<void> loadRows(AppModel& model) { return model.loadRows(); }
};
} // namespace corvane

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;

namespace {

constexpr char token[] = "0123456789abcdef0123456789abcdef";

template <typename T>
T settled(QFuture<T> future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

double seconds(Clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The fake's newest "/play" request: its time (seconds of the monotonic clock) and its path.
std::pair<double, QString> lastPlay(const FakeTV& tv)
{
    const QJsonArray plays = tv.requests(QStringLiteral("/play"));
    if (plays.isEmpty())
        return {0, {}};
    return {plays.last()[QStringLiteral("time")].toDouble(), plays.last()[QStringLiteral("path")].toString()};
}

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
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("no network rig here: %s\n", qPrintable(why));
        return 0;
    }

    NetRig rig;
    rig.ip(NetHost::server, {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("flush"), QStringLiteral("dev"),
                             rig.server().interfaceName});
    // This thread stays in the server host: the model's queues and workers start there.
    const NetRig::ScopedHost inside(rig, NetHost::server);

    QTemporaryDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir tvFolder;
    FakeTV tv(rig, tvFolder.path());
    tv.addSession(QString::fromLatin1(token));
    tv.set({{QStringLiteral("longPollHold"), 0.0}});

    const QString folder = home.path() + QStringLiteral("/Episodes");
    QDir().mkpath(folder);
    for (int i = 0; i < 10000; ++i) {
        QFile file(folder + QStringLiteral("/Episode %1.mp4").arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }

    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no keychain in the bench");
    };
    AppModel model(environment);
    settled(model.sourceAccess().load());
    const QList<SourceBookmark> added = settled(model.sourceAccess().add({QUrl::fromLocalFile(folder)}, false));
    const QString sourceID = added.constFirst().id;
    QCoro::waitFor(model.startSharing());
    QCoro::waitFor(AppModelTestAccess::restoreLibrary(model));
    model.setFolders({FolderLocation{sourceID, sourceID, QStringLiteral("Episodes")}});
    QCoro::waitFor(AppModelTestAccess::loadRows(model));
    if (!model.isSharing() || model.rows().size() != 10000) {
        std::printf("the library did not come up (sharing %d, %lld rows)\n", model.isSharing(), qlonglong(model.rows().size()));
        return 1;
    }
    VlcRemoteTestAccess::setSession(model.remote(), VlcSession{QUrl(tv.httpsOrigin()), tv.certificate().fingerprint,
                                                                VlcKind::android, QString::fromLatin1(token)});
    VlcRemoteTestAccess::setConnectionState(model.remote(), VlcConnectionState::connected);

    // One warm-up round each, then the model's Play and curl alternately.
    std::vector<double> viaModel, viaCurl, lookups;
    QStringList curlArguments{QStringLiteral("-sk"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("--cookie"),
                              QStringLiteral("user_session=") + QString::fromLatin1(token)};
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
    QCoro::waitFor(model.shutdown());
    return 0;
}
