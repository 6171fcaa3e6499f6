#include "Corvane/common/AtomicFile.h"

#include "Corvane/common/UniqueFd.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvane {
namespace {

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("write");
        }
        p += n;
        left -= n;
    }
}

} // namespace

void writeFileAtomicallyAt(int directoryFd, const QByteArray& name, const QByteArray& data, mode_t mode)
{
    if (name.isEmpty() || name.contains('/') || name.contains('\0') || name == "." || name == "..")
        throw std::system_error(EINVAL, std::generic_category(), "file name");

    QByteArray temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = "." + name + ".tmp-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd.reset(::openat(directoryFd, temporary.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            throwErrno("create temporary file");
    }
    if (!fd)
        throwErrno("create temporary file");

    try {
        if (::fchmod(fd.get(), mode) != 0)
            throwErrno("fchmod");
        writeAll(fd.get(), data);
        if (::fsync(fd.get()) != 0)
            throwErrno("fsync");
        if (::close(fd.release()) != 0)
            throwErrno("close");
        if (::renameat(directoryFd, temporary.constData(), directoryFd, name.constData()) != 0)
            throwErrno("rename");
    } catch (...) {
        const int saved = errno;
        ::unlinkat(directoryFd, temporary.constData(), 0);
        errno = saved;
        throw;
    }
    // The rename is durable only once the folder itself is flushed.
    if (::fsync(directoryFd) != 0)
        throwErrno("fsync folder");
}

void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode)
{
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.path());
    UniqueFd directory(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        throwErrno("open folder");
    writeFileAtomicallyAt(directory.get(), QFile::encodeName(info.fileName()), data, mode);
}

} // namespace corvane
