/*
 * Shows the model's visible rows as a table and turns clicks, keys and menu entries into model
 * operations. render() pulls the state in: rows, cell marks, selection, sort order, busy state and
 * empty panel. Edits go the other way: selection and header clicks are written to the model at
 * once, while longer operations run as tasks through runOnModel(). m_shown holds the selection
 * last agreed between view and model, and m_showingSelection stops a selection set by code from
 * being written back as if the user had made it.
 */
#include "Corvane/ui/shell/LibraryTable.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/playback/IconActionMenu.h"
#include "Corvane/ui/shell/LibraryRules.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

QColor secondaryColor()
{
    return secondaryTextColor(QApplication::palette());
}

QColor accentColor()
{
    return QApplication::palette().color(QPalette::Highlight);
}

// Runs one model operation in its own main-thread task, as a control's action does.
template <typename Operation>
void runOnModel(QObject* context, AppModel& model, Operation operation)
{
    // The task holds the model weakly and tests it when it starts, so a model that is gone by then
    // makes the task do nothing.
    spawn(context, [model = QPointer<AppModel>(&model), operation = std::move(operation)](std::stop_token) -> QCoro::Task<void> {
        if (model)
            co_await operation(*model);
    });
}

} // namespace

// ---- The rows ----------------------------------------------------------------------------------

LibraryTableModel::LibraryTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      m_issueIcon(SymbolIcon::icon(QStringLiteral("exclamationmark.triangle"), problemColor())),
      m_folderIcon(SymbolIcon::icon(QStringLiteral("folder"), secondaryColor())),
      m_photoIcon(SymbolIcon::icon(QStringLiteral("photo"), secondaryColor())),
      m_audioIcon(SymbolIcon::icon(QStringLiteral("music.note"), secondaryColor())),
      m_filmIcon(SymbolIcon::icon(QStringLiteral("film"), secondaryColor())),
      m_playIcon(SymbolIcon::icon(QStringLiteral("play.fill"), accentColor())),
      m_pauseIcon(SymbolIcon::icon(QStringLiteral("pause.fill"), accentColor())),
      m_sentIcon(SymbolIcon::icon(QStringLiteral("paperplane"), secondaryColor()))
{
}

// Returns true only when the view was reset. render() needs to know, because a reset drops the
// view's selection and m_shown no longer describes it.
bool LibraryTableModel::setRows(const QList<LibraryRow>& rows)
{
    // The model hands out the same list until its rows, search, filter or order change; a
    // list computed anew with the same rows keeps the view (and its scroll position) as it is.
    if (rows.constData() == m_rows.constData() && rows.size() == m_rows.size())
        return false;
    if (rows == m_rows) {
        // Taking over the equal list lets the next call succeed on the cheap pointer test above
        // instead of comparing row by row again.
        m_rows = rows;
        return false;
    }
    beginResetModel();
    m_rows = rows;
    // indexOf() fills the map again on its first call after this, so a reset does not pay for it.
    m_index.clear();
    endResetModel();
    return true;
}

void LibraryTableModel::setCellState(const LibraryCellState& state)
{
    if (state == m_state)
        return;
    m_state = state;
    if (m_rows.isEmpty())
        return;
    // The marks and the access text depend on this state, so the range spans from the name to the
    // access column. dataChanged only refreshes cells; unlike a reset it leaves selection and
    // scroll position alone.
    Q_EMIT dataChanged(index(0, nameColumn), index(int(m_rows.size()) - 1, accessColumn));
}

void LibraryTableModel::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    // The busy state reaches the view through flags(). Signalling a change of the cells makes the
    // view draw them again with the new flags.
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_rows.size()) - 1, columnCount_ - 1));
}

Qt::ItemFlags LibraryTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Without ItemIsEnabled the style draws the cells as disabled, which is the whole visible
    // effect of being busy.
    return m_busy ? Qt::ItemFlags(Qt::ItemIsSelectable) : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// The map from id to row is built on the first lookup after a reset, so later lookups don't scan
