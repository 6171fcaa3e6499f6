#include "Corvane/media-tools/PreparedCopyProtection.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace corvane {

double PreparedCopyProtection::uptime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<PreparedCopyProtection> PreparedCopyProtection::make(double recentUseGrace,
                                                                     std::shared_ptr<const void> owner, Clock clock)
{
    return std::shared_ptr<PreparedCopyProtection>(
        new PreparedCopyProtection(recentUseGrace, std::move(owner), std::move(clock)));
}

PreparedCopyProtection::PreparedCopyProtection(double recentUseGrace, std::shared_ptr<const void> owner, Clock clock)
    : m_gracePeriod(std::isnan(recentUseGrace) || recentUseGrace < 0 ? 0.0 : recentUseGrace),
      m_clock(clock ? std::move(clock) : Clock(&uptime)),
      m_ownerLifetime(std::move(owner)),
      m_createdAt(m_clock())
{
}

bool PreparedCopyProtection::isProtectedLocked() const
{
    if (m_readers >= 1)
        return true;
    if (m_retired)
        return false;
    if (m_pinned)
        return true;
    if (!m_lastRequest)
        return false;
    return m_gracePeriod > m_clock() - *m_lastRequest;
}

bool PreparedCopyProtection::isProtected() const
{
    std::lock_guard guard(m_lock);
    return isProtectedLocked();
}

std::unique_ptr<PreparedCopyReader> PreparedCopyProtection::acquireReader()
{
    Changed changed;
    {
        std::lock_guard guard(m_lock);
        if (m_retired)
            return nullptr;
        ++m_readers;
        m_lastRequest = m_clock();
        changed = m_changed;
    }
    auto reader = std::make_unique<PreparedCopyReader>(shared_from_this());
    if (changed)
        changed();
    return reader;
}

void PreparedCopyProtection::releaseReader()
{
    Changed changed;
    {
        std::lock_guard guard(m_lock);
        if (m_readers <= 0)
            return;
        --m_readers;
        m_lastRequest = m_clock();
        changed = m_changed;
    }
    if (changed)
        changed();
}

bool PreparedCopyProtection::retireIfUnused(bool ignoreRecentActivity)
{
    std::lock_guard guard(m_lock);
    if (m_readers == 0 && (ignoreRecentActivity || m_retired || !isProtectedLocked())) {
        m_retired = true;
        return true;
    }
    return false;
}

double PreparedCopyProtection::lastUse() const
{
    std::lock_guard guard(m_lock);
    return m_lastRequest.value_or(m_createdAt);
}

void PreparedCopyProtection::setPinned(bool pinned)
{
    std::lock_guard guard(m_lock);
    m_pinned = pinned;
}

bool PreparedCopyProtection::isPinned() const
{
    std::lock_guard guard(m_lock);
    return m_pinned;
}

void PreparedCopyProtection::retire()
{
    std::lock_guard guard(m_lock);
    m_retired = true;
}

bool PreparedCopyProtection::isRetired() const
{
    std::lock_guard guard(m_lock);
    return m_retired;
}

void PreparedCopyProtection::setChanged(Changed changed)
{
    std::lock_guard guard(m_lock);
    m_changed = std::move(changed);
}

int PreparedCopyProtection::readers() const
{
    std::lock_guard guard(m_lock);
    return m_readers;
}

PreparedCopyReader::PreparedCopyReader(std::shared_ptr<PreparedCopyProtection> protection)
    : m_protection(std::move(protection))
{
}

PreparedCopyReader::~PreparedCopyReader()
{
    release();
}

void PreparedCopyReader::release()
{
    std::shared_ptr<PreparedCopyProtection> protection;
    {
        // The reader's lock and the protection's are taken one after the other, never nested.
        std::lock_guard guard(m_lock);
        protection = std::exchange(m_protection, nullptr);
    }
    if (protection)
        protection->releaseReader();
}

} // namespace corvane
