#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace vossik {

// What the framework knows of the application that hosts it. The application's bridge
// builds one at start-up and hands a copy to every framework service and window.
class VossikProduct {
public:
    // A present appStoreIdentifier must not be 0: that is a programming error and stops the
    // program.
    VossikProduct(QString bundleIdentifier, QString displayName, QString sku, QString family,
                  QString version, QString buildNumber, QUrl helpURL, QUrl productURL,
                  bool isPrerelease, std::optional<QDateTime> buildDate, QString distributionChannel,
                  std::optional<std::uint64_t> appStoreIdentifier, bool allowsProductRecommendations);

    const QString& bundleIdentifier() const { return m_bundleIdentifier; }
    const QString& displayName() const { return m_displayName; }
    const QString& sku() const { return m_sku; }
    const QString& family() const { return m_family; }
    const QString& version() const { return m_version; }
    const QString& buildNumber() const { return m_buildNumber; }
    const QUrl& helpURL() const { return m_helpURL; }
    const QUrl& productURL() const { return m_productURL; }
    bool isPrerelease() const { return m_isPrerelease; }
    const std::optional<QDateTime>& buildDate() const { return m_buildDate; }
    const QString& distributionChannel() const { return m_distributionChannel; }
    const std::optional<std::uint64_t>& appStoreIdentifier() const { return m_appStoreIdentifier; }
    bool allowsProductRecommendations() const { return m_allowsProductRecommendations; }

    bool isAppStoreDistribution() const;
    bool permitsExternalProductRecommendations() const;
    // The store's public page of the app, when it has an identifier there.
    std::optional<QUrl> appStoreProductURL() const;

    friend bool operator==(const VossikProduct&, const VossikProduct&) = default;

private:
    QString m_bundleIdentifier;
    QString m_displayName;
    QString m_sku;
    QString m_family;
    QString m_version;
    QString m_buildNumber;
    QUrl m_helpURL;
    QUrl m_productURL;
    bool m_isPrerelease;
    std::optional<QDateTime> m_buildDate;
    QString m_distributionChannel;
    std::optional<std::uint64_t> m_appStoreIdentifier;
    bool m_allowsProductRecommendations;
};

} // namespace vossik
