#pragma once

#include "maker-framework/VossikRecommendation.h"

#include <QImage>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace vossik {

class VossikRecommendationService;

// The service's current recommendation as one button (picture, title in medium weight, the
// summary smaller and secondary, both wrapping within the measured height) that opens the
// product page, with a close button that switches the maker's news and recommendations off.
// It follows the service only while it sits in a window, and hides itself (asking for no
// height) while there is nothing to show or no picture.
class VossikRecommendationBannerView : public QWidget {
    Q_OBJECT
public:
    static constexpr int pictureSide = 48;

    // `imageFolder` is handed to VossikRecommendationArtwork::image (none: the record's own).
    VossikRecommendationBannerView(std::shared_ptr<VossikRecommendationService> service,
                                   std::optional<QString> imageFolder = {}, QWidget* parent = nullptr);
    ~VossikRecommendationBannerView() override;

    QToolButton* productButton() const { return m_productButton; }
    QPushButton* dismissButton() const { return m_dismissButton; }
    const std::optional<QImage>& loadedImage() const { return m_loadedImage; }
    double preferredHeight() const { return m_preferredHeight; }
    bool isObserving() const { return m_observer.has_value(); }

    // The height asked for a text measured `textHeight` high: at least 64 with its margins,
    // plus 24.
    static double heightFor(double textHeight);

    QSize sizeHint() const override;
    void refresh();
    void openProduct();
    void dismissRecommendation();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void followWindow();
    void measure();

    std::shared_ptr<VossikRecommendationService> m_service;
    std::optional<QString> m_imageFolder;
    QToolButton* m_productButton;
    QLabel* m_picture = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_dismissButton;
    std::optional<QUuid> m_observer;
    std::optional<VossikRecommendation> m_loadedRecommendation;
    std::optional<QImage> m_loadedImage;
    double m_preferredHeight = 88;
};

} // namespace vossik
