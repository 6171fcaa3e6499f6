/*
 * Tests whether a TCP connection to the entered VLC address opens, and words the outcome as a
 * ConnectionCheck. The address becomes a socket endpoint, then a non-blocking connect either
 * settles at once or leaves the coroutine suspended on a future. Error numbers pass through
 * fromError and then verdict, so an immediate and a delayed failure read the same. The waiting
 * part needs a running event loop on the calling thread.
 */
#include "Corvane/model/VLCAddressCheck.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/vlc/VlcProtocol.h"

#include <QCoro/QCoroFuture>
#include <QMetaObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <memory>
#include <optional>

#include <sys/socket.h>

namespace corvane::VLCAddressCheck {

namespace {

enum class Result { reachable, refused, unreachable, cancelled };

const QString checkID = QStringLiteral("tv-reachability");
const QString checkTitle = QStringLiteral("Direct connection to TV");

ConnectionCheck verdict(Result result)
{
    switch (result) {
    case Result::reachable:
        return {checkID, checkTitle, ConnectionCheckStatus::passed,
                QStringLiteral("The computer reached the VLC port directly. Automatic discovery and playback use "
                               "separate paths.")};
    case Result::refused:
        return {checkID, checkTitle, ConnectionCheckStatus::warning,
                QStringLiteral("The VLC port refused the connection. Check the address on the TV and leave VLC\u2019s "
                               "sharing service enabled.")};
    case Result::unreachable:
        return {checkID, checkTitle, ConnectionCheckStatus::failed,
                QStringLiteral("The computer could not reach the VLC port. Confirm the current TV address and check "
                               "that the computer and TV can communicate on this network.")};
    case Result::cancelled: break;
    }
    return {checkID, checkTitle, ConnectionCheckStatus::skipped, QStringLiteral("The direct connection check was cancelled.")};
}

Result fromError(int error)
{
    if (error == 0)
        return Result::reachable;
    // A refusal gives only a warning because something answered for that address; ETIMEDOUT or
    // EHOSTUNREACH, for example, becomes unreachable and a failed check.
    return error == ECONNREFUSED ? Result::refused : Result::unreachable;
}

// The endpoint to connect to: the normalised address's host (an IPv6 literal with its zone, so
// a link-local address goes out through its interface) and port; nothing when the text is not
// a usable local VLC address.
std::optional<SocketEndpoint> endpoint(const QString& address)
{
    QUrl url;
    try {
        url = VlcProtocol::localURL(address, true);
    } catch (...) {
        return std::nullopt;
    }
    QString host = url.host();
    const int port = url.port();
    // QUrl::port() is -1 when the URL has no port, so the lower bound rejects that too; the upper
    // bound keeps the 16-bit cast below lossless.
    if (host.isEmpty() || port < 1 || port > 65535)
        return std::nullopt;
    // Literal fe80::1 with scope eth0 becomes fe80::1%eth0; a host that does not parse as IPv6
    // stays as it is.
    if (const std::optional<IPv6Address> literal = IPv6Address::parse(host))
        host = literal->scope ? literal->literal + u'%' + *literal->scope : literal->literal;
    return SocketEndpoint::make(host, static_cast<std::uint16_t>(port));
}

} // namespace

QCoro::Task<ConnectionCheck> run(QString address, std::stop_token stop)
{
    const std::optional<SocketEndpoint> target = endpoint(address);
    if (!target)
        co_return ConnectionCheck{checkID, checkTitle, ConnectionCheckStatus::skipped,
                                  QStringLiteral("Enter the VLC address shown on your TV, then run Check Connection again.")};
    if (stop.stop_requested())
        co_return verdict(Result::cancelled);

    const UniqueFd socket(::socket(target->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        co_return verdict(Result::unreachable);
    if (::connect(socket.get(), target->address(), target->length()) == 0)
        co_return verdict(Result::reachable);
    // EINPROGRESS means the attempt continues in the background; another errno is already the
    // final answer.
    if (errno != EINPROGRESS)
        co_return verdict(fromError(errno));

    // The first of: the connection settles, the time-out, a stop request. Later ones are dropped.
    auto promise = std::make_shared<QPromise<Result>>();
    promise->start();
    const QFuture<Result> first = promise->future();
    const auto settle = [promise](Result result) {
        // This check and the finish below are not one atomic step; they hold because every caller
        // runs on this thread's loop.
        if (promise->future().isFinished())
            return;
        promise->addResult(result);
        promise->finish();
    };
    QSocketNotifier writable(socket.get(), QSocketNotifier::Write);
    QObject::connect(&writable, &QSocketNotifier::activated, [settle, fd = socket.get(), &writable] {
        // A settled socket stays writable, so the notifier would keep firing if left enabled.
        writable.setEnabled(false);
        // Writability signals failure as well as success; SO_ERROR tells them apart, with 0 for a
        // connection made.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        settle(fromError(error));
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // Qt's timers run on the monotonic clock
    QObject::connect(&deadline, &QTimer::timeout, [settle] { settle(Result::unreachable); });
    deadline.start(timeout);
    // A stop from any thread is handed to this thread's loop; with the timer gone by then the
    // call is dropped with it.
    const std::stop_callback onStop(stop, [&deadline, settle] {
        // Queued even when stop was requested before registration, where the callback runs inside
        // the constructor. onStop is declared after deadline and so destroyed first, and its
        // destructor waits for a callback running on another thread, which keeps the timer valid
        // here.
        QMetaObject::invokeMethod(&deadline, [settle] { settle(Result::cancelled); }, Qt::QueuedConnection);
    });
    // The socket, notifier, timer and stop callback live in the coroutine frame, so they keep
    // working during this wait.
    const Result result = co_await first;
    co_return verdict(result);
}

} // namespace corvane::VLCAddressCheck