// the list. Should two rows share an id, the later one wins, since insert() replaces the value. An
// unknown id gives -1.
int LibraryTableModel::indexOf(const QString& id) const
{
    if (m_index.isEmpty() && !m_rows.isEmpty()) {
        m_index.reserve(m_rows.size());
        for (int i = 0; i < m_rows.size(); ++i)
            m_index.insert(m_rows.at(i).id, i);
    }
    return m_index.value(id, -1);
}

int LibraryTableModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so Qt expects 0 below any valid index.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int LibraryTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columnCount_;
}

QString LibraryTableModel::sizeText(const std::optional<qint64>& size)
{
    return size ? formattedByteCount(std::int64_t(*size)) : QStringLiteral("\u2014");
}

QString LibraryTableModel::accessText(const LibraryRow& row, bool shared)
{
    // An issue outranks sharing: a shared row with an issue still reads "Needs Access".
    if (row.issue)
        return tr("Needs Access");
    return shared ? tr("Shared") : tr("Ready");
}

// The first match wins, so a folder with an issue gets the triangle and not the folder symbol. A
// type that is neither image nor audio ends at the film symbol. The icon chosen in data() for the
// decoration follows the same order; a change here belongs there too.
QString LibraryTableModel::rowSymbol(const LibraryRow& row)
{
    if (row.issue)
        return QStringLiteral("exclamationmark.triangle");
    if (row.isFolder)
        return QStringLiteral("folder");
    if (row.mime.startsWith(QLatin1String("image/")))
        return QStringLiteral("photo");
    if (row.mime.startsWith(QLatin1String("audio/")))
        return QStringLiteral("music.note");
    return QStringLiteral("film");
}

QVariant LibraryTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const LibraryRow& row = m_rows.at(index.row());
    const int column = index.column();
    // Answered before the column is looked at, so a row's id can be read from a cell in any of its
    // columns.
    if (role == idRole)
        return row.id;
    switch (column) {
    case nameColumn:
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.name;
        case Qt::ToolTipRole:
            return toolTipText(row.issue ? *row.issue : row.name);
        case Qt::DecorationRole:
            if (row.issue)
                return m_issueIcon;
            if (row.isFolder)
                return m_folderIcon;
            if (row.mime.startsWith(QLatin1String("image/")))
                return m_photoIcon;
            if (row.mime.startsWith(QLatin1String("audio/")))
                return m_audioIcon;
            return m_filmIcon;
        case markSymbolRole:
        case markHelpRole:
        case markLabelRole: {
            // First match wins: what VLC reports, then an unconfirmed send.
            const bool reported = m_state.playingID == row.id;
            const bool sent = !reported && m_state.sentUnconfirmedID == row.id;
            // The invalid value is what tells NameCellDelegate that the cell has no mark and can
            // be painted the ordinary way.
            if (!reported && !sent)
                return {};
            if (role == markSymbolRole) {
                if (reported)
                    return QVariant::fromValue(m_state.playing ? m_playIcon : m_pauseIcon);
                return QVariant::fromValue(m_sentIcon);
            }
            // The help text is the longer sentence for the mark's tooltip; the label below it is a
            // shorter wording of the same state.
            if (role == markHelpRole) {
                if (reported)
                    return m_state.playing ? tr("Playing on Fire TV \u2014 confirmed by VLC")
                                           : tr("Paused on Fire TV \u2014 confirmed by VLC");
                return tr("Sent to VLC. This version cannot confirm playback.");
            }
            if (reported)
                return m_state.playing ? tr("Playing on Fire TV") : tr("Paused on Fire TV");
            return tr("Sent to VLC; playback is not confirmed");
        }
        default:
            return {};
        }
    case kindColumn:
        if (role == Qt::DisplayRole)
            return row.kindLabel();
        return {};
    case sizeColumn:
        if (role == Qt::DisplayRole)
            return sizeText(row.size);
        if (role == Qt::ForegroundRole)
            return secondaryColor();
        return {};
    case accessColumn:
        if (role == Qt::DisplayRole)
            return accessText(row, m_state.shared);
        if (role == Qt::ForegroundRole)
            return row.issue ? problemColor() : secondaryColor();
        return {};
    default:
        return {};
    }
}

