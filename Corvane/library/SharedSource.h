#pragma once

#include "Corvane/library/LibraryNode.h"

#include <QString>
#include <QUrl>

namespace corvane {

// One shared root: a file or folder the user shares, under the id of its saved bookmark.
struct SharedSource {
    QString id;
    QString name;
    LibraryNode::Kind kind = LibraryNode::Kind::folder;
    QUrl url; // file URL with symbolic links resolved

    bool operator==(const SharedSource&) const = default;
};

} // namespace corvane
