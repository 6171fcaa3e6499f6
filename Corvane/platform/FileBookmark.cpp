/*
 * Turns a chosen file or folder into a small JSON record and finds the item again from it.
 * Creation resolves the links in the folders above the item, walks the resulting path, and stores
 * the identity read from the opened descriptor. Resolving checks the record first, opens the
 * parent folder, then the item inside it, and searches that folder by device and inode when the
 * name is gone. Several failures are sorted by errno, so nothing may overwrite it between the
 * failing system call and the check.
 */
#include "Corvane/platform/FileBookmark.h"

#include "Corvane/common/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

// Entries of one folder looked at when searching for a renamed item.
constexpr int maximumRenameScan = 100000;

bool isAutomountTrigger(const struct statx& info)
{
    // The mask says which attributes the file system reports at all; the attribute bit means
    // something only when its mask bit is set.
    return (info.stx_attributes_mask & STATX_ATTR_AUTOMOUNT) && (info.stx_attributes & STATX_ATTR_AUTOMOUNT);
}

// Opens one component inside an open folder as an O_PATH descriptor: a symbolic link is
// refused (ELOOP), and so is an automount point that nothing is mounted on yet, so that
// the walk never waits for a network share. Returns -1 with errno on failure.
int openStep(int folder, const char* name, bool mustBeFolder)
{
    struct statx info {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) != 0)
        return -1;
    // Tested before the folder check: a link is not a directory, so a linked folder would
    // otherwise end as ENOTDIR, which create reports as notFound instead of unavailable.
    if (S_ISLNK(info.stx_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (isAutomountTrigger(info)) {
        errno = ENOMEDIUM;
        return -1;
    }
    if (mustBeFolder && !S_ISDIR(info.stx_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // O_NOFOLLOW keeps a link swapped in after the check from being followed; O_DIRECTORY
    // refuses a folder swapped for a file.
    return ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | (mustBeFolder ? O_DIRECTORY : 0));
}

// Walks an absolute, clean path from "/" one component at a time (see openStep).
UniqueFd openWalk(const QString& absolutePath)
{
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return {};
    // "/" yields no parts, so the loop is skipped and the root descriptor itself is returned.
    const QStringList parts = absolutePath.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        if (name.contains('\0'))
            return {};
        // Only the last component may be something other than a folder: in "/home/a.mkv", "home"
        // must be a folder and "a.mkv" may be a file.
        const bool last = i + 1 == parts.size();
        // openStep runs before reset replaces the old descriptor, so the parent is still open
        // while its child is looked up.
        current.reset(openStep(current.get(), name.constData(), !last));
        if (!current)
            return {};
    }
    return current;
}

bool identityOf(int fd, FileIdentity& identity, mode_t* mode = nullptr)
{
    struct statx info {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the identity belongs
    // to the item the walk opened even if the path now leads to another one.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO | STATX_MNT_ID, &info) != 0)
        return false;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    identity.mountID = 0;
    if (info.stx_mask & STATX_MNT_ID) {
        identity.mountID = info.stx_mnt_id;
    } else {
        // Kernels before 5.8 report the mount id of a descriptor only in its fdinfo.
        QFile fdinfo(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
        if (fdinfo.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : fdinfo.readAll().split('\n')) {
                if (line.startsWith("mnt_id:"))
                    identity.mountID = line.mid(7).trimmed().toULongLong();
            }
        }
    }
    if (mode)
        *mode = info.stx_mode;
    return true;
}

// Gives an empty string for a relative path, which callers treat as unusable. Cleaning also drops
// a trailing slash, so "/v/a/" becomes "/v/a" and lastComponent finds "a".
QString cleanAbsolute(const QString& path)
{
    if (!path.startsWith(u'/'))
        return {};
    return QDir::cleanPath(path);
}

// Empty for "/", so callers handle the root separately.
QString lastComponent(const QString& cleanPath)
{
    const qsizetype slash = cleanPath.lastIndexOf(u'/');
    return cleanPath.mid(slash + 1);
}

// For "/a.mkv" the slash is at 0 and the parent is "/"; for "/v/a.mkv" it is at 2 and the parent
// is "/v".
QString parentOf(const QString& cleanPath)
{
    const qsizetype slash = cleanPath.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : cleanPath.left(slash);
}

QString joined(const QString& folder, const QString& name)
{
    return folder == u"/" ? u'/' + name : folder + u'/' + name;
}

// Written as decimal text because a JSON number held as a double is exact only up to 2^53, while
// inodes and device numbers may use all 64 bits.
QString number(std::uint64_t value)
{
    return QString::number(static_cast<qulonglong>(value));
}

// Accepts only the text form that number writes; a JSON number, an empty string or a value beyond
// 64 bits is refused.
bool parseNumber(const QJsonValue& value, std::uint64_t& out)
{
    if (!value.isString())
        return false;
    bool ok = false;
    out = value.toString().toULongLong(&ok);
    return ok;
}

// Looks in a folder for the entry with the given identity (a rename inside the folder).
QString findRenamed(int folderPathFd, const FileIdentity& wanted)
{
    // An O_PATH descriptor cannot be listed, so the same folder is opened again for reading
    // through it. A folder that may not be read simply gives no match.
    const int listing = ::openat(folderPathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return {};
    // On success the DIR owns the listing descriptor and closedir closes it; only on failure must
    // it be closed here.
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return {};
    }
    QString found;
    int seen = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (++seen > maximumRenameScan)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct statx info {};
        // An entry that vanishes or cannot be examined during the scan is skipped, so it does not
        // end the search.
        if (::statx(listing, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &info) != 0)
            continue;
        if (S_ISLNK(info.stx_mode))
            continue;
        // The mount id is left out, so a remounted drive still matches. If several hard links
        // share the inode, the first one listed is taken.
        if (makedev(info.stx_dev_major, info.stx_dev_minor) == wanted.device && info.stx_ino == wanted.inode) {
            found = QFile::decodeName(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// A missing item or a non-folder in the middle of the path counts as notFound; other errors, such
// as EACCES or the ELOOP of a refused link, count as unavailable.
[[noreturn]] void failWithErrno(int error)
{
    fail(error == ENOENT || error == ENOTDIR ? FileBookmarkError::notFound : FileBookmarkError::unavailable);
}

} // namespace

QString sentence(FileBookmarkError error)
{
    switch (error) {
    case FileBookmarkError::invalidData:
        return QStringLiteral("The saved reference to this item is damaged. Choose this item again.");
    case FileBookmarkError::notFound:
        return QStringLiteral("This item was moved or deleted, or its drive is not connected. Reconnect the drive or choose this item again.");
    case FileBookmarkError::unavailable:
        return QStringLiteral("This item cannot be read. Check that you can open it, or choose it again.");
    }
    return {};
}

FileItemValues readFileItemValues(const QString& path)
{
    const QString clean = cleanAbsolute(path);
    const QByteArray native = QFile::encodeName(clean);
    if (clean.isEmpty() || native.contains('\0'))
        fail(FileBookmarkError::unavailable);
    struct statx info {};
    if (::statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &info) != 0)
        failWithErrno(errno);
    FileItemValues values;
    values.name = clean == u"/" ? clean : lastComponent(clean);
    values.isDirectory = S_ISDIR(info.stx_mode);
    values.isRegularFile = S_ISREG(info.stx_mode);
    values.isSymbolicLink = S_ISLNK(info.stx_mode);
    return values;
}

// Unlike readFileItemValues, this follows a final link and so judges its target.
bool isReadableItem(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (native.contains('\0') || ::stat(native.constData(), &info) != 0)
        return false;
    const int wanted = S_ISDIR(info.st_mode) ? (R_OK | X_OK) : R_OK;
    // AT_EACCESS checks with the effective user and group, as opening the file would; plain access
    // uses the real ones.
    return ::faccessat(AT_FDCWD, native.constData(), wanted, AT_EACCESS) == 0;
}

QString identityPath(const QString& path)
{
    const QString clean = cleanAbsolute(path);
    if (clean.isEmpty() || clean == u"/")
        return clean;
    // Only the folder is resolved. With "/home/vid" linked to "/mnt/d", "/home/vid/a.mkv" becomes
    // "/mnt/d/a.mkv", and if a.mkv is itself a link it keeps its own name.
    const QString folder = parentOf(clean);
    QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = folder;
    return joined(resolved, lastComponent(clean));
}

QByteArray FileBookmark::create(const QString& path)
{
    // The links above the item must be resolved first because openWalk refuses them. An item that
    // is itself a link is still refused there and ends as unavailable.
    const QString canonical = identityPath(path);
    if (canonical.isEmpty())
        fail(FileBookmarkError::unavailable);
    UniqueFd fd = openWalk(canonical);
    if (!fd)
        failWithErrno(errno);
    FileIdentity identity;
    mode_t mode = 0;
    if (!identityOf(fd.get(), identity, &mode))
        failWithErrno(errno);

    QJsonObject record;
    record.insert(QStringLiteral("version"), currentVersion);
    record.insert(QStringLiteral("path"), canonical);
    // resolve reads neither the name nor the kind; it relies on the path, version and identity
    // numbers.
    record.insert(QStringLiteral("name"), canonical == u"/" ? canonical : lastComponent(canonical));
    record.insert(QStringLiteral("kind"), S_ISDIR(mode) ? QStringLiteral("folder")
                                          : S_ISREG(mode) ? QStringLiteral("file")
                                                          : QStringLiteral("other"));
    record.insert(QStringLiteral("device"), number(identity.device));
    record.insert(QStringLiteral("inode"), number(identity.inode));
    record.insert(QStringLiteral("mountID"), number(identity.mountID));
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// Checks neither version nor identity. Bytes that are not JSON give an empty object, then an empty
// path, so nothing is thrown.
QString FileBookmark::recordedPath(const QByteArray& data)
{
    return cleanAbsolute(QJsonDocument::fromJson(data).object().value(QStringLiteral("path")).toString());
}

FileBookmark::Resolution FileBookmark::resolve(const QByteArray& data)
{
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        fail(FileBookmarkError::invalidData);
    const QJsonObject record = document.object();
    const QJsonValue version = record.value(QStringLiteral("version"));
    FileIdentity recorded;
    const QString path = cleanAbsolute(record.value(QStringLiteral("path")).toString());
    // The whole record is checked before the disk is touched, so damaged data gives invalidData
    // whatever state the item is in.
    if (!version.isDouble() || version.toDouble() != currentVersion || path.isEmpty()
        || !parseNumber(record.value(QStringLiteral("device")), recorded.device)
        || !parseNumber(record.value(QStringLiteral("inode")), recorded.inode)
        || !parseNumber(record.value(QStringLiteral("mountID")), recorded.mountID))
        fail(FileBookmarkError::invalidData);

    // The root has no parent folder to search, so it can only be compared with its recorded
    // identity.
    if (path == u"/") {
        UniqueFd root = openWalk(path);
        FileIdentity current;
        if (!root || !identityOf(root.get(), current))
            fail(FileBookmarkError::notFound);
        return {path, !current.sameFile(recorded)};
    }

    const QString folder = parentOf(path);
    const QString name = lastComponent(path);
    // The folder is opened apart from the item so that a missing folder fails here, while a
    // missing name can still be searched for through this descriptor.
    UniqueFd folderFd = openWalk(folder);
    if (!folderFd)
        fail(FileBookmarkError::notFound);

    const QByteArray nativeName = QFile::encodeName(name);
    UniqueFd item(openStep(folderFd.get(), nativeName.constData(), false));
    if (item) {
        FileIdentity current;
        if (!identityOf(item.get(), current))
            fail(FileBookmarkError::notFound);
        // A remount gives the same file a new mount id: still the item, but worth recording anew.
        const bool sameMount = recorded.mountID == 0 || current.mountID == 0 || recorded.mountID == current.mountID;
        // With mount id 29 recorded and 31 now, the same inode resolves to the same path but
        // stale; a 0 on either side leaves the mount out of the decision.
        return {path, !current.sameFile(recorded) || !sameMount};
    }
    // Only a missing name starts the rename search. A link, an untriggered automount or a refused
    // folder at that name means something is there, so the item counts as not found.
    if (errno != ENOENT)
        fail(FileBookmarkError::notFound);

    const QString renamed = findRenamed(folderFd.get(), recorded);
    if (renamed.isEmpty())
        fail(FileBookmarkError::notFound);
    // If "/v/a.mkv" was renamed to "b.mkv", this gives "/v/b.mkv" and stale, so the caller knows
    // to make the record again.
    return {joined(folder, renamed), true};
}

// The walk refuses links in the folders too, so the path should be one that create or resolve
// produced. A relative path leaves the access ungranted.
FileAccess FileAccess::start(const QString& path)
{
    FileAccess access;
    const QString clean = cleanAbsolute(path);
    if (!clean.isEmpty())
        access.m_fd = openWalk(clean);
    return access;
}

} // namespace corvane::platform