QVariant LibraryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case nameColumn:
        return tr("Name");
    case kindColumn:
        return tr("Kind");
    case sizeColumn:
        return tr("Size");
    case accessColumn:
        return tr("Access");
    default:
        return {};
    }
}

// ---- The name cell -----------------------------------------------------------------------------

namespace {

// The text as drawn in a cell of `width` pixels that keeps room for a mark.
struct MarkLayout {
    // Already shortened so that the mark fits behind it.
    QString text;
    // In the same coordinates as the cell's option, which for a view are those of its viewport.
    QRect mark;
};

// Both paint() and markRect() take the mark's place from here, so the tooltip answers exactly
// where the mark is drawn. The option must have been filled by initStyleOption(), since its text,
// font and decoration decide the result.
MarkLayout layoutMark(const QStyleOptionViewItem& option)
{
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget);
    // Qt's common style insets an item's text by the same amount, so the mark lines up with the
    // text as the style draws it.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int gap = 6;
    // The space left for the name once both margins, the mark and the gap are taken off. For
    // example, a text rectangle of 200 pixels, a margin of 3 and a mark of 14 leave 200 - 6 - 14 -
    // 6 = 174. In a very narrow column this goes below zero and is raised to 0 in the next step.
    const int room = textRect.width() - 2 * margin - NameCellDelegate::markSide - gap;
    const QString text = option.fontMetrics.elidedText(option.text, Qt::ElideRight, qMax(0, room));
    // Measured from the shortened text, so the mark follows directly after a short name instead of
    // sitting at the column's right edge.
    const int x = textRect.left() + margin + option.fontMetrics.horizontalAdvance(text) + gap;
    const int side = NameCellDelegate::markSide;
    return {text, QRect(x, textRect.center().y() - side / 2 + 1, side, side)};
}

} // namespace

void NameCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant mark = index.data(LibraryTableModel::markSymbolRole);
    if (!mark.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const MarkLayout layout = layoutMark(cell);
    // The style would otherwise elide the full name to the whole cell and run it under the mark.
    cell.text = layout.text;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
    // Drawn after the cell, since the style paints the selection and background with the cell and
    // would cover the mark.
    mark.value<QIcon>().paint(painter, layout.mark);
}

QRect NameCellDelegate::markRect(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!index.data(LibraryTableModel::markSymbolRole).isValid())
        return {};
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    return layoutMark(cell).mark;
}

