#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace vossik {

// The maker framework's only log: the newest 10,000 time-stamped lines, kept in memory for
// the life of the process, shown, cleared and saved by the debug log window. Any thread may
// record. Callers never pass secrets (passwords, tokens, keys, form bodies) to it.
class VossikDiagnostics {
public:
    static constexpr int maximumLines = 10'000;
    static constexpr int maximumMessageCharacters = 8'192; // user-perceived characters

    VossikDiagnostics() = default;
    VossikDiagnostics(const VossikDiagnostics&) = delete;
    VossikDiagnostics& operator=(const VossikDiagnostics&) = delete;

    // The process-wide log that the framework and the application use.
    static VossikDiagnostics& shared();

    // Appends "<UTC time stamp>  <message cut to 8,192 characters>"; never fails.
    void record(const QString& message);
    void clear();
    // Every line, oldest first, joined by "\n" (no line feed after the last).
    QString text() const;
    // Grows by one with every record and clear, so a viewer that remembers the number it
    // last showed can tell "nothing new" without building the text.
    std::uint64_t changeCount() const { return m_changes.load(std::memory_order_acquire); }

private:
    mutable std::mutex m_lock; // guards m_lines; m_changes is written under it
    std::deque<QString> m_lines;
    std::atomic<std::uint64_t> m_changes{0};
};

} // namespace vossik
