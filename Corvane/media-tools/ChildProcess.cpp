#include "Corvane/media-tools/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

[[noreturn]] void throwErrno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// A copy of `fd` at 3 or above when it sits among the standard descriptors, so that the
// child's dup2 steps cannot overwrite one source with another.
UniqueFd aboveStandard(int fd, int& use)
{
    use = fd;
    if (fd < 0 || fd > 2)
        return {};
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy)
        throwErrno(errno, "fcntl(F_DUPFD_CLOEXEC)");
    use = copy.get();
    return copy;
}

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { ::posix_spawn_file_actions_init(&value); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { ::posix_spawnattr_init(&value); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&value); }
};

void check(int result, const char* what)
{
    if (result != 0)
        throwErrno(result, what);
}

} // namespace

const char* const* ChildProcess::environment()
{
    // Nothing of the user's environment reaches the tools: no library preloads, no locale
    // that changes number formats, no FFmpeg settings from the shell.
    static const char* const values[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
    return values;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::move(other.m_pidfd))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        abandon();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
    }
    return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

ChildProcess ChildProcess::spawn(const QByteArray& program, const QList<QByteArray>& arguments, int input, int output)
{
    if (program.isEmpty() || program.front() != '/' || program.contains('\0'))
        throwErrno(EINVAL, "posix_spawn");
    std::vector<char*> argv;
    argv.reserve(size_t(arguments.size()) + 2);
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& argument : arguments) {
        if (argument.contains('\0'))
            throwErrno(EINVAL, "posix_spawn");
        argv.push_back(const_cast<char*>(argument.constData()));
    }
    argv.push_back(nullptr);

    int inputFd = -1;
    int outputFd = -1;
    const UniqueFd inputCopy = aboveStandard(input, inputFd);
    const UniqueFd outputCopy = aboveStandard(output, outputFd);

    FileActions actions;
    if (inputFd >= 0)
        check(::posix_spawn_file_actions_adddup2(&actions.value, inputFd, STDIN_FILENO), "adddup2");
    else
        check(::posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "addopen");
    if (outputFd >= 0)
        check(::posix_spawn_file_actions_adddup2(&actions.value, outputFd, STDOUT_FILENO), "adddup2");
    else
        check(::posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0), "addopen");
    check(::posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0), "addopen");
    // Our descriptors are close-on-exec already; this also catches any that a library opened
    // without the flag.
    check(::posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1), "addclosefrom_np");

    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    check(::posix_spawnattr_setsigmask(&attributes.value, &none), "setsigmask");
    check(::posix_spawnattr_setsigdefault(&attributes.value, &all), "setsigdefault");
    check(::posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "setflags");

    pid_t pid = -1;
    check(::posix_spawn(&pid, program.constData(), &actions.value, &attributes.value, argv.data(),
                        const_cast<char* const*>(environment())),
          "posix_spawn");

    // The child cannot be reaped by anyone but us before this point (we have not waited), so
    // the pid still names it.
    UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throwErrno(error, "pidfd_open");
    }
    // The pidfd is close-on-exec by definition, so later children do not inherit it.
    return ChildProcess(pid, std::move(pidfd));
}

bool ChildProcess::signal(int signal) const
{
    if (!m_pidfd)
        return false;
    return ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), signal, nullptr, 0) == 0;
}

std::optional<ChildProcess::Status> ChildProcess::reap(std::chrono::milliseconds timeout)
{
    if (!m_pidfd)
        return std::nullopt;
    pollfd ready{m_pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int result = ::poll(&ready, 1, int(std::max<std::int64_t>(0, left.count())));
        if (result > 0)
            break;
        if (result == 0)
            return std::nullopt;
        if (errno != EINTR)
            throwErrno(errno, "poll");
    }
    siginfo_t info{};
    int result;
    while ((result = ::waitid(idtype_t(P_PIDFD), id_t(m_pidfd.get()), &info, WEXITED)) < 0 && errno == EINTR) {
    }
    Status status;
    if (result == 0) {
        status.exited = info.si_code == CLD_EXITED;
        if (status.exited)
            status.code = info.si_status;
        else
            status.signal = info.si_status;
    }
    // Otherwise (ECHILD: SIGCHLD set to be ignored, so the system reaped it) the outcome is
    // unknown and counts as a failure: not exited, no signal.
    m_pidfd.reset();
    m_pid = -1;
    return status;
}

void ChildProcess::abandon() noexcept
{
    if (!m_pidfd)
        return;
    signal(SIGKILL);
    const int fd = m_pidfd.release();
    m_pid = -1;
    auto collect = [fd] {
        siginfo_t info{};
        while (::waitid(idtype_t(P_PIDFD), id_t(fd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(fd);
    };
    // A killed child normally ends at once; one stuck in the kernel (an unreadable network
    // mount) may take long, so it is collected on a thread of its own, never leaving a zombie.
    try {
        std::thread(collect).detach();
    } catch (...) {
        collect();
    }
}

} // namespace corvane
