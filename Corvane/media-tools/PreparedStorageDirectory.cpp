#include "Corvane/media-tools/PreparedStorageDirectory.h"

#include "Corvane/common/AtomicFile.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/platform/FileBookmark.h"
#include "Corvane/platform/XdgFolders.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvane {
namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A UUID in its 36-character text (hex digits of either case, hyphens at 8, 13, 18, 23).
bool isUUIDText(const QByteArray& text)
{
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A name the preparation service writes: the marker, the lock, or "<UUID>.<extension>" with
// one of the exact extensions of copies, partial copies and subtitles.
bool isManagedName(const QByteArray& name)
{
    if (name == PreparedStorageDirectory::markerName || name == PreparedStorageDirectory::lockName)
        return true;
    const qsizetype dot = name.lastIndexOf('.');
    if (dot < 0)
        return false;
    const QByteArray extension = name.mid(dot + 1);
    static const QByteArray extensions[] = {"mp4", "mkv", "part", "srt", "vtt"};
    return std::find(std::begin(extensions), std::end(extensions), extension) != std::end(extensions)
        && isUUIDText(name.left(dot));
}

// A managed file: a regular file (a link is not followed) with one hard link and a managed name.
bool isManagedEntry(int folder, const QByteArray& name)
{
    struct stat info {};
    return ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
        && info.st_nlink == 1 && isManagedName(name);
}

// The names in an open folder ("." and ".." left out), at most `limit` + 1 of them so a caller
// can tell "more than limit"; none on a listing error.
std::optional<QList<QByteArray>> listFolder(int folder, int limit)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    QList<QByteArray> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.append(QByteArray(entry->d_name));
        if (names.size() > limit)
            break;
        errno = 0;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

bool sameFolder(int folder, int parent, const QByteArray& name)
{
    struct stat opened {}, named {};
    return ::fstat(folder, &opened) == 0 && ::fstatat(parent, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Deletes a run folder through its open descriptor: only managed files are unlinked, and the
// folder is removed only while its name in the base still names the folder that was checked.
bool deleteRun(int base, const QByteArray& name, int run)
{
    const auto names = listFolder(run, PreparedStorageDirectory::maximumRunEntries);
    if (!names || names->size() > PreparedStorageDirectory::maximumRunEntries)
        return false;
    for (const QByteArray& entry : *names) {
        if (!isManagedEntry(run, entry) || ::unlinkat(run, entry.constData(), 0) != 0)
            return false;
    }
    return sameFolder(run, base, name) && ::unlinkat(base, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace

PreparedStorageDirectory::PreparedStorageDirectory(const QString& base, const QString& host)
    : m_base(platform::identityPath(base))
    , m_runName(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    , m_path(m_base + u'/' + m_runName)
    , m_host(host)
{
}

PreparedStorageDirectory::~PreparedStorageDirectory() = default;

QString PreparedStorageDirectory::chooseBase(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString cache = platform::XdgFolders::cacheHome() + QStringLiteral("/Corvane/Prepared");
    try {
        platform::ensurePrivateDirectory(cache);
        return cache;
    } catch (const std::system_error&) {
    }
    const QString runtime = platform::XdgFolders::runtimeDir();
    return runtime.isEmpty() ? cache : runtime + QStringLiteral("/Corvane/Prepared");
}

QString PreparedStorageDirectory::currentHost()
{
    return MediaLibrary::stableID(QSysInfo::machineHostName() + u'|' + QString::number(::getuid()));
}

QByteArray PreparedStorageDirectory::encodeMarker(const Marker& marker)
{
    QJsonObject object;
    object.insert(QStringLiteral("owner"), marker.owner);
    object.insert(QStringLiteral("version"), marker.version);
    object.insert(QStringLiteral("host"), marker.host);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

int PreparedStorageDirectory::acquireLease(int runFolder, bool create)
{
    UniqueFd fd(::openat(runFolder, lockName, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
    if (!fd)
        return -1;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return -1;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    return fd.release();
}

bool PreparedStorageDirectory::hasOwnMarker(int runFolder, const QString& host)
{
    UniqueFd fd(::openat(runFolder, markerName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1
        || info.st_size > maximumMarkerSize)
        return false;
    QByteArray bytes(static_cast<qsizetype>(info.st_size), '\0');
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + done, static_cast<size_t>(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return false;
    const QJsonObject marker = document.object();
    const QJsonValue owner = marker.value(QStringLiteral("owner"));
    const QJsonValue version = marker.value(QStringLiteral("version"));
    const QJsonValue markerHost = marker.value(QStringLiteral("host"));
    return owner.isString() && owner.toString() == QLatin1String(markerOwner) && version.isDouble()
        && version.toDouble() == 1 && markerHost.isString() && markerHost.toString() == host;
}

bool PreparedStorageDirectory::hasOnlyManagedFiles(int runFolder)
{
    const auto names = listFolder(runFolder, maximumRunEntries);
    if (!names || names->size() > maximumRunEntries)
        return false;
    for (const QByteArray& name : *names) {
        if (!isManagedEntry(runFolder, name))
            return false;
    }
    return true;
}

void PreparedStorageDirectory::ensureOpen()
{
    if (m_lease)
        return;
    // Creates the base (and missing folders above it) with 0700, and refuses a base that is a
    // link, not ours, or open to others.
    platform::ensurePrivateDirectory(m_base);
    UniqueFd base(::open(QFile::encodeName(m_base).constData(), folderFlags));
    if (!base)
        throwErrno("open prepared-copy base");
    const QByteArray runName = QFile::encodeName(m_runName);
    if (::mkdirat(base.get(), runName.constData(), 0700) != 0 && errno != EEXIST)
        throwErrno("create run folder");

    UniqueFd run(::openat(base.get(), runName.constData(), folderFlags));
    if (!run)
        fail(MediaPreparationError::noSpace);
    UniqueFd lease(acquireLease(run.get(), true));
    if (!lease)
        fail(MediaPreparationError::noSpace);
    writeFileAtomicallyAt(run.get(), markerName, encodeMarker({QLatin1String(markerOwner), 1, m_host}), 0600);
    m_lease = std::move(lease);
}

int PreparedStorageDirectory::cleanAbandonedRuns()
{
    UniqueFd base(::open(QFile::encodeName(m_base).constData(), folderFlags));
    struct stat info {};
    // A base that is not a private folder of ours is left alone.
    if (!base || ::fstat(base.get(), &info) != 0 || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return 0;
    const auto names = listFolder(base.get(), maximumBaseEntries - 1);
    if (!names)
        return 0;
    const QByteArray ownRun = QFile::encodeName(m_runName);
    int removed = 0;
    for (const QByteArray& name : *names) {
        if (name == ownRun || !isUUIDText(name))
            continue;
        UniqueFd run(::openat(base.get(), name.constData(), folderFlags));
        if (!run || !hasOwnMarker(run.get(), m_host) || !hasOnlyManagedFiles(run.get()))
            continue;
        const UniqueFd lease(acquireLease(run.get(), false));
        if (!lease)
            continue;
        // The run may have changed between the first look and the lock.
        if (!hasOwnMarker(run.get(), m_host) || !hasOnlyManagedFiles(run.get()))
            continue;
        if (deleteRun(base.get(), name, run.get()))
            ++removed;
    }
    return removed;
}

void PreparedStorageDirectory::removeIfEmpty()
{
    if (!m_lease)
        return;
    UniqueFd base(::open(QFile::encodeName(m_base).constData(), folderFlags));
    const QByteArray runName = QFile::encodeName(m_runName);
    UniqueFd run(base ? ::openat(base.get(), runName.constData(), folderFlags) : -1);
    if (!run)
        return;
    const auto names = listFolder(run.get(), maximumRunEntries);
    if (!names)
        return;
    for (const QByteArray& name : *names) {
        if (name != markerName && name != lockName)
            return;
    }
    if (deleteRun(base.get(), runName, run.get()))
        m_lease.reset();
}

} // namespace corvane
