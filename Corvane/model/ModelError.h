#pragma once

#include <QString>

#include <exception>

namespace corvane {

// The model's own failures, shown in `notice`.
enum class SourceRemovalError {
    stillStreaming, // a connection kept streaming from a revoked source past the server's wait
    duplicate,      // a saved source names an item another saved source already shares
};

QString sentence(SourceRemovalError error);

// The user sentence of any failure the model's operations meet (the error's own sentence).
QString userSentence(const std::exception_ptr& error);

} // namespace corvane
