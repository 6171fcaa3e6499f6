/*
 * Turns lists of IconAction into QMenu entries and into a text signature that can be compared.
 * Both walk the list in order and treat an absent item as a separator; neither keeps anything
 * between calls.
 */
#include "Corvane/ui/playback/IconActionMenu.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"

#include <QAction>
#include <QMenu>

namespace corvane::ui {

QList<QAction*> addIconActions(QMenu* menu, const std::vector<std::optional<IconAction>>& items)
{
    QList<QAction*> entries;
    for (const std::optional<IconAction>& item : items) {
        if (!item) {
            menu->addSeparator();
            continue;
        }
        QAction* entry = menu->addAction(SymbolIcon::icon(item->symbol), mnemonicFreeText(item->title));
        entry->setEnabled(item->enabled);
        // The entry keeps its own copy of the closure it was built with.
        QObject::connect(entry, &QAction::triggered, menu, [perform = item->perform] {
            // An action may come without a closure; calling an empty std::function would throw.
            if (perform)
                perform();
        });
        entries.append(entry);
    }
    return entries;
}

QStringList actionSignature(const QList<IconAction>& actions)
{
    QStringList parts;
    for (const IconAction& action : actions) {
        // A disabled "Stop" with the reason "No TV" gives "Stop-No TV", an enabled one without a
        // reason "Stop+"; menu items follow, indented by two spaces.
        parts << action.title + (action.enabled ? u'+' : u'-') + action.disabledReason;
        for (const std::optional<IconAction>& item : action.menuItems)
            parts << (item ? QStringLiteral("  ") + item->title + (item->enabled ? u'+' : u'-') : QStringLiteral("  --"));
    }
    return parts;
}

} // namespace corvane::ui
