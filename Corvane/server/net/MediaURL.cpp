#include "Corvane/server/net/MediaURL.h"

#include "Corvane/server/net/IPv6Address.h"

namespace corvane {

namespace {

// "http://@host" has an empty user that QUrl does not report; the "@" still says the URL
// carries user information.
bool hasUserInformation(const QUrl& url)
{
    return !url.userName().isEmpty() || !url.password().isEmpty() || url.authority().contains(u'@');
}

int effectivePort(const QUrl& url, const QString& scheme)
{
    return url.port(scheme == u"https" ? 443 : 80);
}

bool sameComponent(bool firstPresent, const QString& first, bool secondPresent, const QString& second)
{
    return firstPresent == secondPresent && (!firstPresent || first == second);
}

} // namespace

bool sameMediaURL(const std::optional<QUrl>& first, const std::optional<QUrl>& second)
{
    if (!first || !second)
        return false;
    if (*first == *second)
        return true;
    const QUrl& a = *first;
    const QUrl& b = *second;
    if (!a.isValid() || !b.isValid())
        return false;

    const QString scheme = a.scheme().toLower();
    if ((scheme != u"http" && scheme != u"https") || scheme != b.scheme().toLower())
        return false;
    if (hasUserInformation(a) || hasUserInformation(b))
        return false;

    const auto hostA = IPv6Address::parse(a.host());
    const auto hostB = IPv6Address::parse(b.host());
    if (a.host().isEmpty() || b.host().isEmpty() || !hostA || !hostB || hostA->bytes != hostB->bytes)
        return false;
    if (!hostA->isLinkLocal() && hostA->scope != hostB->scope)
        return false;

    if (effectivePort(a, scheme) != effectivePort(b, scheme))
        return false;
    if (a.path(QUrl::FullyEncoded) != b.path(QUrl::FullyEncoded))
        return false;
    return sameComponent(a.hasQuery(), a.query(QUrl::FullyEncoded), b.hasQuery(), b.query(QUrl::FullyEncoded))
           && sameComponent(a.hasFragment(), a.fragment(QUrl::FullyEncoded), b.hasFragment(),
                            b.fragment(QUrl::FullyEncoded));
}

bool belongsToServer(const QUrl& url, const QUrl& runningURL, bool allowQueryAndFragment)
{
    if (!url.isValid() || hasUserInformation(url))
        return false;
    if (!allowQueryAndFragment && (url.hasQuery() || url.hasFragment()))
        return false;
    if (url.scheme() != runningURL.scheme())
        return false;

    const QString host = url.host();
    const QString serverHost = runningURL.host();
    if (host.isEmpty() || serverHost.isEmpty())
        return false;
    const auto address = IPv6Address::parse(host);
    const auto serverAddress = IPv6Address::parse(serverHost);
    if (address && serverAddress) {
        if (address->bytes != serverAddress->bytes)
            return false;
    } else if (host != serverHost) {
        return false;
    }
    return url.port() == runningURL.port();
}

} // namespace corvane
