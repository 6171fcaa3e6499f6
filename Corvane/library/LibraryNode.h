#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace corvane {

// One browsable item of the library as clients see it.
struct LibraryNode {
    enum class Kind { file, folder };

    QString id;        // "0" for the library's top container
    QString parentID;  // "0" for a root, "-1" for the top container
    QString sourceID;  // empty for the top container
    QString name;
    Kind kind = Kind::file;
    std::optional<qint64> size;    // files only
    std::optional<QString> mime;   // files only
    QString upnpClass;
    std::optional<QString> route;  // files only: the server path of the bytes
    std::optional<int> childCount; // only on the top container's own node

    bool operator==(const LibraryNode&) const = default;
};

// The raw text of a kind ("file", "folder"), as written in JSON.
QString kindText(LibraryNode::Kind kind);
// The kind named by its raw text; any other text gives nothing.
std::optional<LibraryNode::Kind> kindFromText(const QString& text);

// One page of browse results and the number of nodes before paging.
struct LibraryPage {
    QList<LibraryNode> nodes;
    int total = 0;

    bool operator==(const LibraryPage&) const = default;
};

} // namespace corvane
