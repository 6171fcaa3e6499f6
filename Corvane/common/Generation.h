#pragma once

#include <QUuid>

#include <atomic>
#include <cstdint>

namespace corvane {

// A generation counter for stale-result checks: work captures the value of advance() (or
// current()) when it starts and drops its result when isCurrent() no longer holds.
class Generation {
public:
    std::uint64_t current() const noexcept { return m_value.load(std::memory_order_acquire); }
    std::uint64_t advance() noexcept { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    bool isCurrent(std::uint64_t token) const noexcept { return current() == token; }

private:
    std::atomic<std::uint64_t> m_value{0};
};

// A request token: a random UUID naming one asynchronous step. Not thread-safe by itself;
// owned by one thread (the GUI thread for the model's tokens).
class RequestToken {
public:
    QUuid renew() { return m_value = QUuid::createUuid(); }
    void clear() { m_value = QUuid(); }
    const QUuid& value() const noexcept { return m_value; }
    bool isCurrent(const QUuid& token) const noexcept { return !m_value.isNull() && m_value == token; }

private:
    QUuid m_value;
};

} // namespace corvane
