/*
 * Lays out a warning icon, a wrapping message and a dismiss button in one row, then lines the icon
 * and the button up with the first line of text. The constructor builds the three children and
 * runs the alignment once; a change of font or style runs it again, because both can change the
 * heights it was computed from. A click on the button runs the stored callback, and height
 * questions go to the row's layout.
 */
#include "Corvane/ui/playback/PlaybackNotice.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace corvane::ui {
namespace {

constexpr int iconSide = 16;

} // namespace

PlaybackNotice::PlaybackNotice(const QString& message, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), m_action(std::move(dismiss))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("noticeIcon"));
    // Rendered for the screen's pixel ratio: at ratio 2 the 16-unit square is drawn with 32 device
    // pixels a side, so the icon stays sharp.
    m_icon->setPixmap(SymbolIcon::icon(QStringLiteral("exclamationmark.circle"), problemColor())
                          .pixmap(QSize(iconSide, iconSide), devicePixelRatioF()));
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setFixedWidth(iconSide);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("noticeMessage"));
    setPlainText(m_message, message);
    m_message->setWordWrap(true);
    m_message->setFont(textFont(TextStyle::callout));
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    m_dismiss = new QToolButton(this);
    m_dismiss->setObjectName(QStringLiteral("dismissButton"));
    m_dismiss->setAutoRaise(true);
    m_dismiss->setIcon(SymbolIcon::icon(QStringLiteral("xmark")));
    m_dismiss->setIconSize(QSize(12, 12));
    m_dismiss->setToolTip(toolTipText(tr("Dismiss message")));
    m_dismiss->setAccessibleName(tr("Dismiss message"));
    connect(m_dismiss, &QToolButton::clicked, this, [this] {
        // A copy: dismissing may well delete this banner.
        const std::function<void()> action = m_action;
        if (action)
            action();
    });

    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_message, 1, Qt::AlignTop);
    layout->addWidget(m_dismiss, 0, Qt::AlignTop);
    alignToFirstLine();
}

// The first row is as tall as the tallest of the icon, the button and one line of text; the
// icon and the button are centred in it and the text's first line is moved down to its middle.
void PlaybackNotice::alignToFirstLine()
{
    const int line = m_message->fontMetrics().height();
    // The size hint does not depend on the fixed height set below, so a later run with a smaller
    // font can shrink the row again.
    const int row = std::max({line, iconSide, m_dismiss->sizeHint().height()});
    m_icon->setFixedHeight(row);
    m_dismiss->setFixedHeight(row);
    // With a 17-pixel line and a button 24 high, the row is 24 and the text moves down by (24 -
    // 17) / 2 = 3; when the text is the tallest, the shift is 0.
    const int above = (row - line) / 2;
    m_message->setContentsMargins(0, above, 0, 0);
}

void PlaybackNotice::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        alignToFirstLine();
    QWidget::changeEvent(event);
}

bool PlaybackNotice::hasHeightForWidth() const
{
    return true;
}

int PlaybackNotice::heightForWidth(int width) const
{
    return layout()->heightForWidth(width);
}

} // namespace corvane::ui
