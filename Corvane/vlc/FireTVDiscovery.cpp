/*
 * Finds Fire TVs by sending an SSDP search from one local address, checking the answers and
 * reading the device description each one points to. search runs searchNow on a worker thread, and
 * searchNow finishes the socket phase in advertisements before resolve fetches descriptions on
 * threads of its own. Each usable datagram goes through advertisement and each fetched body
 * through device; both drop what breaks a rule instead of failing the search. Socket errors and
 * stop requests travel as exceptions, which search carries from the worker to the awaiting
 * coroutine.
 */
#include "Corvane/vlc/FireTVDiscovery.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/platform/TextServices.h"
#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/NetworkIdentity.h"
#include "Corvane/server/net/SSDPHeaders.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/server/net/SocketSupport.h"
#include "Corvane/vlc/BoundedHTTPClient.h"
#include "Corvane/vlc/DIALDeviceDescription.h"

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>
#include <QPromise>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

Q_LOGGING_CATEGORY(lcDIAL, "com.vossikhq.corvane.dial", QtInfoMsg)

const QString dialServiceType = QString::fromLatin1(FireTVDiscovery::serviceType);
// Must stay below dialServiceType, because objects in one source file are initialised in the order
// they are written. Both strings are lower-case, so header values are lower-cased before they are
// compared with them.
const QString usnSuffix = u"::"_s + dialServiceType; // 41 characters

// Takes errno as an argument so that the value is read at the call site, before the logging below
// can change it.
[[noreturn]] void failWithSystemError(const char* call, int error)
{
    qCInfo(lcDIAL) << "search failed at" << call << "with errno" << error;
    fail(FireTVDiscovery::errorForSystemError(error));
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw OperationCancelled();
}

// Sleeps on the monotonic clock; a stop request wakes it at once and ends the search.
void pause(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing ever notifies this condition and the predicate stays false, so the wait ends only by
    // time-out or by a stop request. The mutex is there because the wait needs one; it guards no
    // data.
    wake.wait_for(lock, stop, duration, [] { return false; });
    throwIfStopped(stop);
}

