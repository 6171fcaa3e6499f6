#pragma once

#include <QString>

namespace corvane {

// The errors of the local media server and of its parsers. Unlike most error codes this one
// carries a payload (the reason a listener could not start), so it is a small value type:
// `kind` says which case it is and `reason` holds the text of `cannotListen` only.
// Thrown as `Failure<StreamingError>`, e.g. `fail(StreamingError(StreamingError::invalidRequest))`.
struct StreamingError {
    enum Kind {
        cannotListen,
        invalidAddress,
        notRunning,
        invalidRequest,
        rangeNotSatisfiable,
        cancelled,
    };

    StreamingError(Kind kind) : kind(kind) {} // NOLINT(google-explicit-constructor): reads like an enum
    static StreamingError cannotListenBecause(const QString& reason)
    {
        StreamingError error(cannotListen);
        error.reason = reason;
        return error;
    }

    bool operator==(const StreamingError&) const = default;

    Kind kind;
    QString reason;
};

// The user's sentence for each case.
QString sentence(const StreamingError& error);

} // namespace corvane
