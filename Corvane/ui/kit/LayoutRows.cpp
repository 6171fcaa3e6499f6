/*
 * Empties box layouts down to their last item, and keeps a column of widgets from shrinking.
 * ReservedArea measures its layout at each layout request and resize, remembers the tallest
 * result, and makes the larger of that and the floor its minimum height.
 */
#include "Corvane/ui/kit/LayoutRows.h"

#include <QBoxLayout>
#include <QEvent>
#include <QWidget>

namespace corvane::ui {

void clearRows(QBoxLayout* layout)
{
    while (layout->count() > 1) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
}

ReservedArea::ReservedArea(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The texts keep to the top of the reserved height.
    layout->setAlignment(Qt::AlignTop);
}

QVBoxLayout* ReservedArea::column() const
{
    return static_cast<QVBoxLayout*>(layout());
}

void ReservedArea::setFloor(int height)
{
    m_floor = height;
    reserve();
}

void ReservedArea::reset()
{
    // reserve() measures again at once, so texts still in the column keep the height they need.
    m_reserved = 0;
    reserve();
}

bool ReservedArea::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        reserve();
    return handled;
}

void ReservedArea::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The texts wrap anew at another width.
    reserve();
}

void ReservedArea::reserve()
{
    QLayout* column = layout();
    // Wrapped text needs the height for the current width; without a width the size hint serves.
    // With a floor of 40, needs of 60 and then 20 leave the minimum at 60.
    const int needed = column->hasHeightForWidth() && width() > 0 ? column->totalHeightForWidth(width())
                                                                  : column->totalSizeHint().height();
    m_reserved = std::max(m_reserved, needed);
    const int height = std::max(m_floor, m_reserved);
    if (minimumHeight() != height)
        setMinimumHeight(height);
}

} // namespace corvane::ui