// The sender of a datagram as numeric text ("" when it cannot be written).
QString senderText(const sockaddr_storage& from)
{
    if (from.ss_family == AF_INET)
        return SocketSupport::host(reinterpret_cast<const sockaddr_in&>(from));
    if (from.ss_family == AF_INET6)
        return SocketSupport::host(reinterpret_cast<const sockaddr_in6&>(from));
    return {};
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7E). An empty array passes, so the caller has to check the length itself.
bool isVisibleASCII(const QByteArray& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Carries either a response or the exception that prevented it. Test failure first: response is
// empty when failure is set.
struct FetchOutcome {
    std::optional<HTTPClientResponse> response;
    std::exception_ptr failure;
};

// Never throws: an exception must not escape the coroutine that QCoro::waitFor runs.
QCoro::Task<FetchOutcome> fetchCatching(BoundedHTTPClient& client, QUrl location, std::stop_token stop)
{
    FetchOutcome outcome;
    try {
        outcome.response = co_await client.request(location, u"GET"_s, std::nullopt, {}, CertificatePolicy::system(),
                                                   FireTVDiscovery::maximumDescriptionBytes,
                                                   FireTVDiscovery::fetchTimeout, std::move(stop));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

} // namespace

QString sentence(FireTVDiscoveryError error)
{
    switch (error) {
    case FireTVDiscoveryError::networkUnavailable:
        return u"Couldn\u2019t search this network. Check the network selected in Corvane Settings."_s;
    case FireTVDiscoveryError::permissionDenied:
        // Linux has no per-program network permission: a refused search comes from the firewall.
        return u"Allow Corvane through this computer\u2019s firewall, then search again."_s;
    case FireTVDiscoveryError::vlcUnavailable:
        return u"Enable Remote Access or Wi-Fi sharing in VLC on this TV. If VLC shows a different port, choose Enter "
               u"Address Manually."_s;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new error lacks its sentence.
    return {};
}

namespace FireTVDiscovery {

FireTVDiscoveryError errorForSystemError(int error)
{
    return error == EACCES || error == EPERM ? FireTVDiscoveryError::permissionDenied
                                             : FireTVDiscoveryError::networkUnavailable;
}

// MX: 1 asks devices to spread their answers over at most one second. Answers to the second
// transmission, sent at about 0.9 s, are therefore due by about 1.9 s, inside the 2.3 s of
// listening. The empty line at the end closes the header block and is required.
QByteArray searchMessage(const QString& host)
{
    const QString text = u"M-SEARCH * HTTP/1.1\r\n"_s
        u"HOST: "_s + host + u":1900\r\n"_s
        u"MAN: \"ssdp:discover\"\r\n"_s
        u"MX: 1\r\n"_s
        u"ST: "_s + dialServiceType + u"\r\n"_s
        u"USER-AGENT: "_s + NetworkIdentity::upnpServer() + u"\r\n\r\n"_s;
    return text.toUtf8();
}

std::optional<Advertisement> advertisement(const QString& text, const QString& sender)
{
    // The size is measured on the re-encoded text. A byte that is not valid UTF-8 has become
    // U+FFFD, which takes three bytes, so a damaged answer can count as longer than it was on the
    // wire.
    if (text.toUtf8().size() > maximumAnswerBytes || !LocalNetwork::isLocalAddress(sender, false))
        return std::nullopt;
    const QStringList lines = text.split(u"\r\n"_s);
    // split returns at least one element even for empty text, so first() is valid here. The space
    // after 200 is part of the match: a status line ending right after the number is refused.
    if (!lines.first().toUpper().startsWith(u"HTTP/1.1 200 "_s))
        return std::nullopt;
    const std::optional<QHash<QString, QString>> fields = ssdpHeaderFields(lines, true);
    if (!fields)
        return std::nullopt;

    // A missing header reads as an empty string, which cannot equal the service type, so absence
    // and mismatch are refused alike. The same holds for the USN below.
    if (fields->value(u"st"_s).toLower() != dialServiceType)
        return std::nullopt;
    const QString usn = fields->value(u"usn"_s).toLower();
    if (!usn.startsWith(u"uuid:"_s) || !usn.endsWith(usnSuffix))
        return std::nullopt;

    const auto locationField = fields->constFind(u"location"_s);
    if (locationField == fields->cend() || locationField->toUtf8().size() > maximumLocationBytes)
        return std::nullopt;
    // Strict mode refuses a malformed URL instead of repairing it, so the checks below judge what
    // the device really sent.
    QUrl location(*locationField, QUrl::StrictMode);
    if (!location.isValid())
        return std::nullopt;
    const QString scheme = location.scheme(); // QUrl keeps schemes lower-cased
    if ((scheme != u"http"_s && scheme != u"https"_s) || !location.userName().isEmpty()
        || !location.password().isEmpty() || location.hasFragment() || location.host().isEmpty())
        return std::nullopt;
    // The description must be on the machine that answered. Without this, one answer could send
    // the fetch to any other host.
    if (!LocalNetwork::sameHost(location.host(), sender))
        return std::nullopt;
    // port() is -1 when the URL names none, so an absent port passes and only an explicit 0 is
    // refused.
    if (location.port() == 0)
        return std::nullopt; // QUrl itself refuses ports above 65535

    // "uuid:abc::urn:dial-multiscreen-org:service:dial:1" becomes "uuid:abc". The prefix and
    // suffix tested above may share a colon: "uuid::urn:…" passes both tests but leaves "uuid", 4
    // bytes, which the minimum of 6 refuses. A bare "uuid:" has 5 and fails too.
    const QString id = usn.chopped(usnSuffix.size());
    const QByteArray idBytes = id.toUtf8();
    if (idBytes.size() < 6 || idBytes.size() > 160 || !isVisibleASCII(idBytes))
        return std::nullopt;

    if (sender.contains(u':')) {
        // A link-local description must be fetched through the interface the answer came on.
        location.setHost(LocalNetwork::urlHost(sender, true), QUrl::StrictMode);
        if (!location.isValid())
            return std::nullopt;
    }
    return Advertisement{id, sender, location};
}

std::optional<NearbyFireTV> device(const QByteArray& description, const Advertisement& advertisement)
{
    // UTF-16 markup contains zero bytes, so such a document stops here. That matters because the
    // declaration check below searches the text as decoded from UTF-8.
    if (description.size() > maximumDescriptionBytes || description.contains('\0'))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(description);
    if (decoder.hasError())
        return std::nullopt;
    // This is a plain search of the whole text, so the words are refused even inside a comment or
    // a CDATA block. It must run before read sees the document.
    if (text.contains(u"<!DOCTYPE"_s, Qt::CaseInsensitive) || text.contains(u"<!ENTITY"_s, Qt::CaseInsensitive))
        return std::nullopt;
    DIALDeviceDescription parsed;
    if (!parsed.read(description) || !parsed.isFireTV())
        return std::nullopt;
    QString name = parsed.field(u"friendlyName"_s);
    if (name.isEmpty())
        name = parsed.field(u"modelName"_s);
    // Both names can be absent, since the parser keeps only non-empty values. The list then shows
    // this fixed name.
    if (name.isEmpty())
        name = u"Fire TV"_s;
    return NearbyFireTV{advertisement.id, name, advertisement.address};
}

void sort(QList<NearbyFireTV>& devices)
{
    std::stable_sort(devices.begin(), devices.end(), [](const NearbyFireTV& a, const NearbyFireTV& b) {
        if (const int order = platform::compareNumericCaseInsensitive(a.name, b.name); order != 0)
            return order < 0;
        return a.address < b.address;
    });
}

QList<Advertisement> advertisements(const QString& localAddress, std::stop_token stop)
{
    // Port 0 lets the system choose a free port. Devices send their answers back to that port, so
    // the same socket both sends and receives.
    const std::optional<SocketEndpoint> local = SocketEndpoint::make(localAddress, 0);
    if (!LocalNetwork::isLocalAddress(localAddress, false) || !local)
        fail(FireTVDiscoveryError::networkUnavailable);

    // UniqueFd closes the socket on every way out, including the exceptions thrown below.
    const UniqueFd socket(::socket(local->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        failWithSystemError("socket", errno);
    if (::bind(socket.get(), local->address(), local->length()) != 0)
        failWithSystemError("bind", errno);

    QString destinationHost;
    QString messageHost;
    if (local->family() == AF_INET6) {
        // The interface is needed twice: as the socket's multicast interface and as the zone of
        // the link-local group address. Index 0 names no interface, so the search cannot go on.
        const std::uint32_t index = LocalNetwork::interfaceIndex(localAddress);
        if (index == 0)
            fail(FireTVDiscoveryError::networkUnavailable);
        const unsigned int option = index;
        if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &option, sizeof option) != 0)
            failWithSystemError("IPV6_MULTICAST_IF", errno);
        // With index 3 the datagram goes to "ff02::c%3". The HOST header leaves the zone out,
        // because a zone has meaning only on this computer.
        destinationHost = u"ff02::c%"_s + QString::number(index);
        messageHost = u"[ff02::c]"_s;
    } else {
        const std::optional<sockaddr_in> own = SocketSupport::address(localAddress, 0);
        if (!own)
            fail(FireTVDiscoveryError::networkUnavailable);
        // IPv4 selects the outgoing interface by its own address, where IPv6 above uses an index.
        // Without it the routing table would choose, possibly another network.
        if (::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &own->sin_addr, sizeof own->sin_addr) != 0)
            failWithSystemError("IP_MULTICAST_IF", errno);
        destinationHost = u"239.255.255.250"_s;
        messageHost = destinationHost;
    }
    const std::optional<SocketEndpoint> destination = SocketEndpoint::make(destinationHost, 1900);
    if (!destination)
        fail(FireTVDiscoveryError::networkUnavailable);
    const QByteArray message = searchMessage(messageHost);

    const auto start = std::chrono::steady_clock::now();
    QSet<QString> idsSeen;
    QSet<QString> sendersSeen;
    QList<Advertisement> held;
    // At 8192 bytes the buffer is one larger than the longest accepted answer, 8191. A datagram
    // that fills it is therefore too long even if nothing was cut off.
    std::vector<char> buffer(receiveBufferSize);
    int transmissions = 0;

    while (std::chrono::steady_clock::now() < start + listeningTime && held.size() < maximumAnswers) {
        throwIfStopped(stop);
        // The second transmission goes out in the first cycle at or after 900 ms. With pauses of
        // 80 ms and no other delay, 880 ms is too early and 960 ms sends it. Once the count is 2,
        // neither condition can hold again.
        if (transmissions == 0 || (transmissions == 1 && std::chrono::steady_clock::now() - start >= secondTransmission)) {
            const ssize_t sent = ::sendto(socket.get(), message.constData(), size_t(message.size()),
                                          MSG_NOSIGNAL | MSG_DONTWAIT, destination->address(), destination->length());
            // Any send error ends the search, on the second transmission too, and the answers
            // already held are dropped with the exception.
            if (sent < 0)
                failWithSystemError("sendto", errno);
            if (sent != message.size())
                fail(FireTVDiscoveryError::networkUnavailable);
            ++transmissions;
        }

        // The limit of 32 lets a busy network delay, but not prevent, the stop check and the
        // second transmission in the outer loop.
        for (int receive = 0; receive < receivesPerCycle && held.size() < maximumAnswers; ++receive) {
            // Both are set afresh for each datagram, since recvfrom overwrites the address and its
            // length.
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t received = ::recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received < 0) {
                const int error = errno;
                // These mean that nothing can be read right now, or that a signal interrupted the
                // call. Only this cycle ends; the next one tries again after the pause.
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                    break;
                failWithSystemError("recvfrom", error);
            }
            // An empty datagram says nothing; one that fills the buffer may have been cut.
            if (received == 0 || size_t(received) >= buffer.size())
                continue;
            const QString sender = senderText(from);
            // Only senders of accepted answers are in the set. A device whose first answer was
            // refused, say for another service, can still be accepted later, while the repeat
            // answer to the second transmission is dropped before it is parsed.
            if (sendersSeen.contains(sender))
                continue;
            const std::optional<Advertisement> answer
                = advertisement(QString::fromUtf8(buffer.data(), qsizetype(received)), sender);
            // The same identity from a second address is a duplicate. The answer that arrived
            // first keeps its address.
            if (!answer || idsSeen.contains(answer->id))
                continue;
            idsSeen.insert(answer->id);
            sendersSeen.insert(sender);
            held.append(*answer);
        }
        // Leaves at once instead of sleeping one more pause with the list already full.
        if (held.size() >= maximumAnswers)
            break;
        // A stop requested during the pause throws from here. The listening time is checked only
        // after a pause, so the loop can run up to about 80 ms past 2.3 s.
        pause(cyclePause, stop);
    }
    qCDebug(lcDIAL) << "search on" << localAddress << "held" << held.size() << "answers after" << transmissions
                    << "transmissions";
    return held;
}

QList<NearbyFireTV> resolve(const QList<Advertisement>& advertisements, const DescriptionFetch& describe,
                            std::stop_token stop)
{
    // Results arrive from the fetch threads in order of completion; the sort at the end makes
    // the list independent of that order.
    std::mutex mutex;
    // The mutex and this condition guard finished alone. The counters and the device list are
    // touched only by the calling thread.
    std::condition_variable_any changed;
    std::deque<std::optional<NearbyFireTV>> finished;
    qsizetype started = 0;
    qsizetype gathered = 0;
    QList<NearbyFireTV> devices;
    // Declared last so that, on the way out (a stop included), every fetch thread is asked to
    // stop and joined before the state it writes goes away.
    std::vector<std::jthread> fetches;

    const auto startNext = [&] {
        // Copied on the calling thread, because started moves on while the fetch thread runs. The
        // lambda then captures the copy by value and everything else by reference.
        const Advertisement advertisement = advertisements[started++];
        fetches.emplace_back([&, advertisement](std::stop_token fetchStop) {
            std::optional<NearbyFireTV> result;
            if (!fetchStop.stop_requested()) {
                try {
                    if (const std::optional<QByteArray> bytes = describe(advertisement.location, fetchStop))
                        result = device(*bytes, advertisement);
                } catch (const std::exception& error) {
                    qCDebug(lcDIAL) << "no description from" << advertisement.address << ":" << error.what();
                } catch (...) {
                }
            }
            // Each fetch thread stores exactly one result, empty when the fetch failed or was
            // skipped. The gathering loop counts on this: with a result missing, gathered would
            // never reach started and the wait would not end.
            const std::lock_guard guard(mutex);
            finished.push_back(std::move(result));
            changed.notify_all();
        });
    };

    // An empty list starts nothing, so the loop below is skipped and the result is empty.
    while (started < std::min<qsizetype>(fetchesInFlight, advertisements.size()))
        startNext();
    // Declared after fetches so that it is released first when an exception leaves this function.
    // If it were still held while the threads are joined, they would block on the mutex and the
    // join would never finish.
    std::unique_lock lock(mutex);
    while (gathered < started) {
        changed.wait(lock, stop, [&] { return !finished.empty(); });
        // The wait also returns on a stop request, possibly with finished still empty, so this
        // check has to come before front().
        throwIfStopped(stop);
        std::optional<NearbyFireTV> result = std::move(finished.front());
        finished.pop_front();
        ++gathered;
        if (result)
            devices.append(std::move(*result));
        // One new fetch starts for each result taken, which keeps at most four running. With ten
        // answers, four start at once and the other six follow one by one.
        if (started < advertisements.size()) {
            // The thread is created with the mutex free, so fetches that finish meanwhile can
            // store their results.
            lock.unlock();
            startNext();
            lock.lock();
        }
    }
    lock.unlock();
    sort(devices);
    return devices;
}

std::optional<QByteArray> fetchDescription(const QUrl& location, std::stop_token stop)
{
    // A client of its own, because each fetch thread awaits on an event loop of its own.
    BoundedHTTPClient client;
    // Blocks until the transfer ends, so the client, which the coroutine holds by reference,
    // outlives it.
    FetchOutcome outcome = QCoro::waitFor(fetchCatching(client, location, std::move(stop)));
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    // With no failure recorded the response is present, so it can be used without a test.
    if (outcome.response->status != 200)
        return std::nullopt;
    return outcome.response->data;
}

QList<NearbyFireTV> searchNow(const QString& localAddress, const DescriptionFetch& describe, std::stop_token stop)
{
    // The search socket is already closed when the first description is fetched, since
    // advertisements returns before resolve begins.
    return resolve(advertisements(localAddress, stop), describe, stop);
}

// The parameters are taken by value because the coroutine suspends, and the caller's arguments may
// be gone when it resumes.
QCoro::Task<QList<NearbyFireTV>> search(QString localAddress, std::stop_token stop)
{
    struct Outcome {
        QList<NearbyFireTV> devices;
        std::exception_ptr failure;
    };
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    // The worker lives in this coroutine's frame: should the frame go away early, the worker
    // is asked to stop and joined (at most one pause or one fetch's cancellation away).
    std::jthread worker([promise, localAddress](std::stop_token workerStop) {
        Outcome outcome;
        try {
            outcome.devices = searchNow(localAddress, fetchDescription, workerStop);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        // The result has to be added before finish, which completes the future and lets the
        // coroutine read it.
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    // Declared after worker, so it is destroyed first and its reference stays valid. If the stop
    // was requested earlier, the callback runs right here and the worker is asked to stop at once.
    const std::stop_callback forward(stop, [&worker] { worker.request_stop(); });
    Outcome outcome = co_await future;
    // A stop wins even when the worker had already finished with a full list or with another
    // error.
    if (stop.stop_requested())
        throw OperationCancelled();
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return outcome.devices;
}

} // namespace FireTVDiscovery
} // namespace corvane
