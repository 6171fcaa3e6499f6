// libFuzzer target: what VLC on the TV answers the client, read before anything is trusted.
// The first byte picks the reader: a long-poll body (any TV on the network can send one), or
// the address text that "/secure-url" names (and a user may type).
//
// Long poll: the reader throws only its own two errors; a state it gives has a URI with a
// scheme and no white space, and times in whole milliseconds from 0 to ten days. Address: only
// invalidAddress is thrown; a URL it gives is http or https to a private, non-loopback host
// with no user information, no fragment and a port from 1 to 65535 (always one with default
// ports).
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/vlc/VlcProtocol.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

namespace {

// VLC's times are whole milliseconds; more than ten days is refused as unreadable.
bool playbackTime(double seconds)
{
    return std::isfinite(seconds) && seconds >= 0 && seconds <= 864'000 && std::floor(seconds * 1000 + 0.5) / 1000 == seconds;
}

void readLongPoll(const QByteArray& body)
{
    VlcPlaybackPacket packet;
    try {
        packet = VlcProtocol::playbackPacket(body);
    } catch (const Failure<VlcProtocolError>& failure) {
        check(failure.code() == VlcProtocolError::invalidState);
        return;
    } catch (const VlcJSONError&) {
        return;
    }
    if (const auto* state = std::get_if<VlcPlaybackState>(&packet.update)) {
        check(state->uri.isValid() && !state->uri.scheme().isEmpty());
        const QString text = state->uri.toString();
        for (const QChar c : text)
            check(!c.isSpace());
        check(playbackTime(state->positionSeconds) && playbackTime(state->durationSeconds));
    }
}

void readAddress(const QString& text, bool defaultPorts)
{
    QUrl url;
    try {
        url = VlcProtocol::localURL(text, defaultPorts);
    } catch (const Failure<VlcProtocolError>& failure) {
        check(failure.code() == VlcProtocolError::invalidAddress);
        return;
    }
    check(url.isValid());
    check(url.scheme() == u"http" || url.scheme() == u"https");
    check(!url.host().isEmpty() && LocalNetwork::isLocalAddress(url.host(), false));
    check(url.userInfo().isEmpty() && !url.hasFragment());
    check(url.port() == -1 ? !defaultPorts : url.port() >= 1 && url.port() <= 65535);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    switch (data[0] % 3) {
    case 0: readLongPoll(input); break;
    case 1: readAddress(QString::fromUtf8(input), false); break;
    default: readAddress(QString::fromUtf8(input), true); break;
    }
    return 0;
}