bool NameCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index)
{
    // The mark has its own help text; the rest of the cell shows the issue or the name.
    if (event->type() == QEvent::ToolTip && markRect(option, index).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), toolTipText(index.data(LibraryTableModel::markHelpRole).toString()), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- The empty state ---------------------------------------------------------------------------

EmptyStatePanel::EmptyStatePanel(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    m_symbol = new QLabel(this);
    m_symbol->setObjectName(QStringLiteral("emptySymbol"));
    m_symbol->setAlignment(Qt::AlignCenter);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("emptyTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = textFont(TextStyle::body);
    // A font is sized either in points or in pixels, and pointSizeF() is -1 for the latter. Both
    // ways enlarge by 1.4: 10 points become 14, 15 pixels become 21.
    if (titleFont.pointSizeF() > 0)
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    else
        titleFont.setPixelSize(qRound(titleFont.pixelSize() * 1.4));
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("emptyMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    applyTextStyle(m_message, TextStyle::body, true);
    m_addFiles = new QPushButton(tr("Add Files\u2026"), this);
    m_addFiles->setObjectName(QStringLiteral("addFilesButton"));
    m_addFiles->setDefault(true); // the prominent one
    m_addFolder = new QPushButton(tr("Add Folder\u2026"), this);
    m_addFolder->setObjectName(QStringLiteral("addFolderButton"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    buttons->addWidget(m_addFiles);
    buttons->addWidget(m_addFolder);
    buttons->addStretch();
    column->addWidget(m_symbol);
    column->addWidget(m_title);
    column->addWidget(m_message);
    column->addSpacing(4);
    column->addLayout(buttons);
}

void EmptyStatePanel::show(const QString& symbol, const QString& title, const QString& message, bool withActions)
{
    // show() is called on each render that finds the table empty, so the pixmap is made only when
    // the symbol changes.
    if (symbol != m_symbolName) {
        m_symbolName = symbol;
        m_symbol->setPixmap(SymbolIcon::icon(symbol, secondaryTextColor(palette())).pixmap(QSize(40, 40), devicePixelRatioF()));
    }
    m_title->setText(title);
    m_message->setText(message);
    m_addFiles->setVisible(withActions);
    m_addFolder->setVisible(withActions);
    // This class's show() with arguments hides the inherited one, so the base class has to be
    // named.
    QWidget::show();
}

QString LibraryTable::emptyTitle(bool hasSources, bool searching)
{
    // Having no sources outranks a search: with nothing shared yet, clearing the search would not
    // bring up any item.
    if (!hasSources)
        return tr("Your TV library starts here");
    return searching ? tr("No matching items") : tr("No items in this folder");
}

QString LibraryTable::emptyMessage(bool hasSources, bool searching)
{
    if (!hasSources)
        return tr("Add media files or folders, then browse them in VLC on your Fire TV.");
    return searching ? tr("Choose another media type or clear the search field.")
                     : tr("Add files to this folder in the file manager, then refresh the library.");
}

// ---- The table ---------------------------------------------------------------------------------

LibraryTable::LibraryTable(AppModel& model, QWidget* parent)
    : QTableView(parent), m_model(model), m_remote(model.remote()), m_rows(new LibraryTableModel(this))
{
    setObjectName(QStringLiteral("libraryTable"));
    // Has to precede the connection to selectionModel() below, because setModel() gives the view a
    // new selection model.
    setModel(m_rows);
    setItemDelegateForColumn(LibraryTableModel::nameColumn, new NameCellDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(20, 16));
    setMinimumHeight(0);
    // Rows of one height: a folder of 10,000 items is laid out without measuring a row.
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // At least 24 pixels, or the font's height plus 8: a font 20 pixels high gives rows of 28.
    verticalHeader()->setDefaultSectionSize(qMax(24, fontMetrics().height() + 8));

    QHeaderView* header = horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(kindWidth);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(LibraryTableModel::nameColumn, QHeaderView::Interactive);
    for (const auto& [column, width] : {std::pair{int(LibraryTableModel::kindColumn), kindWidth},
                                        std::pair{int(LibraryTableModel::sizeColumn), sizeWidth},
                                        std::pair{int(LibraryTableModel::accessColumn), accessColumnWidth()}}) {
        // Fixed only stops the user from dragging the section; resizeSection() still sets its
        // width.
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, width);
    }
    header->resizeSection(LibraryTableModel::nameColumn, nameIdeal);
    connect(header, &QHeaderView::sectionClicked, this, &LibraryTable::headerClicked);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionEdited(); });
    // The primary action is a double-click or Return, never a single activation.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // Going through menuIDs() makes a double-click on a row of a multiple selection open the
        // whole selection, just as the menu's "Open Folder" would receive it.
        if (index.isValid())
            open(menuIDs(visualRect(index).center()));
    });
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &LibraryTable::openContextMenu);

    m_delete = new QAction(tr("Delete"), this);
    m_delete->setObjectName(QStringLiteral("deleteAction"));
    m_delete->setShortcut(QKeySequence::Delete);
    // Delete is caught only while the focus is in the table or a child of it, so text fields
    // elsewhere in the window keep the key.
    m_delete->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_delete);
    connect(m_delete, &QAction::triggered, this, &LibraryTable::removeSelection);

    // As a child of the viewport the panel covers the area of the rows and leaves the header
    // visible.
    m_empty = new EmptyStatePanel(viewport());
    m_empty->hide();
    connect(m_empty->addFilesButton(), &QPushButton::clicked, this, [this] {
        runOnModel(this, m_model, [](AppModel& model) { return model.chooseSources(false); });
    });
    connect(m_empty->addFolderButton(), &QPushButton::clicked, this, [this] {
        runOnModel(this, m_model, [](AppModel& model) { return model.chooseSources(true); });
    });
}

