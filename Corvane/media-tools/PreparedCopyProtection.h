#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane {

class PreparedCopyReader;

// Whether one prepared copy may be deleted now. A copy is protected while a stream reads it
// (it holds a PreparedCopyReader), while its owner has pinned it, and for a grace period
// after the last reader came or went. Once retired, a copy admits no new reader and never
// becomes unretired; readers already held keep working and keep it protected until released.
//
// Shared by the preparation service (which creates one per copy, pins it, asks before
// deleting) and the media server's connection threads (which take readers). Every field is
// guarded by the protection's own lock; `changed` runs after that lock is released, so it may
// call back into the protection.
class PreparedCopyProtection : public std::enable_shared_from_this<PreparedCopyProtection> {
public:
    // Seconds; by default the monotonic clock (it does not run while the computer sleeps).
    using Clock = std::function<double()>;
    using Changed = std::function<void()>;

    static double uptime();

    // A negative or NaN grace period becomes 0. `owner` is kept alive as long as the protection
    // lives (the preparation service passes the run folder, so its lease outlives every copy of
    // it that can still be read).
    static std::shared_ptr<PreparedCopyProtection> make(double recentUseGrace,
                                                         std::shared_ptr<const void> owner = nullptr,
                                                         Clock clock = &uptime);
    PreparedCopyProtection(const PreparedCopyProtection&) = delete;
    PreparedCopyProtection& operator=(const PreparedCopyProtection&) = delete;

    double gracePeriod() const noexcept { return m_gracePeriod; }

    // Readers, then retirement, then the pin, then the grace period since the last request
    // (at exactly the grace period the copy is no longer protected).
    bool isProtected() const;
    // A new hold on the copy, or nothing when it is retired.
    std::unique_ptr<PreparedCopyReader> acquireReader();
    // Retires the copy when no reader holds it and either `ignoreRecentActivity` is set, it is
    // retired already, or nothing protects it now. Returns whether it is retired.
    bool retireIfUnused(bool ignoreRecentActivity);
    // The clock value of the last reader start or end, or of the creation when none came yet
    // (what least-recently-used eviction orders by).
    double lastUse() const;

    // ---- The owner's side -----------------------------------------------------------------
    void setPinned(bool pinned);
    bool isPinned() const;
    // Retires the copy whatever holds it (readers already held keep working).
    void retire();
    bool isRetired() const;
    // Installed by the owner; runs after every change of the reader count, outside the lock.
    void setChanged(Changed changed);
    int readers() const;

private:
    friend class PreparedCopyReader;

    PreparedCopyProtection(double recentUseGrace, std::shared_ptr<const void> owner, Clock clock);
    bool isProtectedLocked() const;
    void releaseReader();

    mutable std::mutex m_lock; // guards every field below except the fixed ones
    const double m_gracePeriod;
    const Clock m_clock;
    const std::shared_ptr<const void> m_ownerLifetime;
    int m_readers = 0;
    bool m_pinned = false;
    bool m_retired = false;
    std::optional<double> m_lastRequest;
    double m_createdAt = 0;
    Changed m_changed;
};

// One stream's hold on a prepared copy. release() ends it (a second call does nothing);
// destroying the reader releases it as well.
class PreparedCopyReader {
public:
    explicit PreparedCopyReader(std::shared_ptr<PreparedCopyProtection> protection);
    ~PreparedCopyReader();
    PreparedCopyReader(const PreparedCopyReader&) = delete;
    PreparedCopyReader& operator=(const PreparedCopyReader&) = delete;

    void release();

private:
    std::mutex m_lock; // guards m_protection
    std::shared_ptr<PreparedCopyProtection> m_protection;
};

} // namespace corvane
