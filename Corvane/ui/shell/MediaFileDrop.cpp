#include "Corvane/ui/shell/MediaFileDrop.h"

#include "Corvane/common/LocalFileURL.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QPainter>
#include <QPainterPath>

namespace corvane::ui {

MediaDragData::MediaDragData(const MediaDropItem& item)
{
    setData(favoriteMimeType, item.encoded());
}

std::optional<QList<MediaDropItem>> droppedItems(const QMimeData* data, MediaDropTarget target)
{
    if (!data)
        return std::nullopt;
    QList<MediaDropItem> items;
    // Only a drag of this program names a favorite; another process's data is its URLs alone.
    if (qobject_cast<const MediaDragData*>(data) && data->hasFormat(favoriteMimeType)) {
        try {
            items.append(MediaDropItem::decoded(data->data(favoriteMimeType)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls())
            items.append(MediaDropItem::file(url));
    }
    if (items.isEmpty())
        return std::nullopt;
    for (const MediaDropItem& item : std::as_const(items)) {
        if (const MediaDropItem::File* file = item.asFile(); file && !localFileURL(file->url))
            return std::nullopt;
        // A favorite cannot be added to the favorites again.
        if (item.asFavorite() && target == MediaDropTarget::favorites)
            return std::nullopt;
    }
    return items;
}

void deliverDrop(QObject* context, AppModel& model, QList<MediaDropItem> items, MediaDropTarget target,
                 bool attachToSelection, const std::function<void()>& accepted)
{
    std::optional<QString> selectedVideoID;
    if (attachToSelection) {
        if (const std::optional<LibraryRow> row = model.selectedRow())
            selectedVideoID = row->id;
    }
    if (accepted)
        accepted();
    spawnOn(context, model, [items = std::move(items), target, selectedVideoID](AppModel& model) -> QCoro::Task<void> {
        // The drop was taken while the model was idle; an operation that began before this
        // task runs (a start-up step, a network change) must not make the model turn the
        // accepted items away, so they wait for it.
        const QPointer<AppModel> alive(&model);
        co_await model.waitUntilIdle();
        if (alive)
            co_await model.addDroppedItems(items, target, selectedVideoID);
    });
}

void acceptAsCopy(QDropEvent* event)
{
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
}

// ---- The highlight -----------------------------------------------------------------------------

DropHighlight::DropHighlight(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dropHighlight"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAcceptDrops(false);
    hide();
}

void DropHighlight::cover(const QRect& area)
{
    if (area.isEmpty()) {
        hide();
        return;
    }
    setGeometry(area);
    raise();
    show();
}

void DropHighlight::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 2-pixel line inside the bounds: the path runs one pixel in.
    QPen pen(QApplication::palette().color(QPalette::Highlight), 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
}

// ---- A widget as one zone ----------------------------------------------------------------------

MediaFileDrop::MediaFileDrop(AppModel& model, MediaDropTarget target, bool attachToSelection,
                             std::function<void()> accepted, QWidget* zone)
    : QObject(zone), m_model(model), m_target(target), m_attachToSelection(attachToSelection),
      m_accepted(std::move(accepted)), m_zone(zone), m_highlight(new DropHighlight(zone))
{
    zone->setAcceptDrops(true);
    zone->installEventFilter(this);
}

void MediaFileDrop::attach(QWidget* widget, std::function<bool(const QDropEvent*)> keep)
{
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
    m_children.append({QPointer<QWidget>(widget), std::move(keep)});
}

bool MediaFileDrop::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop)
        return QObject::eventFilter(watched, event);
    if (watched != m_zone) {
        for (const auto& [child, keep] : std::as_const(m_children)) {
            if (child != watched)
                continue;
            // The child's own drags (a reorder of its rows) stay with it.
            if (type != QEvent::DragLeave && keep && keep(static_cast<QDropEvent*>(event)))
                return false;
        }
    }
    switch (type) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
        answer(static_cast<QDragMoveEvent*>(event));
        return true;
    case QEvent::DragLeave:
        leave();
        return watched == m_zone;
    case QEvent::Drop:
        drop(static_cast<QDropEvent*>(event));
        return true;
    default:
        return false;
    }
}

void MediaFileDrop::answer(QDragMoveEvent* event)
{
    // Checked on every move: the model can become busy while the drag goes on.
    std::optional<QList<MediaDropItem>> items;
    if (!m_model.isBusy())
        items = droppedItems(event->mimeData(), m_target);
    const bool acceptable = items.has_value();
    m_memory.remember(std::move(items), m_target);
    if (acceptable)
        acceptAsCopy(event);
    else
        event->ignore();
    m_highlight->cover(acceptable ? m_zone->rect() : QRect());
}

void MediaFileDrop::leave()
{
    m_memory.forget();
    m_highlight->cover({});
}

void MediaFileDrop::drop(QDropEvent* event)
{
    std::optional<QList<MediaDropItem>> items = m_memory.atDrop(droppedItems(event->mimeData(), m_target), m_target);
    leave();
    if (m_model.isBusy())
        items.reset();
    if (!items) {
        event->ignore();
        return;
    }
    acceptAsCopy(event);
    deliverDrop(this, m_model, std::move(*items), m_target, m_attachToSelection, m_accepted);
}

} // namespace corvane::ui
