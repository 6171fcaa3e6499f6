#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace corvane {

// A Fire TV found on the local network, as the TV picker lists it.
struct NearbyFireTV {
    QString id;      // "uuid:" and the device's identifier, lower-cased (the DIAL device identity)
    QString name;    // friendly name, else model name, else "Fire TV"
    QString address; // the numeric address the answer came from; link-local IPv6 with "%zone"

    bool operator==(const NearbyFireTV&) const = default;
};

enum class FireTVDiscoveryError {
    networkUnavailable,
    permissionDenied,
    vlcUnavailable,
};

QString sentence(FireTVDiscoveryError error);

// Finds the Fire TVs on one local network by DIAL: multicasts an SSDP search for the DIAL
// service from one of this computer's interface addresses, keeps the valid answers, fetches
// each answer's device description and lists the devices that describe a Fire TV, sorted for
// display. Keeps no state between searches: each one opens its own socket and closes it
// before it returns.
namespace FireTVDiscovery {

inline constexpr char serviceType[] = "urn:dial-multiscreen-org:service:dial:1";
inline constexpr std::chrono::milliseconds listeningTime{2300};
inline constexpr std::chrono::milliseconds secondTransmission{900};
inline constexpr std::chrono::milliseconds cyclePause{80};
inline constexpr int receivesPerCycle = 32;
inline constexpr int receiveBufferSize = 8192;
inline constexpr int maximumAnswers = 24;
inline constexpr int maximumAnswerBytes = 8191;
inline constexpr int maximumLocationBytes = 2048;
inline constexpr int fetchesInFlight = 4;
inline constexpr qsizetype maximumDescriptionBytes = 65536;
inline constexpr std::chrono::milliseconds fetchTimeout{2000};

// One valid search answer: the device identity, the sender's numeric address and the URL of
// its device description (always on the sender; a link-local sender's zone is in the host).
struct Advertisement {
    QString id;
    QString address;
    QUrl location;

    bool operator==(const Advertisement&) const = default;
};

// Fetches a device description: the body of a 200 answer, nothing for any other answer. May
// throw (a failed transfer counts as no description; OperationCancelled ends the search). Called from
// several threads at once; `stop` asks it to give up early.
using DescriptionFetch = std::function<std::optional<QByteArray>(const QUrl& location, std::stop_token stop)>;

// The whole search from the local interface address (numeric text; a link-local IPv6 address
// with its zone), run on a worker thread of its own so the awaiting thread is never held.
// Throws Failure<FireTVDiscoveryError> when the network cannot be searched, OperationCancelled when
// `stop` is requested; a device whose description cannot be fetched or read is left out.
QCoro::Task<QList<NearbyFireTV>> search(QString localAddress, std::stop_token stop = {});

// The same, blocking the calling thread, with the description fetch given. The sockets
// belong to the calling thread's network namespace.
QList<NearbyFireTV> searchNow(const QString& localAddress, const DescriptionFetch& describe, std::stop_token stop);

// The socket phase: the search answers in order of arrival, at most 24, listening for 2.3 s
// from the start (ending early once 24 are held). The search goes out once at the start and
// once more 0.9 s later, every send with MSG_NOSIGNAL.
QList<Advertisement> advertisements(const QString& localAddress, std::stop_token stop);

// The M-SEARCH text, "HOST: <host>:1900" written with `host` ("239.255.255.250", "[ff02::c]").
QByteArray searchMessage(const QString& host);

// Validates one answer from `sender` (its numeric address); nothing when any rule fails.
std::optional<Advertisement> advertisement(const QString& text, const QString& sender);

// Fetches the descriptions (at most four at a time) and returns the Fire TVs among them,
// sorted. Throws only OperationCancelled.
QList<NearbyFireTV> resolve(const QList<Advertisement>& advertisements, const DescriptionFetch& describe,
                            std::stop_token stop);

// The device a description describes, when it is a readable Fire TV description.
std::optional<NearbyFireTV> device(const QByteArray& description, const Advertisement& advertisement);

// Display order: names in natural, case-insensitive order ("TV 2" before "TV 10"), then
// addresses.
void sort(QList<NearbyFireTV>& devices);

// The default description fetch: a GET through BoundedHTTPClient under the system's
// certificate trust, at most 65,536 bytes, 2 s time-out; the body of a 200 answer. It waits on
// an event loop of the calling thread's own.
std::optional<QByteArray> fetchDescription(const QUrl& location, std::stop_token stop);

// The error a failing socket call (its errno) ends the search with.
FireTVDiscoveryError errorForSystemError(int error);

} // namespace FireTVDiscovery
} // namespace corvane
