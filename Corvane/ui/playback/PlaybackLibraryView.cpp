/*
 * Shows the play queue and the list of resumable media as two pages under one switch, and turns
 * clicks, keys and drags into calls on the app model. A change in the model or the remote leads to
 * a render, which reads both afresh, resets the rows only if they differ, and then puts the
 * keyboard's place and the selection back. The table never moves rows itself: a drop goes to the
 * model as row numbers and a destination, and the new order comes back through a render. The
 * selection is kept here as ids, because a reset empties the one in the view.
 */
#include "Corvane/ui/playback/PlaybackLibraryView.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/IconActionMenu.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/playback/PlaybackTime.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

// The picker's index 0 stands for the queue and any other index for the history. render() compares
// with queueSection alone, so whatever is not the queue shows the history page.
const QString queueSection = QStringLiteral("queue");
const QString historySection = QStringLiteral("history");

// Read from the palette at each call instead of being stored, so a cell that asks for its colour
// after a palette change gets the new one.
QColor secondaryColor()
{
    return secondaryTextColor(QApplication::palette());
}

QColor accentColor()
{
    return QApplication::palette().color(QPalette::Highlight);
}

// The data of a reorder drag: the dragged rows of one queue list, readable only as such by
// that list (another process's drag can offer the type, never this object).
class QueueRowsData : public QMimeData {
public:
    // The list's address is kept only to be compared with the model of the table dropped on;
    // nothing calls through it. The rows are numbers as they stood when the drag began.
    QueueRowsData(const QObject* list, QList<int> rows) : m_list(list), m_rows(std::move(rows))
    {
        // Gives the drag the type that the model names in mimeTypes(). Rows 1 and 3 become two
        // lines of text, each ended by a newline; the drop reads rows() and not this text.
        QByteArray text;
        for (int row : std::as_const(m_rows))
            text += QByteArray::number(row) + '\n';
        setData(QueueListModel::rowsMimeType, text);
    }
    const QObject* list() const { return m_list; }
    const QList<int>& rows() const { return m_rows; }

private:
    const QObject* m_list;
    QList<int> m_rows;
};

// Centres an empty-state panel over a list's viewport.
void centre(EmptyStatePanel* panel)
{
    // The panel takes the viewport's width less 16, at most 440 and never below zero: a viewport
    // 300 wide gives 284, one 600 wide gives 440. A viewport narrower than 16 gives a width of 0
    // instead of a negative one.
    const QRect area = panel->parentWidget()->rect();
    const int width = qMax(0, qMin(area.width() - 16, 440));
    panel->setFixedWidth(width);
    // heightForWidth() is not positive for a widget whose height does not depend on its width, so
    // the size hint stands in then. The height is capped at the viewport's just below, which keeps
    // the panel inside a short list.
    const int height = panel->heightForWidth(width) > 0 ? panel->heightForWidth(width) : panel->sizeHint().height();
    panel->setFixedHeight(qMin(height, area.height()));
    panel->move(area.center() - panel->rect().center());
}

QLabel* captionLabel(const QString& name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Text set on these labels is shown literally, so characters that look like markup appear as
    // typed.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, TextStyle::caption, true);
    return label;
}

} // namespace

// ---- The rows ----------------------------------------------------------------------------------

QueueListModel::QueueListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Returns whether the rows were replaced, and renderQueue() relies on that answer. A reset costs
// the view its selection, its current index and its cell widgets, so equal rows must leave the
// model untouched; otherwise each render would throw these away.
bool QueueListModel::setRows(const QList<LibraryRow>& rows)
{
    if (rows == m_rows)
        return false;
    beginResetModel();
    m_rows = rows;
    endResetModel();
    return true;
}

// Only the name column is announced as changed, since the mark is drawn nowhere else, and the rows
// and scroll position stay as they are. With no rows there is no valid index range to announce,
// but the state is still stored for rows that come later.
void QueueListModel::setMarkState(const QueueMarkState& state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0, nameColumn), index(int(m_rows.size()) - 1, nameColumn), {Qt::DecorationRole, symbolRole});
}

// Read by flags() when the view asks whether a row can be dragged, so nothing needs to be
// announced here.
void QueueListModel::setDraggable(bool draggable)
{
    m_draggable = draggable;
}

// Returns the first row with this id, or -1. Callers must test for -1 before building an index:
// the row that was current may have left the queue.
int QueueListModel::indexOf(const QString& id) const
{
    for (int row = 0; row < m_rows.size(); ++row)
        if (m_rows.at(row).id == id)
            return row;
    return -1;
}

