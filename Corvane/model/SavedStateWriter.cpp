/*
 * Coalesces saved values by key: the first store of a key queues one job, and later stores before
 * that job runs only replace the value and add a promise, which write then settles together.
 */
#include "Corvane/model/SavedStateWriter.h"

namespace corvane {

SavedStateWriter::SavedStateWriter(vossik::UserDefaults defaults) : m_defaults(std::move(defaults)) {}

QFuture<bool> SavedStateWriter::store(const QString& key, QVariant value)
{
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();
    bool queued;
    {
        std::lock_guard guard(m_mutex);
        queued = m_pending.contains(key);
        Pending& pending = m_pending[key];
        pending.value = std::move(value);
        pending.promises.push_back(std::move(promise));
    }
    if (!queued)
        m_queue.async([this, key] { write(key); });
    return answer;
}

void SavedStateWriter::write(const QString& key)
{
    Pending pending;
    {
        std::lock_guard guard(m_mutex);
        // Once the entry is taken, a new store of this key finds nothing pending and queues its
        // own job.
        pending = m_pending.take(key);
    }
    const bool stored = m_defaults.set(key, pending.value);
    for (const auto& promise : pending.promises) {
        promise->addResult(stored);
        promise->finish();
    }
}

void SavedStateWriter::drain()
{
    m_queue.sync([] {});
}

} // namespace corvane
