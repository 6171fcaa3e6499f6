#pragma once

#include <cerrno>
#include <csignal>

#include <pthread.h>

namespace corvane {

// Some writes cannot be given MSG_NOSIGNAL (sendfile, a write to a pipe), and Linux has no
// per-descriptor way to turn SIGPIPE off. While one of these objects lives, SIGPIPE is blocked
// on this thread, and a SIGPIPE raised meanwhile is taken before the old mask returns, so a
// reader that goes away never reaches the process's signal disposition: the write just fails
// with EPIPE.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock()
    {
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec now {};
                while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_pipe {};
    sigset_t m_previous {};
    bool m_wasPending = false;
};

} // namespace corvane
