#pragma once

// A shared folder of movies named as users name them, and the helpers the subtitle,
// artwork and companion-folder tests share.

#include "Corvane/library/tests/LibraryTesting.h"

#include "tests/support/TemporaryFolder.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {

class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library.observeChanges([this] { ++notifications; });
    }

    // Shares a file or folder below the temporary folder under `id`.
    QString share(const QString& relative, const QString& id)
    {
        library.add(fileURL(folder.filePath(relative)), id);
        return id;
    }
    // The item id of a path below a root, registered as a restore after a relaunch would.
    QString item(const QString& sourceID, const QStringList& components)
    {
        return library.restore(MediaLocator{sourceID, components}).id;
    }
    // An empty file standing for a movie, image or subtitle: only names count here.
    QString touch(const QString& relative) { return folder.write(relative); }
    // A sparse file of exactly `bytes` bytes.
    QString sized(const QString& relative, qint64 bytes)
    {
        const QString path = folder.write(relative);
        EXPECT_EQ(::truncate(QFile::encodeName(path).constData(), bytes), 0);
        return path;
    }
    // Runs `change` in a folder and puts the folder's times back, so that its ETag stays
    // the same and a cached sidecar index is used again.
    template <typename F>
    void keepingFolderTime(const QString& relative, F&& change)
    {
        const QByteArray path = QFile::encodeName(folder.filePath(relative));
        struct stat before {};
        ASSERT_EQ(::stat(path.constData(), &before), 0);
        change();
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }

    // Moves a folder's modification time on by a second: file systems stamp times with a
    // coarse clock, so a change made within a few milliseconds of indexing the folder could
    // otherwise leave its ETag as it was.
    void changedFolder(const QString& relative)
    {
        const QByteArray path = QFile::encodeName(folder.filePath(relative));
        struct stat info {};
        ASSERT_EQ(::stat(path.constData(), &info), 0);
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += 1;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
    }

    static QByteArray contents(const OpenMediaFile& file)
    {
        QByteArray bytes(static_cast<qsizetype>(file.media().size), '\0');
        const ssize_t read = ::pread(file.descriptor(), bytes.data(), static_cast<size_t>(bytes.size()), 0);
        bytes.resize(read < 0 ? 0 : static_cast<qsizetype>(read));
        return bytes;
    }

    TemporaryFolder folder;
    MediaLibrary library;
    int notifications = 0;
};

} // namespace corvane::test
