/*
 * Lets tests wait for asynchronous capture code on their own thread, and stands in for both ends
 * of a capture. pumpUntil() keeps the Qt event loop turning while a condition is polled, and
 * waitRethrowing() runs a coroutine to its end and passes its exception on. CollectedFrames is the
 * receiving end: its callbacks store what a stream delivers under a mutex, and the test reads
 * copies. ScriptedBackend is the system end: a test sets its answers or failures first, runs the
 * code, then reads the recorded request and stream events. Both hand out objects that refer back
 * to them, so they must outlive the streams.
 */
#pragma once

#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::test {

// Runs this thread's event loop until the condition holds or the (generous) deadline passes.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    // The steady clock keeps the deadline independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        // One last look at the condition, which may have come true since the loop tested it.
        if (std::chrono::steady_clock::now() > end)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents() returns at once when nothing is pending, so without this pause the loop
        // would use a whole core.
        QThread::msleep(1);
    }
    return true;
}

// Waits on this thread's event loop for the task and rethrows what it threw (QCoro's own
// waitFor never returns when the task throws).
template <typename T>
T waitRethrowing(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    // The closure is a named local because the coroutine reaches the captured failure through it;
    // a temporary closure could be gone before the coroutine resumes. The task comes in as a
    // parameter and so lives in the coroutine's own frame.
    auto catching = [&](QCoro::Task<T> inner) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached only after an exception; the empty value lets the wrapper finish normally so
        // that waitFor() returns.
        co_return std::nullopt;
    };
    std::optional<T> value = QCoro::waitFor(catching(std::move(task)));
    // This has to come before the value is dereferenced, since it is empty exactly when a failure
    // was caught.
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline void waitRethrowing(QCoro::Task<void> task)
{
    // std::optional cannot hold void, so the task is wrapped into one that yields true and goes
    // through the template above.
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    waitRethrowing(wrapped(std::move(task)));
}

// Collects what a capture stream delivers, from its threads.
class CollectedFrames {
public:
    // The callbacks hold a pointer to this object, so it must outlive the stream they are given
    // to.
    MirrorCaptureOutput output()
    {
        return MirrorCaptureOutput {
            [this](MirrorVideoFrame frame) {
                // A copy: the capture's own buffer goes back to its pool at once.
                frame.planes = QByteArray(frame.planes.constData(), frame.planes.size());
                std::lock_guard lock(m_mutex);
                m_frames.push_back(std::move(frame));
                // Only the last eight frames are kept: the ninth pushes out the first. The status
                // counts below are separate and still include dropped frames.
                if (m_frames.size() > 8)
                    m_frames.erase(m_frames.begin());
                if (m_frames.back().status)
                    ++m_statuses[*m_frames.back().status];
            },
            [this](MirrorAudioBlock block) {
                std::lock_guard lock(m_mutex);
                // The samples of both channels are interleaved, so 960 samples count as 480
                // frames.
                m_audioFrames += block.samples.size() / 2;
            },
            [this](const QString& description) {
                std::lock_guard lock(m_mutex);
                m_stopped = description;
            }};
    }
    // The latest frame with a picture, if any.
    std::optional<MirrorVideoFrame> latestPicture()
    {
        std::lock_guard lock(m_mutex);
        // Searched from the newest back, because the last frames may carry only a status.
        for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it)
            if (it->hasImage())
                return *it;
        return std::nullopt;
    }
    int count(MirrorFrameStatus status)
    {
        std::lock_guard lock(m_mutex);
        // A status never seen reads as 0, since the map creates the missing entry.
        return m_statuses[int(status)];
    }
    qint64 audioFrames()
    {
        std::lock_guard lock(m_mutex);
        return m_audioFrames;
    }
    void clear()
    {
        // The sound total is left running; a test that needs the sound after a clear() compares
        // two readings of audioFrames().
        std::lock_guard lock(m_mutex);
        m_frames.clear();
        m_statuses.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<MirrorVideoFrame> m_frames;
    std::map<int, int> m_statuses;
    qint64 m_audioFrames = 0;
    std::optional<QString> m_stopped;
};

// A capture backend whose answers the test writes; it records what it was asked.
class ScriptedBackend final : public MirrorCaptureBackend {
public:
    MirrorShareableContent content() override
    {
        // Noted before the scripted failure is thrown, so the thread is known for a failed request
        // too.
        contentThread = QThread::currentThread();
        if (failure)
            throw MirrorCaptureError(*failure);
        return shareable;
    }
    std::optional<QSizeF> pixelSize(const MirrorSource&) override
    {
        if (failure)
            throw MirrorCaptureError(*failure);
        return size;
    }
    std::unique_ptr<MirrorCaptureStream> createStream(const MirrorSource& asked,
                                                      const MirrorStreamConfiguration& configured,
                                                      MirrorCaptureOutput delivered) override
    {
        // Thrown before anything is recorded, so the counter below covers only streams that were
        // really handed out.
        if (streamFailure)
            throw MirrorCaptureError(*streamFailure);
        ++streams;
        source = asked;
        configuration = configured;
        output = std::move(delivered);
        return std::make_unique<Stream>(*this);
    }

    // What the test scripts.
    MirrorShareableContent shareable;
    // Thrown by content() and pixelSize(); streamFailure concerns createStream() alone, so a test
    // can let the size query pass and fail only the stream.
    std::optional<QString> failure;
    std::optional<QString> streamFailure;
    // Setting this to no value plays a source that no longer exists.
    std::optional<QSizeF> size = QSizeF(1280, 800);

    // What the backend was asked.
    QThread* contentThread = nullptr;
    // How many streams were made; the fields below keep only the latest request.
    int streams = 0;
    MirrorSource source;
    MirrorStreamConfiguration configuration;
    MirrorCaptureOutput output;
    QStringList events; // "start" and "stop" of the streams, in order

private:
    class Stream final : public MirrorCaptureStream {
    public:
        explicit Stream(ScriptedBackend& backend) : m_backend(backend) {}
        void start() override { record(QStringLiteral("start")); }
        void stop() override { record(QStringLiteral("stop")); }

    private:
        void record(const QString& event)
        {
            // Locked because a stream may be started and stopped from a thread other than the
            // test's.
            std::lock_guard lock(m_backend.m_mutex);
            m_backend.events.append(event);
        }
        ScriptedBackend& m_backend;
    };
    std::mutex m_mutex;
};

} // namespace corvane::test
