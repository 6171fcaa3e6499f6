// The operation gate, the file-work queue's helpers and the prepared-copy pins.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/model/ModelPresence.h"
#include "Corvane/preparation/MediaPreparation.h"

#include <QCoreApplication>
#include <QPointer>

#include <exception>

namespace corvane {

bool AppModel::beginOperation()
{
    if (m_isBusy)
        return false;
    setIsBusy(true);
    ++m_gateTakings;
    return true;
}

HeldGate::HeldGate(AppModel& model, bool take) : m_model(&model), m_exceptions(std::uncaught_exceptions())
{
    if (!take)
        return;
    model.setIsBusy(true);
    m_taking = ++model.m_gateTakings;
}

HeldGate::~HeldGate()
{
    if (m_taking == 0 || !m_model || std::uncaught_exceptions() <= m_exceptions)
        return;
    if (m_model->m_isBusy && m_model->m_gateTakings == m_taking)
        m_model->endOperation(true);
}

void AppModel::endOperation(bool refreshSelection)
{
    setIsBusy(false);
    // Each parked caller goes on from the event loop, in the order it parked, and tests the
    // gate again: the first may take it, and the others then park anew behind it.
    // Posted to the application, not to the model: a caller whose model is destroyed first
    // still goes on, and ends.
    for (const std::coroutine_handle<> waiter : std::exchange(m_idleWaiters, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    if (!refreshSelection)
        return;
    // A server that runs for a broadcast alone has no library selection to refresh.
    if ((m_mirrorActive || m_mirrorStarting) && !(m_isSharing && m_mediaLibraryRequested))
        return;
    refreshSelectionLater();
}

QCoro::Task<void> AppModel::waitUntilIdle()
{
    const QPointer<AppModel> self(this);
    while (self && self->m_isBusy)
        co_await IdleWait{this};
    requirePresent(self);
}

void AppModel::refreshSelectionLater()
{
    const QPointer<AppModel> self(this);
    TaskHandle::post([self](std::stop_token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->updateSelectedStream(false);
        if (!self)
            co_return;
        co_await self->updateSelectionDetails(false, false);
    });
}

void AppModel::updatePreparedPins()
{
    QSet<QString> pinned = m_sentQueueIDs | m_pendingPlaybackItemIDs;
    for (const LibraryRow& row : std::as_const(m_queueRows)) {
        if (!row.issue)
            pinned.insert(row.id);
    }
    if (m_nowPlayingItemID)
        pinned.insert(*m_nowPlayingItemID);
    if (m_lastSentItemID)
        pinned.insert(*m_lastSentItemID);
    m_preparation->pinPreparedItems(pinned);
    applyPreparedStorage(m_preparation->storage());
}

} // namespace corvane
