#pragma once

// The main window's drop zones. Files and folders dropped from a file manager, and favorites
// dragged from the sidebar, go to one of three places: the favorites, the shared library or
// the playback queue. A zone checks the whole drop before it takes anything (one item that
// cannot go there refuses the drop), then hands every item, in drop order, to the model's
// addDroppedItems in a task of its own; what happens is told by the model's texts.
//
// What a drag can carry:
// - file URLs ("text/uri-list") from any program; a URL counts only as a file URL of this
//   computer (scheme "file", no host or "localhost"), so a web link or another host's file
//   refuses the drop;
// - a favorite, in its coded form under "com.vossikhq.corvane.favorite". Any program can
//   offer any type on X11 and Wayland, so that type is read only from the data object a drag
//   of this program made (a MediaDragData): a drop begun by another process never names a
//   favorite, whatever it offers. A favorite is never offered as a URL.
//
// A drag that offers only to move is refused: a file manager deletes the files a drop took
// as a move. While the model is busy every zone refuses and shows no highlight. A zone that
// refuses a drag says why over itself while the drag is over it. A drop released where the
// zone took the drag at its last move lands even when an operation began in between (the
// person saw it taken; the items wait for the model to be idle). A zone takes a drag's entry
// whatever it answers, as Qt tells a widget that refused the entry of nothing more of that drag.

#include "Corvane/model/MediaDropItem.h"

#include <QLabel>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QDragMoveEvent;
class QDropEvent;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

inline const QString favoriteMimeType = QStringLiteral("com.vossikhq.corvane.favorite");

// The data of a drag this program begins: a favorite dragged from the sidebar.
class MediaDragData : public QMimeData {
    Q_OBJECT
public:
    explicit MediaDragData(const MediaDropItem& item);
};

// The items of a drop onto a zone of `target`, in drop order (the favorite, then the files),
// or nothing when the drop is refused as a whole: no item, an item that is not a local file
// URL, or a favorite dropped onto the favorites.
std::optional<QList<MediaDropItem>> droppedItems(const QMimeData* data, MediaDropTarget target);

// Why a zone turns a drag away.
enum class DropRefusal { none, busy, moveOnly, notLocalFiles, favoriteOnFavorites };
// The sentence a zone shows while it refuses a drag for `refusal` (empty for none).
QString refusalSentence(DropRefusal refusal);

// What a zone answers a drag with: the items it would take, or why it takes none.
struct DropAnswer {
    std::optional<QList<MediaDropItem>> items;
    DropRefusal refusal = DropRefusal::none;
};
// The answer of a zone of `target` to `event`; `read` are the items the drag carries as read
// now (droppedItems), `busy` the model's state.
DropAnswer answerDrag(const QDropEvent* event, std::optional<QList<MediaDropItem>> read, MediaDropTarget target, bool busy);

// What a zone read of the drag in progress at its last move, and whether it took the drag
// then. The drop takes what the same drag carried at its last move over the same place rather
// than reading it again: on X11 each read of another program's data is a round trip to that
// program, slow when the machine is loaded and empty once it has ended the drag (seen with a
// one-file drag between two Qt programs under XTEST input). Every move reads anew, so nothing
// of an earlier drag is ever taken.
class DragMemory {
public:
    void remember(std::optional<QList<MediaDropItem>> items, MediaDropTarget target, bool taken)
    {
        m_items = std::move(items);
        m_target = target;
        m_taken = taken;
    }
    // Whether the zone took the drag at its last move over `target` (and showed it would).
    bool took(MediaDropTarget target) const { return m_taken && m_target == target; }
    // What the drop onto `target` gives: what the last move over it read, else `read()`.
    template <typename Read>
    std::optional<QList<MediaDropItem>> atDrop(MediaDropTarget target, Read read)
    {
        std::optional<QList<MediaDropItem>> items = m_target == target && m_items ? m_items : read();
        forget();
        return items;
    }
    void forget()
    {
        m_items.reset();
        m_target.reset();
        m_taken = false;
    }

private:
    std::optional<QList<MediaDropItem>> m_items;
    std::optional<MediaDropTarget> m_target;
    bool m_taken = false;
};

// Hands accepted items to the model: runs `accepted` at once, then starts a task awaiting
// AppModel::addDroppedItems with the items, the target and the selected row's id when
// `attachToSelection` (so dropped subtitles can join the selected video). The task first
// waits until the model is idle: an accepted drop is never lost to an operation that began
// after it was accepted.
void deliverDrop(QObject* context, AppModel& model, QList<MediaDropItem> items, MediaDropTarget target,
                 bool attachToSelection, const std::function<void()>& accepted = {});

// The accent-coloured rounded outline over a zone while a drag is over it. It takes no
// mouse or drag events, so it never intercepts the drop.
class DropHighlight : public QWidget {
    Q_OBJECT
public:
    explicit DropHighlight(QWidget* parent);
    // Covers `area` of the parent (an empty rectangle hides it).
    void cover(const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Why a zone refuses the drag over it: a note just below the zone's area (a row), or at its
// lower edge when there is no room below, inside its parent, over whatever is there (nothing
// moves). It takes no mouse or drag events.
class DropRefusalNote : public QLabel {
    Q_OBJECT
public:
    explicit DropRefusalNote(QWidget* parent);
    // Shows the reason for `refusal` at `area` of the parent; DropRefusal::none hides it.
    void show(const QRect& area, DropRefusal refusal);
};

// A whole widget as one drop zone (the library table, the queue panel).
class MediaFileDrop : public QObject {
    Q_OBJECT
public:
    MediaFileDrop(AppModel& model, MediaDropTarget target, bool attachToSelection, std::function<void()> accepted,
                  QWidget* zone);

    // Takes the drag events of `widget`, a child of the zone that accepts drops itself (a
    // list's viewport). Drags for which `keep` answers true stay with the child.
    void attach(QWidget* widget, std::function<bool(const QDropEvent*)> keep = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Answers the drag at its position (accepted or not) and shows or hides the highlight.
    void answer(QDragMoveEvent* event);
    void leave();
    void drop(QDropEvent* event);

    AppModel& m_model;
    MediaDropTarget m_target;
    bool m_attachToSelection;
    std::function<void()> m_accepted;
    QWidget* m_zone;
    DropHighlight* m_highlight;
    DropRefusalNote* m_note;
    QList<std::pair<QPointer<QWidget>, std::function<bool(const QDropEvent*)>>> m_children;
    DragMemory m_memory;
};

// Accepts a drag with the copy action, else the link action; a drag that offers neither
// (only to move) is refused, so a file manager never takes a drop here as a move and deletes
// its files. False when refused.
bool acceptWithoutMove(QDropEvent* event);

} // namespace corvane::ui
