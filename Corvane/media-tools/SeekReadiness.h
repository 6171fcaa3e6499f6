#pragma once

#include <QString>

namespace corvane {

// Whether a file's own seek index can be reached cheaply over HTTP, and the sentence shown
// for it.
struct SeekReadiness {
    enum class Status {
        ready,       // an index was verified; a prepared copy is not needed
        recommended, // no usable or reachable index; a prepared copy is recommended
        unknown,     // the check could not decide, or does not apply to this container
        unsupported, // the file needs no seek index (still images)
    };

    Status status = Status::unknown;
    QString message;

    bool operator==(const SeekReadiness&) const = default;
};

// "ready", "recommended", "unknown", "unsupported".
QString rawValue(SeekReadiness::Status status);

} // namespace corvane
