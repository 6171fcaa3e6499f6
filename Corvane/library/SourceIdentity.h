#pragma once

#include "Corvane/library/LibraryNode.h"

#include <QtGlobal>

#include <sys/stat.h>

namespace corvane {

// The file a shared root (or a companion folder) was when it was granted: device, inode
// and kind. Linux device numbers are 64-bit and kept in full.
struct SourceIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    LibraryNode::Kind kind = LibraryNode::Kind::folder;

    bool operator==(const SourceIdentity&) const = default;

    static SourceIdentity of(const struct stat& info, LibraryNode::Kind kind)
    {
        return {static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino), kind};
    }

    // Whether a status describes this same file: same device and inode, and a directory for
    // a folder or a regular file for a file.
    bool matches(const struct stat& info) const
    {
        if (static_cast<quint64>(info.st_dev) != device || static_cast<quint64>(info.st_ino) != inode)
            return false;
        return kind == LibraryNode::Kind::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    }
};

} // namespace corvane
