/*
 * Converts check statuses to words and back, and renders a finished report as plain text.
 * rawValue() is the one table of words, used by the reverse lookup and the report lines alike.
 */
#include "Corvane/model/ConnectionCheckReport.h"

#include <QStringList>

namespace corvane {

QString rawValue(ConnectionCheckStatus status)
{
    switch (status) {
    case ConnectionCheckStatus::passed: return QStringLiteral("passed");
    case ConnectionCheckStatus::warning: return QStringLiteral("warning");
    case ConnectionCheckStatus::failed: return QStringLiteral("failed");
    case ConnectionCheckStatus::skipped: return QStringLiteral("skipped");
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return {};
}

std::optional<ConnectionCheckStatus> connectionCheckStatus(const QString& text)
{
    // The match is exact, so "Passed" gives nothing. A new status must join this list as well as
    // the switch, or its word could not be read back.
    for (const ConnectionCheckStatus status : {ConnectionCheckStatus::passed, ConnectionCheckStatus::warning,
                                               ConnectionCheckStatus::failed, ConnectionCheckStatus::skipped}) {
        if (text == rawValue(status))
            return status;
    }
    return std::nullopt;
}

QString ConnectionCheckReport::redactedText() const
{
    QStringList lines;
    lines.reserve(checks.size());
    for (const ConnectionCheck& check : checks)
        lines.append(u'[' + rawValue(check.status) + QStringLiteral("] ") + check.title + QStringLiteral(": ") + check.message);
    // Whatever the computer's time zone: UTC to the second with the "Z" suffix.
    const QString date = checkedAt.toUTC().toString(Qt::ISODate);
    return QStringLiteral("Corvane Connection Check\nChecked: ") + date + u'\n' + lines.join(u'\n')
        + QStringLiteral("\n\nThis local report excludes media names, paths, network addresses, playback history and "
                         "account credentials.\n");
}

} // namespace corvane
