#pragma once

#include <QString>
#include <QStringList>

namespace corvane {

// A queue of library items registered with the media server, which VLC reads as one M3U
// playlist ("/queue/<id>.m3u"). The ids are the caller's, even where a prepared copy is served.
struct MediaQueue {
    static constexpr int maximumItems = 1000; // bounds a queue and a folder playlist

    QString id;          // upper-case UUID text, made by the server
    QString title;       // sanitised (MediaPlaylistFormatting::title)
    QStringList mediaIDs;

    bool operator==(const MediaQueue&) const = default;
};

} // namespace corvane
