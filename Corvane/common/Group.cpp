#include "Corvane/common/Group.h"

#include <cassert>

namespace corvane {

void Group::enter()
{
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void Group::leave()
{
    bool empty = false;
    {
        std::lock_guard lock(m_mutex);
        assert(m_count > 0);
        if (m_count > 0)
            --m_count;
        empty = m_count == 0;
    }
    if (empty)
        m_empty.notify_all();
}

bool Group::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_empty.wait_for(lock, timeout, [this] { return m_count == 0; });
}

void Group::wait()
{
    std::unique_lock lock(m_mutex);
    m_empty.wait(lock, [this] { return m_count == 0; });
}

int Group::outstanding() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

} // namespace corvane
