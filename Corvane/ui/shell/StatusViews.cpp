/*
 * Builds two passive widgets that show what their caller hands them. The status bar creates its
 * labels once, and each render call then sets their visibility and text from a complete state, so
 * nothing has to be called in a certain order. The message row wraps a notice, passes text to and
 * from its label, and paints a tinted band behind it.
 */
#include "Corvane/ui/shell/StatusViews.h"

#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/playback/PlaybackNotice.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {

LibraryStatusBar::LibraryStatusBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusBar"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(10);
    column->addLayout(row);

    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("itemCount"));
    applyTextStyle(m_count, TextStyle::caption, true);
    // Holds the count at the width of its text, so spare width goes to the status line, the one
    // widget in the row with a stretch factor.
    m_count->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    m_countDivider = new QFrame(this);
    m_countDivider->setFrameShape(QFrame::VLine);
    m_countDivider->setFrameShadow(QFrame::Sunken);
    m_countDivider->setFixedHeight(10);
    m_message = new ElidedLabel(this);
    m_message->setObjectName(QStringLiteral("statusMessage"));
    applyTextStyle(m_message, TextStyle::caption, true);
    m_previewSpinner = new BusySpinner(12, this);
    m_previewSpinner->setObjectName(QStringLiteral("previewSpinner"));
    m_previewSpinner->setAccessibleName(tr("Loading previews"));
    m_previewLabel = new QLabel(tr("Loading previews"), this);
    m_previewLabel->setObjectName(QStringLiteral("previewActivity"));
    applyTextStyle(m_previewLabel, TextStyle::caption, true);
    m_sent = new QLabel(this);
    m_sent->setObjectName(QStringLiteral("bytesSent"));
    applyTextStyle(m_sent, TextStyle::caption, true);
    m_sent->setTextFormat(Qt::PlainText);

    row->addWidget(m_count, 0, Qt::AlignVCenter);
    row->addWidget(m_countDivider, 0, Qt::AlignVCenter);
    // The status line takes what is left beside the activity, never pushing it out.
    row->addWidget(m_message, 1, Qt::AlignVCenter);
    row->addWidget(m_previewSpinner, 0, Qt::AlignVCenter);
    row->addWidget(m_previewLabel, 0, Qt::AlignVCenter);
    row->addWidget(m_sent, 0, Qt::AlignVCenter);
    // A default state has no count, an empty message and zero activity, so the bar starts with
    // just its horizontal line and an empty status line showing.
    render({});
}

QString LibraryStatusBar::itemCountText(qsizetype count)
{
    if (count == 1)
        return tr("1 item");
    return tr("%1 items").arg(formattedCount(count));
}

void LibraryStatusBar::render(const StatusBarState& state)
{
    // An absent count hides the label but leaves its former text in place, so read the visibility
    // and not the text to learn whether a count is shown. The divider needs both neighbours: a
    // count of 5 with an empty status line shows no divider, and neither does a status line
    // without a count.
    m_count->setVisible(state.itemCount.has_value());
    // The divider parts the count from a status line, and never stands alone after it.
    m_countDivider->setVisible(state.itemCount.has_value() && !state.statusMessage.isEmpty());
    if (state.itemCount)
        m_count->setText(itemCountText(*state.itemCount));
    m_message->setFullText(state.statusMessage);
    // Previews win over streams: 2 preview requests and 3 streams show the spinner and its label,
    // while 0 requests and 3 streams show the bytes sent. With both at zero, all three widgets are
    // hidden.
    const bool previews = state.previewRequests >= 1;
    const bool streaming = !previews && state.activeStreams >= 1;
    m_previewSpinner->setVisible(previews);
    m_previewLabel->setVisible(previews);
    m_sent->setVisible(streaming);
    // The byte text is refreshed only while it is visible; once streaming ends, the hidden label
    // keeps its last amount.
    if (streaming)
        m_sent->setText(tr("%1 sent").arg(formattedByteCount(state.bytesSent)));
}

MessageRow::MessageRow(std::function<void()> dismiss, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("messageRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    // Read before the move below, since a moved-from std::function is left in an unspecified state
    // and could no longer tell whether an action was given.
    const bool dismissable = bool(dismiss);
    m_notice = new PlaybackNotice(QString(), std::move(dismiss), this);
    m_notice->messageLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_notice->dismissButton()->setVisible(dismissable);
    layout->addWidget(m_notice);
}

void MessageRow::setMessage(const QString& message)
{
    setPlainText(m_notice->messageLabel(), message);
}

QString MessageRow::message() const
{
    return m_notice->messageLabel()->text();
}

void MessageRow::paintEvent(QPaintEvent*)
{
    // A parent paints before its children, so the band lies beneath the notice. It covers the
    // whole row, including the 12 pixel margins, and at 7 percent opacity lets the background show
    // through.
    QPainter painter(this);
    QColor band = problemColor();
    band.setAlphaF(0.07);
    painter.fillRect(rect(), band);
}

} // namespace corvane::ui