int LibraryTable::accessColumnWidth() const
{
    // Its width, or what its longest text needs in this desktop's font.
    const int margins = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 4;
    // The text is measured after translation, so a longer wording widens the column instead of
    // being cut off.
    return qMax(accessWidth, fontMetrics().horizontalAdvance(LibraryTableModel::tr("Needs Access")) + margins);
}

void LibraryTable::render()
{
    // The rows come first, because showSelection() works with row numbers. A reset empties the
    // view's selection without emitting selectionChanged, so the ids in the model survive and are
    // shown again further down.
    if (m_rows->setRows(m_model.visibleRows()))
        m_shown.clear(); // a reset cleared the view's selection
    LibraryCellState state;
    state.shared = m_model.isSharing() && m_model.mediaLibraryRequested();
    // Both parts are needed: the model knows which item it is, the remote whether it is playing or
    // paused. If either is missing, no row is marked as playing.
    if (m_model.nowPlayingItemID() && m_remote.nowPlaying()) {
        state.playingID = m_model.nowPlayingItemID();
        state.playing = m_remote.nowPlaying()->playing;
    }
    // The "sent" mark is used only where VLC cannot report playback; otherwise the id stays unset
    // and the mark waits for VLC's report.
    if (!m_remote.capabilities().reportsPlayback)
        state.sentUnconfirmedID = m_model.lastSentItemID();
    m_rows->setCellState(state);
    showSelection();
    showSortIndicator();
    // Busy: the rows look disabled and the table takes no click or key (below); it stays
    // enabled so that a drag over it is still answered.
    const bool busy = m_model.isBusy();
    m_rows->setBusy(busy);
    horizontalHeader()->setEnabled(!busy);
    m_delete->setEnabled(!busy);
    renderEmptyState();
}

// Translates the view's ranges of row numbers into ids, which stay meaningful when sorting or
// filtering moves the rows.
QSet<QString> LibraryTable::shownSelection() const
{
    QSet<QString> ids;
    const QList<LibraryRow>& rows = m_rows->rows();
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        for (int row = range.top(); row <= range.bottom(); ++row)
            ids.insert(rows.at(row).id);
    }
    return ids;
}

void LibraryTable::showSelection()
{
    const QSet<QString>& wanted = m_model.selectedIDs();
    // The usual case on a render: nothing has changed since view and model last agreed. After a
    // reset m_shown is empty, so any selection in the model differs from it and is applied again.
    if (wanted == m_shown)
        return;
    // The selected rows as contiguous ranges, in the order shown.
    QItemSelection selection;
    const QList<LibraryRow>& rows = m_rows->rows();
    const int last = LibraryTableModel::columnCount_ - 1;
    int start = -1;
    // Runs one step past the last row so that a range reaching the end is closed as well. With
    // rows 1, 2 and 4 of five selected, the range 1 to 2 is closed at i = 3 and the range 4 to 4
    // at i = 5.
    for (int i = 0; i <= rows.size(); ++i) {
        const bool selected = i < rows.size() && wanted.contains(rows.at(i).id);
        if (selected && start < 0)
            start = i;
        if (!selected && start >= 0) {
            selection.append(QItemSelectionRange(m_rows->index(start, 0), m_rows->index(i - 1, last)));
            start = -1;
        }
    }
    // select() emits selectionChanged before it returns. Without the flag, selectionEdited() would
    // write the view's selection back to the model and drop the ids that have no visible row.
    m_showingSelection = true;
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Keyboard navigation and Return go on from a selected row.
    if (selection.size() == 1 && selection.first().height() == 1)
        selectionModel()->setCurrentIndex(selection.first().topLeft(), QItemSelectionModel::NoUpdate);
    m_showingSelection = false;
    // Keeps the model's full set, including ids without a visible row. With only the visible ones
    // stored, the sets would differ on every render and the selection would be rebuilt each time.
    m_shown = wanted;
}

void LibraryTable::selectionEdited()
{
    if (m_showingSelection)
        return;
    // Recorded before the model is told, so a render caused by the change finds both sets equal
    // and leaves the user's selection alone.
    m_shown = shownSelection();
    m_model.setSelectedIDs(m_shown);
}

