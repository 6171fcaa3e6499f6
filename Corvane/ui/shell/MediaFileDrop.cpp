#include "Corvane/ui/shell/MediaFileDrop.h"

#include "Corvane/common/LocalFileURL.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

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

bool acceptWithoutMove(QDropEvent* event)
{
    for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
        if (event->possibleActions() & action) {
            event->setDropAction(action);
            event->accept();
            return true;
        }
    }
    event->ignore();
    return false;
}

QString refusalSentence(DropRefusal refusal)
{
    switch (refusal) {
    case DropRefusal::none:
        break;
    case DropRefusal::busy:
        return QObject::tr("Corvane is busy. Drop again when it is done.");
    case DropRefusal::moveOnly:
        return QObject::tr("This drag would move the files away. Drag them without holding Shift.");
    case DropRefusal::notLocalFiles:
        return QObject::tr("Only files and folders on this computer can be dropped here.");
    case DropRefusal::favoriteOnFavorites:
        return QObject::tr("This is a favorite already.");
    }
    return {};
}

DropAnswer answerDrag(const QDropEvent* event, std::optional<QList<MediaDropItem>> read, MediaDropTarget target, bool busy)
{
    DropAnswer answer;
    if (!read) {
        const QMimeData* data = event->mimeData();
        const bool ownFavorite = qobject_cast<const MediaDragData*>(data) && data->hasFormat(favoriteMimeType);
        answer.refusal = ownFavorite && target == MediaDropTarget::favorites ? DropRefusal::favoriteOnFavorites
                                                                             : DropRefusal::notLocalFiles;
    } else if (!(event->possibleActions() & (Qt::CopyAction | Qt::LinkAction))) {
        answer.refusal = DropRefusal::moveOnly;
    } else if (busy) {
        answer.refusal = DropRefusal::busy;
    } else {
        answer.items = std::move(read);
    }
    return answer;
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

DropRefusalNote::DropRefusalNote(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("dropRefusal"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAcceptDrops(false);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setFont(textFont(TextStyle::caption));
    setMargin(4);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::ToolTipBase);
    setForegroundRole(QPalette::ToolTipText);
    setFrameShape(QFrame::Box);
    hide();
}

void DropRefusalNote::show(const QRect& area, DropRefusal refusal)
{
    // One zone is under the pointer: whatever it answers, no other zone's reason stands (a zone
    // that refused the drag's entry is not always told that the drag left it).
    static QPointer<DropRefusalNote> shown;
    if (shown && shown != this) {
        shown->clear();
        shown->hide();
    }
    shown = this;
    const QString sentence = refusalSentence(refusal);
    if (sentence.isEmpty() || area.isEmpty() || !parentWidget()) {
        clear();
        hide();
        return;
    }
    setText(sentence);
    // As wide as the zone (at most the parent's width), as tall as the text needs; below a
    // zone that leaves room for it (a row), else inside the zone at its lower edge, and always
    // inside the parent.
    const QRect bounds = parentWidget()->rect();
    const int width = qMin(qMax(area.width(), 160), bounds.width());
    const int height = heightForWidth(width);
    const int left = qBound(bounds.left(), area.left(), bounds.right() + 1 - width);
    const int below = area.bottom() + 1;
    const int top = below + height <= bounds.bottom() + 1 ? below : area.bottom() + 1 - height;
    setGeometry(left, qBound(bounds.top(), top, qMax(bounds.top(), bounds.bottom() + 1 - height)), width, height);
    raise();
    QLabel::show();
}

// ---- A widget as one zone ----------------------------------------------------------------------

MediaFileDrop::MediaFileDrop(AppModel& model, MediaDropTarget target, bool attachToSelection,
                             std::function<void()> accepted, QWidget* zone)
    : QObject(zone), m_model(model), m_target(target), m_attachToSelection(attachToSelection),
      m_accepted(std::move(accepted)), m_zone(zone), m_highlight(new DropHighlight(zone)),
      m_note(new DropRefusalNote(zone))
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
        // The drag's entry is taken whatever the answer: a widget that refused it is told of
        // nothing more of that drag, and a later move may be taken (the model idle again).
        if (type == QEvent::DragEnter)
            event->accept();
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
    // Checked on every move: the model can become busy, and idle again, while the drag goes
    // on. A refusal names no area, so every move over the zone is answered anew.
    std::optional<QList<MediaDropItem>> read = droppedItems(event->mimeData(), m_target);
    const DropAnswer answer = answerDrag(event, read, m_target, m_model.isBusy());
    const bool acceptable = answer.items.has_value() && acceptWithoutMove(event);
    if (!acceptable)
        event->ignore();
    m_memory.remember(std::move(read), m_target, acceptable);
    m_highlight->cover(acceptable ? m_zone->rect() : QRect());
    m_note->show(m_zone->rect(), answer.refusal);
}

void MediaFileDrop::leave()
{
    m_memory.forget();
    m_highlight->cover({});
    m_note->show({}, DropRefusal::none);
}

void MediaFileDrop::drop(QDropEvent* event)
{
    // Taken at the last move: an operation that began since does not turn the drop away.
    const bool taken = m_memory.took(m_target);
    std::optional<QList<MediaDropItem>> read =
        m_memory.atDrop(m_target, [&] { return droppedItems(event->mimeData(), m_target); });
    leave();
    std::optional<QList<MediaDropItem>> items =
        answerDrag(event, std::move(read), m_target, m_model.isBusy() && !taken).items;
    if (!items || !acceptWithoutMove(event)) {
        event->ignore();
        return;
    }
    deliverDrop(this, m_model, std::move(*items), m_target, m_attachToSelection, m_accepted);
}

} // namespace corvane::ui
