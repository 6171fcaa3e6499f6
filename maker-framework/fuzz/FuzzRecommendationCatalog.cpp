// Feeds arbitrary bytes to the recommendation catalog reader and checks what an accepted
// catalog promises: at most 64 entries with distinct ids, each with one to eight families and a
// trusted product page, and every record's texts passing the display-text rule.
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikRecommendation.h"
#include "maker-framework/VossikWebsite.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const auto items = vossik::VossikRecommendationCatalog::parse(bytes);
        if (items.size() > vossik::VossikRecommendationCatalog::maximumEntries)
            __builtin_trap();
        QSet<QString> ids;
        for (const auto& item : items) {
            const vossik::VossikRecommendation& r = item.recommendation;
            ids.insert(r.id());
            if (item.families.isEmpty() || item.families.size() > 8 || !vossik::VossikWebsiteURL::isTrusted(r.url())
                || !vossik::VossikRecommendation::isDisplayText(r.title(), 100)
                || !vossik::VossikRecommendation::isDisplayText(r.summary(), 240))
                __builtin_trap();
        }
        if (ids.size() != items.size())
            __builtin_trap();
    } catch (const vossik::VossikError&) {
    }
    return 0;
}
