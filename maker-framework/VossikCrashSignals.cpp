#include "maker-framework/VossikCrashSignals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t pathCapacity = 1024;
constexpr std::size_t headerCapacity = 640;
constexpr std::size_t reportCapacity = 1024;
constexpr std::size_t alternateStackSize = 65536;
constexpr std::size_t lastActionBytes = 96;
constexpr int signalSlots = 32;

constexpr std::array<int, 6> observedSignals{SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

// The file names of a language runtime's core library whose own backtrace handler we chain
// to. Neither the C++ runtime nor glibc installs one, so there is none on Linux and any
// handler we find stays in place untouched.
constexpr std::array<const char*, 0> runtimeLibraryNames{};

// Written by vossik_crash_start before the first handler is installed, read-only afterwards
// (last_action apart, which is one pointer).
pid_t owner = 0;
char report_path[pathCapacity];
char report_header[headerCapacity];
struct sigaction default_action;
alignas(16) char alternate_stack[alternateStackSize];
struct sigaction runtime_backtrace[signalSlots];
std::atomic<const char*> last_action{nullptr};

// Length of a NUL-terminated text, stopping at `limit` (kept here so the handler only calls
// what it must).
std::size_t boundedLength(const char* text, std::size_t limit)
{
    std::size_t length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

std::size_t append(char* buffer, std::size_t used, const char* text, std::size_t limit)
{
    const std::size_t length = boundedLength(text, limit);
    for (std::size_t i = 0; i < length && used < reportCapacity; ++i)
        buffer[used++] = text[i];
    return used;
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    default: return "unknown";
    }
}

bool isRuntimeBacktraceHandler(const struct sigaction& action)
{
    if ((action.sa_flags & SA_SIGINFO) == 0 || action.sa_sigaction == nullptr)
        return false;
    Dl_info image {};
    if (::dladdr(reinterpret_cast<void*>(action.sa_sigaction), &image) == 0 || image.dli_fname == nullptr)
        return false;
    const char* slash = std::strrchr(image.dli_fname, '/');
    const char* fileName = slash != nullptr ? slash + 1 : image.dli_fname;
    for (const char* name : runtimeLibraryNames)
        if (std::strcmp(fileName, name) == 0)
            return true;
    return false;
}

void writeReport(int signal)
{
    const int fd = ::open(report_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char report[reportCapacity];
    std::size_t used = append(report, 0, report_header, headerCapacity - 1);
    used = append(report, used, "\nSignal: ", 9);
    used = append(report, used, signalName(signal), 12);
    if (const char* action = last_action.load(std::memory_order_relaxed)) {
        used = append(report, used, "\nLast app action: ", 18);
        used = append(report, used, action, lastActionBytes);
    }
    used = append(report, used, "\nEnd of diagnostic\n", 19);
    std::size_t written = 0;
    while (written < used) {
        const ssize_t n = ::write(fd, report + written, used - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void record_fatal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const bool inRange = signal > 0 && signal < signalSlots;
    const struct sigaction* saved = inRange && runtime_backtrace[signal].sa_sigaction != nullptr
        ? &runtime_backtrace[signal] : nullptr;
    // Put back what runs after us first, so a second fault ends the process.
    const struct sigaction* next = saved != nullptr && (saved->sa_flags & SA_RESETHAND) == 0 ? saved : &default_action;
    ::sigaction(signal, next, nullptr);

    // A forked child shares our memory but must not write our report.
    if (owner == ::getpid())
        writeReport(signal);

    if (saved != nullptr) {
        errno = savedErrno;
        saved->sa_sigaction(signal, info, context);
        return;
    }
    // A sent signal (no code, or a non-positive one) and SIGABRT/SIGTRAP are raised again;
    // they stay blocked until we return and then end the process under the default action.
    // A hardware fault just returns: the faulting instruction runs again under the default.
    if (info == nullptr || signal == SIGTRAP || signal == SIGABRT || info->si_code <= 0)
        ::raise(signal);
    errno = savedErrno;
}

} // namespace

extern "C" int vossik_crash_start(const char* path, const char* header)
{
    if (path == nullptr || header == nullptr || owner != 0)
        return 0;
    const std::size_t pathLength = boundedLength(path, pathCapacity);
    const std::size_t headerLength = boundedLength(header, headerCapacity);
    if (pathLength == 0 || pathLength >= pathCapacity || headerLength >= headerCapacity)
        return 0;
    std::memcpy(report_path, path, pathLength + 1);
    std::memcpy(report_header, header, headerLength + 1);
    owner = ::getpid();
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);

    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours {};
        ours.ss_sp = alternate_stack;
        ours.ss_size = sizeof alternate_stack;
        ours.ss_flags = 0;
        ::sigaltstack(&ours, nullptr);
    }

    int count = 0;
    for (const int signal : observedSignals) {
        struct sigaction current_action {};
        if (::sigaction(signal, nullptr, &current_action) != 0)
            continue;
        struct sigaction observer {};
        const bool hasSigInfo = (current_action.sa_flags & SA_SIGINFO) != 0;
        if (!hasSigInfo && current_action.sa_handler == SIG_DFL) {
            observer.sa_sigaction = record_fatal;
            sigfillset(&observer.sa_mask);
            observer.sa_flags = SA_ONSTACK | SA_SIGINFO;
        } else if (!hasSigInfo && current_action.sa_handler == SIG_IGN) {
            continue;
        } else if (isRuntimeBacktraceHandler(current_action)) {
            runtime_backtrace[signal] = current_action;
            observer = current_action;
            observer.sa_sigaction = record_fatal;
        } else {
            continue;
        }
        if (::sigaction(signal, &observer, nullptr) == 0)
            ++count;
    }
    return count;
}

extern "C" void vossik_crash_last_action(const char* text)
{
    last_action.store(text, std::memory_order_relaxed);
}
