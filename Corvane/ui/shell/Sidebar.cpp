/*
 * Shows the sidebar: a list with two fixed library rows, the favorites and a drop row, above a
 * footer. The model's state reaches the list through SidebarList::render(), which a ViewRenderer
 * runs on change signals, and a person's choice goes back through selectionEdited(). Each row
 * carries its kind in its item data, and selection, menu, drags and drops all decide by it. Drag
 * moves judge the row under the pointer and store the result in m_memory, which dropEvent() uses
 * before handing the items to deliverDrop(). The menu's two "Add" entries take that same way.
 */
#include "Corvane/ui/shell/Sidebar.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/SymbolLabel.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QApplication>
#include <QDrag>
#include <QMenu>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

// These tags are written to the model by selectionEdited() and looked up again by showSelection(),
// so they must equal the values the model uses for its sidebar selection.
const QString libraryTag = QStringLiteral("library");
const QString queueTag = QStringLiteral("queue");
constexpr int firstFavoriteRow = 4; // after LIBRARY, its two rows and FAVORITES

QStandardItem* headerItem(const QString& title)
{
    auto* item = new QStandardItem(title);
    QFont font = textFont(TextStyle::caption);
    font.setWeight(QFont::DemiBold);
    item->setFont(font);
    item->setForeground(secondaryTextColor(QApplication::palette()));
    // Enabled but not selectable: a heading looks like normal text, and selectionCommand() leaves
    // the choice alone when it is clicked.
    item->setFlags(Qt::ItemIsEnabled);
    item->setData(SidebarList::header, SidebarList::kindRole);
    return item;
}

// A row's flags: the LIBRARY rows can be chosen, the others only used; none while the model
// is busy (the rows then look and act disabled).
Qt::ItemFlags rowFlags(SidebarList::Kind kind, bool busy)
{
    // Headings keep their flag while the model is busy, since they cannot be used anyway. The two
    // favorites kinds leave the switch for the last return, which makes them enabled but never
    // selectable.
    switch (kind) {
    case SidebarList::header:
        return Qt::ItemIsEnabled;
    case SidebarList::libraryRow:
    case SidebarList::queueRow:
        return busy ? Qt::NoItemFlags : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    case SidebarList::favoriteRow:
    case SidebarList::favoritesDropRow:
        break;
    }
    return busy ? Qt::NoItemFlags : Qt::ItemIsEnabled;
}

QStandardItem* sectionItem(SidebarList::Kind kind, const QString& title, const QString& symbol, const QString& tag)
{
    auto* item = new QStandardItem(SymbolIcon::icon(symbol), title);
    // The flags are those for an idle model; render() replaces them when the busy state changes.
    item->setFlags(rowFlags(kind, false));
    item->setData(kind, SidebarList::kindRole);
    item->setData(tag, SidebarList::tagRole);
    item->setData(symbol, SidebarList::symbolRole);
    item->setAccessibleText(title);
    return item;
}

} // namespace

SidebarList::SidebarList(AppModel& model, QWidget* parent)
    : QListView(parent), m_model(model), m_rows(new QStandardItemModel(this))
{
    setObjectName(QStringLiteral("sidebarList"));
    setModel(m_rows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setTextElideMode(Qt::ElideRight);
    setWordWrap(false);
    setUniformItemSizes(false);
    setIconSize(QSize(16, 16));
    setSpacing(1);
    setDragEnabled(false); // favorites start their own drag
    setAcceptDrops(true);
    // Drag events arrive at the viewport, and the scroll area passes them on to the handlers
    // below, so the viewport has to accept drops as well.
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(false);
    setBackgroundRole(QPalette::Window);
    viewport()->setBackgroundRole(QPalette::Window);
    // Both overlays are children of the viewport because visualRect() answers in viewport
    // coordinates, so its rectangles can be used unchanged.
    m_highlight = new DropHighlight(viewport());
    m_note = new DropRefusalNote(viewport());

    // The order of these rows is relied on elsewhere: firstFavoriteRow counts the first four, and
    // renderFavorites() takes the last row to be the drop row.
    m_rows->appendRow(headerItem(tr("LIBRARY")));
    m_rows->appendRow(sectionItem(libraryRow, tr("All Shared Items"), QStringLiteral("square.stack.3d.up"), libraryTag));
    m_rows->appendRow(sectionItem(queueRow, tr("Queue"), QStringLiteral("list.bullet"), queueTag));
    m_rows->appendRow(headerItem(tr("FAVORITES")));
    auto* drop = new QStandardItem(tr("Drop files or folders here"));
    drop->setFlags(rowFlags(favoritesDropRow, false));
    drop->setFont(textFont(TextStyle::caption));
    drop->setForeground(secondaryTextColor(QApplication::palette()));
    drop->setToolTip(toolTipText(tr("Drag favorites to All Shared Items or Queue when you want to use them.")));
    drop->setData(favoritesDropRow, kindRole);
    drop->setSizeHint(QSize(0, 24));
    m_rows->appendRow(drop);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionEdited(); });
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &SidebarList::openMenu);
}

