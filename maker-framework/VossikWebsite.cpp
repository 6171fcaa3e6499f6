/*
 * Describes the known pages of the maker's website through one table and checks whether an address
 * meets the rules for the maker's hosts. The accessors use the enum value as an index into rows,
 * so enum and table must keep the same order. url() takes its host from VossikHTTPClient, while
 * isTrusted() consults the list of VossikAnnouncementContent.
 */
#include "maker-framework/VossikWebsite.h"

#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikHTTPClient.h"

namespace vossik {
namespace {

// Holds pointers to literals so the table can be constexpr; the accessors build a QString by
// reading up to the terminating zero.
struct Row {
    const char16_t* raw;
    const char16_t* path;
    const char16_t* title;
    const char16_t* symbol;
};

// In the order of the cases.
constexpr Row rows[] = {
    {u"website", u"/", u"Vossik Website", u"globe"},
    {u"products", u"/products/", u"Other Vossik Apps", u"square.grid.2x2"},
    {u"account", u"/account/", u"Vossik Account\u2026", u"person.crop.circle"},
    {u"createAccount", u"/account/create.php", u"Create Vossik Account\u2026", u"person.crop.circle.badge.plus"},
    {u"privacyPolicy", u"/privacy.php", u"Privacy Policy", u"hand.raised"},
    {u"emailSubscriptions", u"/account/unsubscribe.php", u"Email Subscriptions\u2026", u"envelope"},
    {u"deleteAccount", u"/account/delete.php", u"Delete Vossik Account\u2026", u"person.crop.circle.badge.minus"},
};

} // namespace

std::optional<VossikWebsiteDestination> VossikWebsiteDestination::fromRawValue(const QString& raw)
{
    for (const VossikWebsiteDestination destination : allCases())
        if (destination.rawValue() == raw)
            return destination;
    return std::nullopt;
}

QList<VossikWebsiteDestination> VossikWebsiteDestination::allCases()
{
    // fromRawValue() searches this list, so a case missing here could not be found by its raw
    // value.
    return {website, products, account, createAccount, privacyPolicy, emailSubscriptions, deleteAccount};
}

QString VossikWebsiteDestination::rawValue() const
{
    return QString::fromUtf16(rows[m_value].raw);
}

QUrl VossikWebsiteDestination::url() const
{
    QUrl address;
    address.setScheme(QStringLiteral("https"));
    address.setHost(VossikHTTPClient::serviceHost());
    address.setPath(QString::fromUtf16(rows[m_value].path));
    return address;
}

QString VossikWebsiteDestination::menuTitle() const
{
    return QString::fromUtf16(rows[m_value].title);
}

QString VossikWebsiteDestination::menuSymbolName() const
{
    return QString::fromUtf16(rows[m_value].symbol);
}

bool VossikWebsiteDestination::isAvailable(const VossikProduct& product) const
{
    if (m_value != products && m_value != emailSubscriptions)
        return true;
    return product.permitsExternalProductRecommendations();
}

bool VossikWebsiteURL::isTrusted(const QUrl& url)
{
    // A relative address has no scheme of its own to judge, so it is refused with the invalid
    // ones.
    if (!url.isValid() || url.isRelative() || url.scheme().toLower() != QLatin1String("https"))
        return false;
    if (url.host().isEmpty() || !VossikAnnouncementContent::trustedHosts().contains(url.host().toLower()))
        return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty() || url.userInfo().size() > 0)
        return false;
    // Qt reports -1 when no port is written. `:443` passes, `:8443` does not.
    if (url.port() != -1 && url.port() != 443)
        return false;
    // An empty query or fragment ("…?" or "…#") counts as present.
    return !url.hasQuery() && !url.hasFragment();
}

} // namespace vossik
