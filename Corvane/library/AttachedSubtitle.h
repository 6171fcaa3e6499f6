#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace corvane {

// One subtitle file attached by hand to a video: the file as it was when attached. It is
// offered only while the file at that URL is still the same file (device and inode).
struct AttachedSubtitle {
    QString id;       // chosen by the caller; passes MediaLibrary::safeID
    QString mediaID;  // item id of the video
    QUrl url;         // standardized, with the links in its path resolved
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const AttachedSubtitle&) const = default;
};

} // namespace corvane
