#pragma once

#include "maker-framework/VossikProduct.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <exception>
#include <mutex>
#include <optional>
#include <variant>

namespace vossik {

// Where a recommendation's picture is: the application's own compiled-in resources or the
// framework's.
enum class VossikRecommendationArtworkBundle { application, vossikKit };

// One checked recommendation of another of the maker's products. Made only through make(),
// so every record satisfies the rules below.
class VossikRecommendation {
public:
    // Throws VossikError::invalid with the sentence of the first rule broken: the id (1-80
    // UTF-8 bytes of letters, marks, numbers, "-" and "_"), the title (display text of at
    // most 100 characters), the summary (at most 240), the picture's resource name, and the
    // product page (a trusted maker address whose path is "products/<page name>").
    static VossikRecommendation make(QString id, QString title, QString summary, QString imageResourceName, QUrl url,
                                     VossikRecommendationArtworkBundle artworkBundle);

    // Something remains after trimming, at most `limit` characters (grapheme clusters), and
    // no control or format character anywhere.
    static bool isDisplayText(const QString& text, qsizetype limit);

    const QString& id() const { return m_id; }
    const QString& title() const { return m_title; }
    const QString& summary() const { return m_summary; }
    const QString& imageResourceName() const { return m_imageResourceName; }
    VossikRecommendationArtworkBundle artworkBundle() const { return m_artworkBundle; }
    const QUrl& url() const { return m_url; }

    friend bool operator==(const VossikRecommendation&, const VossikRecommendation&) = default;

private:
    VossikRecommendation() = default;

    QString m_id;
    QString m_title;
    QString m_summary;
    QString m_imageResourceName;
    VossikRecommendationArtworkBundle m_artworkBundle = VossikRecommendationArtworkBundle::vossikKit;
    QUrl m_url;
};

// The framework's compiled-in resources. They are never looked up beside the executable, so a
// file planted next to the program is never read as the framework's own.
class VossikRecommendationResources {
public:
    VossikRecommendationResources() = delete;
    // The framework's resource root (":/vossik-kit").
    static QString root();
    // The application's own compiled-in resources (":/").
    static QString applicationRoot();
};

// The catalog of recommendations, "Recommendations/Catalog.json" below a resource root: read
// once, with one bounded read, and validated whole (one bad entry fails the catalog).
class VossikRecommendationCatalog {
public:
    static constexpr qint64 maximumBytes = 131'072;
    static constexpr int maximumEntries = 64;

    struct Item {
        VossikRecommendation recommendation;
        QSet<QString> families;
    };

    explicit VossikRecommendationCatalog(QString resourceRoot);

    // The framework's shipped catalog, read on first use.
    static VossikRecommendationCatalog& shared();

    // The items in file order, reading the file on the first call; a failure is kept and
    // thrown again by every later call.
    QList<Item> items();
    // The recommendations for `product`: none unless it allows recommendations on the
    // "retail" or "development" channel (the catalog is then not read); otherwise the items
    // whose families do not include the product's family (lower case), in catalog order.
    QList<VossikRecommendation> recommendations(const VossikProduct& product);
    // The same over the shipped catalog.
    static QList<VossikRecommendation> recommendationsExcluding(const VossikProduct& product);

    // The checks of a catalog's bytes, apart for tests and the fuzzer. Throws VossikError.
    static QList<Item> parse(const QByteArray& data);

private:
    const QString m_resourceRoot;
    std::once_flag m_once;
    std::variant<std::monostate, QList<Item>, std::exception_ptr> m_catalog;
};

} // namespace vossik
