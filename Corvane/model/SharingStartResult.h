#pragma once

#include <QString>

namespace corvane {

// The outcome of one attempt to start the server for the current sharing wish.
struct SharingStartResult {
    enum class Kind {
        started,    // the server runs for the current wish
        superseded, // the attempt no longer matters (newer network event, shutdown, wish withdrawn)
        failed,     // the server could not start; `message` is the user's text
    };
    Kind kind = Kind::superseded;
    QString message;

    static SharingStartResult started() { return {Kind::started, {}}; }
    static SharingStartResult superseded() { return {Kind::superseded, {}}; }
    static SharingStartResult failed(QString message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const SharingStartResult&) const = default;
};

} // namespace corvane
