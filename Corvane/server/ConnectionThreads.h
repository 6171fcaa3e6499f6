#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace corvane {

// The threads connections run on. Each connection still has a thread of its own for as long
// as it lasts, so a slow or stalled one never holds up another; but a thread whose work ended
// waits a while for the next connection instead of ending, so a new connection mostly costs a
// hand-over instead of making a thread (which is the largest fixed cost of a short request).
// At most `keepIdle` threads wait, each for `linger`; a new connection goes to the thread that
// began to wait last. Thread-safe.
class ConnectionThreads {
public:
    ConnectionThreads(std::string threadName, int keepIdle, std::chrono::milliseconds linger);
    // Tells waiting threads to end and joins every thread: running work must end by itself
    // (the server waits for its connections first).
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Runs `work` at once on a waiting thread or a new one. `work` must not throw. Throws
    // std::system_error when a thread is needed and none can be made (`work` is then not run).
    void run(std::function<void()> work);
    // How many threads wait for work now.
    int waiting() const;

private:
    struct State;
    static void serve(const std::shared_ptr<State>& state, std::list<std::thread>::iterator entry,
                      std::function<void()> work);

    const std::shared_ptr<State> m_state;
};

} // namespace corvane
