/*
 * Draws a ring of fading ticks that turns while the widget is shown: the show and hide events
 * start and stop a timer, which advances the step that painting reads.
 */
#include "Corvane/ui/kit/BusySpinner.h"

#include "Corvane/ui/kit/Typography.h"

#include <QPainter>
#include <QTimerEvent>

namespace corvane::ui {
namespace {

constexpr int tickCount = 8;
constexpr int stepMilliseconds = 100;

} // namespace

BusySpinner::BusySpinner(int side, QWidget* parent) : QWidget(parent), m_side(side)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QSize BusySpinner::sizeHint() const
{
    return QSize(m_side, m_side);
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor colour = secondaryTextColor(palette());
    // Below 12 pixels a side the pen stays 1.5 wide, so small ticks remain visible.
    QPen pen(colour, qMax<qreal>(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < tickCount; ++i) {
        // The newest tick is darkest; the others fade behind it.
        const int age = (m_step - i + tickCount) % tickCount;
        // Alpha runs from 1.0 at age 0 to 0.3 at age 7; at step 0, tick 7 has age (0 - 7 + 8) % 8
        // = 1, so 0.9.
        colour.setAlphaF(1.0 - age * (0.8 / tickCount));
        pen.setColor(colour);
        painter.setPen(pen);
        painter.save();
        painter.rotate(i * 360.0 / tickCount);
        painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.45));
        painter.restore();
    }
}

void BusySpinner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    // Wrapping after eight steps of 100 ms gives a turn of about 0.8 seconds.
    m_step = (m_step + 1) % tickCount;
    update();
}

void BusySpinner::showEvent(QShowEvent* event)
{
    m_timer.start(stepMilliseconds, this);
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    // A hidden spinner causes no wakeups; m_step is kept, so showing it again resumes there.
    m_timer.stop();
    QWidget::hideEvent(event);
}

} // namespace corvane::ui
