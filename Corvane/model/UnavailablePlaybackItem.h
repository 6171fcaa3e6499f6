#pragma once

#include <QString>
#include <QUrl>
#include <QUuid>

namespace corvane {

// A playing, streamed or sent item whose file no longer resolves, found by the playback check.
// `serverURL` and `pairingRevision` tie it to one run of the server and one pairing with the
// TV: once either has changed, handling it does nothing.
struct UnavailablePlaybackItem {
    QString id;
    QString sourceID; // equal to `id` when the shared source is the file itself
    QUrl serverURL;
    QUuid pairingRevision;

    bool operator==(const UnavailablePlaybackItem&) const = default;
};

} // namespace corvane
