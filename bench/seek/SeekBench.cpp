// The seek slider of the playback controls: three key steps a little apart (a burst outside a
// drag), then the time from the last step to the fake TV reading the one seek it sends. The
// panel runs offscreen with the model in the rig's server host and the fake TV in the TV host;
// both read the one monotonic clock. Prints figures; never fails on a number.
//
// Run (as root): build/ci/bench/seek/bench_seek [rounds]

#include "BenchTiming.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/playback/PlaybackControlsView.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"
#include "maker-framework/VossikSecurity.h"

#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/netrig/NetRig.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using namespace corvane;
using namespace corvane::bench;
using namespace corvane::test;

namespace {

constexpr char token[] = "0123456789abcdef0123456789abcdef";

double seconds(Clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

void spin(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    while (Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty()) {
        std::printf("no network rig here: %s\n", qPrintable(why));
        return 0;
    }

    NetRig rig;
    // This thread stays in the server host: the TV client's request workers start there.
    const NetRig::ScopedHost inside(rig, NetHost::server);
    QTemporaryDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir tvFolder;
    FakeTV tv(rig, tvFolder.path());
    tv.addSession(QString::fromLatin1(token));
    tv.set({{QStringLiteral("longPollHold"), 0.0}});

    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no keychain in the bench");
    };
    AppModel model(environment);
    VlcRemote& remote = model.remote();
    VlcRemoteTestAccess::setSession(remote, VlcSession{QUrl(tv.httpsOrigin()), tv.certificate().fingerprint,
                                                       VlcKind::android, QString::fromLatin1(token)});
    VlcRemoteTestAccess::setConnectionState(remote, VlcConnectionState::connected);

    ui::PlaybackControlsView view(model, remote);
    view.resize(300, view.sizeHint().height());
    view.show();
    QSlider* slider = view.slider();

    const QString movie = QStringLiteral("http://10.203.0.1:8765/library/item-0000000000000001000000000000000a/Movie.mp4");
    std::vector<double> delays, firstRequests;
    for (int round = -1; round < rounds; ++round) {
        // VLC shows the movie at 60 s; the client reads it as the model's poll does.
        tv.set({{QStringLiteral("player"), QJsonObject{{QStringLiteral("uri"), movie}, {QStringLiteral("playing"), true},
                                                       {QStringLiteral("progress"), 60000}, {QStringLiteral("duration"), 7200000}}}});
        QCoro::waitFor(remote.playbackState());
        spin(std::chrono::milliseconds(50));
        tv.clearLog();
        Clock::time_point last;
        for (int step = 0; step < 3; ++step) {
            if (step > 0)
                spin(std::chrono::milliseconds(80));
            QTest::keyClick(slider, Qt::Key_Right);
            last = Clock::now();
        }
        QJsonArray seeks;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (seeks.isEmpty() && Clock::now() < deadline) {
            spin(std::chrono::milliseconds(5));
            seeks = tv.requests(QStringLiteral("/playback-event"));
        }
        if (seeks.size() != 1) {
            std::printf("round %d: %lld seeks reached the TV\n", round, qlonglong(seeks.size()));
            return 1;
        }
        spin(std::chrono::milliseconds(100)); // the seek's own follow-up settles
        // The seek's first request: the client reads VLC's state before it sends a command.
        double first = seeks.first()[QStringLiteral("time")].toDouble();
        for (const QJsonValue& entry : tv.log()) {
            const double time = entry[QStringLiteral("time")].toDouble();
            if (time > seconds(last))
                first = std::min(first, time);
        }
        if (round >= 0) {
            delays.push_back((seeks.first()[QStringLiteral("time")].toDouble() - seconds(last)) * 1000);
            firstRequests.push_back((first - seconds(last)) * 1000);
        }
    }

    std::printf("Seek slider: last of three key steps (80 ms apart) to the fake TV; aim: 300 +/- 30 ms\n");
    const auto print = [](const char* what, const std::vector<double>& values) {
        const Summary s = summarize(values);
        const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
        std::printf("%-34s median %7.1f ms   p95 %7.1f ms   mean %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu rounds)\n",
                    what, s.median, s.p95, s.mean, *lowest, *highest, values.size());
    };
    print("to the seek's first request", firstRequests);
    print("to the seek (\"set-progress\")", delays);
    return 0;
}
