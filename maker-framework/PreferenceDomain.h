#pragma once

// Stands in for the Mac's per-user preference domains (user defaults, CFPreferences): one
// typed domain per application identifier, kept as an XML property list named
// "<identifier>.plist" in the XDG config folder. The application's own settings and the
// maker framework's keys share the domain of the application's identifier.
//
// Reads see the file as it is now (other processes' writes included). Every write is a
// verified batch under an exclusive lock on "<identifier>.plist.lock": the file is read
// again, the changes are applied, the whole file is written atomically (0600), read back
// and compared. When the read-back differs, only the keys that still hold our new value
// get their previous value back, so a newer value written by someone else is never undone.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <optional>

namespace vossik {

class PreferenceDomain {
public:
    // The values an in-memory domain starts with; such a domain never touches the disk.
    struct InMemory {
        QVariantMap values;
    };

    enum class WriteResult {
        unchanged, // every change matched the stored value; nothing was written
        written,   // written, flushed and read back
        refused,   // an empty key or a value the file cannot keep exactly; nothing written
        failed,    // the write or its read-back failed; our keys were put back where possible
    };

    // Files larger than this are not read.
    static constexpr qint64 maximumFileSize = 32 * 1024 * 1024;

    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    static QString defaultFolder();

    // The identifier must be usable as a file name: letters, digits, ".", "-" and "_", not
    // beginning with "."; anything else throws std::invalid_argument. An empty folder means
    // defaultFolder(); missing folders are made with mode 0700 on the first write.
    explicit PreferenceDomain(QString identifier, QString folder = {});
    PreferenceDomain(QString identifier, InMemory memory);
    PreferenceDomain(const PreferenceDomain&) = delete;
    PreferenceDomain& operator=(const PreferenceDomain&) = delete;

    const QString& identifier() const { return m_identifier; }
    bool isInMemory() const { return m_memory.has_value(); }
    // The property-list file (empty for an in-memory domain).
    QString filePath() const;

    // The stored value of a key; an invalid QVariant when there is none or the file cannot
    // be read.
    QVariant value(const QString& key) const;
    // The stored values of those keys that have one; nothing when the file cannot be read.
    std::optional<QVariantMap> values(const QStringList& keys) const;
    // Everything stored; nothing when the file cannot be read.
    std::optional<QVariantMap> allValues() const;
    // Forgets what was read before; true when the domain can be read now.
    bool synchronize();

    // The verified batch write. An invalid QVariant removes its key. Dates are kept to
    // whole seconds (the precision of the file format).
    WriteResult apply(const QVariantMap& changes);

    // For tests: runs after a write, with the lock held and before the read-back, so a test
    // can play a writer that ignores the lock.
    void setAfterWriteHook(std::function<void()> hook);

private:
    struct Loaded {
        bool readable = true;
        QVariantMap values;
    };
    class Session;

    Loaded loadLocked() const;
    void noteProblemLocked(const QString& problem) const;

    const QString m_identifier;
    const QString m_folder;
    const QByteArray m_fileName;

    mutable std::mutex m_mutex; // guards everything below and serialises this object's writes
    std::optional<QVariantMap> m_memory;
    mutable QByteArray m_cachedBytes;
    mutable QVariantMap m_cachedValues;
    mutable bool m_cacheValid = false;
    mutable QString m_lastProblem;
    std::function<void()> m_afterWriteHook;
};

} // namespace vossik
