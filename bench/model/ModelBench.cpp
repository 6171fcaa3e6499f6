// The model's file-work round trip: from a coroutine on the GUI thread to the file-work queue
// and back through the event loop, beside the same trip over a bare SerialQueue that resumes
// its caller the same way; and the library browser over a folder of 10,000 files: loading its
// rows beside the library's own browse of it, and the first visible rows after a change of
// the filter, the search text and the sort order. Prints figures; never fails on a number.
//
// Run: build/ci/bench/model/bench_model [rounds]

#include "BenchTiming.h"

#include "Corvane/common/SerialQueue.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "maker-framework/VossikSecurity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QTemporaryDir>

#include <coroutine>
#include <cstdio>
#include <stdexcept>

namespace corvane {
// Reaches the model's row loader, as the model's own operations call it (this program's own
// definition of the model's test access).
struct AppModelTestAccess {
    static QCoro::Task<void> loadRows(AppModel& model) { return model.loadRows(); }
};
} // namespace corvane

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


// The stores publish on this thread before their futures finish: run the loop meanwhile.
template <typename T>
T settled(QFuture<T> future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

void benchRows(AppModel& model, const QString& base)
{
    const QString folder = base + QStringLiteral("/Episodes");
    QDir().mkpath(folder);
    for (int i = 0; i < 10000; ++i) {
        QFile file(folder + QStringLiteral("/Episode %1.%2").arg(i).arg(i % 3 ? QStringLiteral("mp4") : QStringLiteral("mp3")));
        file.open(QIODevice::WriteOnly);
    }
    settled(model.sourceAccess().load());
    const QList<SourceBookmark> added = settled(model.sourceAccess().add({QUrl::fromLocalFile(folder)}, false));
    const QString id = added.constFirst().id;
    model.library().add(QUrl::fromLocalFile(folder), id);

    std::vector<double> browse, load, visible;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        const LibraryPage page = model.library().browse(id, 0, 0, false, {});
        browse.push_back(millisecondsSince(start));
        if (page.nodes.size() != 10000)
            std::printf("unexpected page size %lld\n", qlonglong(page.nodes.size()));
    }
    model.setFolders({FolderLocation{id, id, QStringLiteral("Episodes")}});
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        QCoro::waitFor(AppModelTestAccess::loadRows(model));
        load.push_back(millisecondsSince(start));
    }
    for (int round = 0; round < 20; ++round) {
        model.setFilter(round % 2 ? MediaFilter::video : MediaFilter::all);
        model.setSearchText(round % 2 ? QStringLiteral("épisode 1") : QStringLiteral("9"));
        model.setSortOrder({RowComparator{RowComparator::Key::name, round % 2 == 0}});
        const auto start = Clock::now();
        (void)model.visibleRows();
        visible.push_back(millisecondsSince(start));
    }
    std::printf("\nlibrary browser over a folder of 10,000 files; aims: loadRows under 300 ms, visible rows under 20 ms\n");
    const auto line = [](const char* what, const std::vector<double>& times) {
        const Summary s = summarize(times);
        std::printf("%-32s median %8.2f ms   p95 %8.2f ms   (%zu rounds)\n", what, s.median, s.p95, times.size());
    };
    line("MediaLibrary::browse (folder)", browse);
    line("AppModel::loadRows (folder)", load);
    line("visibleRows after a change", visible);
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
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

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

    benchRows(model, home.path());
    return 0;
}
