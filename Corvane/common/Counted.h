#pragma once

// A count written with its noun: "1 item", "2 items", "0 items".

#include <QString>

namespace corvane {

inline QString counted(qsizetype count, const QString& one, const QString& many)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

} // namespace corvane
