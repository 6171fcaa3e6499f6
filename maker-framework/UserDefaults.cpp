#include "maker-framework/UserDefaults.h"

#include "maker-framework/PreferenceValues.h"

namespace vossik {
namespace {

// The value when it is of exactly this kind (no conversions between kinds).
template <typename T>
std::optional<T> ofKind(const QVariant& value, QMetaType::Type kind)
{
    if (value.typeId() != kind)
        return std::nullopt;
    return value.value<T>();
}

} // namespace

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
    return ofKind<QByteArray>(object(key), QMetaType::QByteArray);
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const
{
    return ofKind<QDateTime>(object(key), QMetaType::QDateTime);
}

std::optional<QVariantList> UserDefaults::array(const QString& key) const
{
    return ofKind<QVariantList>(object(key), QMetaType::QVariantList);
}

std::optional<QVariantMap> UserDefaults::dictionary(const QString& key) const
{
    return ofKind<QVariantMap>(object(key), QMetaType::QVariantMap);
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
