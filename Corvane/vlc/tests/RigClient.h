#pragma once

// Runs the TV client's coroutines inside a host of the network rig: a thread that joined the
// host's namespace runs its own event loop, and the client's workers, started from it, live
// in the same namespace.

#include "Corvane/common/Cancellation.h"
#include "Corvane/vlc/BoundedHTTPClient.h"
#include "tests/support/netrig/NetRig.h"

#include <QAbstractEventDispatcher>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QThread>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace corvane::test {

// What one request came to.
struct RequestOutcome {
    std::optional<HTTPClientResponse> response;
    std::optional<HTTPClientError> clientError;
    std::optional<HTTPTransportError> transportError;
    bool cancelled = false;
};

inline QCoro::Task<RequestOutcome> outcomeOf(QCoro::Task<HTTPClientResponse> request)
{
    RequestOutcome outcome;
    try {
        outcome.response = co_await std::move(request);
    } catch (const Failure<HTTPClientError>& failure) {
        outcome.clientError = failure.code();
    } catch (const Failure<HTTPTransportError>& failure) {
        outcome.transportError = failure.code();
    } catch (const OperationCancelled&) {
        outcome.cancelled = true;
    }
    co_return outcome;
}

// Runs `body()` to completion on a QThread (so Qt timers work there) that joined the host's
// namespace, with its own event loop; returns its result. Exceptions come back to the caller.
template <typename Body>
auto runInsideThread(const NetRig& rig, NetHost host, Body body)
{
    using Result = decltype(QCoro::waitFor(body()));
    constexpr bool returnsNothing = std::is_void_v<Result>;
    std::optional<std::conditional_t<returnsNothing, bool, Result>> result;
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&, name = rig.host(host).namespaceName] {
        try {
            NetRig::enterNamespace(name);
            if constexpr (returnsNothing) {
                QCoro::waitFor(body());
                result.emplace(true);
            } else {
                result.emplace(QCoro::waitFor(body()));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // What the body's client left behind as it went (a task it cancelled, resumed by an
        // event posted to this thread) runs to its end before the thread does: a coroutine
        // whose resumption is dropped with the thread never ends and its frames are lost.
        QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
        for (int round = 0; round < 1000 && dispatcher->processEvents(QEventLoop::AllEvents); ++round) {
        }
    }));
    thread->start();
    thread->wait();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!returnsNothing)
        return std::move(*result);
}

// Runs `body(client)` with a fresh client on such a thread.
template <typename Body>
auto runInside(const NetRig& rig, NetHost host, Body body, BoundedHTTPClient::Options options = {})
{
    return runInsideThread(rig, host, [&]() {
        auto client = std::make_shared<BoundedHTTPClient>(options);
        return [](std::shared_ptr<BoundedHTTPClient> client, Body& body) -> decltype(body(*client)) {
            co_return co_await body(*client);
        }(client, body);
    });
}

} // namespace corvane::test