void SidebarList::render()
{
    // The favorites come first. Rows built here get their flags from the m_busy of the previous
    // render, and when that is out of date the loop below corrects them along with the others. The
    // selection comes last, when the rows are final.
    renderFavorites();
    // Busy: every row is disabled, so the choice cannot change and nothing can be used. The
    // list itself stays enabled: a disabled widget is never told of a drag, and a drag over a
    // row is answered even then (refused, with the reason).
    if (const bool busy = m_model.isBusy(); busy != m_busy) {
        m_busy = busy;
        for (int row = 0; row < m_rows->rowCount(); ++row) {
            QStandardItem* item = m_rows->item(row);
            item->setFlags(rowFlags(Kind(item->data(kindRole).toInt()), busy));
        }
    }
    showSelection();
}

void SidebarList::renderFavorites()
{
    const SourceAccess& favorites = m_model.favoriteAccess();
    QList<std::tuple<QString, QString, bool, QString>> shown;
    // The tuple holds everything a favorite's row shows, so an equal list means that no row needs
    // rebuilding. A new detail shown in the row must be added here too, or its changes will not
    // appear. A favorite without an issue gets an empty text from value().
    for (const SourceBookmark& record : favorites.records())
        shown.append({record.id, record.displayName, record.isFolder, favorites.issues().value(record.id)});
    if (shown == m_shownFavorites)
        return;
    m_shownFavorites = shown;
    // Only the rows between the FAVORITES heading and the drop row are replaced. With three
    // favorites there are 8 rows, so dropRow is 7 and 7 - 4 = 3 rows go, starting at row 4.
    // Without favorites dropRow is 4 and none go.
    const int dropRow = m_rows->rowCount() - 1;
    m_rows->removeRows(firstFavoriteRow, dropRow - firstFavoriteRow);
    int row = firstFavoriteRow;
    for (const auto& [id, name, isFolder, issue] : std::as_const(shown)) {
        // An issue takes precedence over the folder and file symbols.
        const QString symbol = !issue.isEmpty() ? QStringLiteral("exclamationmark.triangle")
                               : isFolder       ? QStringLiteral("folder")
                                                : QStringLiteral("doc");
        auto* item = new QStandardItem(SymbolIcon::icon(symbol), name);
        // Never the sidebar's selection.
        item->setFlags(rowFlags(favoriteRow, m_busy));
        item->setData(favoriteRow, kindRole);
        item->setData(id, favoriteIDRole);
        item->setData(symbol, symbolRole);
        // The role is set only when there is an issue, because openMenu() offers "Restore Access"
        // whenever the role holds a value.
        if (!issue.isEmpty())
            item->setData(issue, issueRole);
        item->setToolTip(toolTipText(issue.isEmpty() ? name : issue));
        item->setAccessibleText(name);
        // Each insertion moves the drop row down by one, so the favorites keep the order of the
        // records and the drop row stays last. The model owns the item from here on.
        m_rows->insertRow(row++, item);
    }
}

// An unknown tag gives an invalid index, which showSelection() treats as no selection.
QModelIndex SidebarList::indexOfTag(const QString& tag) const
{
    for (int row = 0; row < m_rows->rowCount(); ++row)
        if (m_rows->item(row)->data(tagRole).toString() == tag)
            return m_rows->index(row, 0);
    return {};
}

QModelIndex SidebarList::indexOfFavorite(const QString& id) const
{
    for (int row = 0; row < m_rows->rowCount(); ++row)
        if (m_rows->item(row)->data(favoriteIDRole).toString() == id)
            return m_rows->index(row, 0);
    return {};
}

void SidebarList::showSelection()
{
    const std::optional<QString> tag = m_model.sidebarSelection();
    const QModelIndex index = tag ? indexOfTag(*tag) : QModelIndex();
    const QModelIndexList shown = selectionModel()->selectedIndexes();
    // Nothing is touched when the list already shows the model's choice, or when both have none.
    if ((index.isValid() && shown == QModelIndexList{index}) || (!index.isValid() && shown.isEmpty()))
        return;
    // The selection model emits its signal during the calls below. The flag makes
    // selectionEdited() ignore it, so the model's own value is not written back as if a person had
    // chosen it.
    m_showingSelection = true;
    if (index.isValid())
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    else
        selectionModel()->clearSelection();
    m_showingSelection = false;
}

void SidebarList::selectionEdited()
{
    if (m_showingSelection)
        return;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return; // the list never empties the model's choice
    // Only the two library rows are selectable, and both carry a tag, so there is one to read
    // here.
    m_model.setSidebarSelection(selected.constFirst().data(tagRole).toString());
}

