#pragma once

// Fills a menu with IconActions: one entry per action in order, an absent entry as a
// separator line. Each entry is enabled exactly when its action is (the menu does not enable
// items by itself) and runs its own copy of the action's closure. Shared by the action
// strip's drop-down menus and the library table's context menu.

#include "Corvane/ui/playback/IconAction.h"

#include <optional>
#include <vector>

class QAction;
class QMenu;

namespace corvane::ui {

// The entries made, one per present action (separators are not listed).
QList<QAction*> addIconActions(QMenu* menu, const std::vector<std::optional<IconAction>>& items);

// What a strip shows of a list: every title and flag, the menus' included. A strip needs a
// new list only when this changes.
QStringList actionSignature(const QList<IconAction>& actions);

} // namespace corvane::ui
