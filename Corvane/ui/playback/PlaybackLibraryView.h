#pragma once

// The playback panel the content column shows while the sidebar's Queue is chosen. A
// segmented switch shows one of two lists, both the model's:
// - the queue: the files sent to VLC as one playlist, in order. Rows are selected (several at
//   once), moved by dragging or with Alt+Up / Alt+Down ("Move earlier in queue", "Move later
//   in queue", also in the row's menu), removed with Delete or the minus segment, and an
//   unavailable row is pointed at its file again with "Locate File…". Below: the queue strip
//   (add from the library, remove, Clear Queue), the play strip, and while some rows are
//   unavailable the line with "Play Available Items";
// - Continue Watching: the positions VLC reported, each resumed on the TV or forgotten.
// The count line says how many entries the shown list has. The whole panel is a drop zone
// for the queue; an accepted drop shows the queue at once.
//
// The panel keeps only its view state: the list shown and the selected queue ids. The
// selection keeps only ids the queue still holds, whatever changed the queue.

#include "Corvane/model/LibraryRow.h"
#include "Corvane/model/PlaybackHistory.h"
#include "Corvane/ui/playback/IconAction.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QSet>
#include <QSize>
#include <QTableView>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QStackedWidget;

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

class EmptyStatePanel;
class MediaFileDrop;
class MediaFilterPicker;
class NativeActionStrip;
class ViewRenderer;

// What the queue rows' icons show besides the rows.
struct QueueMarkState {
    std::optional<QString> nowPlayingID;
    bool playing = false;
    bool operator==(const QueueMarkState&) const = default;
};

// The queue's rows in four columns: the name with its icon, the kind, the place of the
// "Locate File…" button and the status.
class QueueListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { nameColumn, kindColumn, locateColumn, statusColumn, columnCount_ };
    enum Role { idRole = Qt::UserRole + 1, symbolRole };
    // The private type of a reorder drag: the dragged row numbers.
    static inline const QString rowsMimeType = QStringLiteral("application/x-corvane-queue-rows");

    explicit QueueListModel(QObject* parent = nullptr);

    // True when the rows differed and the view was reset.
    bool setRows(const QList<LibraryRow>& rows);
    void setMarkState(const QueueMarkState& state);
    void setDraggable(bool draggable);
    const QList<LibraryRow>& rows() const { return m_rows; }
    int indexOf(const QString& id) const;

    // The icon symbol of a row: the issue, the playing or paused item, then the kind.
    static QString rowSymbol(const LibraryRow& row, const QueueMarkState& state);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;

private:
    QList<LibraryRow> m_rows;
    QueueMarkState m_state;
    bool m_draggable = true;
};

// The queue list: rows dragged within it are moved (the destination counted in the rows as
// they were before the move); anything else dragged over it belongs to the panel's zone.
class QueueTable : public QTableView {
    Q_OBJECT
public:
    explicit QueueTable(QWidget* parent = nullptr);
    // Whether a drag is a reorder of this list's rows.
    bool isReorder(const QDropEvent* event) const;

Q_SIGNALS:
    void moveRequested(const QList<int>& rows, int destination);

protected:
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
};

class PlaybackLibraryView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize queueStripSize{118, 24};
    static constexpr QSize playStripSize{40, 24};

    PlaybackLibraryView(AppModel& model, QWidget* parent = nullptr);

    // "1 item", else "N items".
    static QString countText(qsizetype count);

    // The place under the list of the section shown where the window puts its message row while
    // the panel shows: a message there moves no control of the panel.
    QWidget* messagePlace() const { return m_messagePlace; }

private:
    void buildQueue(QWidget* page);
    void buildHistory(QWidget* page);
    void render();
    void renderQueue();
    void renderHistory();
    void setSection(const QString& section);
    bool sendConditions() const;
    bool canRemove() const;
    void removeSelection();
    void showSelection();
    void selectionEdited();
    void moveCurrent(int offset);
    void openRowMenu(const QPoint& viewportPoint);
    void placeLocateButtons();
    void placeEmptyStates();
    QList<IconAction> queueActions();
    QList<IconAction> playActions();

    bool eventFilter(QObject* watched, QEvent* event) override;

    AppModel& m_model;
    VlcRemote& m_remote;
    ViewRenderer* m_renderer = nullptr;
    MediaFileDrop* m_drop = nullptr;
    QString m_section = QStringLiteral("queue");
    QSet<QString> m_selection;
    QStringList m_shownIDs;
    bool m_showingSelection = false;

    QLabel* m_heading = nullptr;
    MediaFilterPicker* m_sectionPicker = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_messagePlace = nullptr;
    QWidget* m_queuePage = nullptr;
    QWidget* m_historyPage = nullptr;
    QLabel* m_count = nullptr;

    QueueListModel* m_rows = nullptr;
    QueueTable* m_table = nullptr;
    EmptyStatePanel* m_queueEmpty = nullptr;
    QAction* m_delete = nullptr;
    QAction* m_moveEarlier = nullptr;
    QAction* m_moveLater = nullptr;
    QMenu* m_rowMenu = nullptr;
    NativeActionStrip* m_queueStrip = nullptr;
    NativeActionStrip* m_playStrip = nullptr;
    QStringList m_queueStripShown, m_playStripShown;
    QWidget* m_unavailableLine = nullptr;
    QPushButton* m_playAvailable = nullptr;

    QLabel* m_cannotResume = nullptr;
    QListWidget* m_history = nullptr;
    EmptyStatePanel* m_historyEmpty = nullptr;
    QList<PlaybackHistoryEntry> m_shownHistory;
};

} // namespace corvane::ui
