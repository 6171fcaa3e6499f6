#include "Corvane/ui/shell/CorvaneAppDelegate.h"

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/model/AppModel.h"

#include <exception>

namespace corvane::ui {

CorvaneAppDelegate::CorvaneAppDelegate(QObject* parent)
    : QObject(parent), stopModel([](AppModel& model) { return model.shutdown(); })
{
}

CorvaneAppDelegate::TerminateReply CorvaneAppDelegate::applicationShouldTerminate()
{
    // A second request while the first shutdown runs neither starts another nor quits early.
    if (m_terminating)
        return TerminateReply::later;
    const QPointer<AppModel> held = model;
    // The main window never appeared: nothing was started, nothing needs stopping.
    if (!held)
        return TerminateReply::now;
    m_terminating = true;
    QPointer<CorvaneAppDelegate> self(this);
    TaskHandle::start([held, self, stop = stopModel](std::stop_token) -> QCoro::Task<void> {
        try {
            // Returns once sharing is withdrawn, the server has stopped within its drain bounds
            // and preparation is closed.
            if (held)
                co_await stop(*held);
        } catch (const OperationCancelled&) {
            // The model went away meanwhile: nothing is left to stop.
        } catch (const std::exception& error) {
            // A failed stop still ends the program: an unanswered request would leave every
            // later Quit and signal waiting for good.
            qCritical("Corvane: stopping the application failed: %s", error.what());
        } catch (...) {
            qCritical("Corvane: stopping the application failed with an unknown error");
        }
        if (self)
            Q_EMIT self->replyToApplicationShouldTerminate(true);
    });
    return TerminateReply::later;
}

bool CorvaneAppDelegate::applicationShouldHandleReopen()
{
    if (m_terminating || !model)
        return true;
    if (!model->isMainWindowVisible() && model->openLibrary) {
        const std::function<void()> open = model->openLibrary;
        open();
        return false;
    }
    return true;
}

bool CorvaneAppDelegate::applicationOpenUntitledFile()
{
    if (m_terminating || !model)
        return false;
    if (model->isMainWindowVisible())
        return true;
    if (model->openLibrary) {
        const std::function<void()> open = model->openLibrary;
        open();
        return true;
    }
    return false;
}

} // namespace corvane::ui
