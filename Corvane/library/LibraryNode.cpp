#include "Corvane/library/LibraryNode.h"

namespace corvane {

QString kindText(LibraryNode::Kind kind)
{
    return kind == LibraryNode::Kind::folder ? QStringLiteral("folder") : QStringLiteral("file");
}

std::optional<LibraryNode::Kind> kindFromText(const QString& text)
{
    if (text == u"file")
        return LibraryNode::Kind::file;
    if (text == u"folder")
        return LibraryNode::Kind::folder;
    return std::nullopt;
}

} // namespace corvane
