#include "maker-framework/VossikPreferences.h"

#include "maker-framework/PreferenceValues.h"
#include "maker-framework/PropertyList.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"

namespace vossik {
namespace {

const QString unsupportedKeys = QStringLiteral("This settings file contains unsupported keys.");
const QString protectedSelection = QStringLiteral("This selection contains protected settings.");

} // namespace

VossikPreferences::VossikPreferences(const QString& bundleIdentifier, const QString& folder)
    : m_domain(std::make_shared<PreferenceDomain>(bundleIdentifier, folder))
{
}

VossikPreferences::VossikPreferences(const QString& bundleIdentifier, PreferenceDomain::InMemory memory)
    : m_domain(std::make_shared<PreferenceDomain>(bundleIdentifier, std::move(memory)))
{
}

VossikPreferences::VossikPreferences(std::shared_ptr<PreferenceDomain> domain) : m_domain(std::move(domain)) {}

const QSet<QString>& VossikPreferences::protectedKeys()
{
    // Bookkeeping of the update check, the announcements and the recommendation rotation:
    // carrying it to another computer would replay or hide the wrong things there.
    static const QSet<QString> keys{
        QStringLiteral("SoftwareUpdateLastCheck"),
        QStringLiteral("SoftwareUpdateLastMsg"),
        QStringLiteral("WebNoticesAcknowledged"),
        QStringLiteral("WebNoticesIgnored"),
        QStringLiteral("VossikNextRecommendation"),
    };
    return keys;
}

QVariant VossikPreferences::object(const QString& key) const
{
    const QMutexLocker guard(&m_lock);
    return m_domain->value(key);
}

QVariantMap VossikPreferences::storedValues(const QStringList& keys) const
{
    const QMutexLocker guard(&m_lock);
    const auto values = m_domain->values(keys);
    if (!values)
        throw VossikError::storage(QStringLiteral("The saved privacy settings could not be read."));
    return *values;
}

QVariant VossikPreferences::storedOrDefault(const QString& key) const
{
    const QMutexLocker guard(&m_lock);
    const QVariant stored = m_domain->value(key);
    return stored.isValid() ? stored : m_defaults.value(key);
}

bool VossikPreferences::boolValue(const QString& key, bool defaultValue) const
{
    return preferenceValue::toBool(storedOrDefault(key)).value_or(defaultValue);
}

QString VossikPreferences::string(const QString& key, const QString& defaultValue) const
{
    return preferenceValue::toString(storedOrDefault(key)).value_or(defaultValue);
}

double VossikPreferences::doubleValue(const QString& key, double defaultValue) const
{
    return preferenceValue::toDouble(storedOrDefault(key)).value_or(defaultValue);
}

qint64 VossikPreferences::integer(const QString& key, qint64 defaultValue) const
{
    return preferenceValue::toInteger(storedOrDefault(key)).value_or(defaultValue);
}

QVariant VossikPreferences::dictionary(const QString& key) const
{
    const QVariant value = storedOrDefault(key);
    return value.typeId() == QMetaType::QVariantMap ? value : QVariant();
}

QVariant VossikPreferences::data(const QString& key) const
{
    const QVariant value = storedOrDefault(key);
    return value.typeId() == QMetaType::QByteArray ? value : QVariant();
}

bool VossikPreferences::set(const QString& key, const QVariant& value)
{
    return applyValues({{key, value}});
}

bool VossikPreferences::setValues(const QVariantMap& values)
{
    return applyValues(values);
}

bool VossikPreferences::applyValues(const QVariantMap& changes)
{
    const QMutexLocker guard(&m_lock);
    QVariantMap normalised;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const QVariant& value = it.value();
        const bool emptyText = value.typeId() == QMetaType::QString && value.toString().isEmpty();
        const qsizetype keyBytes = it.key().toUtf8().size();
        if (keyBytes == 0 || keyBytes > maximumKeyBytes)
            return false;
        if (value.isValid() && !emptyText && !plist::isStorable(value))
            return false;
        normalised.insert(it.key(), emptyText ? QVariant() : value);
    }
    switch (m_domain->apply(normalised)) {
    case PreferenceDomain::WriteResult::unchanged:
    case PreferenceDomain::WriteResult::written:
        return true;
    case PreferenceDomain::WriteResult::refused:
        return false;
    case PreferenceDomain::WriteResult::failed:
        break;
    }
    VossikDiagnostics::shared().record(
        QStringLiteral("A preference change could not be verified; its previous values were restored where possible."));
    return false;
}

void VossikPreferences::registerDefaults(const QVariantMap& defaults)
{
    const QMutexLocker guard(&m_lock);
    m_defaults.insert(defaults);
}

bool VossikPreferences::synchronize()
{
    const QMutexLocker guard(&m_lock);
    return m_domain->synchronize();
}

bool VossikPreferences::equal(const QVariant& a, const QVariant& b)
{
    return plist::equal(a, b);
}

bool VossikPreferences::allowsSettingsTransfer(const QSet<QString>& keys)
{
    if (keys.intersects(protectedKeys()))
        return false;
    for (const QString& key : keys)
        if (key.startsWith(QLatin1String("Vossik.Activity.")))
            return false;
    return true;
}

QByteArray VossikPreferences::exportSettings(const QSet<QString>& keys) const
{
    if (!allowsSettingsTransfer(keys))
        throw VossikError::invalid(protectedSelection);
    QVariantMap collected;
    for (const QString& key : keys) {
        const QVariant value = object(key);
        if (value.isValid())
            collected.insert(key, value);
    }
    return plist::toXML(collected);
}

void VossikPreferences::importSettings(const QByteArray& data, const QSet<QString>& allowedKeys)
{
    if (data.size() > maximumImportBytes)
        throw VossikError::invalid(unsupportedKeys);
    const QVariant parsed = plist::fromXML(data, maximumImportBytes);
    if (parsed.typeId() != QMetaType::QVariantMap)
        throw VossikError::invalid(unsupportedKeys);
    const QVariantMap values = parsed.toMap();
    const QStringList keyList = values.keys();
    const QSet<QString> keys(keyList.begin(), keyList.end());
    if (!allowedKeys.contains(keys) || !allowsSettingsTransfer(keys))
        throw VossikError::invalid(unsupportedKeys);
    if (!setValues(values))
        throw VossikError::storage(QStringLiteral("The settings could not be saved. Their previous values were restored where possible."));
}

void VossikPreferences::resetSettings(const QSet<QString>& keys)
{
    if (!allowsSettingsTransfer(keys))
        throw VossikError::invalid(protectedSelection);
    QVariantMap removals;
    for (const QString& key : keys)
        removals.insert(key, QVariant());
    if (!applyValues(removals))
        throw VossikError::storage(QStringLiteral("The settings could not be reset. Their previous values were restored where possible."));
}

} // namespace vossik
