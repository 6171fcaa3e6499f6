#pragma once

// What the benchmarks that run the application model in a network rig share: the check that
// a rig can be made, the "--runs N" option, (BenchHome.h) a private home for the model, and a
// model started inside the rig's server host over sources saved beforehand.

#include "bench/BenchHome.h"
#include "bench/BenchTiming.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "maker-framework/VossikSecurity.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFuture>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "tests/support/netrig/NetRig.h"

#include <cstdio>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace corvane::bench {

// True, after saying why, when no rig can be made here (the benchmark then ends).
inline bool skippedWithoutRig()
{
    const QString why = test::NetRig::unavailableReason();
    if (!why.isEmpty())
        std::printf("skipped: %s\n", qPrintable(why));
    return !why.isEmpty();
}

// The N of "--runs N", else `fallback`.
inline int runsOption(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--runs")
            return std::max(1, QByteArray(argv[i + 1]).toInt());
    }
    return fallback;
}

// The value of a future, the event loop running meanwhile.
template <typename T>
T settle(QFuture<T> future)
{
    return QCoro::waitFor([](QFuture<T> f) -> QCoro::Task<T> { co_return co_await f; }(std::move(future)));
}

// Runs the event loop until `condition` holds or `milliseconds` pass; the condition's last value.
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (millisecondsSince(start) > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A model for a benchmark: there is no Secret Service, so nothing can be paired.
inline std::unique_ptr<AppModel> benchModel()
{
    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no Secret Service in the bench");
    };
    return std::make_unique<AppModel>(std::move(environment));
}

// With the rig's IPv4 address only on the server host (so the model chooses it): a model made
// inside that host, `sources` saved before its start-up as an earlier run of the program left
// them, started and sharing. Nothing, after saying why, when sharing did not start.
inline std::unique_ptr<AppModel> startSharingModel(test::NetRig& rig, const QList<QUrl>& sources)
{
    using test::NetHost;
    rig.ip(NetHost::server, {QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("flush"),
                             QStringLiteral("dev"), rig.server().interfaceName});
    if (!sources.isEmpty()) {
        std::unique_ptr<AppModel> saver = benchModel();
        settle(saver->sourceAccess().load());
        settle(saver->sourceAccess().add(sources, false));
    }
    std::unique_ptr<AppModel> model;
    {
        const test::NetRig::ScopedHost inside(rig, NetHost::server);
        model = benchModel();
    }
    QCoro::waitFor(model->startup());
    if (!model->isSharing()) {
        std::printf("sharing did not start: %s\n", qPrintable(model->notice().value_or(model->statusMessage())));
        return nullptr;
    }
    return model;
}

} // namespace corvane::bench
