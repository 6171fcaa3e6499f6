#pragma once

// A compact row of icon-only buttons made from a list of IconActions: the transport
// controls, the queue's and the library's action rows. A segment that carries menu items
// opens its drop-down menu below its left edge instead of acting.
//
// The strip keeps only the list of its last update, so a click always runs the closure of
// the latest list; a menu item runs the closure of the list current when its menu was built.
// Every update reconfigures every segment and builds every menu anew. An update arriving
// while one of its menus is open waits until that menu has closed: the open menu is never
// deleted under the user.

#include "Corvane/ui/playback/IconAction.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <optional>

class QHBoxLayout;
#include <QMenu>
class QToolButton;

namespace corvane::ui {

class NativeActionStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int plainSegmentWidth = 34;
    static constexpr int menuSegmentWidth = 44;

    explicit NativeActionStrip(QWidget* parent = nullptr);
    explicit NativeActionStrip(QList<IconAction> actions, QWidget* parent = nullptr);

    // The update step.
    void setActions(QList<IconAction> actions);
    // The list of the last update applied (an update waiting for a menu is not yet applied).
    const QList<IconAction>& actions() const { return m_actions; }

    int segmentCount() const { return int(m_segments.size()); }
    QToolButton* segment(int index) const { return m_segments.value(index); }
    QMenu* segmentMenu(int index) const { return m_menus.value(index); }

private:
    void apply(QList<IconAction> actions);
    void choose(int index);
    QMenu* makeMenu(const std::vector<std::optional<IconAction>>& items);
    bool menuOpen() const;

    QHBoxLayout* m_layout = nullptr;
    QList<IconAction> m_actions;
    std::optional<QList<IconAction>> m_waiting;
    QList<QToolButton*> m_segments;
    QList<QPointer<QMenu>> m_menus;
};

} // namespace corvane::ui
