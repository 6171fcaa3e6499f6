#include "Corvane/platform/XdgFolders.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvane::platform {
namespace {

// The XDG rules ignore a variable that is unset, empty or relative.
QString absoluteFromEnvironment(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return (!value.isEmpty() && value.startsWith(u'/')) ? QDir::cleanPath(value) : QString();
}

QString underHome(const char* relative)
{
    return QDir::cleanPath(XdgFolders::home() + u'/' + QString::fromLatin1(relative));
}

} // namespace

QString XdgFolders::home()
{
    const QString fromEnvironment = absoluteFromEnvironment("HOME");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return QFile::decodeName(entry->pw_dir);
    return QStringLiteral("/");
}

QString XdgFolders::dataHome()
{
    const QString value = absoluteFromEnvironment("XDG_DATA_HOME");
    return value.isEmpty() ? underHome(".local/share") : value;
}

QString XdgFolders::configHome()
{
    const QString value = absoluteFromEnvironment("XDG_CONFIG_HOME");
    return value.isEmpty() ? underHome(".config") : value;
}

QString XdgFolders::cacheHome()
{
    const QString value = absoluteFromEnvironment("XDG_CACHE_HOME");
    return value.isEmpty() ? underHome(".cache") : value;
}

QString XdgFolders::runtimeDir()
{
    const QString value = absoluteFromEnvironment("XDG_RUNTIME_DIR");
    if (value.isEmpty())
        return {};
    struct stat info {};
    if (::lstat(QFile::encodeName(value).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return {};
    return value;
}

void ensurePrivateDirectory(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty() || !clean.startsWith(u'/'))
        throw std::system_error(EINVAL, std::generic_category(), "private folder must be absolute");

    // Create the missing folders from the top down, each with 0700.
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += u'/' + part;
        const QByteArray native = QFile::encodeName(current);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "mkdir");
    }

    struct stat info {};
    const QByteArray native = QFile::encodeName(clean);
    if (::lstat(native.constData(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "lstat");
    if (S_ISLNK(info.st_mode))
        throw std::system_error(ELOOP, std::generic_category(), "private folder is a link");
    if (!S_ISDIR(info.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), "private folder is not a folder");
    if (info.st_uid != ::getuid())
        throw std::system_error(EPERM, std::generic_category(), "private folder has another owner");
    if ((info.st_mode & 077) != 0)
        throw std::system_error(EPERM, std::generic_category(), "private folder is open to others");
}

} // namespace corvane::platform
