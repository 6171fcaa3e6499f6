#pragma once

// The library table: the rows of the level being browsed (the model's visible rows, in the
// model's order) in four columns, Name, Kind, Size and Access. The table keeps nothing of its
// own: its rows, selection and sort order are the model's, and every action is one model
// operation.
//
// - Selection is kept by id both ways: a change in the view writes `selectedIDs`, and the
//   model's set is shown as QItemSelection ranges, behind a guard so that showing it does not
//   write it back.
// - A click on the Name or Kind header writes `sortOrder`; the model stays the one sorter.
// - The primary action (double-click, Return) opens the rows; Delete removes shared items.
// - The context menu applies to the whole selection when opened on a selected row, to that
//   row on another one, and to nothing on empty space.
// - While there is nothing to list and the model is idle, an empty-state panel is shown.
// - While the model is busy the rows are disabled, and clicks, keys, the header and the menu
//   change nothing. The table itself stays enabled: a disabled widget is never told of a drag,
//   and a drag over it is answered even then (refused with the reason, or, when it was taken
//   at its last move, delivered once the model is idle).

#include "Corvane/model/LibraryRow.h"
#include "Corvane/ui/playback/IconAction.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTableView>

#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

// What the name cells and access cells show besides the rows themselves.
struct LibraryCellState {
    bool shared = false;                     // "Shared" instead of "Ready"
    std::optional<QString> playingID;        // the row VLC reports as playing or paused
    bool playing = false;                    // … and whether it plays
    std::optional<QString> sentUnconfirmedID; // the row last sent to a VLC that cannot report playback

    bool operator==(const LibraryCellState&) const = default;
};

class LibraryTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { nameColumn, kindColumn, sizeColumn, accessColumn, columnCount_ };
    // The playback mark of a name cell: its symbol, help text and accessible label.
    enum Role { markSymbolRole = Qt::UserRole + 1, markHelpRole, markLabelRole, idRole };

    explicit LibraryTableModel(QObject* parent = nullptr);

    // Shows `rows`; the view is reset only when they differ from the rows shown. True when
    // it was reset.
    bool setRows(const QList<LibraryRow>& rows);
    // Repaints the name and access cells when the state differs.
    void setCellState(const LibraryCellState& state);
    // Busy: every row looks disabled and none can be chosen (a selection stays shown).
    void setBusy(bool busy);

    const QList<LibraryRow>& rows() const { return m_rows; }
    // The row index of an id, or -1.
    int indexOf(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "—" for an unknown size, else the file-style byte count.
    static QString sizeText(const std::optional<qint64>& size);
    // "Needs Access", "Shared" or "Ready".
    static QString accessText(const LibraryRow& row, bool shared);
    // The icon symbol of a name cell.
    static QString rowSymbol(const LibraryRow& row);

private:
    QList<LibraryRow> m_rows;
    mutable QHash<QString, int> m_index; // built on first use after a reset
    LibraryCellState m_state;
    bool m_busy = false;
    QIcon m_issueIcon, m_folderIcon, m_photoIcon, m_audioIcon, m_filmIcon;
    QIcon m_playIcon, m_pauseIcon, m_sentIcon;
};

// Draws the name cell: icon, the name on one line, then the playback mark right after it.
class NameCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int markSide = 14;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Where the mark of the cell is drawn (empty without a mark).
    QRect markRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

// The panel over an empty table: a symbol, a title, a message and, with no shared items,
// the two add buttons.
class EmptyStatePanel : public QWidget {
    Q_OBJECT
public:
    explicit EmptyStatePanel(QWidget* parent = nullptr);
    void show(const QString& symbol, const QString& title, const QString& message, bool withActions);

    QLabel* symbolLabel() const { return m_symbol; }
    QString symbol() const { return m_symbolName; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* messageLabel() const { return m_message; }
    QPushButton* addFilesButton() const { return m_addFiles; }
    QPushButton* addFolderButton() const { return m_addFolder; }

private:
    QString m_symbolName;
    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_message;
    QPushButton* m_addFiles;
    QPushButton* m_addFolder;
};

class LibraryTable : public QTableView {
    Q_OBJECT
public:
    static constexpr int nameMinimum = 190, nameIdeal = 300;
    static constexpr int kindWidth = 75, sizeWidth = 85, accessWidth = 90;

    LibraryTable(AppModel& model, QWidget* parent = nullptr);

    // Shows the model's current state (called on every render of the window).
    void render();

    // The ids a context menu opened at `viewportPoint` applies to.
    QSet<QString> menuIDs(const QPoint& viewportPoint) const;
    // The twelve entries of the context menu for an id set (absent entries are dividers).
    std::vector<std::optional<IconAction>> contextMenuItems(const QSet<QString>& ids);
    // The context menu opened last (for tests); it is deleted when the next one opens.
    QMenu* contextMenu() const { return m_menu; }

    LibraryTableModel* rowsModel() const { return m_rows; }
    EmptyStatePanel* emptyState() const { return m_empty; }
    QAction* deleteAction() const { return m_delete; }
    // The ids shown as selected.
    QSet<QString> shownSelection() const;

    // "Your TV library starts here" / "No items in this folder" / "No matching items".
    static QString emptyTitle(bool hasSources, bool searching);
    static QString emptyMessage(bool hasSources, bool searching);

Q_SIGNALS:
    // The rows the primary action opened (also when the model cannot open them yet).
    void primaryAction(const QSet<QString>& ids);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showSelection();
    void selectionEdited();
    void headerClicked(int section);
    void showSortIndicator();
    void openContextMenu(const QPoint& viewportPoint);
    void open(const QSet<QString>& ids);
    void removeSelection();
    void renderEmptyState();
    void placeEmptyState();
    void fitNameColumn();
    int accessColumnWidth() const;
    // Sets the selection to the menu's ids first, as the menu's row actions do.
    void selectForMenu(const QSet<QString>& ids);

    AppModel& m_model;
    VlcRemote& m_remote;
    LibraryTableModel* m_rows;
    EmptyStatePanel* m_empty;
    QAction* m_delete;
    QMenu* m_menu = nullptr;
    QSet<QString> m_shown;      // the selection the view shows, as ids
    bool m_showingSelection = false;
};

} // namespace corvane::ui
