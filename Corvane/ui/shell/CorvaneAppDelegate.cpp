#include "Corvane/ui/shell/CorvaneAppDelegate.h"

#include "Corvane/common/TaskCancellation.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroFuture>

namespace corvane::ui {
namespace {

// The model's orderly stop: wait until its running operation has ended, then hold the gate
// while the media server stops (its listener and connection threads drain within their
// bounds) and the preparation service cancels its job and closes.
QCoro::Task<void> shutDown(QPointer<AppModel> model)
{
    co_await model->waitUntilIdle();
    if (!model)
        co_return;
    // Free after the wait, with no suspension since: this takes it.
    model->beginOperation();
    co_await model->fileWork([server = &model->server()] { server->stop(); });
    if (!model)
        co_return;
    co_await model->cancelPreparationAndWait();
    if (!model)
        co_return;
    co_await model->preparation().close();
    if (model)
        model->endOperation(false);
}

} // namespace

CorvaneAppDelegate::CorvaneAppDelegate(QObject* parent) : QObject(parent) {}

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
    TaskHandle::start([held, self](std::stop_token) -> QCoro::Task<void> {
        try {
            co_await shutDown(held);
        } catch (const OperationCancelled&) {
            // The model went away meanwhile: nothing is left to stop.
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
