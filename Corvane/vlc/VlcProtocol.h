#pragma once

// The wire vocabulary of VLC's two web interfaces on the TV and the small values the TV client
// passes around. Pure functions and constants: no input or output, no state; any thread.

#include "Corvane/common/Error.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>
#include <stdexcept>
#include <variant>

namespace corvane {

// Which web interface answers on the TV; written as its raw text in saved records.
enum class VlcKind { vega, android };
QString rawText(VlcKind kind);
std::optional<VlcKind> vlcKindFromRawText(const QString& text);

// What the interface can do. Remote Access reports playback, plays, pauses and seeks;
// Wi-Fi sharing (and a TV not yet identified) does none of these. No interface stops.
struct VlcCapabilities {
    bool reportsPlayback = false;
    bool playPause = false;
    bool seek = false;
    bool stop = false;

    static VlcCapabilities forKind(std::optional<VlcKind> kind);
    friend bool operator==(const VlcCapabilities&, const VlcCapabilities&) = default;
};

// The client's published connection state; raw texts equal the case names.
enum class VlcConnectionState { unpaired, saved, connecting, connected, unavailable, sleeping, trustRequired, pairingRequired };
QString rawText(VlcConnectionState state);

// What VLC reports as playing. `uri` always has a scheme; durationSeconds is 0 when VLC does
// not know the length.
struct VlcPlaybackState {
    QUrl uri;
    double positionSeconds = 0;
    double durationSeconds = 0;
    bool playing = false;

    friend bool operator==(const VlcPlaybackState&, const VlcPlaybackState&) = default;
};

// The meaning of one long-poll answer: VLC shows this item, says nothing new, or shows nothing.
struct VlcPlaybackUnchanged {
    friend bool operator==(const VlcPlaybackUnchanged&, const VlcPlaybackUnchanged&) = default;
};
struct VlcPlaybackStopped {
    friend bool operator==(const VlcPlaybackStopped&, const VlcPlaybackStopped&) = default;
};
using VlcPlaybackUpdate = std::variant<VlcPlaybackState, VlcPlaybackUnchanged, VlcPlaybackStopped>;

struct VlcPlaybackPacket {
    VlcPlaybackUpdate update = VlcPlaybackUnchanged{};
    // True when VLC says remote control is switched off in its settings, false when it says
    // it is allowed; absent when the answer does not say.
    std::optional<bool> controlPermissionForbidden;

    friend bool operator==(const VlcPlaybackPacket&, const VlcPlaybackPacket&) = default;
};

struct VlcTransportCommand {
    enum class Kind { seek, play, pause, backward10, forward10 };
    Kind kind = Kind::play;
    double seconds = 0; // absolute position, for seek only

    static VlcTransportCommand seekTo(double seconds) { return {Kind::seek, seconds}; }
    static VlcTransportCommand play() { return {Kind::play, 0}; }
    static VlcTransportCommand pause() { return {Kind::pause, 0}; }
    static VlcTransportCommand backward10() { return {Kind::backward10, 0}; }
    static VlcTransportCommand forward10() { return {Kind::forward10, 0}; }
    friend bool operator==(const VlcTransportCommand&, const VlcTransportCommand&) = default;
};

enum class VlcProtocolError {
    invalidAddress,
    invalidState,
    invalidCode,
    notVLC,
    pairingRequired,
    invalidResponse,
    unavailable,
    controlsForbidden,
    unsupportedControl,
    stalePlayback,
    pairingRateLimited,
};
QString sentence(VlcProtocolError error);

// A long-poll body that is not JSON at all. Its sentence is the one shown for any unreadable
// data; the JSON reader's own complaint ("illegal value" and the like) is kept for the log.
class VlcJSONError : public std::runtime_error {
public:
    explicit VlcJSONError(const QString& readerMessage);
    const QString& readerMessage() const { return m_readerMessage; }

private:
    QString m_readerMessage;
};

namespace VlcProtocol {

// The largest position sent to VLC: 2,147,483,647 ms, VLC's signed 32-bit millisecond count.
inline constexpr double maximumSeekSeconds = 2147483.647;
// The body of the Remote Access code request: one "&".
QByteArray androidCodeRequestBody();
// The path that presses the TV remote's Back key through VLC.
const QString& videoBackPath();

// A typed or discovered TV address as the base URL of VLC's interface: trimmed; without
// "://" an IPv6 literal is bracketed (zone kept) and "http://" put in front; the scheme must
// be http or https, no user information, a local host that is not loopback, no fragment,
// a port from 1 to 65535 if one is written. With `defaultPorts`, a missing port becomes 8443
// (https) or 8080 (http). Throws Failure<VlcProtocolError>(invalidAddress).
QUrl localURL(const QString& text, bool defaultPorts);

// application/x-www-form-urlencoded as VLC expects it: keys sorted, every byte outside
// A-Z a-z 0-9 - . _ ~ as %XX (a space is %20, never "+"), pairs joined by "&".
QByteArray form(const QMap<QString, QString>& fields);

// "/playback-event?" and the command's form. Throws invalidState for an unusable seek.
QString commandPath(const VlcTransportCommand& command);

// Parses one "/longpolling" answer. Throws Failure<VlcProtocolError>(invalidState), or
// VlcJSONError when the body is not JSON.
VlcPlaybackPacket playbackPacket(const QByteArray& body);
// The state of the packet's update when VLC shows an item.
std::optional<VlcPlaybackState> playbackState(const QByteArray& body);

// Whether two media URLs name the same item (the rule the media server uses too).
bool sameMediaURL(const std::optional<QUrl>& first, const std::optional<QUrl>& second);

// Whether a typed code or PIN has the right form: trimmed; Wi-Fi sharing exactly 6 ASCII
// digits, Remote Access (or no kind yet) 4 to 8.
bool validPairingCode(const QString& code, std::optional<VlcKind> kind);

// A private IPv4 address in strict dotted form; loopback is not private here.
bool isPrivateIPv4(const QString& address);

} // namespace VlcProtocol
} // namespace corvane
