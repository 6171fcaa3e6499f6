#pragma once

#include "maker-framework/PreferenceDomain.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace vossik {

// The application's own user defaults: typed reads and verified writes over the
// preference domain of its identifier (the same domain the maker framework's store uses).
// Reads never fail: a missing value, a value of another kind or an unreadable file give the
// default. Any thread may use it.
class UserDefaults {
public:
    explicit UserDefaults(const QString& identifier, const QString& folder = {});
    explicit UserDefaults(std::shared_ptr<PreferenceDomain> domain);

    const std::shared_ptr<PreferenceDomain>& domain() const { return m_domain; }

    // The stored value; an invalid QVariant when there is none.
    QVariant object(const QString& key) const;

    bool boolValue(const QString& key, bool defaultValue = false) const;
    qint64 integer(const QString& key, qint64 defaultValue = 0) const;
    double doubleValue(const QString& key, double defaultValue = 0) const;
    QString string(const QString& key, const QString& defaultValue = {}) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    std::optional<QVariantList> array(const QString& key) const;
    std::optional<QVariantMap> dictionary(const QString& key) const;

    // Verified writes (see PreferenceDomain::apply); true when the value is stored. An
    // invalid QVariant removes the key; an empty text is stored as it is.
    bool set(const QString& key, const QVariant& value);
    bool remove(const QString& key);
    bool setValues(const QVariantMap& values);

private:
    std::shared_ptr<PreferenceDomain> m_domain;
};

} // namespace vossik
