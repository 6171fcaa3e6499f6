#include "tests/support/gui/GuiTestSupport.h"

#include "tests/support/UiShots.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QPixmap>
#include <QThread>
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

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline)
{
    const QDeadlineTimer timer(deadline);
    while (!condition()) {
        if (timer.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void processEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace corvane::test
