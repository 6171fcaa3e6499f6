#pragma once

// The model in a network rig for the playback benches: the model's server in the rig's server
// host (this thread stays there, so the model's queues and workers start there), a private
// home, the fake TV in the TV host with a session the model is paired to, and a shared folder
// shown in the browser.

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
#include <QJsonArray>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace corvane {
// The model's own steps the benches run directly (this program's definition of the test access).
struct AppModelTestAccess {
    static QCoro::Task<void> restoreLibrary(AppModel& model) { return model.restoreLibrary(); }
    static QCoro::Task<void> loadRows(AppModel& model) { return model.loadRows(); }
    static QSet<QString>& sentQueueIDs(AppModel& model) { return model.m_sentQueueIDs; }
    static const TaskHandle& playbackTask(const AppModel& model) { return model.m_playbackTask; }
    static void stopPlaybackPolling(AppModel& model)
    {
        model.m_playbackTask.cancel();
        model.m_playbackTask = {};
    }
    static void startPlaybackPolling(AppModel& model) { model.startPlaybackPolling(); }
};
} // namespace corvane

namespace corvane::bench {

// Waits on the event loop for a future and hands back its result.
template <typename T>
T settled(QFuture<T> future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

inline double seconds(Clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The fake's newest "/play" request: its time (seconds of the monotonic clock both hosts
// share) and its path.
inline std::pair<double, QString> lastPlay(const test::FakeTV& tv)
{
    const QJsonArray plays = tv.requests(QStringLiteral("/play"));
    if (plays.isEmpty())
        return {0, {}};
    return {plays.last()[QStringLiteral("time")].toDouble(), plays.last()[QStringLiteral("path")].toString()};
}

// One line of figures: the median, p95 and mean of the rounds' times.
inline void printTimes(const char* what, const std::vector<double>& times, int width = 40)
{
    if (times.empty()) {
        std::printf("%-*s no rounds\n", width, what);
        return;
    }
    const Summary s = summarize(times);
    std::printf("%-*s median %8.2f ms   p95 %8.2f ms   mean %8.2f ms   (%zu rounds)\n", width, what, s.median, s.p95,
                s.mean, times.size());
}

class BenchModelRig {
public:
    static constexpr char token[] = "0123456789abcdef0123456789abcdef";

    explicit BenchModelRig(AppModel::Environment environment = {})
        : inside(withIPv4Only(rig), test::NetHost::server), tv(rig, tvFolder.path())
    {
        // A private home without a session bus (so no Secret Service).
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(name, homePath(QLatin1String(name)).toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        tv.addSession(QString::fromLatin1(token));
        tv.set({{QStringLiteral("longPollHold"), 0.0}});
        environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
            throw std::runtime_error("no keychain in the bench");
        };
        model.emplace(std::move(environment));
    }
    ~BenchModelRig()
    {
        QCoro::waitFor(model->shutdown());
        model.reset();
    }

    // Whether a rig can be made here; says why not.
    static bool available()
    {
        const QString why = test::NetRig::unavailableReason();
        if (!why.isEmpty())
            std::printf("no network rig here: %s\n", qPrintable(why));
        return why.isEmpty();
    }

    QString homePath(const QString& relative) const { return home.path() + QLatin1Char('/') + relative; }

    // Shares the folder as a saved source and shows it in the browser; false when the library
    // did not come up with `rows` rows.
    bool share(const QString& folder, const QString& name, qsizetype rows)
    {
        settled(model->sourceAccess().load());
        const QList<SourceBookmark> added = settled(model->sourceAccess().add({QUrl::fromLocalFile(folder)}, false));
        sourceID = added.constFirst().id;
        QCoro::waitFor(model->startSharing());
        QCoro::waitFor(AppModelTestAccess::restoreLibrary(*model));
        model->setFolders({FolderLocation{sourceID, sourceID, name}});
        QCoro::waitFor(AppModelTestAccess::loadRows(*model));
        if (!model->isSharing() || model->rows().size() != rows) {
            std::printf("the library did not come up (sharing %d, %lld rows)\n", model->isSharing(),
                        qlonglong(model->rows().size()));
            return false;
        }
        return true;
    }

    // Paired and connected to the fake TV, as after a successful connect.
    void pair()
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv.httpsOrigin()), tv.certificate().fingerprint,
                                                                     VlcKind::android, QString::fromLatin1(token)});
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }

    test::NetRig rig;
    const test::NetRig::ScopedHost inside;
    QTemporaryDir home;
    QTemporaryDir tvFolder;
    test::FakeTV tv;
    std::optional<AppModel> model;
    QString sourceID;

private:
    // Only the rig's IPv4 address, so the address sharing picks is known.
    static test::NetRig& withIPv4Only(test::NetRig& rig)
    {
        rig.ip(test::NetHost::server, {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("flush"),
                                       QStringLiteral("dev"), rig.server().interfaceName});
        return rig;
    }
};

} // namespace corvane::bench
