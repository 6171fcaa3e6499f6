#pragma once

// A slim banner across the main window that recommends another of the maker's applications:
// its picture, name and summary as one link to its page, the promotion options and the button
// that hides maker news and recommendations. The main window makes it only outside app-store
// builds and only when the recommendation's picture loads; the banner keeps no state.

#include "maker-framework/VossikRecommendation.h"

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

namespace corvane {

class VossikService;

// The picture, title and summary as one button that opens the product's page.
class VossikProductLink : public QAbstractButton {
    Q_OBJECT
public:
    VossikProductLink(const vossik::VossikRecommendation& product, const QImage& artwork, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VossikProductBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int artworkSide = 44;

    VossikProductBanner(vossik::VossikRecommendation product, QImage artwork, VossikService& service, QWidget* parent = nullptr);

    const vossik::VossikRecommendation& product() const { return m_product; }
    // The explanation of the options menu for this product.
    static QString explanation(const QString& title);

private:
    const vossik::VossikRecommendation m_product;
};

} // namespace corvane
