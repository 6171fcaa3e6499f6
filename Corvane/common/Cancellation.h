#pragma once

#include <exception>

namespace corvane {

// Thrown when an awaited operation ends because its caller asked it to stop, or because its
// result was no longer wanted. Every caller treats it as a silent end: it is never shown.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

} // namespace corvane
