#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

// The header fields of an SSDP message split at CRLF, read from the line after the first:
// each name is the text before the first colon, lower-cased but not trimmed (so "ST :" is
// another name than "ST:"); each value is the text after it with spaces and tabs trimmed.
// Nothing when a line has no colon or a name occurs twice. Empty lines are skipped, or end
// the fields (the rest is ignored) when `endAtEmptyLine`.
std::optional<QHash<QString, QString>> ssdpHeaderFields(const QStringList& lines, bool endAtEmptyLine);

} // namespace corvane
