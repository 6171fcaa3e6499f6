/*
 * Runs an external tool that turns fragmented MP4 into MPEG-TS for one broadcast. submit() writes
 * segments to the tool's input, while a detached reader thread takes its output and appends it to
 * the session. Whatever ends the work, be it a caller, a failure, the tool's exit or the
 * destructor, goes through stopOnce(), which acts only the first time: it closes the session,
 * closes the tool's input and hands the process to a thread that collects it.
 */
#include "Corvane/mirroring/MirrorTransportRemuxer.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/SigpipeBlock.h"
#include "Corvane/media-tools/MediaHelperError.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorTransportArguments.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

Q_LOGGING_CATEGORY(lcTransport, MirrorTransportRemuxer::readerLabel, QtInfoMsg)

const QString MirrorTransportRemuxer::stoppedText =
    u"The low-latency stream encoder stopped. Try mirroring again at a lower quality."_s;
const QString MirrorTransportRemuxer::fellBehindText = u"The live transport encoder fell behind. Try a lower quality."_s;

namespace {

// Directories can pass the X_OK test too, which is why a regular file is required.
bool isExecutableFile(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    struct stat status {};
    return !native.isEmpty() && ::stat(native.constData(), &status) == 0 && S_ISREG(status.st_mode)
        && ::access(native.constData(), X_OK) == 0;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec keeps the ends out of other programs started meanwhile. An inherited copy of a
// write end would hold the pipe open and hide its end from the reader.
Pipe makePipe()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        qCWarning(lcTransport) << "no pipe for the remuxer:" << std::strerror(errno);
        fail(MediaHelperError::failed);
    }
    // Room for about a second of fragments (at most the system's unprivileged limit), so a
    // tool that is slow to start on a busy computer does not make the first writes time out.
    if (::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < 0)
        qCInfo(lcTransport) << "the remuxer's pipe keeps its default size:" << std::strerror(errno);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The answer may be out of date once the lock is released, so callers use it to give up early, not
// as a guarantee that the session is still open.
bool sessionClosed(const MirrorSession& session)
{
    std::lock_guard guard(session.mutex());
    return session.closedLocked();
}

} // namespace

// The object must be owned by a shared_ptr, because start() gives the reader thread a weak
// reference made with weak_from_this().
std::shared_ptr<MirrorTransportRemuxer> MirrorTransportRemuxer::create(std::shared_ptr<MirrorSession> session,
                                                                       const QString& tool, FailureCallback failure)
{
    if (!isExecutableFile(tool))
        fail(MediaHelperError::missingTools);
    return std::make_shared<MirrorTransportRemuxer>(Token {}, std::move(session), tool, std::move(failure));
}

MirrorTransportRemuxer::MirrorTransportRemuxer(Token, std::shared_ptr<MirrorSession> session, QString tool,
                                               FailureCallback failure)
    : m_session(std::move(session)), m_tool(std::move(tool)), m_failure(std::move(failure))
{
}

// Dropping the last reference therefore also closes the broadcast. This may happen on the reader
// thread, which holds a reference for part of each turn, so stopping must not wait for that
// thread.
MirrorTransportRemuxer::~MirrorTransportRemuxer()
{
    stopOnce();
}

bool MirrorTransportRemuxer::isStopped() const
{
    std::lock_guard guard(m_state);
    return m_stopped;
}

// Gives -1 before start() and again after a stop, since stopOnce() moves the process out.
pid_t MirrorTransportRemuxer::processID() const
{
    std::lock_guard guard(m_state);
    return m_process.valid() ? m_process.pid() : -1;
}

