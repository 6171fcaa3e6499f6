#pragma once

#include <QCoro/QCoroTask>

#include <QObject>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace corvane {

// Starts and stops one broadcast's capture in a strict order, so that a start and a stop that
// overlap (the user stops while the capture is still starting, the caller of start() gives up,
// a failure arrives during start-up) always end in one clean teardown: the broadcast closed,
// the encoder and remuxer stopped, and the system capture stopped if and only if it started.
//
// Used on one thread (the GUI's) whose event loop runs; start() and stop() may overlap from
// several coroutines there, and all callers of each see the same outcome. One broadcast only:
// once stopping there is no way back.
class MirrorCaptureLifecycle : public std::enable_shared_from_this<MirrorCaptureLifecycle> {
public:
    struct Operations {
        std::function<QCoro::Task<void>()> startNative; // starts the system capture; may throw
        std::function<QCoro::Task<void>()> stopNative;  // stops it; errors are ignored
        std::function<void()> revoke;                   // closes the broadcast without a failure text
        std::function<QCoro::Task<void>()> stopWriter;  // stops the encoder (and the remuxer)
    };

    static std::shared_ptr<MirrorCaptureLifecycle> create(Operations operations);
    ~MirrorCaptureLifecycle();

    // Returns when the capture runs. Throws the start's error, or OperationCancelled when a
    // stop came first or during the start, or `cancel` was requested; in every such case the
    // whole teardown has run before it throws. A stop request on `cancel` while waiting
    // starts the teardown at once.
    QCoro::Task<void> start(std::stop_token cancel = {});
    // Closes the broadcast at once, stops the encoder, waits for any start to settle and stops
    // the system capture if that start succeeded. Returns when all of that is done; later
    // calls wait for the same teardown. Never throws.
    QCoro::Task<void> stop();

    bool isStopping() const { return m_stopping != nullptr; }

    // One shared task's outcome that several coroutines can wait for.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
        void finish(std::exception_ptr failure);
    };

private:
    struct Token {};

public:
    MirrorCaptureLifecycle(Token, Operations operations);

private:
    static QCoro::Task<void> runStart(std::shared_ptr<MirrorCaptureLifecycle> self, std::shared_ptr<Outcome> outcome);
    static QCoro::Task<void> runStop(std::shared_ptr<MirrorCaptureLifecycle> self, std::shared_ptr<Outcome> outcome,
                                     std::shared_ptr<Outcome> starting);
    static QCoro::Task<void> detachedStop(std::shared_ptr<MirrorCaptureLifecycle> self);

    const Operations m_operations;
    QObject m_context; // delivers a cancellation from any thread to this lifecycle's thread
    std::shared_ptr<Outcome> m_starting;
    std::shared_ptr<Outcome> m_stopping;
};

} // namespace corvane
