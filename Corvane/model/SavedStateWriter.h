#pragma once

// Writes the model's saved playback state into the user's property list off the GUI thread.
// A verified write reads the whole file again, writes it, flushes it and reads it back, which
// takes milliseconds with large values; the model only encodes and hands the bytes over. Writes
// run one at a time on their own queue; a key written again before its turn keeps only the
// newest value, and every caller of that key hears the newest write's answer.

#include "Corvane/common/SerialQueue.h"
#include "maker-framework/UserDefaults.h"

#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>
#include <vector>

namespace corvane {

class SavedStateWriter {
public:
    static constexpr char queueLabel[] = "com.vossikhq.Corvane.saved-state";

    explicit SavedStateWriter(vossik::UserDefaults defaults);
    // Writes what is still queued, then returns.
    ~SavedStateWriter() = default;

    // Stores the value under the key (an invalid QVariant removes the key); the answer is true
    // once the value is in the file and read back.
    QFuture<bool> store(const QString& key, QVariant value);
    // Returns once every write handed over before the call has ended.
    void drain();

private:
    struct Pending {
        QVariant value;
        std::vector<std::shared_ptr<QPromise<bool>>> promises;
    };

    void write(const QString& key);

    vossik::UserDefaults m_defaults; // thread-safe by itself
    std::mutex m_mutex;              // guards m_pending
    QHash<QString, Pending> m_pending;
    SerialQueue m_queue{queueLabel}; // last: joined first, while the rest still exists
};

} // namespace corvane
