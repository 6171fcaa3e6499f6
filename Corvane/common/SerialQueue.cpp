#include "Corvane/common/SerialQueue.h"

#include <pthread.h>

namespace corvane {

SerialQueue::SerialQueue(std::string label) : m_label(std::move(label))
{
    m_thread = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_wake.notify_one();
}

bool SerialQueue::isCurrent() const noexcept
{
    return std::this_thread::get_id() == m_thread.get_id();
}

std::string SerialQueue::shortThreadName(const std::string& label)
{
    const auto dot = label.find_last_of('.');
    std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
    if (name.empty())
        name = label;
    return name.substr(0, 15);
}

void SerialQueue::run()
{
    pthread_setname_np(pthread_self(), shortThreadName(m_label).c_str());
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            if (m_work.empty())
                return; // stopping and drained
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        work();
    }
}

} // namespace corvane
