#include "maker-framework/UserDefaults.h"

#include "maker-framework/PreferenceValues.h"

namespace vossik {

UserDefaults::UserDefaults(const QString& identifier, const QString& folder)
    : m_domain(std::make_shared<PreferenceDomain>(identifier, folder))
{
}

UserDefaults::UserDefaults(std::shared_ptr<PreferenceDomain> domain) : m_domain(std::move(domain)) {}

QVariant UserDefaults::object(const QString& key) const
{
    return m_domain->value(key);
}

bool UserDefaults::boolValue(const QString& key, bool defaultValue) const
{
    return preferenceValue::toBool(object(key)).value_or(defaultValue);
}

qint64 UserDefaults::integer(const QString& key, qint64 defaultValue) const
{
    return preferenceValue::toInteger(object(key)).value_or(defaultValue);
}

double UserDefaults::doubleValue(const QString& key, double defaultValue) const
{
    return preferenceValue::toDouble(object(key)).value_or(defaultValue);
}

QString UserDefaults::string(const QString& key, const QString& defaultValue) const
{
    return preferenceValue::toString(object(key)).value_or(defaultValue);
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QDateTime)
        return std::nullopt;
    return value.toDateTime();
}

std::optional<QVariantList> UserDefaults::array(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return value.toList();
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    const QVariant value = object(key);
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

bool UserDefaults::set(const QString& key, const QVariant& value)
{
    return setValues({{key, value}});
}

bool UserDefaults::remove(const QString& key)
{
    return setValues({{key, QVariant()}});
}

bool UserDefaults::setValues(const QVariantMap& values)
{
    const auto result = m_domain->apply(values);
    return result == PreferenceDomain::WriteResult::written || result == PreferenceDomain::WriteResult::unchanged;
}

} // namespace vossik
