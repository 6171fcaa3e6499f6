// Starts crash diagnostics for a test product (reports under $XDG_DATA_HOME) and then
// behaves as the first argument says; the test reads its files, output and end.
#include "maker-framework/VossikCrashReports.h"
#include "maker-framework/VossikCrashSignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using vossik::VossikCrashReports;
using vossik::VossikProduct;

namespace {

VossikProduct product(const QString& displayName)
{
    return VossikProduct(QStringLiteral("com.example.CrashHelper"), displayName, QStringLiteral("crashhelper"),
                         QStringLiteral("helper"), QStringLiteral("1.2"), QStringLiteral("34"), QUrl(), QUrl(), false,
                         std::nullopt, QStringLiteral("retail"), std::nullopt, false);
}

std::unique_ptr<VossikCrashReports> started(const QString& displayName = QStringLiteral("Crash Helper"))
{
    auto reports = VossikCrashReports::create(product(displayName));
    if (!reports) {
        std::fputs("no data folder\n", stdout);
        std::exit(3);
    }
    reports->start();
    std::printf("started=%d\n", reports->started() ? 1 : 0);
    std::fflush(stdout);
    return reports;
}

void foreignHandler(int, siginfo_t*, void*) {}

bool handlerIs(int signal, void (*expected)(int, siginfo_t*, void*))
{
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == expected;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    // No core files in the test's folder, and a umask that would leave folders open.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    umask(0);
    // The two failure lines also go to standard error, where the test reads them.
    openlog("vossik_crash_helper", LOG_PERROR, LOG_USER);

    if (mode == "null-write") {
        auto reports = started();
        volatile int* volatile target = nullptr;
        *target = 1;
    } else if (mode == "abort") {
        auto reports = started();
        VossikCrashReports::recordAction("Opening the test window, a text that is longer than the report keeps: "
                                         "everything after its first ninety-six bytes is left out");
        std::abort();
    } else if (mode == "divide") {
        auto reports = started();
        // Both volatile, so the compiler can neither fold the division nor turn it into
        // a comparison (as it does for a constant 1 divided by x).
        volatile int dividend = 7;
        volatile int zero = 0;
        volatile int result = dividend / zero;
        (void)result;
    } else if (mode == "raise-ill") {
        auto reports = started();
        std::raise(SIGILL);
    } else if (mode == "second-signal") {
        // The observer's first run writes the report and returns as after a fault; the next
        // signal then finds the report in place and writes nothing.
        auto reports = started();
        struct sigaction observer {};
        sigaction(SIGFPE, nullptr, &observer);
        siginfo_t info {};
        info.si_signo = SIGFPE;
        info.si_code = FPE_INTDIV;
        observer.sa_sigaction(SIGFPE, &info, nullptr);
        std::raise(SIGSEGV);
    } else if (mode == "forked-child") {
        auto reports = started();
        const pid_t child = fork();
        if (child == 0) {
            std::raise(SIGABRT);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        std::printf("child-signal=%d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 0;
    } else if (mode == "keep-others") {
        signal(SIGTRAP, SIG_IGN);
        struct sigaction foreign {};
        foreign.sa_sigaction = foreignHandler;
        foreign.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &foreign, nullptr);
        auto reports = started();
        struct sigaction trap {};
        sigaction(SIGTRAP, nullptr, &trap);
        std::printf("trap-ignored=%d foreign-kept=%d second-start=%d\n", trap.sa_handler == SIG_IGN ? 1 : 0,
                    handlerIs(SIGBUS, foreignHandler) ? 1 : 0, vossik_crash_start("/tmp/x.report", "header"));
        reports->start(); // a second start of the same object does nothing
        std::raise(SIGTRAP);
        std::puts("alive");
        return 0;
    } else if (mode == "header") {
        // A display name that makes the header exactly argv[2] bytes long.
        const int wanted = argc > 2 ? std::atoi(argv[2]) : 0;
        const qsizetype base = VossikCrashReports::reportHeader(product(QString())).size();
        auto reports = started(QString(wanted - base, QLatin1Char('x')));
        std::raise(SIGABRT);
    }
    return 0;
}
