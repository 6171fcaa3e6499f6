#include "maker-framework/Characters.h"

#include <QTextBoundaryFinder>

namespace vossik::characters {
namespace {

// The UTF-16 position after the `count`-th character, or -1 when the text has fewer.
qsizetype endOfCharacter(const QString& text, qsizetype count)
{
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    while (boundaries.toNextBoundary() != -1) {
        if (++seen == count)
            return boundaries.position();
    }
    return -1;
}

} // namespace

QString first(const QString& text, qsizetype count)
{
    // A character is at least one UTF-16 unit, so a short text needs no counting.
    if (text.size() <= count)
        return text;
    if (count <= 0)
        return QString();
    const qsizetype end = endOfCharacter(text, count);
    return end < 0 ? text : text.left(end);
}

bool exceeds(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return false;
    if (limit <= 0)
        return !text.isEmpty();
    const qsizetype end = endOfCharacter(text, limit);
    return end >= 0 && end < text.size();
}

} // namespace vossik::characters
