#include "maker-framework/PrivateFiles.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vossik::files {
namespace {

[[noreturn]] void throwErrno(const char* what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool isPlainName(const QByteArray& name)
{
    return !name.isEmpty() && !name.contains('/') && !name.contains('\0') && name != "." && name != "..";
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int FileDescriptor::release() noexcept
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void FileDescriptor::reset(int fd) noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

FileDescriptor openFolderMakingIt(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (!encoded.startsWith('/'))
        throwErrno("folder path is not absolute", EINVAL);
    // Walk down from the root, making what is missing; only folders made here get 0700.
    qsizetype next = 1;
    while (next <= encoded.size()) {
        qsizetype end = encoded.indexOf('/', next);
        if (end < 0)
            end = encoded.size();
        if (end > next) {
            const QByteArray prefix = encoded.left(end);
            if (::mkdir(prefix.constData(), 0700) == 0) {
                if (::chmod(prefix.constData(), 0700) != 0)
                    throwErrno("chmod folder");
            } else if (errno != EEXIST) {
                throwErrno("make folder");
            }
        }
        next = end + 1;
    }
    FileDescriptor folder(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throwErrno("open folder");
    return folder;
}

std::optional<QByteArray> readFileAt(int folderFd, const QByteArray& name, qint64 limit)
{
    if (!isPlainName(name))
        throwErrno("file name", EINVAL);
    FileDescriptor fd(::openat(folderFd, name.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::nullopt;
        throwErrno("open file");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throwErrno("stat file");
    if (!S_ISREG(info.st_mode))
        throwErrno("not a regular file", EINVAL);
    if (info.st_size > limit)
        throwErrno("file too large", EFBIG);
    QByteArray data;
    data.resize(static_cast<qsizetype>(info.st_size) + 1);
    qsizetype used = 0;
    while (true) {
        if (used == data.size()) {
            // The file grew while we read it; read on, within the limit.
            if (used > limit)
                throwErrno("file too large", EFBIG);
            data.resize(data.size() * 2 + 1);
        }
        const ssize_t n = ::read(fd.get(), data.data() + used, static_cast<size_t>(data.size() - used));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("read file");
        }
        if (n == 0)
            break;
        used += n;
    }
    if (used > limit)
        throwErrno("file too large", EFBIG);
    data.truncate(used);
    return data;
}

void writeFileAtomicallyAt(int folderFd, const QByteArray& name, const QByteArray& data, mode_t mode)
{
    if (!isPlainName(name))
        throwErrno("file name", EINVAL);
    QByteArray temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = '.' + name + ".new-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd.reset(::openat(folderFd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            throwErrno("create temporary file");
    }
    if (!fd)
        throwErrno("create temporary file");
    try {
        if (::fchmod(fd.get(), mode) != 0)
            throwErrno("chmod temporary file");
        for (qsizetype done = 0; done < data.size();) {
            const ssize_t n = ::write(fd.get(), data.constData() + done, static_cast<size_t>(data.size() - done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("write temporary file");
            }
            done += n;
        }
        if (::fsync(fd.get()) != 0)
            throwErrno("flush temporary file");
        if (::close(fd.release()) != 0)
            throwErrno("close temporary file");
        if (::renameat(folderFd, temporary.constData(), folderFd, name.constData()) != 0)
            throwErrno("rename temporary file");
    } catch (...) {
        const int saved = errno;
        ::unlinkat(folderFd, temporary.constData(), 0);
        errno = saved;
        throw;
    }
    if (::fsync(folderFd) != 0)
        throwErrno("flush folder");
}

FileDescriptor openLockFileAt(int folderFd, const QByteArray& name)
{
    if (!isPlainName(name))
        throwErrno("file name", EINVAL);
    FileDescriptor fd(::openat(folderFd, name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throwErrno("open lock file");
    // The umask may have taken bits from a new lock file; a file we do not own stays as it is.
    [[maybe_unused]] const int ignored = ::fchmod(fd.get(), 0600);
    return fd;
}

} // namespace vossik::files
