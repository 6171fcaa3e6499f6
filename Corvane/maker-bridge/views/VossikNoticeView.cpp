#include "Corvane/maker-bridge/views/VossikNoticeView.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/views/VossikPromotionOptions.h"

#include "maker-framework/ui/VossikForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

VossikNoticeView::VossikNoticeView(vossik::VossikPublicNotice notice, VossikService& service, QWidget* parent)
    : QWidget(parent), m_notice(std::move(notice))
{
    setObjectName(QStringLiteral("vossikNoticeCard"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(vossikDivider(this));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    // Both shown as they stand: plain text, never looked up for translation.
    auto* title = new QLabel(m_notice.title, this);
    title->setObjectName(QStringLiteral("vossikNoticeTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont titleFont = vossik::vossikSmallFont(font());
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    auto* message = new VossikLinesLabel(m_notice.message, 3, this);
    message->setObjectName(QStringLiteral("vossikNoticeMessage"));
    message->setFont(vossik::vossikSmallFont(font()));
    message->setForegroundRole(QPalette::PlaceholderText);
    text->addWidget(title);
    text->addWidget(message);
    row->addLayout(text, 1);
    row->addSpacing(8);

    if (m_notice.link) {
        QToolButton* learnMore = vossikLinkButton(QStringLiteral("Learn More"), *m_notice.link, this);
        learnMore->setObjectName(QStringLiteral("vossikNoticeLearnMore"));
        learnMore->setFont(vossik::vossikSmallFont(font()));
        row->addWidget(learnMore, 0, Qt::AlignTop);
    }
    row->addWidget(new VossikPromotionOptions(QStringLiteral("About This Vossik Notice"), service.noticeSelectionExplanation(),
                                              QStringLiteral("Report Notice\u2026"), service, this),
                   0, Qt::AlignTop);
    row->addWidget(vossikHideButton(service, this), 0, Qt::AlignTop);
    stack->addLayout(row);
}

} // namespace corvane
