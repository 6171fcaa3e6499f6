// The PKCE request: RFC 7636's example, the authorization URL, the checks of every argument and
// of the callback.

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikSecurity.h"
#include "maker-framework/VossikWebAuthentication.h"

#include "tests/support/QtPrinting.h"

#include <QUrlQuery>

#include <functional>

#include <gtest/gtest.h>

namespace vossik {
namespace {

const QString verifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"); // RFC 7636, Appendix B
const QString state = QStringLiteral("af0ifjsldkjAF0IFJSLDKJ-._~0123456789abcdefgh");
const QString redirect = QStringLiteral("com.example.Player://sign-in.Example/done");

QString host()
{
    return VossikHTTPClient::serviceHost();
}

QUrl endpoint(const QString& text = QStringLiteral("https://%1/oauth/authorize"))
{
    return QUrl(text.arg(host()));
}

VossikPKCERequest request(const QString& scope = QStringLiteral("account"))
{
    return VossikPKCERequest(endpoint(), QStringLiteral("player-mac"), redirect, scope, verifier, state);
}

std::optional<VossikSecurityError::Kind> failure(const std::function<void()>& make)
{
    try {
        make();
    } catch (const VossikSecurityError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(VossikPKCERequest, ChallengeOfTheRFCExampleAndTheAuthorizationURL)
{
    EXPECT_EQ(VossikPKCERequest::challenge(verifier), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));

    const QString scope = QStringLiteral("account read+write&more=1 #x");
    const VossikPKCERequest made = request(scope);
    const QUrl url = made.authorizationURL();
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.host(), host());
    EXPECT_EQ(url.path(), QStringLiteral("/oauth/authorize"));
    const QList<std::pair<QString, QString>> expected{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), QStringLiteral("player-mac")},
        {QStringLiteral("redirect_uri"), redirect},
        {QStringLiteral("scope"), scope},
        {QStringLiteral("state"), state},
        {QStringLiteral("code_challenge"), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM")},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
    };
    EXPECT_EQ(QUrlQuery(url).queryItems(QUrl::FullyDecoded), expected);
    // No "+" or "&" of a value reaches the query unencoded.
    EXPECT_TRUE(url.query(QUrl::FullyEncoded).contains(QStringLiteral("scope=account%20read%2Bwrite%26more%3D1%20%23x")))
        << url.query(QUrl::FullyEncoded);
    EXPECT_EQ(made.redirectURL(), redirect);
    EXPECT_EQ(made.callbackScheme(), QStringLiteral("com.example.Player"));
}

TEST(VossikPKCERequest, FreshVerifierAndStateAreUnreservedAndDiffer)
{
    const VossikPKCERequest first(endpoint(), QStringLiteral("player-mac"), redirect, QStringLiteral("account"));
    const VossikPKCERequest second(endpoint(), QStringLiteral("player-mac"), redirect, QStringLiteral("account"));
    for (const QString& value : {first.codeVerifier(), first.state(), second.codeVerifier()}) {
        EXPECT_EQ(value.size(), 43);
        EXPECT_TRUE(VossikPKCERequest::unreserved(value));
    }
    EXPECT_NE(first.codeVerifier(), first.state());
    EXPECT_NE(first.codeVerifier(), second.codeVerifier());
    EXPECT_EQ(QUrlQuery(first.authorizationURL()).queryItemValue(QStringLiteral("code_challenge")),
              VossikPKCERequest::challenge(first.codeVerifier()));
}

TEST(VossikPKCERequest, EveryArgumentIsCheckedBeforeAnythingOpens)
{
    const QString bare = host().startsWith(QLatin1String("www.")) ? host().mid(4) : host();
    struct Arguments {
        QUrl endpoint = ::vossik::endpoint();
        QString clientID = QStringLiteral("player-mac");
        QString redirect = ::vossik::redirect;
        QString scope = QStringLiteral("account");
        QString verifier = ::vossik::verifier;
        QString state = ::vossik::state;
    };
    struct Case {
        const char* name;
        bool accepted;
        std::function<void(Arguments&)> change;
    };
    const QString longest(128, QLatin1Char('a'));
    const Case cases[] = {
        {"valid", true, [](Arguments&) {}},
        {"port 443 written out", true, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("https://%1:443/oauth")); }},
        {"bare domain in capitals", true, [&](Arguments& a) { a.endpoint = QUrl(QStringLiteral("HTTPS://") + bare.toUpper() + QStringLiteral("/x")); }},
        {"longest values", true, [&](Arguments& a) {
             a.clientID = QString(256, QLatin1Char('c'));
             a.scope = QString(512, QLatin1Char('s'));
             a.verifier = a.state = longest;
         }},
        {"other port", false, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("https://%1:8443/oauth")); }},
        {"plain http", false, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("http://%1/oauth")); }},
        {"endpoint with a query", false, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("https://%1/oauth?x=1")); }},
        {"endpoint with a fragment", false, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("https://%1/oauth#x")); }},
        {"endpoint with a user", false, [](Arguments& a) { a.endpoint = endpoint(QStringLiteral("https://me@%1/oauth")); }},
        {"other host", false, [](Arguments& a) { a.endpoint = QUrl(QStringLiteral("https://sign-in.example.com/oauth")); }},
        {"client ID of 257 bytes", false, [](Arguments& a) { a.clientID = QString(257, QLatin1Char('c')); }},
        {"empty client ID", false, [](Arguments& a) { a.clientID.clear(); }},
        {"client ID with a format character", false, [](Arguments& a) { a.clientID = QStringLiteral("player\u200Bmac"); }},
        {"scope of 513 bytes", false, [](Arguments& a) { a.scope = QString(513, QLatin1Char('s')); }},
        {"empty scope", false, [](Arguments& a) { a.scope.clear(); }},
        {"scope with a line break", false, [](Arguments& a) { a.scope = QStringLiteral("account\nadmin"); }},
        {"redirect on a web scheme", false, [](Arguments& a) { a.redirect = QStringLiteral("https://www.example.com/done"); }},
        {"redirect scheme without a dot", false, [](Arguments& a) { a.redirect = QStringLiteral("player://sign-in/done"); }},
        {"redirect without a path", false, [](Arguments& a) { a.redirect = QStringLiteral("com.example.Player://sign-in"); }},
        {"redirect with a port", false, [](Arguments& a) { a.redirect = QStringLiteral("com.example.Player://sign-in:9/done"); }},
        {"redirect with a query", false, [](Arguments& a) { a.redirect = QStringLiteral("com.example.Player://sign-in/done?x=1"); }},
        {"redirect with a user", false, [](Arguments& a) { a.redirect = QStringLiteral("com.example.Player://me@sign-in/done"); }},
        {"redirect without a host", false, [](Arguments& a) { a.redirect = QStringLiteral("com.example.Player:/done"); }},
        {"verifier of 42", false, [](Arguments& a) { a.verifier = QString(42, QLatin1Char('v')); }},
        {"verifier of 129", false, [](Arguments& a) { a.verifier = QString(129, QLatin1Char('v')); }},
        {"verifier with +", false, [](Arguments& a) { a.verifier = verifier.left(42) + QLatin1Char('+'); }},
        {"verifier with =", false, [](Arguments& a) { a.verifier = verifier + QLatin1Char('='); }},
        {"state of 42", false, [](Arguments& a) { a.state = state.left(42); }},
        {"state with a letter outside ASCII", false, [](Arguments& a) { a.state = state.left(42) + QStringLiteral("\u00E9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arguments a;
        c.change(a);
        const std::optional<VossikSecurityError::Kind> kind = failure([&a] {
            VossikPKCERequest(a.endpoint, a.clientID, a.redirect, a.scope, a.verifier, a.state);
        });
        if (c.accepted)
            EXPECT_EQ(kind, std::nullopt);
        else
            EXPECT_EQ(kind, VossikSecurityError::Kind::invalidConfiguration);
    }
}

TEST(VossikPKCERequest, OnlyTheExactCallbackWithOneStateAndOneCodeGivesTheCode)
{
    const VossikPKCERequest made = request();
    const QString base = redirect + QStringLiteral("?");
    const QString good = QStringLiteral("state=") + state;
    const QString longestCode = QString(4096, QLatin1Char('k'));
    struct Case {
        QString name;
        QString callback;
        std::optional<QString> code;
    };
    const Case cases[] = {
        {QStringLiteral("valid"), base + good + QStringLiteral("&code=abc%2F123"), QStringLiteral("abc/123")},
        {QStringLiteral("valid, code first, other items"), base + QStringLiteral("code=xyz&iss=x&") + good, QStringLiteral("xyz")},
        {QStringLiteral("code of 4096 bytes"), base + good + QStringLiteral("&code=") + longestCode, longestCode},
        {QStringLiteral("code of 4097 bytes"), base + good + QStringLiteral("&code=k") + longestCode, std::nullopt},
        {QStringLiteral("empty code"), base + good + QStringLiteral("&code="), std::nullopt},
        {QStringLiteral("code with a control character"), base + good + QStringLiteral("&code=a%0Ab"), std::nullopt},
        {QStringLiteral("with an error item"), base + good + QStringLiteral("&code=abc&error=access_denied"), std::nullopt},
        {QStringLiteral("two states"), base + good + QStringLiteral("&") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("two codes"), base + good + QStringLiteral("&code=abc&code=abc"), std::nullopt},
        {QStringLiteral("wrong state"), base + QStringLiteral("state=") + verifier + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("no state"), base + QStringLiteral("code=abc"), std::nullopt},
        {QStringLiteral("no query"), redirect, std::nullopt},
        {QStringLiteral("empty query"), base, std::nullopt},
        {QStringLiteral("host in other case"), QStringLiteral("com.example.Player://sign-in.example/done?") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("scheme in other case"), QStringLiteral("com.example.player://sign-in.Example/done?") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("other path"), QStringLiteral("com.example.Player://sign-in.Example/done/?") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("with a port"), QStringLiteral("com.example.Player://sign-in.Example:80/done?") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("with a user"), QStringLiteral("com.example.Player://me@sign-in.Example/done?") + good + QStringLiteral("&code=abc"), std::nullopt},
        {QStringLiteral("with a fragment"), base + good + QStringLiteral("&code=abc#x"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        std::optional<QString> code;
        bool rejected = false;
        try {
            code = made.authorizationCode(c.callback);
        } catch (const VossikAuthenticationError& error) {
            rejected = error.kind() == VossikAuthenticationError::Kind::callbackRejected;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(rejected, !c.code.has_value());
    }
}

} // namespace
} // namespace vossik