void MirrorTransportRemuxer::start()
{
    std::unique_lock state(m_state);
    if (m_stopped || m_started)
        fail(MediaHelperError::cancelled);
    Pipe input = makePipe();
    Pipe output = makePipe();
    // A tool that stops reading must never block the encoder queue: writes are non-blocking
    // and give up at their deadline.
    const int flags = ::fcntl(input.write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(input.write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        qCWarning(lcTransport) << "cannot make the remuxer's input non-blocking:" << std::strerror(errno);
        fail(MediaHelperError::failed);
    }
    QList<QByteArray> arguments;
    for (const QString& argument : mirrorTransportArguments())
        arguments.append(argument.toUtf8());
    try {
        m_process = ChildProcess::spawn(m_tool.toLocal8Bit(), arguments, input.read.get(), output.write.get());
    } catch (const std::system_error& error) {
        qCWarning(lcTransport) << "cannot launch" << m_tool << ":" << error.what();
        fail(MediaHelperError::failed);
    }
    // The reader learns of the tool's end through a descriptor of its own.
    UniqueFd exited(::fcntl(m_process.pidfd(), F_DUPFD_CLOEXEC, 0));
    m_started = true;
    // The tool has its own copies of these ends. Keeping this output end open would stop the
    // reader from ever seeing the end of the stream, and keeping the input end would stop writes
    // from failing with EPIPE once the tool has gone.
    input.read.reset();
    output.write.reset();
    {
        std::lock_guard inputGuard(m_inputLock);
        m_input = std::move(input.write);
    }
    try {
        // The thread owns the session but has only a weak reference to the remuxer, so a running
        // reader does not keep the remuxer, and with it the tool, alive.
        std::thread(readOutput, weak_from_this(), std::move(output.read), std::move(exited), m_session).detach();
    } catch (const std::system_error& error) {
        qCWarning(lcTransport) << "no reader thread:" << error.what();
        // stopOnce() takes this lock itself.
        state.unlock();
        stopOnce();
        fail(MediaHelperError::failed);
    }
}

// True means that the whole segment is in the pipe, not that the tool has read it. False can also
// come after a partial write, which leaves the tool's input cut off inside a segment, so the same
// segment cannot simply be submitted again.
bool MirrorTransportRemuxer::submit(QByteArrayView segment)
{
    if (segment.isEmpty() || segment.size() > maximumSegmentBytes)
        return false;
    // Held for the whole write, so segments from different threads cannot mix in the pipe.
    std::lock_guard inputGuard(m_inputLock);
    {
        std::lock_guard state(m_state);
        if (m_stopped || !m_started)
            return false;
    }
    if (sessionClosed(*m_session) || !m_input)
        return false;
    // One deadline covers the whole segment; partial progress does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + submitDeadline;
    const SigpipeBlock sigpipe; // a tool that has gone makes the write fail with EPIPE instead
    qsizetype written = 0;
    while (written < segment.size()) {
        // Checked on every turn because stopOnce() needs the input lock held here before it can
        // close the pipe. It sets the stopped flag first, so a writer waiting on a full pipe
        // notices within about one 2 ms sleep and lets go.
        if (isStopped() || sessionClosed(*m_session) || std::chrono::steady_clock::now() >= deadline)
            return false;
        const ssize_t result = ::write(m_input.get(), segment.data() + written, size_t(segment.size() - written));
        if (result > 0) {
            // A full pipe may take only part: if 65,536 of 100,000 bytes go in, the next write
            // offers the remaining 34,464.
            written += result;
            continue;
        }
        if (result == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            // The tool is not reading fast enough: its pipe is full.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        qCInfo(lcTransport) << "writing to the remuxer failed:" << std::strerror(errno);
        return false;
    }
    return true;
}

// Returns true only to the caller that did the stopping. The flag is set before the rest so that
// submit() and the reader give up early, and each lock is released before the next is taken.
bool MirrorTransportRemuxer::stopOnce(const std::optional<QString>& failure)
{
    ChildProcess process;
    {
        std::lock_guard state(m_state);
        if (m_stopped)
            return false;
        m_stopped = true;
        process = std::move(m_process);
    }
    {
        std::lock_guard guard(m_session->mutex());
        m_session->closeLocked(failure);
    }
    {
        std::lock_guard inputGuard(m_inputLock);
        // Closing the write end gives the tool an end of file on its input, in addition to the
        // signal below.
        m_input.reset();
    }
    // Not valid when the tool was never started; there is nothing to collect then.
    if (process.valid()) {
        process.signal(SIGTERM);
        // The reaper holds the process, not the remuxer.
        auto reaper = [](ChildProcess child) {
            pthread_setname_np(pthread_self(), "transport-reap");
            // The tool gets `killDelay` to end after SIGTERM. After SIGKILL the loop keeps trying,
            // 5 s at a time, until the process has been collected, so no zombie remains.
            if (!child.reap(killDelay)) {
                child.signal(SIGKILL);
                while (child.valid() && !child.reap(std::chrono::seconds(5))) {
                }
            }
        };
        try {
            std::thread(reaper, std::move(process)).detach();
        } catch (const std::system_error&) {
            // Without a thread the process object kills and collects the tool itself.
        }
    }
    return true;
}

void MirrorTransportRemuxer::failWith(const QString& text)
{
    // Only the first stop gets past this point, so the callback runs at most once, and not at all
    // after an ordinary stop.
    if (!stopOnce(text))
        return;
    std::optional<QString> first;
    {
        std::lock_guard guard(m_session->mutex());
        // The session keeps its first failure, which may be older than `text`, and that is the one
        // reported. If it had already closed without a failure, nothing is reported. The callback
        // runs after the lock is released, so it may use the session.
        first = m_session->failureLocked();
    }
    if (first && m_failure)
        m_failure(*first);
}

void MirrorTransportRemuxer::unexpectedEnd()
{
    // After a stop or a closed broadcast the tool is expected to end, so that is no failure.
    if (isStopped() || sessionClosed(*m_session))
        return;
    failWith(stoppedText);
}

void MirrorTransportRemuxer::readOutput(std::weak_ptr<MirrorTransportRemuxer> owner, UniqueFd output, UniqueFd exited,
                                        std::shared_ptr<MirrorSession> session)
{
    pthread_setname_np(pthread_self(), "transport");
    // A single read must not exceed the session's limit of 1,048,576 bytes per append, or the
    // append would be refused.
    std::vector<char> buffer(readSize);
    bool toolEnded = false;
    for (;;) {
        // Watching the exit as well ends the loop even if another process still holds the output
        // pipe open, when no end of file would come.
        pollfd watched[2] = {{output.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
        // Once the tool has ended, only what it already wrote is read, without waiting.
        const int ready = ::poll(watched, toolEnded ? 1 : 2, toolEnded ? 0 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (!toolEnded && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Polls again rather than leaving, so that output written just before the exit still
            // reaches the session.
            toolEnded = true;
            continue;
        }
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR)))
            break; // the tool ended and nothing more is waiting
        const ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Locked anew for each read and let go at the end of the turn, so the thread does not hold
        // a reference while it waits in poll().
        const std::shared_ptr<MirrorTransportRemuxer> remuxer = owner.lock();
        if (!remuxer || remuxer->isStopped())
            return;
        // A refusal can also mean that the session has been closed meanwhile; failWith() then
        // reports the session's own first failure, if it has one, instead of this text.
        if (!session->appendTransport(QByteArrayView(buffer.data(), got))) {
            remuxer->failWith(MirrorSession::invalidTransportText);
            return;
        }
    }
    if (const std::shared_ptr<MirrorTransportRemuxer> remuxer = owner.lock())
        remuxer->unexpectedEnd();
}

} // namespace corvane
