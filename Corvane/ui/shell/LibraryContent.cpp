/*
 * Lays out the detail column and moves its one message row between two homes: below the header, or
 * inside the queue view. setShowQueue() and setQueueArea() both go through placeMessage(), which
 * picks the home from the page shown and the message place known at that moment. Both pages start
 * as blank placeholders, so replaceArea() has a widget to swap out from the first call on.
 */
#include "Corvane/ui/shell/LibraryContent.h"

#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/StatusViews.h"

#include <QBoxLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

QWidget* emptyArea(const QString& name)
{
    auto* area = new QWidget;
    area->setObjectName(name);
    area->setBackgroundRole(QPalette::Base);
    area->setAutoFillBackground(true);
    return area;
}

} // namespace

LibraryContent::LibraryContent(const QStringList& filterLabels, std::function<void()> dismissMessage, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("libraryContent"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new LibraryHeader(filterLabels, this);
    m_message = new MessageRow(std::move(dismissMessage), this);
    m_message->hide();
    m_areas = new QStackedWidget(this);
    m_areas->setMinimumHeight(0);
    m_libraryArea = emptyArea(QStringLiteral("libraryArea"));
    m_queueArea = emptyArea(QStringLiteral("queueArea"));
    m_areas->addWidget(m_libraryArea);
    m_areas->addWidget(m_queueArea);
    m_statusBar = new LibraryStatusBar(this);
    column->addWidget(m_header);
    column->addWidget(m_message);
    column->addWidget(m_areas, 1);
    // A layout of its own lets the maker's views be inserted at index 0 or 1 without counting the
    // column's other widgets.
    m_makerViews = new QVBoxLayout;
    m_makerViews->setContentsMargins(0, 0, 0, 0);
    m_makerViews->setSpacing(0);
    column->addLayout(m_makerViews);
    column->addWidget(m_statusBar);
}

void LibraryContent::setShowQueue(bool showQueue)
{
    m_header->setVisible(!showQueue);
    m_areas->setCurrentWidget(showQueue ? m_queueArea : m_libraryArea);
    placeMessage();
}

bool LibraryContent::showsQueue() const
{
    return m_areas->currentWidget() == m_queueArea;
}

void LibraryContent::setMessage(const std::optional<QString>& message)
{
    // Without a message the row is only hidden and keeps its last text.
    if (message)
        m_message->setMessage(*message);
    m_message->setVisible(message.has_value());
}

void LibraryContent::setLibraryArea(QWidget* area)
{
    replaceArea(m_libraryArea, area);
}

void LibraryContent::setQueueArea(QWidget* area, QWidget* messagePlace)
{
    // The row leaves the view that goes before the view is deleted.
    m_queueMessagePlace = nullptr;
    placeMessage();
    replaceArea(m_queueArea, area);
    m_queueMessagePlace = messagePlace;
    placeMessage();
}

void LibraryContent::placeMessage()
{
    const bool inQueue = showsQueue() && m_queueMessagePlace;
    QWidget* parent = inQueue ? m_queueMessagePlace : this;
    if (m_message->parentWidget() == parent)
        return;
    // Changing a widget's parent hides it, so the row's state is read first and restored at the
    // end. isHidden() tells the row's own state; isVisible() would also be false when just an
    // ancestor is hidden.
    const bool shown = !m_message->isHidden();
    if (auto* place = qobject_cast<QBoxLayout*>(m_message->parentWidget()->layout()))
        place->removeWidget(m_message);
    // The cast relies on the message place having a box layout. In this column, index 1 is the
    // slot right below the header.
    if (inQueue)
        static_cast<QBoxLayout*>(m_queueMessagePlace->layout())->addWidget(m_message);
    else
        static_cast<QBoxLayout*>(layout())->insertWidget(1, m_message);
    m_message->setVisible(shown);
}

void LibraryContent::setNoticeCard(QWidget* card)
{
    replaceMakerView(m_noticeCard, card, 0);
}

void LibraryContent::setProductBanner(QWidget* banner)
{
    // The banner goes below the card: index 1 with a card, 0 without. A card that comes later is
    // inserted at 0 and pushes the banner down.
    replaceMakerView(m_productBanner, banner, m_noticeCard ? 1 : 0);
}

void LibraryContent::replaceMakerView(QWidget*& slot, QWidget* view, int index)
{
    if (slot) {
        // Deletion waits for the event loop, so the old view is hidden now to keep it from showing
        // beside the new one.
        slot->hide();
        m_makerViews->removeWidget(slot);
        slot->deleteLater();
    }
    slot = view;
    if (view)
        m_makerViews->insertWidget(index, view);
}

void LibraryContent::replaceArea(QWidget*& slot, QWidget* area)
{
    // Read before the swap, since removing the current page makes the stack choose another. For
    // the queue slot at index 1, the new page goes in at 1, the old one moves to 2 and is taken
    // out.
    const bool current = m_areas->currentWidget() == slot;
    const int index = m_areas->indexOf(slot);
    m_areas->insertWidget(index, area);
    m_areas->removeWidget(slot);
    slot->deleteLater();
    slot = area;
    if (current)
        m_areas->setCurrentWidget(area);
}

} // namespace corvane::ui
