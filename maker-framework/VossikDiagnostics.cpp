#include "maker-framework/VossikDiagnostics.h"

#include "maker-framework/Characters.h"

#include <QDateTime>

namespace vossik {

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
    line += characters::first(message, maximumMessageCharacters);

    const std::lock_guard guard(m_lock);
    m_lines.push_back(std::move(line));
    while (m_lines.size() > static_cast<size_t>(maximumLines))
        m_lines.pop_front();
    m_changes.fetch_add(1, std::memory_order_release);
}

void VossikDiagnostics::clear()
{
    const std::lock_guard guard(m_lock);
    m_lines.clear();
    m_changes.fetch_add(1, std::memory_order_release);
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
