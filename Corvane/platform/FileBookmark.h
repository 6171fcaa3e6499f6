#pragma once

// Stands in for the Mac's security-scoped bookmarks. Linux has no sandbox grant to keep, so
// a bookmark is a versioned record of what the user chose: the canonical path (links in its
// folders resolved, the item itself not followed), the name, the kind, and the identity of
// the item (device, inode and mount id). Resolving walks the recorded path one component at
// a time without following symbolic links and without triggering automounts, so a missing
// network share never hangs the walk and a link put in place later is never followed.
//
//   - the same item at the recorded path: resolved, not stale;
//   - another item (a new identity) at the recorded path: resolved to that path, stale;
//   - nothing at the path, but an entry with the recorded device and inode in the same
//     folder: the item was renamed there; resolved to the new name, stale;
//   - anything else (moved elsewhere, folder gone, drive not connected): not found, and the
//     user chooses the item again.
//
// "Start access" holds an O_PATH descriptor of the item for as long as access is held.

#include "Corvane/common/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace corvane::platform {

enum class FileBookmarkError {
    invalidData, // the bookmark bytes are not a record this program wrote
    notFound,    // the item is gone from where it was recorded, or its drive is not connected
    unavailable, // the item exists but its details cannot be read
};

QString sentence(FileBookmarkError error);

// Resource values of an item, read fresh and without following a final symbolic link.
struct FileItemValues {
    QString name;
    bool isDirectory = false;
    bool isRegularFile = false;
    bool isSymbolicLink = false;
};

// Reads the values of the item at an absolute path. Throws Failure<FileBookmarkError>
// (`notFound` when the item or a folder above it is missing, else `unavailable`).
FileItemValues readFileItemValues(const QString& path);

// Whether this process may read the item (a folder must also be searchable).
bool isReadableItem(const QString& path);

// The path that names one item whatever way it was reached: "." and ".." removed, every
// symbolic link in the folders above resolved, the item itself not followed. A folder that
// cannot be resolved is kept as written.
QString identityPath(const QString& path);

// The identity of an item at the moment its bookmark was made or resolved.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t mountID = 0; // 0 when the kernel does not report it

    bool sameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

class FileBookmark {
public:
    static constexpr int currentVersion = 1;

    // The bookmark data of the item at an absolute path. Throws Failure<FileBookmarkError>.
    static QByteArray create(const QString& path);

    struct Resolution {
        QString path;       // where the item is now
        bool stale = false; // the data no longer matches the item and should be made again
    };

    // Finds the item of bookmark data again (see the rules above). Throws
    // Failure<FileBookmarkError>: `invalidData` or `notFound`.
    static Resolution resolve(const QByteArray& data);
    // Where the item was recorded (where it comes back to be found again); empty for data this
    // program did not write.
    static QString recordedPath(const QByteArray& data);
};

// One held access to an item: an O_PATH descriptor opened by the link-free, automount-free
// walk. Stopping access closes it; so does destroying the object.
class FileAccess {
public:
    FileAccess() = default;

    // Never throws; the access is not granted when the item cannot be reached that way.
    static FileAccess start(const QString& path);

    bool isGranted() const { return m_fd.valid(); }
    int descriptor() const { return m_fd.get(); }
    void stop() { m_fd.reset(); }

private:
    UniqueFd m_fd;
};

} // namespace corvane::platform
