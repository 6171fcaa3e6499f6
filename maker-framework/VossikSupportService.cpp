/*
 * Takes a user's support report through checking, posting and reading of the reply. submit() runs
 * the steps in a fixed order: isValid() stops a bad report before anything is sent, form() builds
 * the fields, the transport makes the request, and receipt() throws on a refusal or gives the
 * address of the receipt page. The helpers above the class serve isValid() and isEmailAddress().
 */
#include "maker-framework/VossikSupportService.h"

#include "maker-framework/Characters.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikSystemInfo.h"

#include <QStringDecoder>

namespace vossik {
namespace {

const QString invalidSentence = QStringLiteral("Enter your name, email, subject, and a description of the issue.");
const QString refusedSentence = QStringLiteral("The support report could not be submitted. Please try again.");

// Trimmed of white space and line breaks, as the emptiness tests and the reply want.
bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

// Accepts 1 to 63 characters, with hyphens inside only: "a-b" passes, "-ab" does not. Letters and
// digits beyond ASCII pass too. The emptiness test has to come first, because front() and back()
// need a character.
bool isDomainLabel(QStringView label)
{
    if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
        return false;
    for (const QChar c : label) {
        if (!(c.isLetterOrNumber() || c == u'-'))
            return false;
    }
    return true;
}

} // namespace

VossikSupportService::VossikSupportService(VossikProduct product)
    : VossikSupportService(std::move(product), std::make_shared<VossikHTTPClient>())
{
}

VossikSupportService::VossikSupportService(VossikProduct product, std::shared_ptr<VossikHTTPTransport> transport)
    : m_product(std::move(product)), m_transport(std::move(transport))
{
}

bool VossikSupportService::isEmailAddress(const QString& text)
{
    // One "@" between a local part of printable characters and a host name of at least
    // two labels; no spaces or controls anywhere, and within the lengths mail allows.
    if (text.size() > 254)
        return false;
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at > 64 || at == text.size() - 1)
        return false;
    const QStringView local = QStringView(text).left(at);
    for (const QChar c : local) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'@' || c == u'"' || c == u'(' || c == u')'
            || c == u'<' || c == u'>' || c == u',' || c == u';' || c == u':' || c == u'\\' || c == u'[' || c == u']')
            return false;
    }
    if (local.startsWith(u'.') || local.endsWith(u'.') || local.contains(u".."))
        return false;
    // split() keeps empty pieces, so a doubled or trailing dot yields an empty label that
    // isDomainLabel() refuses.
    const QList<QStringView> labels = QStringView(text).mid(at + 1).split(u'.');
    if (labels.size() < 2)
        return false;
    for (const QStringView label : labels) {
        if (!isDomainLabel(label))
            return false;
    }
    return true;
}

bool VossikSupportService::isValid(const VossikSupportReport& report)
{
    // Name and subject are limited in characters, message and profile in UTF-8 bytes. A message of
    // 60,000 "é" takes 120,000 bytes and is refused although it has fewer than 100,000 characters.
    // An empty profile passes.
    return !isBlank(report.name) && !characters::exceeds(report.name, maximumNameCharacters)
        && isEmailAddress(report.email)
        && !report.subject.isEmpty() && !characters::exceeds(report.subject, maximumSubjectCharacters)
        && !isBlank(report.message) && report.message.toUtf8().size() <= maximumMessageBytes
        && report.systemProfile.toUtf8().size() <= maximumSystemProfileBytes;
}

VossikForm VossikSupportService::form(const VossikSupportReport& report) const
{
    // The texts go out as typed, since isBlank() trims only a copy for its test. The crash log
    // field is present but empty in each report.
    return {
        {QStringLiteral("reporttype"), QStringLiteral("bugreport")},
        {QStringLiteral("appname"), m_product.sku()},
        {QStringLiteral("appversion"), m_product.version()},
        {QStringLiteral("sysversion"), VossikSystemInfo::operatingSystemVersionString()},
        {QStringLiteral("systemprofile"), report.systemProfile},
        {QStringLiteral("name"), report.name},
        {QStringLiteral("email"), report.email},
        {QStringLiteral("subject"), report.subject},
        {QStringLiteral("message"), report.message},
        {QStringLiteral("crashlog"), QString()},
        {QStringLiteral("contact_us_style"), QStringLiteral("y")},
    };
}

std::optional<QUrl> VossikSupportService::receipt(const VossikHTTPResponse& response)
{
    // Stateless makes a sequence cut off at the end of the body count as an error instead of being
    // held for more input. Decoding happens when the result becomes a QString, so hasError() must
    // be asked after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString body = decoder.decode(response.body);
    const QString trimmed = body.trimmed();
    if (response.status < 200 || response.status > 299 || decoder.hasError()
        || !trimmed.startsWith(QLatin1String("success")))
        throw VossikError::service(refusedSentence);
    // 7 is the length of "success". A bare "success" leaves nothing here, which means an accepted
    // report without a page, not a failure.
    const QString address = trimmed.mid(7).trimmed();
    if (address.isEmpty())
        return std::nullopt;
    // The scheme is compared as written: QUrl would fold "HTTPS" to lower case.
    const QUrl url(address, QUrl::StrictMode);
    // The page must be on the service's own host, over https and without user name or password.
    // Another address gives none instead of an error, because the report itself has already been
    // accepted.
    if (!address.startsWith(QLatin1String("https:")) || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || url.host() != VossikHTTPClient::serviceHost() || !url.userName().isEmpty() || !url.password().isEmpty())
        return std::nullopt;
    return url;
}

// The report is taken by value so that it lives in the coroutine's frame. Errors, the one for an
// invalid report included, reach the caller when the task is awaited.
QCoro::Task<std::optional<QUrl>> VossikSupportService::submit(VossikSupportReport report, std::stop_token stop) const
{
    if (!isValid(report))
        throw VossikError::invalid(invalidSentence);
    // Everything the request needs is copied before the first suspension.
    const std::shared_ptr<VossikHTTPTransport> transport = m_transport;
    VossikForm fields = form(report);
    const VossikHTTPResponse response = co_await transport->request(
        VossikHTTPClient::serviceURL(QStringLiteral("/postback/bugreporter.php")), QStringLiteral("POST"),
        std::move(fields), replyLimit, std::move(stop));
    co_return receipt(response);
}

} // namespace vossik
