/*
 * Shows the service's current recommendation as a clickable banner and keeps its height in step
 * with the text. refresh() is the centre: it reads the service, loads the picture when the
 * recommendation has changed, fills the labels or hides the banner, and calls measure(), whose
 * result sizeHint() reports to the surrounding layout. On a change of parent, followWindow()
 * registers refresh() with the service or takes it off again. The click handlers do not alter the
 * widgets themselves: one opens the address, the other switches the service off.
 */
#include "maker-framework/ui/VossikRecommendationBannerView.h"

#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikRecommendationArtwork.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <cmath>

namespace vossik {
VossikRecommendationBannerView::VossikRecommendationBannerView(std::shared_ptr<VossikRecommendationService> service,
                                                               std::optional<QString> imageFolder, QWidget* parent)
    : QWidget(parent)
    , m_service(std::move(service))
    , m_imageFolder(std::move(imageFolder))
    , m_productButton(new QToolButton(this))
    , m_dismissButton(new QPushButton(this))
{
    setObjectName(QStringLiteral("recommendationBanner"));
    m_productButton->setObjectName(QStringLiteral("recommendationProduct"));
    m_productButton->setAutoRaise(true);
    m_productButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The picture and two wrapping texts inside the button: the title in medium weight, the
    // summary smaller and secondary. Clicks on them are the button's.
    m_picture = new QLabel(m_productButton);
    m_picture->setObjectName(QStringLiteral("recommendationPicture"));
    m_picture->setAlignment(Qt::AlignCenter);
    m_picture->setFixedSize(pictureSide, pictureSide);
    m_title = new QLabel(m_productButton);
    m_title->setObjectName(QStringLiteral("recommendationTitle"));
    m_summary = new QLabel(m_productButton);
    m_summary->setObjectName(QStringLiteral("recommendationSummary"));
    m_summary->setForegroundRole(QPalette::PlaceholderText);
    for (QLabel* text : {m_title, m_summary}) {
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    for (QLabel* part : {m_picture, m_title, m_summary})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    // QToolButton works out its size hint from its own icon and text, not from a layout placed in
    // it. The height these labels need therefore has to come from measure().
    auto* content = new QHBoxLayout(m_productButton);
    content->setContentsMargins(4, 0, 4, 0);
    content->setSpacing(8);
    content->addWidget(m_picture, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // This stretch and the equal one below keep the texts vertically centred beside the picture.
    texts->addStretch(1);
    texts->addWidget(m_title);
    texts->addWidget(m_summary);
    texts->addStretch(1);
    content->addLayout(texts, 1);
    connect(m_productButton, &QToolButton::clicked, this, &VossikRecommendationBannerView::openProduct);

    m_dismissButton->setObjectName(QStringLiteral("recommendationDismiss"));
    m_dismissButton->setFlat(true);
    m_dismissButton->setFixedSize(24, 24);
    m_dismissButton->setIcon(vossikSymbol(QStringLiteral("xmark")));
    // Without a symbol icon the button would be blank, so a multiplication sign stands in.
    if (m_dismissButton->icon().isNull())
        m_dismissButton->setText(QStringLiteral("\u00D7"));
    m_dismissButton->setAccessibleDescription(QStringLiteral("Dismiss recommendation"));
    connect(m_dismissButton, &QPushButton::clicked, this, &VossikRecommendationBannerView::dismissRecommendation);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(m_productButton, 1);
    layout->addWidget(m_dismissButton, 0, Qt::AlignVCenter);
    refresh();
}

VossikRecommendationBannerView::~VossikRecommendationBannerView()
{
    // The service is shared and may live on, so the registration must not stay behind.
    if (m_observer)
        m_service->removeObserver(*m_observer);
}

// A text height of 30 gives 42, is raised to 64 and ends as 88; 60.5 is rounded up to 61 and gives
// 73 + 24 = 97. The 24 equals the layout's upper and lower margins of 12 each.
double VossikRecommendationBannerView::heightFor(double textHeight)
{
    return std::max(std::ceil(textHeight) + 12, 64.0) + 24;
}

QSize VossikRecommendationBannerView::sizeHint() const
{
    // A hidden banner asks for no height, so refresh() follows hide() and show() with
    // updateGeometry() to have this read again.
    return {QWidget::sizeHint().width(), isHidden() ? 0 : int(std::lround(m_preferredHeight))};
}

bool VossikRecommendationBannerView::event(QEvent* event)
{
    // The base class goes first, so that the steps below work with the state after the change.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange)
        followWindow();
    else if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        refresh();
    return handled;
}

void VossikRecommendationBannerView::followWindow()
{
    // In a window: a widget with a parent. A top-level banner is not in anybody's window.
    const bool inWindow = parentWidget() != nullptr;
    // m_observer tells whether a registration exists, so repeated parent changes neither register
    // twice nor remove twice.
    if (inWindow && !m_observer) {
        const QPointer<VossikRecommendationBannerView> self(this);
        m_observer = m_service->addObserver([self](const std::optional<VossikRecommendation>&) {
            if (self)
                self->refresh();
        });
    } else if (!inWindow && m_observer) {
        m_service->removeObserver(*m_observer);
        m_observer.reset();
    }
}

void VossikRecommendationBannerView::refresh()
{
    const QString hideText = QStringLiteral("Hide Vossik news and recommendations");
    m_dismissButton->setToolTip(hideText);
    m_dismissButton->setAccessibleName(hideText);
    m_dismissButton->setEnabled(true);
    const std::optional<VossikRecommendation>& shown = m_service->currentRecommendation();
    if (!shown) {
        hide();
        updateGeometry();
        return;
    }
    // Loading and scaling happen once per recommendation. A failed load is remembered too:
    // m_loadedImage stays empty and is not tried again until a different recommendation comes.
    if (shown != m_loadedRecommendation) {
        m_loadedRecommendation = shown;
        m_loadedImage.reset();
        // A picture of 512 by 256 becomes 48 by 24.
        if (auto picture = VossikRecommendationArtwork::image(*shown, m_imageFolder)) {
            // The longer side becomes 48 points, keeping the proportions.
            m_loadedImage = picture->scaled(QSize(pictureSide, pictureSide), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    }
    if (!m_loadedImage) {
        hide();
        updateGeometry();
        return;
    }
    m_picture->setPixmap(QPixmap::fromImage(*m_loadedImage));
    // Outside text: shown as plain text.
    QFont titleFont = font();
    titleFont.setWeight(QFont::Medium);
    m_title->setFont(titleFont);
    m_title->setText(shown->title());
    m_summary->setFont(vossikSmallFont(font()));
    m_summary->setText(shown->summary());
    m_productButton->setAccessibleName(shown->title() + QStringLiteral(". ") + shown->summary());
    // Has to precede measure(), which returns early while the banner is hidden and would leave the
    // old height in place.
    show();
    measure();
    updateGeometry();
}

void VossikRecommendationBannerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    measure();
}

void VossikRecommendationBannerView::measure()
{
    // isHidden() is already false for a shown banner whose window is not on screen yet, so it is
    // measured there too; isVisible() would miss that case.
    if (isHidden() || !m_loadedRecommendation)
        return;
    // The two texts as they wrap in the button, each in its own font.
    const int textWidth = std::max(m_productButton->width() - 60, 80);
    const double textHeight = m_title->heightForWidth(textWidth) + m_summary->heightForWidth(textWidth);
    // Text counts for at most 300, which limits the banner to 312 + 24 = 336.
    const double height = heightFor(std::min(textHeight, 300.0));
    // resizeEvent() also calls this method, and updateGeometry() can cause another resize.
    // Reacting only to a change of more than half a unit lets that exchange settle.
    if (std::abs(height - m_preferredHeight) > 0.5) {
        m_preferredHeight = height;
        updateGeometry();
    }
}

void VossikRecommendationBannerView::openProduct()
{
    // The service is asked again at the click, since the recommendation may have gone in the
    // meantime.
    const std::optional<VossikRecommendation>& shown = m_service->currentRecommendation();
    if (!shown)
        return;
    if (!vossikOpenURL(shown->url()))
        vossikAlert(nullptr, QStringLiteral("Website Could Not Be Opened"),
                    QStringLiteral("Check that a web browser is installed, then try again."));
}

void VossikRecommendationBannerView::dismissRecommendation()
{
    // The service's own switch: written, the announcement service reloads, the banner hides.
    m_service->setEnabled(false);
}

} // namespace vossik
