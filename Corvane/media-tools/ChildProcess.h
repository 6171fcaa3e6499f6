#pragma once

#include "Corvane/common/UniqueFd.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <optional>

#include <sys/types.h>

namespace corvane {

// One child process started with posix_spawn and held through a pidfd, so that signals and
// the final wait can never reach an unrelated process that reused the pid.
//
// The child gets a fixed environment, default signal dispositions and an empty signal mask
// (SIGPIPE in particular is back to its default, whatever the parent ignores), standard input
// from the given descriptor (or /dev/null), standard output to the given descriptor, standard
// error to /dev/null, and no other descriptor of the parent. It stays in the parent's process
// group, so a terminal's interrupt still reaches it.
//
// A child is always reaped: by reap(), or, when the object goes away first, by a background
// thread after a SIGKILL.
class ChildProcess {
public:
    // How the child ended.
    struct Status {
        bool exited = false; // true: ended by exit() with `code`; false: ended by `signal`
        int code = 0;
        int signal = 0;
        bool success() const { return exited && code == 0; }
    };

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts `program` (an absolute path, never looked up through PATH) with `arguments`
    // (without the program name). `input` < 0 means /dev/null. Throws std::system_error with
    // the platform's error when the child cannot be started.
    static ChildProcess spawn(const QByteArray& program, const QList<QByteArray>& arguments, int input,
                              int output);

    // The environment every child gets.
    static const char* const* environment();

    bool valid() const { return m_pidfd.valid(); }
    pid_t pid() const { return m_pid; }
    // Readable (POLLIN) once the child has ended; stays open until the child is reaped.
    int pidfd() const { return m_pidfd.get(); }

    // Sends `signal` to the child while it has not been reaped; false when it is already gone.
    bool signal(int signal) const;

    // Waits up to `timeout` for the child to end and collects it. Returns nothing (and keeps
    // the child) when it is still running then. Once collected the object is empty.
    std::optional<Status> reap(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

private:
    ChildProcess(pid_t pid, UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
    void abandon() noexcept;

    pid_t m_pid = -1;
    UniqueFd m_pidfd;
};

} // namespace corvane
