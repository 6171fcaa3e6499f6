// Feeds arbitrary addresses to the sign-in's callback check and checks what an accepted
// callback promises: it begins with the redirect address followed by its query, and the code
// is 1 to 4096 UTF-8 bytes without control characters.
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikWebAuthentication.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString redirect = QStringLiteral("com.example.Player://sign-in.Example/done");
    static const vossik::VossikPKCERequest request(
        QUrl(QStringLiteral("https://%1/oauth").arg(vossik::VossikHTTPClient::serviceHost())), QStringLiteral("player"), redirect,
        QStringLiteral("account"), QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        QStringLiteral("af0ifjsldkjAF0IFJSLDKJ-._~0123456789abcdefgh"));
    const QString callback = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString code;
    try {
        code = request.authorizationCode(callback);
    } catch (const vossik::VossikAuthenticationError&) {
        return 0;
    }
    const qsizetype bytes = code.toUtf8().size();
    if (!callback.startsWith(redirect + QLatin1Char('?')) || bytes < 1 || bytes > 4096)
        __builtin_trap();
    for (const QChar c : code)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            __builtin_trap();
    return 0;
}
