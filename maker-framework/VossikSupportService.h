#pragma once

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikProduct.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>

namespace vossik {

// One support request (or crash report) as the user wrote it.
struct VossikSupportReport {
    QString name;
    QString email;
    QString subject;
    QString message;
    QString systemProfile; // empty when the user did not attach it
};

// Sends support requests to the maker's support endpoint as an HTML form and reads the
// one-line reply. Keeps no state between requests.
class VossikSupportService {
public:
    static constexpr qint64 replyLimit = 65'536;
    static constexpr qsizetype maximumNameCharacters = 160;
    static constexpr qsizetype maximumSubjectCharacters = 300;
    static constexpr qsizetype maximumMessageBytes = 100'000;
    static constexpr qsizetype maximumSystemProfileBytes = 100'000;

    explicit VossikSupportService(VossikProduct product);
    VossikSupportService(VossikProduct product, std::shared_ptr<VossikHTTPTransport> transport);

    // Checks the fields, posts them and returns the address of the page that shows the
    // received report, when the reply names an acceptable one. Throws VossikError (invalid:
    // a field breaks its limit, nothing is sent; service: the reply is not a success) and
    // passes the transport's errors and VossikCancelled on unchanged.
    QCoro::Task<std::optional<QUrl>> submit(VossikSupportReport report, std::stop_token stop = {}) const;

    // The parts of submit(), apart for tests.
    static bool isValid(const VossikSupportReport& report);
    static bool isEmailAddress(const QString& text);
    VossikForm form(const VossikSupportReport& report) const;
    // The receipt in an accepted reply; throws VossikError::service for a refused one.
    static std::optional<QUrl> receipt(const VossikHTTPResponse& response);

private:
    VossikProduct m_product;
    std::shared_ptr<VossikHTTPTransport> m_transport;
};

} // namespace vossik