void LibraryTable::headerClicked(int section)
{
    // Stays empty for the size and access columns, which have no sort key; a click there only puts
    // the indicator back.
    std::optional<RowComparator::Key> key;
    if (section == LibraryTableModel::nameColumn)
        key = RowComparator::Key::name;
    else if (section == LibraryTableModel::kindColumn)
        key = RowComparator::Key::kind;
    if (key) {
        // The column clicked leads: the same column again reverses it, another starts ascending.
        const QList<RowComparator>& order = m_model.sortOrder();
        // With the order name ascending, kind ascending, a click on Name gives name descending,
        // kind ascending. A click on Kind after that gives kind ascending, name descending.
        const bool ascending = order.isEmpty() || order.first().key != *key || !order.first().ascending;
        QList<RowComparator> next{RowComparator{*key, ascending}};
        // The other keys stay behind the new one in their old order and decide between rows equal
        // in the first. Skipping the clicked key keeps it from appearing twice.
        for (const RowComparator& comparator : order)
            if (comparator.key != *key)
                next.append(comparator);
        m_model.setSortOrder(next);
    }
    // The header moves its indicator by itself on a click; it shows the model's order.
    showSortIndicator();
}

void LibraryTable::showSortIndicator()
{
    const QList<RowComparator>& order = m_model.sortOrder();
    // Section -1 makes the header show no indicator, which is right for an empty order.
    int column = -1;
    Qt::SortOrder direction = Qt::AscendingOrder;
    if (!order.isEmpty()) {
        if (order.first().key == RowComparator::Key::name)
            column = LibraryTableModel::nameColumn;
        else if (order.first().key == RowComparator::Key::kind)
            column = LibraryTableModel::kindColumn;
        direction = order.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
    }
    QHeaderView* header = horizontalHeader();
    // Setting the indicator makes the header emit a signal and repaint, so it is left alone when
    // it is already correct.
    if (header->sortIndicatorSection() != column || header->sortIndicatorOrder() != direction)
        header->setSortIndicator(column, direction);
}

// The ids an action at this point applies to: none beside the rows, the whole selection on a
// selected row, and otherwise just the row under the pointer, whose selection is not changed here.
QSet<QString> LibraryTable::menuIDs(const QPoint& viewportPoint) const
{
    const QModelIndex index = indexAt(viewportPoint);
    if (!index.isValid())
        return {};
    const QString id = m_rows->rows().at(index.row()).id;
    // The model's set is preferred, as it can hold selected ids that are not visible. If it does
    // not contain this row, the selection seen in the view counts.
    if (selectionModel()->isRowSelected(index.row(), {}))
        return m_model.selectedIDs().contains(id) ? m_model.selectedIDs() : shownSelection();
    return {id};
}

// The model's operations work on its selection and take no ids, so the entries call this before
// they start one.
void LibraryTable::selectForMenu(const QSet<QString>& ids)
{
    m_model.setSelectedIDs(ids);
}

