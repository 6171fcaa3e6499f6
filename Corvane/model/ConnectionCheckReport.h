#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace corvane {

// The verdict of one step of the connection check.
enum class ConnectionCheckStatus {
    passed,  // the step works
    warning, // the step works partly or could not be confirmed
    failed,  // the step does not work
    skipped, // the step was not tested
};

// "passed", "warning", "failed" or "skipped": the coded form and the word the report shows.
QString rawValue(ConnectionCheckStatus status);
// The status a raw value names; nothing for any other text.
std::optional<ConnectionCheckStatus> connectionCheckStatus(const QString& rawValue);

// One verdict of the connection check. Titles and messages are the program's own sentences
// (the discovery step may carry the server's discovery warning); a check never names media,
// a path, an address, a code or a credential. `id` is the row's identity within a report.
struct ConnectionCheck {
    QString id;
    QString title;
    ConnectionCheckStatus status = ConnectionCheckStatus::skipped;
    QString message;

    bool operator==(const ConnectionCheck&) const = default;
};

// One finished connection check: when the local checks finished and the verdicts in display
// order.
struct ConnectionCheckReport {
    QDateTime checkedAt;
    QList<ConnectionCheck> checks;

    // The report as plain text for the clipboard: the title, the date in UTC, one
    // "[status] Title: message" line per check and the privacy sentence. Nothing is masked:
    // the checks hold only fixed sentences.
    QString redactedText() const;

    bool operator==(const ConnectionCheckReport&) const = default;
};

} // namespace corvane
