#pragma once

// The main window's first column: the list with the LIBRARY section (All Shared Items and
// Queue, the model's sidebar selection) and the FAVORITES section (one row per saved favorite,
// then the drop row), and below it the "Read-only sharing" footer.
//
// Every row but the headers is a drop zone of its own, found under the pointer while a drag
// moves: All Shared Items adds to the library, Queue to the queue, a favorite row and the drop
// row to the favorites. A favorite row can be dragged (as the favorite, never as a URL) onto
// the library or the queue and has a menu with the same uses. Every row is disabled while the
// model is busy, so the selection cannot change then; a drop is refused, and the row says so.

#include "Corvane/model/MediaDropItem.h"
#include "Corvane/ui/shell/MediaFileDrop.h"

#include <QListView>
#include <QPoint>
#include <QWidget>

#include <optional>

class QMenu;
class QStandardItemModel;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class DropHighlight;
class SymbolLabel;
class ViewRenderer;

class SidebarList : public QListView {
    Q_OBJECT
public:
    // What a row is.
    enum Kind { header, libraryRow, queueRow, favoriteRow, favoritesDropRow };
    enum Role { kindRole = Qt::UserRole + 1, tagRole, favoriteIDRole, issueRole, symbolRole };

    SidebarList(AppModel& model, QWidget* parent = nullptr);

    // Shows the model's selection and the favorites store (called on every render).
    void render();

    // Where a drop on the row at `index` goes; nothing for a header.
    std::optional<MediaDropTarget> dropTarget(const QModelIndex& index) const;
    // The row of a tag ("library", "queue") or of a favorite id.
    QModelIndex indexOfTag(const QString& tag) const;
    QModelIndex indexOfFavorite(const QString& id) const;

    // A favorite used in the library or the queue, as its drag onto that row does.
    void useFavorite(const QString& id, MediaDropTarget target);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void renderFavorites();
    void showSelection();
    void selectionEdited();
    void openMenu(const QPoint& viewportPoint);

    AppModel& m_model;
    QStandardItemModel* m_rows;
    DropHighlight* m_highlight;
    DropRefusalNote* m_note;
    QMenu* m_menu = nullptr;
    // The favorites as last shown: id, name, folder flag, problem text.
    QList<std::tuple<QString, QString, bool, QString>> m_shownFavorites;
    DragMemory m_memory;
    bool m_showingSelection = false;
    bool m_busy = false;
    QString m_pressedFavorite;
    QPoint m_pressPosition;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    Sidebar(AppModel& model, QWidget* parent = nullptr);

    SidebarList* list() const { return m_list; }
    SymbolLabel* footer() const { return m_footer; }

private:
    AppModel& m_model;
    ViewRenderer* m_renderer;
    SidebarList* m_list;
    SymbolLabel* m_footer;
};

} // namespace corvane::ui
