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
