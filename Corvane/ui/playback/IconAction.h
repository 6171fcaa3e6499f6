#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace corvane::ui {

// One icon button or one menu item of a NativeActionStrip. A plain value: the strip never
// compares actions, it rebuilds from the list it is given.
struct IconAction {
    QString title;  // the segment's tooltip and accessible name; the menu item's text
    QString symbol; // see SymbolIcon
    bool enabled = true;
    // The segment's drop-down menu in order; an absent entry is a separator line. Empty:
    // the segment acts at once. Menus are one level deep (items' own menus are not used).
    std::vector<std::optional<IconAction>> menuItems;
    std::function<void()> perform;
    // While disabled for a reason the user can act on (no TV, not paired, not sharing): that
    // reason, shown under the title in the segment's tooltip. Empty: the title alone.
    QString disabledReason{};
};

} // namespace corvane::ui