std::vector<std::optional<IconAction>> LibraryTable::contextMenuItems(const QSet<QString>& ids)
{
    // The menu row: only for a single id, the first row of the level that has it.
    std::optional<LibraryRow> row;
    if (ids.size() == 1) {
        for (const LibraryRow& candidate : m_model.rows()) {
            if (ids.contains(candidate.id)) {
                row = candidate;
                break;
            }
        }
    }
    const bool busy = m_model.isBusy();
    // True only with a row present, which is why the entries below may read row->isFolder after
    // testing it. `subtitles` further down protects its use of the row in the same way.
    const bool play = row && canPlayRow(m_model, m_remote, *row);
    const QPointer<LibraryTable> self(this);
    // Ties each entry to the ids found when the menu was opened, so a later change of selection
    // does not redirect it. The weak pointer covers a table that is destroyed before the entry is
    // chosen.
    const auto act = [self, ids](auto body) {
        return [self, ids, body] {
            if (self)
                body(*self, ids);
        };
    };

    std::vector<std::optional<IconAction>> items;
    items.push_back(IconAction{tr("Open Folder"), QStringLiteral("folder"), !busy && row && row->isFolder, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) { table.open(ids); })});
    items.push_back(IconAction{tr("Play on TV"), QStringLiteral("play.fill"), play && !row->isFolder, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   runOnModel(&table, table.m_model, [](AppModel& model) { return model.playSelection(); });
                               })});
    items.push_back(IconAction{tr("Play Folder on TV"), QStringLiteral("play.rectangle.on.rectangle"),
                               play && row->isFolder, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   runOnModel(&table, table.m_model, [](AppModel& model) { return model.playFolder(); });
                               })});
    items.push_back(std::nullopt);
    // Needs no single row, so it is also offered for several ids at once.
    items.push_back(IconAction{tr("Add to Queue"), QStringLiteral("text.badge.plus"), !ids.isEmpty() && !busy, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   runOnModel(&table, table.m_model,
                                              [](AppModel& model) { return model.addSelectionToQueue(); });
                               })});
    const bool subtitles = row && canManageRowSubtitles(m_model, *row);
    items.push_back(IconAction{tr("Subtitles\u2026"), QStringLiteral("captions.bubble"), subtitles, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   table.m_model.setShowSubtitles(true);
                               })});
    // Only a file shared on its own has a folder of its own to allow.
    items.push_back(IconAction{tr("Allow Subtitles and Artwork\u2026"), QStringLiteral("folder.badge.plus"),
                               subtitles && row->id == row->sourceID, {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   runOnModel(&table, table.m_model,
                                              [](AppModel& model) { return model.allowCompanionFolder(); });
                               })});
    items.push_back(std::nullopt);
    items.push_back(IconAction{tr("Copy Stream URL"), QStringLiteral("link"), canCopyStreamURL(m_model, row), {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   runOnModel(&table, table.m_model, [](AppModel& model) { return model.copySelectionURL(); });
                               })});
    // The source is copied out of the row now, because `row` is a local that is gone by the time
    // the entry is chosen.
    const std::optional<QString> restoreSource = row && row->issue ? std::optional(row->sourceID) : std::nullopt;
    items.push_back(IconAction{tr("Restore Access\u2026"), QStringLiteral("folder.badge.questionmark"), !busy && restoreSource, {},
                               act([restoreSource](LibraryTable& table, const QSet<QString>&) {
                                   // The selection is left as it is.
                                   if (restoreSource)
                                       runOnModel(&table, table.m_model, [source = *restoreSource](AppModel& model) {
                                           return model.chooseAgain(source);
                                       });
                               })});
    items.push_back(std::nullopt);
    items.push_back(IconAction{tr("Remove from Library"), QStringLiteral("minus.circle"), !busy && areSharedItems(m_model, ids), {},
                               act([](LibraryTable& table, const QSet<QString>& ids) {
                                   table.selectForMenu(ids);
                                   table.removeSelection();
                               })});
    return items;
}

void LibraryTable::openContextMenu(const QPoint& viewportPoint)
{
    if (m_model.isBusy())
        return;
    // A menu is kept until the next one opens, and deleted through the event loop so that an
    // action of it still being handled can finish.
    if (m_menu)
        m_menu->deleteLater();
    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("libraryContextMenu"));
    addIconActions(m_menu, contextMenuItems(menuIDs(viewportPoint)));
    // popup() returns at once, unlike exec(), so no event loop nests here.
    m_menu->popup(viewport()->mapToGlobal(viewportPoint));
}

// Double-click, Return and the menu's "Open Folder" all end here. The signal goes out before the
// task is started.
void LibraryTable::open(const QSet<QString>& ids)
{
    Q_EMIT primaryAction(ids);
    runOnModel(this, m_model, [ids](AppModel& model) { return model.openSelection(ids); });
}

void LibraryTable::removeSelection()
{
    // Only saved shared items can be removed; the rule is read again when the task runs.
    runOnModel(this, m_model, [](AppModel& model) -> QCoro::Task<void> {
        if (model.canRemoveSelection()) {
            // A copy, so that a change of selection while the removal is suspended cannot alter
            // the set being removed.
            const QSet<QString> ids = model.selectedIDs();
            co_await model.removeSources(ids);
        }
    });
}

