#include "maker-framework/VossikDiagnostics.h"

#include <QDateTime>
#include <QTextBoundaryFinder>

namespace vossik {
namespace {

// The first `count` user-perceived characters of `message`; never splits one.
QString firstCharacters(const QString& message, int count)
{
    // A character is at least one UTF-16 unit, so a short message needs no counting.
    if (message.size() <= count)
        return message;
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, message);
    int seen = 0;
    while (boundaries.toNextBoundary() != -1) {
        if (++seen == count)
            return message.left(boundaries.position());
    }
    return message;
}

} // namespace

VossikDiagnostics& VossikDiagnostics::shared()
{
    static VossikDiagnostics instance;
    return instance;
}

void VossikDiagnostics::record(const QString& message)
{
    // Formatting happens outside the lock; the lock only covers the append and the trim.
    QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    line += QLatin1String("  ");
    line += firstCharacters(message, maximumMessageCharacters);

    const std::lock_guard guard(m_lock);
    m_lines.push_back(std::move(line));
    while (m_lines.size() > static_cast<size_t>(maximumLines))
        m_lines.pop_front();
}

void VossikDiagnostics::clear()
{
    const std::lock_guard guard(m_lock);
    m_lines.clear();
}

QString VossikDiagnostics::text() const
{
    const std::lock_guard guard(m_lock);
    QString joined;
    bool first = true;
    for (const QString& line : m_lines) {
        if (!first)
            joined += QLatin1Char('\n');
        joined += line;
        first = false;
    }
    return joined;
}

} // namespace vossik
