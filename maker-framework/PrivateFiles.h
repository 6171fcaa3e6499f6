#pragma once

// Small file helpers of the maker framework (it stands apart from the application's own
// helpers): private folders, whole-file reads with a cap, and atomic replacement.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace vossik::files {

// An owned file descriptor, closed when the object goes away.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int m_fd = -1;
};

// Opens the folder `path`, first making it and any missing parent with mode 0700 (exactly,
// whatever the umask). Folders that already exist keep their modes. Throws std::system_error.
FileDescriptor openFolderMakingIt(const QString& path);

// The whole file `name` in the folder, or nothing when it does not exist. Throws
// std::system_error on any other failure, with EFBIG when the file holds more than `limit`
// bytes.
std::optional<QByteArray> readFileAt(int folderFd, const QByteArray& name, qint64 limit);

// Replaces `name` so that a crash leaves the old or the new contents, never a mix: a fresh
// temporary in the same folder gets exactly `mode` and the bytes, is flushed, renamed over
// `name`, and the folder is flushed. Throws std::system_error; the temporary is removed then.
void writeFileAtomicallyAt(int folderFd, const QByteArray& name, const QByteArray& data, mode_t mode = 0600);

// Opens (making it with mode 0600 when missing) a lock file beside our files; links are
// not followed. Throws std::system_error.
FileDescriptor openLockFileAt(int folderFd, const QByteArray& name);

} // namespace vossik::files
