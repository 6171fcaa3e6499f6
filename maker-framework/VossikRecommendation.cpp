#include "maker-framework/VossikRecommendation.h"

#include "maker-framework/Characters.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikWebsite.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unicode/uchar.h>

#include <cmath>

namespace vossik {
namespace {

const QString invalidText = QStringLiteral("A recommendation has an invalid name or description.");
const QString invalidImage = QStringLiteral("A recommendation must name a bundled image resource.");
const QString invalidPage = QStringLiteral("A recommendation must use a trusted Vossik product page.");
const QString unavailable = QStringLiteral("The bundled Vossik recommendation catalog is unavailable.");
const QString tooLarge = QStringLiteral("The bundled recommendation catalog is too large.");
const QString unsupported = QStringLiteral("The bundled recommendation catalog has an unsupported format.");
const QString invalidFamilies = QStringLiteral("A recommendation has an invalid product-family mapping.");

template <typename Test>
bool everyScalar(const QString& text, Test test)
{
    for (const char32_t scalar : text.toUcs4())
        if (!test(scalar))
            return false;
    return true;
}

bool isControlOrFormat(char32_t scalar)
{
    return (U_GET_GC_MASK(UChar32(scalar)) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0;
}

// Letters, marks and numbers of any script, "-" and "_".
bool isNameScalar(char32_t scalar)
{
    return scalar == U'-' || scalar == U'_' || (U_GET_GC_MASK(UChar32(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isName(const QString& text)
{
    return !text.isEmpty() && everyScalar(text, isNameScalar);
}

bool validID(const QString& id)
{
    const qsizetype bytes = id.toUtf8().size();
    return bytes >= 1 && bytes <= 80 && isName(id);
}

bool validImageName(const QString& name)
{
    const qsizetype bytes = name.toUtf8().size();
    return bytes >= 1 && bytes <= 160 && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'))
        && everyScalar(name, [](char32_t s) { return !isControlOrFormat(s); });
}

bool validProductPage(const QUrl& url)
{
    if (!VossikWebsiteURL::isTrusted(url))
        return false;
    const QStringList pieces = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.size() == 2 && pieces[0] == QLatin1String("products") && isName(pieces[1]);
}

bool validFamily(const QString& family)
{
    if (family.isEmpty() || family.size() > 80)
        return false;
    for (const QChar c : family)
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-'))
            return false;
    return true;
}

QString requiredString(const QJsonObject& object, const QString& name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString())
        throw VossikError::invalid(unsupported);
    return value.toString();
}

} // namespace

bool VossikRecommendation::isDisplayText(const QString& text, qsizetype limit)
{
    return !text.trimmed().isEmpty() && !characters::exceeds(text, limit)
        && everyScalar(text, [](char32_t s) { return !isControlOrFormat(s); });
}

VossikRecommendation VossikRecommendation::make(QString id, QString title, QString summary, QString imageResourceName, QUrl url,
                                                VossikRecommendationArtworkBundle artworkBundle)
{
    if (!validID(id) || !isDisplayText(title, 100) || !isDisplayText(summary, 240))
        throw VossikError::invalid(invalidText);
    if (!validImageName(imageResourceName))
        throw VossikError::invalid(invalidImage);
    if (!validProductPage(url))
        throw VossikError::invalid(invalidPage);
    VossikRecommendation made;
    made.m_id = std::move(id);
    made.m_title = std::move(title);
    made.m_summary = std::move(summary);
    made.m_imageResourceName = std::move(imageResourceName);
    made.m_url = std::move(url);
    made.m_artworkBundle = artworkBundle;
    return made;
}

QString VossikRecommendationResources::root()
{
    return QStringLiteral(":/vossik-kit");
}

QString VossikRecommendationResources::applicationRoot()
{
    return QStringLiteral(":");
}

VossikRecommendationCatalog::VossikRecommendationCatalog(QString resourceRoot)
    : m_resourceRoot(std::move(resourceRoot))
{
}

VossikRecommendationCatalog& VossikRecommendationCatalog::shared()
{
    static VossikRecommendationCatalog catalog(VossikRecommendationResources::root());
    return catalog;
}

QList<VossikRecommendationCatalog::Item> VossikRecommendationCatalog::parse(const QByteArray& data)
{
    if (data.size() > maximumBytes)
        throw VossikError::invalid(tooLarge);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw VossikError::invalid(unsupported);
    const QJsonObject root = document.object();
    const QJsonValue version = root.value(QStringLiteral("formatVersion"));
    const QJsonValue products = root.value(QStringLiteral("products"));
    if (!version.isDouble() || version.toDouble() != std::trunc(version.toDouble()) || !products.isArray())
        throw VossikError::invalid(unsupported);

    // Every entry must decode before any is judged, as a typed decoder would.
    struct Entry {
        QString id, title, summary, imageResourceName;
        QUrl url;
        QStringList families;
    };
    QList<Entry> entries;
    for (const QJsonValue& value : products.toArray()) {
        if (!value.isObject())
            throw VossikError::invalid(unsupported);
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.id = requiredString(object, QStringLiteral("id"));
        entry.title = requiredString(object, QStringLiteral("title"));
        entry.summary = requiredString(object, QStringLiteral("summary"));
        entry.imageResourceName = requiredString(object, QStringLiteral("imageResourceName"));
        entry.url = QUrl(requiredString(object, QStringLiteral("url")), QUrl::StrictMode);
        if (!entry.url.isValid())
            throw VossikError::invalid(unsupported);
        const QJsonValue families = object.value(QStringLiteral("productFamilies"));
        if (!families.isArray())
            throw VossikError::invalid(unsupported);
        for (const QJsonValue& family : families.toArray()) {
            if (!family.isString())
                throw VossikError::invalid(unsupported);
            entry.families << family.toString();
        }
        entries << entry;
    }

    QSet<QString> ids;
    for (const Entry& entry : entries)
        ids.insert(entry.id);
    if (version.toDouble() != 1 || entries.size() > maximumEntries || ids.size() != entries.size())
        throw VossikError::invalid(unsupported);

    QList<Item> items;
    for (const Entry& entry : entries) {
        if (entry.families.isEmpty() || entry.families.size() > 8
            || !std::all_of(entry.families.cbegin(), entry.families.cend(), validFamily))
            throw VossikError::invalid(invalidFamilies);
        items << Item{VossikRecommendation::make(entry.id, entry.title, entry.summary, entry.imageResourceName, entry.url,
                                                 VossikRecommendationArtworkBundle::vossikKit),
                      QSet<QString>(entry.families.cbegin(), entry.families.cend())};
    }
    return items;
}

QList<VossikRecommendationCatalog::Item> VossikRecommendationCatalog::items()
{
    std::call_once(m_once, [this] {
        try {
            QFile file(m_resourceRoot + QStringLiteral("/Recommendations/Catalog.json"));
            if (!file.exists() || !file.open(QIODevice::ReadOnly))
                throw VossikError::invalid(unavailable);
            // One bounded read: a larger file is never read whole.
            const QByteArray data = file.read(maximumBytes + 1);
            if (file.error() != QFileDevice::NoError)
                throw VossikError::invalid(unavailable);
            m_catalog = parse(data);
        } catch (...) {
            m_catalog = std::current_exception();
        }
    });
    if (const auto* failure = std::get_if<std::exception_ptr>(&m_catalog))
        std::rethrow_exception(*failure);
    return std::get<QList<Item>>(m_catalog);
}

QList<VossikRecommendation> VossikRecommendationCatalog::recommendations(const VossikProduct& product)
{
    if (!product.permitsExternalProductRecommendations())
        return {};
    const QString family = product.family().toLower();
    QList<VossikRecommendation> kept;
    for (const Item& item : items())
        if (!item.families.contains(family))
            kept << item.recommendation;
    return kept;
}

QList<VossikRecommendation> VossikRecommendationCatalog::recommendationsExcluding(const VossikProduct& product)
{
    return shared().recommendations(product);
}

} // namespace vossik
