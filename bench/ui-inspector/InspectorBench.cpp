// Times one render of the Fire TV inspector on the real model and TV client in each of its main
// states: the panel's pass alone (reactions and the update of its controls), and the pass with
// the event loop's turn that lays out and paints the shown panel. Prints figures; never fails.
#include "bench/BenchTiming.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace corvane;
using Access = VlcRemoteTestAccess;

namespace {

// One scenario of the bench. The arrange function puts a freshly made model and its remote into
// the state before any panel exists.
struct State {
    const char* name;
    std::function<void(AppModel&, VlcRemote&)> arrange;
};

// Empties the event queue between timed steps, so work left by one step is not charged to the
// next. It does not wait: a timer that is not yet due stays pending.
void settle()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // main never enters exec(), and processEvents() alone leaves deleteLater() objects alive, so
    // their deletion is delivered here explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Expects microseconds; callers multiply the millisecond clock by 1000 before storing a value.
void report(const char* state, const char* what, std::vector<double> times)
{
    const bench::Summary s = bench::summarize(std::move(times));
    std::printf("%-34s %-20s median %7.1f µs   p95 %7.1f µs   mean %7.1f µs\n", state, what, s.median, s.p95, s.mean);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A private home: no settings, no session bus, no saved pairing.
    QTemporaryDir home;
    // These must be set before QApplication and the model are made, since paths are looked up from
    // them.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, home.path().toUtf8().constData(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    // Read after QApplication has taken its own options out of argv. Text that is not a number
    // gives 0 and so 10 runs, as does 5; no argument gives 200.
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;

    // A made-up session written straight into the remote's state. The arrange functions hold it by
    // reference, so it must outlive the table below.
    const VlcSession tv{QUrl(QStringLiteral("https://10.203.0.2:8443")), QString(64, u'a'), VlcKind::android,
                        QStringLiteral("0123456789abcdef0123456789abcdef")};
    const auto sharing = [](AppModel& model) {
        model.setSharingRequested(true);
        model.setMediaLibraryRequested(true);
        model.setIsSharing(true);
    };
    const State states[] = {
        {"not sharing, no TV", [](AppModel&, VlcRemote&) {}},
        {"waiting for the network", [](AppModel& m, VlcRemote&) {
             m.setSharingRequested(true);
             m.setMediaLibraryRequested(true);
         }},
        {"sharing, discovery warning", [&](AppModel& m, VlcRemote&) {
             sharing(m);
             m.setDiscoveryWarning(QStringLiteral("Discovery is paused."));
         }},
        {"sharing, code asked, no challenge", [&](AppModel& m, VlcRemote& r) {
             sharing(m);
             Access::setKind(r, VlcKind::android);
             Access::setPairingRequired(r, true);
             Access::setBusy(r, true);
             Access::setConnectionState(r, VlcConnectionState::pairingRequired);
         }},
        {"sharing, connected TV", [&](AppModel& m, VlcRemote& r) {
             sharing(m);
             Access::setSession(r, tv);
             Access::setConnectionState(r, VlcConnectionState::connected);
         }},
        {"sharing, trust prompt", [&](AppModel& m, VlcRemote& r) {
             sharing(m);
             // The same TV as above, but with the optional last field left empty.
             Access::raiseTrustRequest(r, VlcSession{tv.origin, tv.fingerprint, tv.kind, std::nullopt});
         }},
        {"stopping", [](AppModel& m, VlcRemote&) {
             m.setIsSharing(true);
             m.setStoppingSharing(true);
         }},
    };

    std::printf("Fire TV inspector, per state: a new panel's build and first render, a render after a change it\n"
                "shows (the busy flag and VLC's status text), and a paint of the whole panel (%d runs each)\n", runs);
    // Each state gets its own model, so nothing set for one state carries over into the next.
    for (const State& state : states) {
        AppModel::Environment environment;
        environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
            throw std::runtime_error("no Secret Service in the bench");
        };
        AppModel model(environment);
        state.arrange(model, model.remote());
        settle();
        std::vector<double> fresh, pass, paint;
        // A tenth of the runs, but at least 10: 200 runs give 20 builds, 50 give 10. The time is
        // taken before the panel leaves scope, so its destruction is not counted.
        for (int i = 0; i < std::max(10, runs / 10); ++i) {
            const auto start = bench::Clock::now();
            ui::FireTVInspector built(model, model.remote(), false);
            fresh.push_back(bench::millisecondsSince(start) * 1000.0);
        }
        ui::FireTVInspector panel(model, model.remote(), false);
        panel.resize(300, 900);
        panel.show();
        settle();
        for (int i = 0; i < runs; ++i) {
            // The flag alternates and the text is a new number each round, so a render always has
            // a difference to show. Both are set before the clock starts.
            model.setIsBusy(i % 2 == 0);
            Access::setStatusMessage(model.remote(), QString::number(i));
            auto start = bench::Clock::now();
            panel.render();
            pass.push_back(bench::millisecondsSince(start) * 1000.0);
            start = bench::Clock::now();
            // grab() draws the whole panel into a pixmap, however little the render changed.
            const QPixmap picture = panel.grab();
            paint.push_back(bench::millisecondsSince(start) * 1000.0);
            settle();
        }
        // An odd number of runs ends with the flag on: with 11, the last i is 10.
        model.setIsBusy(false);
        report(state.name, "build + first render", fresh);
        report(state.name, "render after change", pass);
        report(state.name, "paint", paint);
    }
    return 0;
}
