#include "maker-framework/VossikProduct.h"

#include <QtGlobal>

namespace vossik {

VossikProduct::VossikProduct(QString bundleIdentifier, QString displayName, QString sku, QString family,
                             QString version, QString buildNumber, QUrl helpURL, QUrl productURL,
                             bool isPrerelease, std::optional<QDateTime> buildDate,
                             QString distributionChannel, std::optional<std::uint64_t> appStoreIdentifier,
                             bool allowsProductRecommendations)
    : m_bundleIdentifier(std::move(bundleIdentifier))
    , m_displayName(std::move(displayName))
    , m_sku(std::move(sku))
    , m_family(std::move(family))
    , m_version(std::move(version))
    , m_buildNumber(std::move(buildNumber))
    , m_helpURL(std::move(helpURL))
    , m_productURL(std::move(productURL))
    , m_isPrerelease(isPrerelease)
    , m_buildDate(std::move(buildDate))
    , m_distributionChannel(std::move(distributionChannel))
    , m_appStoreIdentifier(appStoreIdentifier)
    , m_allowsProductRecommendations(allowsProductRecommendations)
{
    if (m_appStoreIdentifier && *m_appStoreIdentifier == 0)
        qFatal("VossikProduct: an App Store identifier of 0 is not an identifier");
}

bool VossikProduct::isAppStoreDistribution() const
{
    return m_distributionChannel == QLatin1String("appstore");
}

bool VossikProduct::permitsExternalProductRecommendations() const
{
    return m_allowsProductRecommendations
        && (m_distributionChannel == QLatin1String("retail") || m_distributionChannel == QLatin1String("development"));
}

std::optional<QUrl> VossikProduct::appStoreProductURL() const
{
    if (!m_appStoreIdentifier)
        return std::nullopt;
    return QUrl(QStringLiteral(VOSSIK_APP_STORE_PAGE) + QStringLiteral("id") + QString::number(*m_appStoreIdentifier));
}

} // namespace vossik
