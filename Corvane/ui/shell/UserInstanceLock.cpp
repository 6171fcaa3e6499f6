/*
 * Guards against a second instance with a non-blocking flock(). A successful acquire() leaves the
 * locked descriptor in m_fd; closing it releases the lock, while the file itself stays on disk.
 */
#include "Corvane/ui/shell/UserInstanceLock.h"

#include "Corvane/platform/XdgFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane::ui {

const QString UserInstanceLock::alreadyRunningText = QStringLiteral("Corvane is already running for this user.");

UserInstanceLock::~UserInstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString UserInstanceLock::defaultPath()
{
    return platform::XdgFolders::configHome() + QLatin1Char('/') + QLatin1String(platform::applicationIdentifier)
        + QStringLiteral(".instance.lock");
}

UserInstanceLock::Outcome UserInstanceLock::acquire(const QString& path)
{
    // Opening the file again would create a separate lock owner, and this process would then find
    // itself reported as heldElsewhere.
    if (m_fd >= 0)
        return Outcome::held;
    QDir().mkpath(QFileInfo(path).path());
    const QByteArray name = QFile::encodeName(path);
    // Never through a link: the file is ours, in our own folder.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Outcome::unavailable;
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // errno is read before close(), which may overwrite it.
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return taken ? Outcome::heldElsewhere : Outcome::unavailable;
    }
    m_fd = fd;
    return Outcome::held;
}

} // namespace corvane::ui