QItemSelectionModel::SelectionFlags SidebarList::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    // Clicks and keys on rows that cannot be chosen leave the choice as it is.
    if (!index.isValid() || !(index.flags() & Qt::ItemIsSelectable))
        return QItemSelectionModel::NoUpdate;
    // For a plain click the base class answers with a command that clears the old selection first,
    // so the rows filtered out above must not get this far.
    return QListView::selectionCommand(index, event);
}

std::optional<MediaDropTarget> SidebarList::dropTarget(const QModelIndex& index) const
{
    // An invalid index, as in the empty space below the rows, counts as a heading and has no
    // target. A favorite's row and the drop row mean the same target, so a drop onto a favorite
    // adds to the favorites, not to that one item.
    switch (index.isValid() ? Kind(index.data(kindRole).toInt()) : header) {
    case libraryRow:
        return MediaDropTarget::library;
    case queueRow:
        return MediaDropTarget::queue;
    case favoriteRow:
    case favoritesDropRow:
        return MediaDropTarget::favorites;
    case header:
        break;
    }
    return std::nullopt;
}

void SidebarList::useFavorite(const QString& id, MediaDropTarget target)
{
    // The same path as the favorite's drag onto that row.
    deliverDrop(this, m_model, {MediaDropItem::favorite(id)}, target, false);
}

void SidebarList::openMenu(const QPoint& viewportPoint)
{
    const QModelIndex index = indexAt(viewportPoint);
    if (!index.isValid() || index.data(kindRole).toInt() != favoriteRow || m_model.isBusy())
        return;
    // The actions keep the id instead of the index, because renderFavorites() may rebuild the rows
    // while the menu is open.
    const QString id = index.data(favoriteIDRole).toString();
    // The previous menu is deleted later, not at once, as it may still be handling an event.
    if (m_menu)
        m_menu->deleteLater();
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("favoriteMenu"));
    m_menu->addAction(tr("Add to Shared Library"), this, [this, id] { useFavorite(id, MediaDropTarget::library); });
    m_menu->addAction(tr("Add to Queue"), this, [this, id] { useFavorite(id, MediaDropTarget::queue); });
    if (index.data(issueRole).isValid()) {
        m_menu->addAction(tr("Restore Access\u2026"), this, [this, id] {
            spawnOn(this, m_model, [id](AppModel& model) { return model.restoreFavoriteAccess(id); });
        });
    }
    m_menu->addSeparator();
    m_menu->addAction(tr("Remove Favorite"), this, [this, id] {
        spawnOn(this, m_model, [id](AppModel& model) { return model.removeFavorite(id); });
    });
    // popup() returns immediately, so the menu must outlive this call; the list is its parent and
    // m_menu remembers it.
    m_menu->popup(viewport()->mapToGlobal(viewportPoint));
}

// ---- Dragging a favorite -------------------------------------------------------------------------

void SidebarList::mousePressEvent(QMouseEvent* event)
{
    // A press only notes the favorite under the pointer; the drag itself starts in
    // mouseMoveEvent(). The id is noted, not the index, since the rows may be rebuilt in between.
    // While the model is busy the row is not enabled, so no drag can start from it.
    m_pressedFavorite.clear();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.data(kindRole).toInt() == favoriteRow
        && (index.flags() & Qt::ItemIsEnabled)) {
        m_pressedFavorite = index.data(favoriteIDRole).toString();
        m_pressPosition = event->position().toPoint();
    }
    QListView::mousePressEvent(event);
}

