#include "tests/support/gui/GuiTestSupport.h"

#include "tests/support/UiShots.h"

#include <QApplication>
#include <QPixmap>
#include <QWidget>

namespace corvane::test {

QString saveGrab(QWidget* widget, const QString& name)
{
    if (!widget)
        return {};
    widget->ensurePolished();
    // A widget never shown nor resized gets its preferred size; a test's own size stays.
    if (!widget->isVisible() && !widget->testAttribute(Qt::WA_Resized))
        widget->adjustSize();
    processEvents();
    const QString path = uiShotPath(name);
    return widget->grab().save(path, "PNG") ? path : QString();
}

} // namespace corvane::test
