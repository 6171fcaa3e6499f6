#pragma once

#include "maker-framework/PreferenceDomain.h"

#include <QByteArray>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace vossik {

// The maker framework's one store of settings and small saved state. It reads and writes
// the preference domain of the application's identifier directly (no cached defaults
// object), and every write is a verified batch: validated first, written, flushed, read
// back, and undone when the read-back differs. Any thread may use it.
class VossikPreferences {
public:
    // Persistent store over the domain of `bundleIdentifier` (folder as PreferenceDomain).
    explicit VossikPreferences(const QString& bundleIdentifier, const QString& folder = {});
    // In-memory store; the identifier plays no part in storage.
    VossikPreferences(const QString& bundleIdentifier, PreferenceDomain::InMemory memory);
    // Over a domain object shared with the application's own user defaults.
    explicit VossikPreferences(std::shared_ptr<PreferenceDomain> domain);
    VossikPreferences(const VossikPreferences&) = delete;
    VossikPreferences& operator=(const VossikPreferences&) = delete;

    const QString& bundleIdentifier() const { return m_domain->identifier(); }
    const std::shared_ptr<PreferenceDomain>& domain() const { return m_domain; }

    // Keys that are framework-internal state and never travel through a settings file.
    static const QSet<QString>& protectedKeys();

    // Raw reads; registered defaults are not consulted. An invalid QVariant is "absent".
    QVariant object(const QString& key) const;
    // Throws VossikError::storage when the domain cannot be read.
    QVariantMap storedValues(const QStringList& keys) const;

    // Typed reads: the stored value, else the registered default, read by the rules of
    // PreferenceValues.h; `defaultValue` when neither exists or reads.
    bool boolValue(const QString& key, bool defaultValue) const;
    QString string(const QString& key, const QString& defaultValue) const;
    double doubleValue(const QString& key, double defaultValue) const;
    qint64 integer(const QString& key, qint64 defaultValue) const;
    // A dictionary or data value, else an invalid QVariant.
    QVariant dictionary(const QString& key) const;
    QVariant data(const QString& key) const;

    // Verified batch writes; true on success. An invalid QVariant or an empty text removes
    // the key.
    bool set(const QString& key, const QVariant& value);
    bool setValues(const QVariantMap& values);
    bool applyValues(const QVariantMap& changes);

    void registerDefaults(const QVariantMap& defaults);
    bool synchronize();

    // The stored values of the keys as an XML property list. Throws VossikError::invalid
    // for a selection the transfer rule refuses.
    QByteArray exportSettings(const QSet<QString>& keys) const;
    // Throws VossikError (invalid: too large, not a dictionary, a key not allowed; storage:
    // the write was not verified) or PropertyListError (not a property list).
    void importSettings(const QByteArray& data, const QSet<QString>& allowedKeys);
    void resetSettings(const QSet<QString>& keys);

    static bool equal(const QVariant& a, const QVariant& b);
    static bool allowsSettingsTransfer(const QSet<QString>& keys);

    static constexpr int maximumKeyBytes = 1024;
    static constexpr qsizetype maximumImportBytes = 2'000'000;

private:
    QVariant storedOrDefault(const QString& key) const;

    std::shared_ptr<PreferenceDomain> m_domain;
    mutable QRecursiveMutex m_lock; // guards m_defaults; held for a whole batch
    QVariantMap m_defaults;
};

} // namespace vossik