void SidebarList::mouseMoveEvent(QMouseEvent* event)
{
    if (m_pressedFavorite.isEmpty() || !(event->buttons() & Qt::LeftButton)) {
        QListView::mouseMoveEvent(event);
        return;
    }
    // The distance is the horizontal and vertical travel added up. With a start distance of 10,
    // moving from (100, 50) to (104, 55) gives 9 and does nothing yet, while (105, 55) gives 10
    // and starts the drag.
    if ((event->position().toPoint() - m_pressPosition).manhattanLength() < QApplication::startDragDistance())
        return;
    // The noted id is cleared before exec(), which returns only when the drag has ended, so
    // further moves cannot start a second drag for the same press.
    const QString id = std::exchange(m_pressedFavorite, QString());
    auto* drag = new QDrag(this);
    drag->setMimeData(new MediaDragData(MediaDropItem::favorite(id)));
    // The row is looked up again for its icon. If the favorite has gone since the press, the drag
    // simply has no picture.
    const QModelIndex index = indexOfFavorite(id);
    if (index.isValid())
        drag->setPixmap(index.data(Qt::DecorationRole).value<QIcon>().pixmap(iconSize()));
    // Copy is the only action offered, which acceptWithoutMove() takes.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void SidebarList::mouseReleaseEvent(QMouseEvent* event)
{
    m_pressedFavorite.clear();
    QListView::mouseReleaseEvent(event);
}

// ---- Dropping on a row -----------------------------------------------------------------------------

void SidebarList::dragEnterEvent(QDragEnterEvent* event)
{
    // Taken whatever it carries, so the moves over the rows keep arriving: each row answers
    // for itself, and says why when it refuses. (Qt sends the moves and the drop of a drag
    // whose entry a widget refused to the widget that last took one, another zone.)
    dragMoveEvent(event);
    // This must come after dragMoveEvent(), which may just have ignored the event for the row
    // under the pointer.
    event->accept();
}

void SidebarList::dragMoveEvent(QDragMoveEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const std::optional<MediaDropTarget> target = dropTarget(index);
    DropAnswer answer;
    std::optional<QList<MediaDropItem>> read;
    // Over a heading or empty space nothing is read and the answer stays empty: the move is
    // refused without a note.
    if (target) {
        read = droppedItems(event->mimeData(), *target);
        // The answer gets a copy of what was read, because the original is stored in m_memory
        // below.
        answer = answerDrag(event, read, *target, m_model.isBusy());
    }
    // A refusal names no area, so every move over a row is answered anew (the model may be
    // idle at the next one).
    const bool acceptable = answer.items && acceptWithoutMove(event);
    if (!acceptable)
        event->ignore();
    // What was read is stored with its target whether or not the drag was taken. Over a heading
    // the memory is cleared, so a drop cannot use the reading of a row left behind.
    if (target)
        m_memory.remember(std::move(read), *target, acceptable);
    else
        m_memory.forget();
    // The highlight and the note are set on every move: an empty rectangle hides the first, and
    // DropRefusal::none hides the second.
    m_highlight->cover(acceptable ? visualRect(index) : QRect());
    m_note->show(visualRect(index), answer.refusal);
}

void SidebarList::dragLeaveEvent(QDragLeaveEvent*)
{
    m_highlight->cover({});
    m_note->show({}, DropRefusal::none);
    m_memory.forget();
}

void SidebarList::dropEvent(QDropEvent* event)
{
    m_highlight->cover({});
    m_note->show({}, DropRefusal::none);
    const std::optional<MediaDropTarget> target = dropTarget(indexAt(event->position().toPoint()));
    std::optional<QList<MediaDropItem>> items;
    if (target) {
        // Taken at the last move over this row: an operation that began since does not turn
        // the drop away.
        const bool taken = m_memory.took(*target);
        // atDrop() also clears the memory, so took() has to be asked before it.
        items = m_memory.atDrop(*target, [&] { return droppedItems(event->mimeData(), *target); });
        // The other grounds for refusal are checked again, but busy counts only if the last move
        // over this target did not take the drag. Busy and taken gives false and the drop lands;
        // busy and not taken gives true and it is refused.
        items = answerDrag(event, std::move(items), *target, m_model.isBusy() && !taken).items;
    }
    // This matters for a drop without a target, where atDrop() did not run and clear the memory.
    m_memory.forget();
    // The event is answered before the items are handed over, and its action is set only when
    // there are items to take.
    if (!items || !acceptWithoutMove(event)) {
        event->ignore();
        return;
    }
    // Items exist only when there was a target, so both optionals hold a value here.
    deliverDrop(this, m_model, std::move(*items), *target, false);
}

// ---- The column ------------------------------------------------------------------------------------

Sidebar::Sidebar(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("sidebar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_list = new SidebarList(model, this);
    column->addWidget(m_list, 1);

    m_footer = new SymbolLabel(this);
    m_footer->setObjectName(QStringLiteral("sidebarFooter"));
    m_footer->setSymbol(QStringLiteral("lock.shield"));
    m_footer->setText(tr("Read-only sharing"));
    m_footer->setTextFont(textFont(TextStyle::caption));
    m_footer->setToolTip(toolTipText(tr("Only the files and folders you add are shared.")));
    m_footer->setContentsMargins(14, 14, 14, 14);
    column->addWidget(m_footer);

    m_renderer = new ViewRenderer(this);
    // The favorites are watched separately from the model because renderFavorites() reads both
    // their records and their issues from that object.
    m_renderer->watch(&model, &AppModel::changed);
    m_renderer->watch(&model.favoriteAccess(), &SourceAccess::recordsChanged);
    m_renderer->watch(&model.favoriteAccess(), &SourceAccess::issuesChanged);
    m_renderer->setRender([this] { m_list->render(); });
    // The first render is done directly, so the list shows the favorites and the selection before
    // any signal arrives. It needs the function set on the line above.
    m_renderer->renderNow();
}

} // namespace corvane::ui
