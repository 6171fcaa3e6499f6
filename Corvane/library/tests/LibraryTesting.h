#pragma once

// Helpers shared by the library's tests.

#include "Corvane/library/MediaLibrary.h"

#include "tests/support/QtPrinting.h"

#include <QUrl>

#include <gmock/gmock.h>

namespace corvane {

// Reaches state that no public operation exposes (the version near its wrap, the subtitle
// maps that only later sidecar operations fill).
struct MediaLibraryTestAccess {
    static void setVersion(MediaLibrary& library, quint32 version) { library.m_currentVersion = version; }
    static void attachSubtitle(MediaLibrary& library, const QString& mediaID, const QString& subtitleID)
    {
        AttachedSubtitle attachment;
        attachment.id = subtitleID;
        attachment.mediaID = mediaID;
        library.m_attachedSubtitles[mediaID].append(attachment);
        library.m_preferredSubtitles.insert(mediaID, subtitleID);
        library.m_subtitleDirectories.insert(mediaID, SubtitleDirectoryIndex{});
    }
    static QStringList subtitleMediaIDs(const MediaLibrary& library)
    {
        QStringList ids = library.m_attachedSubtitles.keys() + library.m_preferredSubtitles.keys();
        ids.sort();
        return ids;
    }
    static qsizetype subtitleDirectoryCount(const MediaLibrary& library) { return library.m_subtitleDirectories.size(); }
    // Keeps folder listings however recently they changed, so kept file statuses are used
    // at once after a change of the folder's entries.
    static void keepUnsettledFolders(MediaLibrary& library) { library.m_unsettledSeconds = -1; }
    // How many file statuses were taken from kept ones instead of being read.
    static qint64 keptReads(const MediaLibrary& library) { return library.m_keptReads; }
    // As if every kept file status were older than they may be kept.
    static void ageKeptStatuses(MediaLibrary& library)
    {
        for (auto& listing : library.m_folderListings)
            listing.keptSince -= MediaLibrary::maximumKeptSeconds + 1;
    }
    // As if the kernel's notice queue overflowed: the queued notices are lost.
    static void loseQueuedNotices(MediaLibrary& library) { library.m_folderWatch.loseQueuedNotices(); }
    // The most folders watched at once (0: none can be).
    static void setMaximumFolderWatches(MediaLibrary& library, int maximum)
    {
        library.m_folderWatch.setMaximumWatches(maximum);
    }
};

namespace test {

template <typename F>
MediaLibraryError errorOf(F&& operation)
{
    try {
        operation();
    } catch (const Failure<MediaLibraryError>& failure) {
        return failure.code();
    }
    ADD_FAILURE() << "no MediaLibraryError was thrown";
    return static_cast<MediaLibraryError>(-1); // equal to no real case
}

inline QUrl fileURL(const QString& path)
{
    return QUrl::fromLocalFile(path);
}

// The names of nodes, subtitles or artwork, in order.
template <typename Named>
QStringList names(const QList<Named>& items)
{
    QStringList out;
    for (const Named& item : items)
        out.append(item.name);
    return out;
}

inline QStringList names(const LibraryPage& page)
{
    return names(page.nodes);
}

} // namespace test

inline void PrintTo(MediaLibraryError error, std::ostream* os)
{
    *os << static_cast<int>(error) << " (" << sentence(error).toStdString() << ")";
}

inline void PrintTo(const SharedSource& source, std::ostream* os)
{
    *os << "{" << source.id.toStdString() << ", " << source.name.toStdString() << ", "
        << kindText(source.kind).toStdString() << ", " << source.url.toString().toStdString() << "}";
}

inline void PrintTo(const LibraryNode& node, std::ostream* os)
{
    *os << "{" << node.id.toStdString() << " in " << node.parentID.toStdString() << ", "
        << node.name.toStdString() << ", " << kindText(node.kind).toStdString() << ", "
        << node.route.value_or(QString()).toStdString() << "}";
}

} // namespace corvane