// The order of the tests decides: a problem hides the play mark, and the play mark hides the kind
// of media. An audio item shows a note, or the play or pause symbol while it is the current one,
// but the warning triangle as soon as it has an issue. A type that is neither image nor audio, an
// empty one included, ends as film.
QString QueueListModel::rowSymbol(const LibraryRow& row, const QueueMarkState& state)
{
    if (row.issue)
        return QStringLiteral("exclamationmark.triangle");
    if (state.nowPlayingID == row.id)
        return state.playing ? QStringLiteral("play.fill") : QStringLiteral("pause.fill");
    if (row.isFolder)
        return QStringLiteral("folder");
    if (row.mime.startsWith(u"image/"))
        return QStringLiteral("photo");
    if (row.mime.startsWith(u"audio/"))
        return QStringLiteral("music.note");
    return QStringLiteral("film");
}

int QueueListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: only the invalid root index has rows, and a cell has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int QueueListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

QVariant QueueListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const LibraryRow& row = m_rows.at(index.row());
    // Answered before the column is looked at, so an index from whichever column yields the row's
    // id. Selection, keyboard place and menu commands all identify rows through it, because row
    // numbers change when the queue is reordered.
    if (role == idRole)
        return row.id;
    switch (index.column()) {
    case nameColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.name;
        case symbolRole:
            return rowSymbol(row, m_state);
        case Qt::DecorationRole: {
            const QString symbol = rowSymbol(row, m_state);
            // The tests run in the same order as in rowSymbol(), so the colour always fits the
            // symbol: a current item with an issue gets the problem colour with the triangle, not
            // the accent colour. Change both places together.
            const QColor tint = row.issue                          ? problemColor()
                                : m_state.nowPlayingID == row.id ? accentColor()
                                                                 : secondaryColor();
            return SymbolIcon::icon(symbol, tint);
        }
        case Qt::ToolTipRole:
            return toolTipText(row.issue.value_or(tr("Drag to reorder the queue.")));
        }
        break;
    case kindColumn:
        if (role == Qt::DisplayRole)
            return row.kindLabel();
        if (role == Qt::ForegroundRole)
            return secondaryColor();
        break;
    case statusColumn:
        if (role == Qt::DisplayRole)
            return row.issue ? tr("Unavailable") : tr("Ready");
        if (role == Qt::ForegroundRole)
            return row.issue ? problemColor() : secondaryColor();
        if (role == Qt::ToolTipRole)
            return toolTipText(row.issue.value_or(tr("Ready to play")));
        break;
    default:
        break;
    }
    // Reached for tooltips in the columns that did not answer above, such as the kind column. The
    // name and status columns have already returned their own text.
    if (role == Qt::ToolTipRole)
        return toolTipText(row.issue.value_or(tr("Drag to reorder the queue.")));
    return {};
}

Qt::ItemFlags QueueListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled; // a reorder drops between rows, never onto one
    // Rows do not carry the drop flag. Together with the root, which does, this makes the gaps
    // between rows the targets for a reorder. Dragging is added only while the panel allows it,
    // which it does when the model is not busy.
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (m_draggable)
        flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QStringList QueueListModel::mimeTypes() const
{
    return {rowsMimeType};
}

QMimeData* QueueListModel::mimeData(const QModelIndexList& indexes) const
{
    // A view may pass one index per selected cell, so a row with several cells would otherwise be
    // listed more than once. Sorting makes the result independent of the order of selection: row 4
    // picked before row 1 still gives 1, 4.
    QList<int> rows;
    for (const QModelIndex& index : indexes)
        if (index.isValid() && !rows.contains(index.row()))
            rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return new QueueRowsData(this, rows);
}

Qt::DropActions QueueListModel::supportedDragActions() const
{
    return Qt::MoveAction;
}

Qt::DropActions QueueListModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

// ---- The list ----------------------------------------------------------------------------------