void LibraryTable::keyPressEvent(QKeyEvent* event)
{
    if (m_model.isBusy()) {
        // Ignored rather than accepted, so the key travels on to the parent widgets and a busy
        // table does not swallow it.
        event->ignore();
        return;
    }
    // Handled before the base class sees it, so Return opens the selection just once. It is
    // accepted even with nothing selected; with a modifier held it goes to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        if (!m_model.selectedIDs().isEmpty())
            open(m_model.selectedIDs());
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void LibraryTable::mousePressEvent(QMouseEvent* event)
{
    if (m_model.isBusy()) {
        // Accepted so that the press ends here and does not reach the parent widgets.
        event->accept();
        return;
    }
    // The right button only opens the menu: the selection changes when one of its entries is
    // chosen, and "Restore Access…" leaves it as it is.
    if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void LibraryTable::mouseReleaseEvent(QMouseEvent* event)
{
    // The matching press was kept from the base class, so the release is too; it would otherwise
    // see a release without its press.
    if (event->button() == Qt::RightButton || m_model.isBusy()) {
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

void LibraryTable::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (m_model.isBusy()) {
        // The base class emits doubleClicked from here, so stopping the event also keeps open()
        // from running while the model is busy.
        event->accept();
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

void LibraryTable::mouseMoveEvent(QMouseEvent* event)
{
    // A drag across rows begun before the operation selects nothing more.
    if (m_model.isBusy()) {
        event->accept();
        return;
    }
    QTableView::mouseMoveEvent(event);
}

void LibraryTable::renderEmptyState()
{
    // A folder that could not be listed is not an empty one: its sentence above says why.
    const bool shown = m_model.visibleRows().isEmpty() && !m_model.isBusy() && !m_model.levelListingFailed();
    if (!shown) {
        m_empty->hide();
        return;
    }
    const bool hasSources = !m_model.sourceAccess().records().isEmpty();
    // A media filter counts as a search, because it too can hide every item of a folder that is
    // not empty.
    const bool searching = !m_model.searchText().isEmpty() || m_model.filter() != MediaFilter::all;
    // The two add buttons are shown only while nothing is shared yet.
    m_empty->show(hasSources ? QStringLiteral("folder") : QStringLiteral("tv"), emptyTitle(hasSources, searching),
                  emptyMessage(hasSources, searching), !hasSources);
    // Placed after the texts are set, since the panel's height depends on how the message wraps.
    placeEmptyState();
}

void LibraryTable::placeEmptyState()
{
    const QRect area = viewport()->rect();
    // Leaves 8 pixels on either side and stops at 440: a viewport of 1000 gives 440, one of 300
    // gives 284. Below 16 pixels the result is negative and is raised to 0 when applied.
    const int width = qMin(area.width() - 16, 440);
    m_empty->setFixedWidth(qMax(0, width));
    // heightForWidth() gives -1 where the height does not depend on the width; the size hint
    // stands in then.
    const int height = m_empty->heightForWidth(width) > 0 ? m_empty->heightForWidth(width) : m_empty->sizeHint().height();
    m_empty->setFixedHeight(qMin(height, area.height()));
    m_empty->move(area.center() - QPoint(m_empty->width() / 2, m_empty->height() / 2));
}

void LibraryTable::fitNameColumn()
{
    // The name takes the width the fixed columns leave, never less than its minimum.
    const int rest = kindWidth + sizeWidth + accessColumnWidth();
    // If the fixed columns take 300 of 800 pixels, the name gets 500. Once its minimum applies,
    // the columns are wider than the viewport and the table scrolls sideways.
    horizontalHeader()->resizeSection(LibraryTableModel::nameColumn, qMax(nameMinimum, viewport()->width() - rest));
}

void LibraryTable::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    // Runs on every resize, so a name width the user has dragged lasts only until the table's size
    // next changes.
    fitNameColumn();
    if (m_empty->isVisible())
        placeEmptyState();
}

} // namespace corvane::ui
