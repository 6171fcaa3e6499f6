#pragma once

#include <QUrl>
#include <QUuid>

namespace corvane {

// The token of one send to the TV, carried across the send's awaits. A result is used only
// while the intent is still the model's current playback request, sharing runs on the same
// server URL and VLC's pairing is the one the send began under. Made only by
// AppModel::beginPlaybackIntent(); never stored beyond the operation that made it.
struct TVPlaybackIntent {
    QUuid id;              // the model's playback request when the intent was made
    QUrl serverURL;        // the media server's running URL then
    QUuid pairingRevision; // VLC's pairing revision then

    bool operator==(const TVPlaybackIntent&) const = default;
};

} // namespace corvane
