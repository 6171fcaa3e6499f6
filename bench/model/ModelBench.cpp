// The model's file-work round trip: from a coroutine on the GUI thread to the file-work queue
// and back through the event loop, beside the same trip over a bare SerialQueue that resumes
// its caller the same way. Prints figures; never fails on a number.
//
// Run: build/ci/bench/model/bench_model [rounds]

#include "BenchTiming.h"

#include "Corvane/common/SerialQueue.h"
#include "Corvane/model/AppModel.h"
#include "maker-framework/VossikSecurity.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QTemporaryDir>

#include <coroutine>
#include <cstdio>
#include <stdexcept>

using namespace corvane;
using namespace corvane::bench;

namespace {

// The bare trip: submit to the queue, post the resumption to the GUI thread.
struct BareTrip {
    SerialQueue* queue;
    int value = 0;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller)
    {
        queue->async([this, caller] {
            value = 1;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [caller] { caller.resume(); }, Qt::QueuedConnection);
        });
    }
    int await_resume() const noexcept { return value; }
};

QCoro::Task<std::vector<double>> modelTrips(AppModel* model, int rounds)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto work = [] { return 1; };
        const int value = co_await model->fileWork(std::move(work));
        times.push_back(millisecondsSince(start) * 1000.0 * value);
    }
    co_return times;
}

QCoro::Task<std::vector<double>> bareTrips(SerialQueue* queue, int rounds)
{
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const int value = co_await BareTrip{queue};
        times.push_back(millisecondsSince(start) * 1000.0 * value);
    }
    co_return times;
}

void print(const char* what, const std::vector<double>& times)
{
    const Summary s = summarize(times);
    std::printf("%-32s median %8.1f us   p95 %8.1f us   mean %8.1f us   (%zu rounds)\n", what, s.median, s.p95, s.mean,
                times.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;

    // A private home, so the model reads and writes nothing of the user's.
    QTemporaryDir home;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no keychain in the bench");
    };
    AppModel model(environment);
    SerialQueue bare("com.vossikhq.Corvane.bench");

    // Warm both paths once, then measure them alternately in two halves.
    QCoro::waitFor(modelTrips(&model, 100));
    QCoro::waitFor(bareTrips(&bare, 100));
    std::vector<double> viaModel = QCoro::waitFor(modelTrips(&model, rounds / 2));
    std::vector<double> viaQueue = QCoro::waitFor(bareTrips(&bare, rounds / 2));
    const std::vector<double> moreModel = QCoro::waitFor(modelTrips(&model, rounds - rounds / 2));
    const std::vector<double> moreQueue = QCoro::waitFor(bareTrips(&bare, rounds - rounds / 2));
    viaModel.insert(viaModel.end(), moreModel.begin(), moreModel.end());
    viaQueue.insert(viaQueue.end(), moreQueue.begin(), moreQueue.end());

    std::printf("file-work round trip (GUI thread -> queue -> event loop -> caller); aim: under 1 ms\n");
    print("AppModel::fileWork", viaModel);
    print("bare SerialQueue", viaQueue);
    return 0;
}
