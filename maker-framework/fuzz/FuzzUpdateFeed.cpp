// Feeds arbitrary bytes to the update feed under both policies (the first byte's bit 0 picks
// publicApp) and checks what an accepted update promises: a version with numbers under its
// policy, a minimum that is empty or has numbers, and a download address that is https with
// a host and no credentials (under publicApp also on the maker's site). plainText() of the
// bytes as text must give trimmed, non-empty lines.
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/VossikUpdateService.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto policy = (data[0] & 1) ? vossik::VossikFeedPolicy::publicApp : vossik::VossikFeedPolicy::legacyDesktop;
    const QByteArray feed(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const vossik::VossikUpdate update = vossik::VossikUpdateService::parse(feed, QStringLiteral("corvane"), policy);
        if (!vossik::versionComponents(policy, update.version) || update.comparisonPolicy != policy)
            __builtin_trap();
        if (!update.minimumSystemVersion.isEmpty() && !vossik::versionComponents(policy, update.minimumSystemVersion))
            __builtin_trap();
        if (const auto& url = update.downloadURL) {
            if (url->scheme().toLower() != QLatin1String("https") || url->host().isEmpty() || !url->userName().isEmpty()
                || !url->password().isEmpty())
                __builtin_trap();
            if (policy == vossik::VossikFeedPolicy::publicApp && !vossik::VossikAnnouncementContent::trustedURL(url->toString()))
                __builtin_trap();
        }
    } catch (const vossik::VossikError&) {
    }
    const QString text = vossik::VossikPublicFeeds::plainText(QString::fromUtf8(feed));
    if (text != text.trimmed())
        __builtin_trap();
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!text.isEmpty() && line.isEmpty())
            __builtin_trap();
    return 0;
}
