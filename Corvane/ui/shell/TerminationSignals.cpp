/*
 * Carries SIGTERM and SIGINT from a handler to a Qt signal through a non-blocking pipe. onSignal()
 * writes, the notifier wakes the event loop, and drain() reads until nothing is left. The write
 * end is file-wide because a plain handler receives no object; a value other than -1 keeps a
 * second instance uninstalled.
 */
#include "Corvane/ui/shell/TerminationSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace corvane::ui {
namespace {

int writeEnd = -1;

void onSignal(int number)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe drops the byte: enough requests are already waiting.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = saved;
}

void setHandler(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    int ends[2];
    if (writeEnd != -1 || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_read = ends[0];
    writeEnd = ends[1];
    m_notifier = new QSocketNotifier(m_read, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    // Handlers go in last, once the pipe they write to exists; the destructor undoes this in
    // reverse.
    setHandler(SIGTERM, onSignal);
    setHandler(SIGINT, onSignal);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    setHandler(SIGTERM, SIG_DFL);
    setHandler(SIGINT, SIG_DFL);
    delete m_notifier;
    ::close(m_read);
    ::close(writeEnd);
    writeEnd = -1;
}

void TerminationSignals::drain()
{
    unsigned char bytes[64];
    for (;;) {
        const ssize_t count = ::read(m_read, bytes, sizeof bytes);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT requested(bytes[i]);
    }
}

} // namespace corvane::ui
