#pragma once

#include "maker-framework/VossikProduct.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace vossik {

// The pages of the maker's website the framework knows, each with its address, menu title and
// menu symbol.
class VossikWebsiteDestination {
public:
    enum Case { website, products, account, createAccount, privacyPolicy, emailSubscriptions, deleteAccount };

    constexpr VossikWebsiteDestination(Case value) : m_value(value) {}

    // The destination whose raw value is exactly `raw`.
    static std::optional<VossikWebsiteDestination> fromRawValue(const QString& raw);
    // The seven destinations in declaration order.
    static QList<VossikWebsiteDestination> allCases();

    Case value() const { return m_value; }
    QString rawValue() const;
    // https://<the maker's host><path>, without query or fragment.
    QUrl url() const;
    QString menuTitle() const;
    QString menuSymbolName() const;
    // The products and e-mail subscription pages only for a product that allows
    // recommendations on the "retail" and "development" channels; the others always.
    bool isAvailable(const VossikProduct& product) const;

    friend bool operator==(VossikWebsiteDestination a, VossikWebsiteDestination b) { return a.m_value == b.m_value; }

private:
    Case m_value;
};

class VossikWebsiteURL {
public:
    VossikWebsiteURL() = delete;
    // An absolute https address on the maker's host (or that host without its "www." label),
    // without user, password, query or fragment, on no port or 443. The path is not judged.
    static bool isTrusted(const QUrl& url);
};

} // namespace vossik
