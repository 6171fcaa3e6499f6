#include "Corvane/maker-bridge/views/VossikProductBanner.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/views/VossikPromotionOptions.h"

#include "maker-framework/ui/VossikForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace corvane {

// ---- VossikProductLink ----------------------------------------------------------------------

VossikProductLink::VossikProductLink(const vossik::VossikRecommendation& product, const QImage& artwork, QWidget* parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("vossikProductLink"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Outside text: escaped inside a rich-text tooltip, so it shows literally.
    setToolTip(QStringLiteral("<qt>") + QStringLiteral("Learn about %1 on Vossik\u2019s website").arg(product.title()).toHtmlEscaped()
               + QStringLiteral("</qt>"));
    setAccessibleName(product.title() + QStringLiteral(" by Vossik. ") + product.summary());
    setAccessibleDescription(QStringLiteral("Opens the product page in your browser."));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 10, 10);
    row->setSpacing(12);

    // Its own colours, scaled to fit 44 × 44 with smooth interpolation; not read out.
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("vossikProductArtwork"));
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(artwork.scaled(QSize(VossikProductBanner::artworkSide, VossikProductBanner::artworkSide) * ratio,
                                                       Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    picture->setPixmap(pixmap);
    picture->setFixedSize(VossikProductBanner::artworkSide, VossikProductBanner::artworkSide);
    picture->setAlignment(Qt::AlignCenter);
    picture->setAccessibleName(QString());

    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    auto* title = new QLabel(product.title(), this);
    title->setObjectName(QStringLiteral("vossikProductTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* summary = new VossikLinesLabel(product.summary(), 2, this);
    summary->setObjectName(QStringLiteral("vossikProductSummary"));
    summary->setFont(vossik::vossikSmallFont(font()));
    summary->setForegroundRole(QPalette::PlaceholderText);
    text->addWidget(title);
    text->addWidget(summary);

    auto* arrow = new QLabel(this);
    const QIcon arrowIcon = vossik::vossikSymbol(QStringLiteral("arrow.up.right"));
    if (arrowIcon.isNull())
        arrow->setText(QStringLiteral("\u2197"));
    else
        arrow->setPixmap(arrowIcon.pixmap(12, 12));
    arrow->setForegroundRole(QPalette::PlaceholderText);

    row->addWidget(picture, 0, Qt::AlignVCenter);
    row->addLayout(text, 1);
    row->addWidget(arrow, 0, Qt::AlignVCenter);
    // Clicks anywhere in the rectangle are the link's.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    connect(this, &QAbstractButton::clicked, this, [url = product.url()] { vossik::vossikOpenURLOrOffer(url); });
}

QSize VossikProductLink::sizeHint() const
{
    return layout()->sizeHint();
}

QSize VossikProductLink::minimumSizeHint() const
{
    return layout()->minimumSize();
}

int VossikProductLink::heightForWidth(int width) const
{
    return layout()->heightForWidth(width);
}

void VossikProductLink::paintEvent(QPaintEvent*)
{
    // No button chrome: only the keyboard focus is drawn.
    if (!hasFocus())
        return;
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(2, 2, -2, -2);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

// ---- VossikProductBanner --------------------------------------------------------------------

QString VossikProductBanner::explanation(const QString& title)
{
    return title
        + QStringLiteral(" is a Vossik app. Recommendations rotate every 30 seconds while displayed, with the next choice saved only "
                         "on this computer. They are not selected using your media, playback history, account or identity. Their "
                         "text and artwork are bundled with Corvane; displaying them makes no network request.");
}

VossikProductBanner::VossikProductBanner(vossik::VossikRecommendation product, QImage artwork, VossikService& service, QWidget* parent)
    : QWidget(parent), m_product(std::move(product))
{
    setObjectName(QStringLiteral("vossikProductBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(vossikDivider(this));

    // The control background behind the whole row.
    auto* rowWidget = new QWidget(this);
    rowWidget->setObjectName(QStringLiteral("vossikProductRow"));
    rowWidget->setBackgroundRole(QPalette::Base);
    rowWidget->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new VossikProductLink(m_product, artwork, rowWidget), 1);
    row->addWidget(new VossikPromotionOptions(QStringLiteral("About This Recommendation"), explanation(m_product.title()),
                                              QStringLiteral("Report Recommendation\u2026"), service, rowWidget),
                   0, Qt::AlignVCenter);
    row->addSpacing(10);
    row->addWidget(vossikHideButton(service, rowWidget), 0, Qt::AlignVCenter);
    row->addSpacing(12);
    stack->addWidget(rowWidget);
}

} // namespace corvane