QueueTable::QueueTable(QWidget* parent) : QTableView(parent)
{
    setObjectName(QStringLiteral("queueList"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(16, 16));
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // A table view overwrites cells on a drop by default. With that off, the drop indicator is
    // drawn between rows, in line with the destination that dropEvent() works out.
    setDragDropOverwriteMode(false);
    setDefaultDropAction(Qt::MoveAction);
    setDropIndicatorShown(true);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // Fixed, so that each row keeps the default height set next and none grows or shrinks with its
    // contents.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // 4 pixels above and below the tallest part of a row, the locate button.
    verticalHeader()->setDefaultSectionSize(qMax(28, QPushButton().sizeHint().height() + 8));
    // Room at the sides, as an inset list has.
    setViewportMargins(8, 4, 8, 4);
}

// True only for a drag that this table's own model started. The cast fails for files and for drags
// of other kinds, and the address check turns down rows that belong to another queue list.
bool QueueTable::isReorder(const QDropEvent* event) const
{
    const auto* data = dynamic_cast<const QueueRowsData*>(event->mimeData());
    return data && data->list() == model();
}

void QueueTable::dropEvent(QDropEvent* event)
{
    const auto* data = dynamic_cast<const QueueRowsData*>(event->mimeData());
    // The table can become disabled while a drag is under way, so the state is tested again at the
    // moment of the drop. Ignoring the event leaves the queue as it was.
    if (!data || data->list() != model() || !isEnabled()) {
        event->ignore();
        return;
    }
    // Before or after the row under the pointer, by its half; below the last row: the end.
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    // The destination is a gap between rows, from 0 to the row count, counted with the dragged
    // rows still in place. With five rows, the upper half of row 2 gives 2, its lower half gives
    // 3, and the empty space below the last row gives 5.
    int destination = model()->rowCount();
    if (index.isValid()) {
        const QRect rect = visualRect(index);
        destination = at.y() < rect.center().y() ? index.row() : index.row() + 1;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // The base class's drop handler is not called, so its tidying is done here: the view leaves
    // its dragging state and repaints, which removes the drop indicator. Both happen before the
    // signal, whose receiver may change the rows.
    setState(NoState);
    viewport()->update();
    Q_EMIT moveRequested(data->rows(), destination);
}

void QueueTable::startDrag(Qt::DropActions)
{
    // Gives one index for each selected row, so a drag takes the whole selection and not just the
    // row under the pointer. With nothing selected, or with the table disabled, no drag begins.
    const QModelIndexList indexes = selectionModel()->selectedRows();
    if (indexes.isEmpty() || !isEnabled())
        return;
    auto* drag = new QDrag(this);
    // The drag object takes ownership of the data. It has to come from this model's mimeData(),
    // because isReorder() recognises the drag by the object's type and by the model's address in
    // it.
    drag->setMimeData(model()->mimeData(indexes));
    // The list applies the move itself; the drag removes nothing.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

// ---- The panel ---------------------------------------------------------------------------------

QString PlaybackLibraryView::countText(qsizetype count)
{
    return count == 1 ? tr("1 item") : tr("%1 items").arg(formattedCount(count));
}

PlaybackLibraryView::PlaybackLibraryView(AppModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_remote(model.remote())
{
    setObjectName(QStringLiteral("playbackLibraryView"));
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("playbackHeading"));
    m_heading->setFont(textFont(TextStyle::title2));
    m_heading->setContentsMargins(16, 16, 16, 12);
    column->addWidget(m_heading);

    m_sectionPicker = new MediaFilterPicker({tr("Queue"), tr("Continue Watching")}, this);
    m_sectionPicker->setObjectName(QStringLiteral("playbackSection"));
    m_sectionPicker->setAccessibleName(tr("View"));
    m_sectionPicker->setMaximumWidth(300);
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(16, 0, 16, 12);
    pickerRow->addWidget(m_sectionPicker, 1, Qt::AlignHCenter);
    column->addLayout(pickerRow);
    connect(m_sectionPicker, &MediaFilterPicker::chosen, this,
            [this](int index) { setSection(index == 0 ? queueSection : historySection); });

    m_pages = new QStackedWidget(this);
    m_queuePage = new QWidget(m_pages);
    m_queuePage->setObjectName(QStringLiteral("queuePage"));
    m_historyPage = new QWidget(m_pages);
    m_historyPage->setObjectName(QStringLiteral("historyPage"));
    // Both pages are built before anything renders, since each render fills both of them,
    // whichever is shown. The first render is therefore the last step of the constructor.
    buildQueue(m_queuePage);
    buildHistory(m_historyPage);
    m_pages->addWidget(m_queuePage);
    m_pages->addWidget(m_historyPage);
    column->addWidget(m_pages, 1);

    // The window's message row goes under the list of the section shown, which gives up the
    // room: the switch, the rows and the strips stay where they are.
    m_messagePlace = new QWidget(this);
    m_messagePlace->setObjectName(QStringLiteral("playbackMessagePlace"));
    auto* messages = new QVBoxLayout(m_messagePlace);
    messages->setContentsMargins(0, 0, 0, 0);

    m_count = captionLabel(QStringLiteral("playbackCount"), this);
    m_count->setContentsMargins(16, 0, 16, 8);
    column->addWidget(m_count);

    // The whole panel takes drops for the queue; an accepted one shows the queue at once.
    m_drop = new MediaFileDrop(model, MediaDropTarget::queue, false, [this] { setSection(queueSection); }, this);
    // The table's viewport receives both kinds of drag, files for the queue and its own rows. The
    // test passed along tells them apart, so it needs the table that buildQueue() has made.
    m_drop->attach(m_table->viewport(), [table = m_table](const QDropEvent* event) { return table->isReorder(event); });

    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

void PlaybackLibraryView::buildQueue(QWidget* page)
{
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    m_rows = new QueueListModel(this);
    m_table = new QueueTable(page);
    m_table->setModel(m_rows);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(QueueListModel::nameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(QueueListModel::kindColumn, QHeaderView::Fixed);
    header->resizeSection(QueueListModel::kindColumn, 70);
    header->setSectionResizeMode(QueueListModel::locateColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(QueueListModel::statusColumn, QHeaderView::Fixed);
    header->resizeSection(QueueListModel::statusColumn, 90);
    // Hidden until placeLocateButtons() finds a row with an issue, so a queue without problems
    // gives that room to the names.
    m_table->setColumnHidden(QueueListModel::locateColumn, true);
    column->addWidget(m_table, 1);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionEdited(); });
    connect(m_table, &QueueTable::moveRequested, this, [this](const QList<int>& rows, int destination) {
        // The table is disabled for a busy model only when a render runs, so a drop can still
        // arrive in between. The model is asked again before the queue is changed.
        if (!m_model.isBusy())
            m_model.moveQueueItems(rows, destination);
    });
    m_table->viewport()->installEventFilter(this);

    m_queueEmpty = new EmptyStatePanel(m_table->viewport());
    m_queueEmpty->setObjectName(QStringLiteral("queueEmptyState"));
    // Clicks pass through the panel to the viewport beneath, so the list still receives them while
    // the message is shown.
    m_queueEmpty->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_queueEmpty->hide();

    m_delete = new QAction(tr("Delete"), m_table);
    m_delete->setObjectName(QStringLiteral("queueDeleteAction"));
    m_delete->setShortcut(QKeySequence::Delete);
    // The shortcut acts only while the table or a widget inside it has the focus, so Delete
    // pressed elsewhere in the window leaves the queue alone. The action must also be added to the
    // table, as below, for the shortcut to work there. The two move actions follow the same rule.
    m_delete->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_table->addAction(m_delete);
    connect(m_delete, &QAction::triggered, this, [this] { removeSelection(); });
    m_moveEarlier = new QAction(tr("Move earlier in queue"), m_table);
    m_moveEarlier->setObjectName(QStringLiteral("moveEarlierAction"));
    m_moveEarlier->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
    m_moveEarlier->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_table->addAction(m_moveEarlier);
    connect(m_moveEarlier, &QAction::triggered, this, [this] { moveCurrent(-1); });
    m_moveLater = new QAction(tr("Move later in queue"), m_table);
    m_moveLater->setObjectName(QStringLiteral("moveLaterAction"));
    m_moveLater->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Down));
    m_moveLater->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_table->addAction(m_moveLater);
    connect(m_moveLater, &QAction::triggered, this, [this] { moveCurrent(+1); });
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this, &PlaybackLibraryView::openRowMenu);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(16, 0, 16, 10);
    m_queueStrip = new NativeActionStrip(page);
    m_queueStrip->setObjectName(QStringLiteral("queueStrip"));
    m_queueStrip->setFixedSize(queueStripSize);
    m_playStrip = new NativeActionStrip(page);
    m_playStrip->setObjectName(QStringLiteral("playQueueStrip"));
    m_playStrip->setFixedSize(playStripSize);
    actions->addWidget(m_queueStrip, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    actions->addWidget(m_playStrip, 0, Qt::AlignVCenter);
    column->addLayout(actions);

    m_unavailableLine = new QWidget(page);
    m_unavailableLine->setObjectName(QStringLiteral("unavailableLine"));
    auto* line = new QHBoxLayout(m_unavailableLine);
    line->setContentsMargins(16, 0, 16, 0);
    QLabel* keep = captionLabel(QStringLiteral("unavailableText"), m_unavailableLine);
    keep->setText(tr("Unavailable items keep their place in the queue."));
    m_playAvailable = new QPushButton(tr("Play Available Items"), m_unavailableLine);
    m_playAvailable->setObjectName(QStringLiteral("playAvailableButton"));
    line->addWidget(keep, 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addWidget(m_playAvailable, 0, Qt::AlignVCenter);
    column->addWidget(m_unavailableLine);
    // Its room stays when it goes, so the queue's action row above never moves.
    QSizePolicy keepRoom = m_unavailableLine->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_unavailableLine->setSizePolicy(keepRoom);
    m_unavailableLine->hide();
    connect(m_playAvailable, &QPushButton::clicked, this, [this] {
        // Passes true, whereas the ordinary play button in playActions() passes false; otherwise
        // the two make the same call.
        spawnOn(this, m_model, [](AppModel& model) { return model.playQueue(true); });
    });
}

void PlaybackLibraryView::buildHistory(QWidget* page)
{
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_cannotResume = captionLabel(QStringLiteral("cannotResumeLine"), page);
    m_cannotResume->setText(tr("This VLC version cannot resume saved positions. Open the file with your Fire TV remote."));
    m_cannotResume->setWordWrap(true);
    m_cannotResume->setContentsMargins(16, 0, 16, 0);
    m_cannotResume->hide();

    m_history = new QListWidget(page);
    m_history->setObjectName(QStringLiteral("continueWatchingList"));
    m_history->setSelectionMode(QAbstractItemView::NoSelection);
    m_history->setFrameShape(QFrame::NoFrame);
    // The list itself takes neither focus nor selection: a row is only a frame for its two
    // buttons, which act on their own entry.
    m_history->setFocusPolicy(Qt::NoFocus);
    m_history->viewport()->installEventFilter(this);
    column->addWidget(m_history, 1);
    // Under the rows, which give up the room: their buttons stay where they are.
    column->addWidget(m_cannotResume);

    m_historyEmpty = new EmptyStatePanel(m_history->viewport());
    m_historyEmpty->setObjectName(QStringLiteral("historyEmptyState"));
    m_historyEmpty->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_historyEmpty->hide();
}

bool PlaybackLibraryView::eventFilter(QObject* watched, QEvent* event)
{
    // Either viewport's resize places both panels again; placing is plain geometry, so repeating
    // it does no harm. The event still goes on to the base class, so the viewport handles its own
    // resize as usual.
    if (event->type() == QEvent::Resize && (watched == m_table->viewport() || watched == m_history->viewport()))
        placeEmptyStates();
    return QWidget::eventFilter(watched, event);
}

void PlaybackLibraryView::placeEmptyStates()
{
    centre(m_queueEmpty);
    centre(m_historyEmpty);
}

void PlaybackLibraryView::setSection(const QString& section)
{
    // Choosing the section already shown does nothing. Otherwise the render runs at once and is
    // not scheduled, so heading, page and count change together.
    if (m_section == section)
        return;
    m_section = section;
    render();
}

// The conditions shared by all that sends media to the TV: sharing is on, the media library was
// requested, no mirroring runs or is starting, and neither the model nor the remote is busy.
// Callers add their own: playing the queue also needs a paired remote, resuming needs one that can
// control playback.
bool PlaybackLibraryView::sendConditions() const
{
    return m_model.isSharing() && m_model.mediaLibraryRequested() && !m_model.mirrorActive() && !m_model.mirrorStarting()
           && !m_model.isBusy() && !m_remote.isBusy();
}

// One selected id that is still in the queue is enough. The queue is searched, and not just the
// selection tested for being empty, because the selection may name removed items until the next
// render prunes it.
bool PlaybackLibraryView::canRemove() const
{
    if (m_model.isBusy())
        return false;
    for (const LibraryRow& row : m_model.queueRows())
        if (m_selection.contains(row.id))
            return true;
    return false;
}

void PlaybackLibraryView::removeSelection()
{
    if (!canRemove())
        return;
    // The selection is dropped only if the model reports a removal; after a refusal it stays, so
    // the user can try again. Delete reaches this without passing the button's enabled state,
    // hence the check above.
    if (m_model.removeQueueItems(m_selection)) {
        m_selection.clear();
        m_renderer->schedule();
    }
}

void PlaybackLibraryView::moveCurrent(int offset)
{
    if (m_model.isBusy())
        return;
    const QModelIndex current = m_table->currentIndex();
    if (!current.isValid())
        return;
    // Moves the current row, which need not be a selected one. The id is sent and not the row
    // number, so the model finds the item itself; the offset is -1 for earlier and +1 for later.
    m_model.moveQueueItem(current.data(QueueListModel::idRole).toString(), offset);
}

void PlaybackLibraryView::openRowMenu(const QPoint& viewportPoint)
{
    const QModelIndex index = m_table->indexAt(viewportPoint);
    if (!index.isValid() || m_model.isBusy())
        return;
    // moveCurrent() acts on the current row, so the clicked row is made current first. NoUpdate
    // leaves the selection alone: a right click does not undo a choice of several rows.
    m_table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // With three rows, row 0 cannot move earlier, and row 2 cannot move later because 2 + 1 is not
    // below 3.
    m_moveEarlier->setEnabled(index.row() > 0);
    m_moveLater->setEnabled(index.row() + 1 < m_rows->rowCount());
    if (m_rowMenu)
        m_rowMenu->deleteLater();
    // popup() returns while the menu is still open, so the menu cannot be a local object and is
    // kept until the next one replaces it. The two actions belong to the table, so deleting a menu
    // does not delete them.
    m_rowMenu = new QMenu(this);
    m_rowMenu->setObjectName(QStringLiteral("queueRowMenu"));
    m_rowMenu->addAction(m_moveEarlier);
    m_rowMenu->addAction(m_moveLater);
    // The shortcuts work again on every row once the menu is gone.
    connect(m_rowMenu, &QMenu::aboutToHide, this, [this] {
        // A disabled action does not answer its shortcut either. Without this, opening the menu on
        // the first row would leave Alt+Up dead for all rows.
        m_moveEarlier->setEnabled(true);
        m_moveLater->setEnabled(true);
    });
    m_rowMenu->popup(m_table->viewport()->mapToGlobal(viewportPoint));
}

// ---- Rendering ---------------------------------------------------------------------------------

void PlaybackLibraryView::render()
{
    const bool queue = m_section == queueSection;
    m_heading->setText(queue ? tr("Queue") : tr("Continue Watching"));
    m_sectionPicker->setSelected(queue ? 0 : 1);
    m_pages->setCurrentWidget(queue ? m_queuePage : m_historyPage);
    QWidget* page = m_pages->currentWidget();
    // Moves the message place only when the section has changed. Position 1 is directly after the
    // list on both pages. Giving a widget a new parent hides it, so it has to be shown again.
    if (m_messagePlace->parentWidget() != page) {
        static_cast<QBoxLayout*>(page->layout())->insertWidget(1, m_messagePlace);
        m_messagePlace->show();
    }
    renderQueue();
    renderHistory();
    m_count->setText(countText(queue ? m_model.queueRows().size() : m_model.continueWatching().size()));
}

void PlaybackLibraryView::renderQueue()
{
    const QList<LibraryRow>& rows = m_model.queueRows();
    const bool busy = m_model.isBusy();

    // Whatever changed the queue, the selection keeps only the ids it still holds.
    QStringList ids;
    ids.reserve(rows.size());
    for (const LibraryRow& row : rows)
        ids.append(row.id);
    // Pruning is needed only when the ids or their order differ from the last render. With a, b
    // and c selected and b gone from the queue, a and c stay selected.
    if (ids != m_shownIDs) {
        m_shownIDs = ids;
        const QSet<QString> present(ids.cbegin(), ids.cend());
        m_selection.intersect(present);
    }

    const QModelIndex current = m_table->currentIndex();
    // Must be read before setRows(): a reset clears the current index, and the id is the only way
    // to find the same item at its new row.
    const QString currentID = current.isValid() ? current.data(QueueListModel::idRole).toString() : QString();
    m_rows->setDraggable(!busy);
    if (m_rows->setRows(rows)) {
        // Needed only after a real reset. When the rows are unchanged, the existing buttons are
        // still in their cells and keep their focus.
        placeLocateButtons();
        // The keyboard's place stays on its row when the rows move.
        if (const int row = m_rows->indexOf(currentID); row >= 0)
            m_table->selectionModel()->setCurrentIndex(m_rows->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    const VlcPlaybackState* playing = m_remote.nowPlaying() ? &*m_remote.nowPlaying() : nullptr;
    // Follows setRows(), so that the mark is announced over the new rows. With nothing reported by
    // the remote, the playing flag is false.
    m_rows->setMarkState(QueueMarkState{m_model.nowPlayingItemID(), playing && playing->playing});
    // Comes after the reset, which emptied the view's selection, and after the pruning, so that
    // only ids still in the queue are selected again.
    showSelection();
    m_table->setEnabled(!busy);

    if (rows.isEmpty()) {
        m_queueEmpty->show(QStringLiteral("list.bullet"), tr("Your queue is empty"),
                           tr("Drop media from a file manager or Favorites, or select items in the library and choose Add to Queue."),
                           false);
        centre(m_queueEmpty);
    } else {
        m_queueEmpty->hide();
    }

    QList<IconAction> queueList = queueActions();
    // The strip gets new actions only when their signature differs from the one last shown.
    // Callbacks from an earlier render can therefore stay in use, so they must read the model when
    // they run and not hold values from when they were made.
    if (QStringList now = actionSignature(queueList); now != m_queueStripShown) {
        m_queueStripShown = std::move(now);
        m_queueStrip->setActions(std::move(queueList));
    }
    QList<IconAction> play = playActions();
    if (QStringList now = actionSignature(play); now != m_playStripShown) {
        m_playStripShown = std::move(now);
        m_playStrip->setActions(std::move(play));
    }

    const bool anyIssue = std::any_of(rows.cbegin(), rows.cend(), [](const LibraryRow& row) { return row.issue.has_value(); });
    const bool anyAvailable = std::any_of(rows.cbegin(), rows.cend(), [](const LibraryRow& row) { return !row.issue; });
    // The line appears as soon as one item has an issue, but its button needs at least one item
    // without. With three items and one unavailable both can be used; with all three unavailable
    // the line shows and the button is disabled.
    m_unavailableLine->setVisible(anyIssue);
    m_playAvailable->setEnabled(anyAvailable && sendConditions() && m_remote.isPaired());
}

void PlaybackLibraryView::placeLocateButtons()
{
    // Called after a reset, which took the old buttons away with their rows.
    int width = 0;
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        const QModelIndex index = m_rows->index(row, QueueListModel::locateColumn);
        const LibraryRow& item = m_rows->rows().at(row);
        if (!item.issue)
            continue;
        auto* button = new QPushButton(tr("Locate File\u2026"));
        button->setObjectName(QStringLiteral("locateFileButton"));
        button->setFlat(true);
        button->setAccessibleName(tr("Locate %1").arg(item.name));
        button->setToolTip(toolTipText(item.issue.value_or(QString())));
        // The row is captured as a copy, so a click still refers to the item shown even if the
        // model's rows have since been replaced.
        connect(button, &QPushButton::clicked, this, [this, item] {
            spawnOn(this, m_model, [item](AppModel& model) { return model.locateQueueFile(item); });
        });
        width = qMax(width, button->sizeHint().width());
        m_table->setIndexWidget(index, button);
    }
    // The column is as wide as its widest button plus 8, so a button of 100 gives 108. A width
    // still at 0 means that no row has an issue, and the column is hidden.
    m_table->setColumnHidden(QueueListModel::locateColumn, width == 0);
    if (width > 0)
        m_table->horizontalHeader()->resizeSection(QueueListModel::locateColumn, width + 8);
}

void PlaybackLibraryView::showSelection()
{
    QItemSelection selection;
    QSet<QString> shown;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        shown.insert(index.data(QueueListModel::idRole).toString());
    // Most renders end here. Selecting again without a difference would only disturb the view.
    if (shown == m_selection)
        return;
    for (int row = 0; row < m_rows->rowCount(); ++row)
        if (m_selection.contains(m_rows->rows().at(row).id))
            selection.select(m_rows->index(row, 0), m_rows->index(row, QueueListModel::columnCount_ - 1));
    // The select() call emits selectionChanged at once, and selectionEdited() would take it for an
    // edit by the user. The flag holds that back and must enclose the call exactly.
    m_showingSelection = true;
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_showingSelection = false;
}

void PlaybackLibraryView::selectionEdited()
{
    if (m_showingSelection)
        return;
    // Rebuilt whole from the view and not patched with the changes, so it cannot drift from what
    // is highlighted. The scheduled render then updates the remove button, which depends on
    // canRemove().
    QSet<QString> selected;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        selected.insert(index.data(QueueListModel::idRole).toString());
    m_selection = selected;
    m_renderer->schedule();
}

QList<IconAction> PlaybackLibraryView::queueActions()
{
    const bool busy = m_model.isBusy();
    const QPointer<PlaybackLibraryView> self(this);
    // The strip holds these callbacks, so they use a guarded pointer that turns null if the panel
    // is destroyed first.
    IconAction add{tr("Choose library items to add to the queue"), QStringLiteral("plus"), !busy, {}, [self] {
                       // Back to the library, where items are added to the queue.
                       if (self)
                           self->m_model.setSidebarSelection(QStringLiteral("library"));
                   }};
    IconAction remove{tr("Remove selected items from the queue"), QStringLiteral("minus"), canRemove(), {}, [self] {
                          if (self)
                              self->removeSelection();
                      }};
    // The menu button itself stays enabled; the entry inside carries the condition, so the menu
    // can be opened even when the queue is empty.
    IconAction more{tr("Queue actions"), QStringLiteral("gearshape"), true, {}, {}};
    more.menuItems.push_back(IconAction{tr("Clear Queue"), QStringLiteral("list.bullet.rectangle.portrait"),
                                        !m_model.queueRows().isEmpty() && !busy, {}, [self] {
                                            // Tested again at the click, since the menu may have
                                            // been open when the model became busy. The ids are
                                            // also collected now, so items added after the last
                                            // render are cleared too.
                                            if (!self || self->m_model.isBusy())
                                                return;
                                            QSet<QString> all;
                                            for (const LibraryRow& row : self->m_model.queueRows())
                                                all.insert(row.id);
                                            self->m_model.removeQueueItems(all);
                                        }});
    return {add, remove, more};
}

QList<IconAction> PlaybackLibraryView::playActions()
{
    // Needs something in the queue besides the sending conditions and a paired remote. Items with
    // an issue do not disable it; that case has its own button below the strip.
    const bool enabled = !m_model.queueRows().isEmpty() && sendConditions() && m_remote.isPaired();
    return {IconAction{tr("Play queue on TV; edits apply the next time you play it"), QStringLiteral("play.fill"), enabled, {},
                       [this] { spawnOn(this, m_model, [](AppModel& model) { return model.playQueue(false); }); }}};
}

void PlaybackLibraryView::renderHistory()
{
    const QList<PlaybackHistoryEntry>& entries = m_model.continueWatching();
    // The explanation is shown only where it helps: a paired remote without the seek capability,
    // and at least one entry that would need it.
    m_cannotResume->setVisible(m_remote.isPaired() && !m_remote.capabilities().seek && !entries.isEmpty());
    // Rows are rebuilt only when the entries differ, so a render caused by playback progress
    // elsewhere does not replace the buttons or lose the scroll position.
    if (entries != m_shownHistory) {
        m_shownHistory = entries;
        m_history->clear();
        for (const PlaybackHistoryEntry& entry : entries) {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("historyRow"));
            row->setAccessibleName(entry.name);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(12, 4, 12, 4);
            layout->setSpacing(12);
            auto* icon = new QLabel(row);
            icon->setPixmap(SymbolIcon::icon(QStringLiteral("play.circle"), secondaryColor()).pixmap(QSize(18, 18), devicePixelRatioF()));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            auto* name = new QLabel(row);
            name->setObjectName(QStringLiteral("historyName"));
            setPlainText(name, entry.name);
            auto* position = captionLabel(QStringLiteral("historyPosition"), row);
            position->setText(tr("Resume at %1").arg(PlaybackTime::text(entry.positionSeconds)));
            texts->addWidget(name);
            texts->addWidget(position);
            auto* resume = new QPushButton(tr("Resume on TV"), row);
            resume->setObjectName(QStringLiteral("resumeButton"));
            auto* forget = new QToolButton(row);
            forget->setObjectName(QStringLiteral("forgetButton"));
            forget->setAutoRaise(true);
            forget->setIcon(SymbolIcon::icon(QStringLiteral("xmark")));
            forget->setToolTip(toolTipText(tr("Forget this playback position")));
            forget->setAccessibleName(tr("Forget %1").arg(entry.name));
            layout->addWidget(icon);
            layout->addLayout(texts, 1);
            layout->addWidget(resume);
            layout->addWidget(forget);
            // The entry is captured by value: the loop variable refers to the model's list, which
            // can change before the button is clicked.
            connect(resume, &QPushButton::clicked, this, [this, entry] {
                spawnOn(this, m_model, [entry](AppModel& model) { return model.resumeHistory(entry); });
            });
            connect(forget, &QToolButton::clicked, this, [this, id = entry.mediaID] {
                // At once, also while busy: forgetting starts no operation.
                m_model.history().removeMedia(id);
                m_model.saveHistory();
            });
            auto* item = new QListWidgetItem(m_history);
            // A list item does not take its size from the widget placed on it, so the hint is
            // copied once the row has all its contents. The list then owns the widget, and clear()
            // removes it with its item.
            item->setSizeHint(row->sizeHint());
            m_history->setItemWidget(item, row);
        }
    }
    // Done on every render and outside the rebuild, because the conditions change without the
    // entries changing, and because newly made buttons start out enabled.
    const bool resumable = sendConditions() && m_remote.canControl();
    for (QPushButton* resume : m_history->findChildren<QPushButton*>(QStringLiteral("resumeButton")))
        resume->setEnabled(resumable);
    if (entries.isEmpty()) {
        m_historyEmpty->show(QStringLiteral("clock"), tr("Nothing to resume yet"),
                             tr("Supported VLC versions report a position after you start watching."), false);
        centre(m_historyEmpty);
    } else {
        m_historyEmpty->hide();
    }
}

} // namespace corvane::ui
