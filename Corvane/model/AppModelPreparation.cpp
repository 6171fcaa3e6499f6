// The model's side of prepared copies: the preparation fields, cancelling a preparation
// before the library changes, the storage figures and the storage limit.

#include "Corvane/model/AppModel.h"

#include "Corvane/preparation/MediaPreparation.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {

void AppModel::cancelPreparedPlayback()
{
    m_playbackRequestID = QUuid::createUuid();
    setPlayWhenPreparationFinishes(false);
    m_pendingPlaybackItemIDs.clear();
    updatePreparedPins();
}

void AppModel::applyPreparationState()
{
    const PreparationState state = m_preparation->state();
    setPreparationStatus(state.status);
    setPreparationProgress(state.progress);
    setPreparationMessage(state.message);
    setPreparationItemID(state.itemID);
}

QCoro::Task<void> AppModel::cancelPreparationAndWait()
{
    const QPointer<AppModel> self(this);
    const TaskHandle request = m_preparationTask;
    request.cancel();
    const QFuture<void> idle = m_preparation->cancelAndWait();
    co_await idle;
    if (!self)
        throw OperationCancelled();
    co_await request.completion();
    if (!self)
        throw OperationCancelled();
    m_preparationTask = {};
    applyPreparationState();
}

void AppModel::applyPreparedStorage(const PreparedStorageState& storage)
{
    const std::optional<PreparedStorageState> previous = m_preparedStorage;
    setPreparedStorage(storage);
    // Only a copy made or removed changes what the selection shows, not a change of sizes.
    if (!previous || previous->fileCount != storage.fileCount)
        refreshSelectionLater();
}

void AppModel::setPreparedStorageLimitGiB(int value)
{
    publish(m_preparedStorageLimitGiB, value, &AppModel::preparedStorageLimitGiBChanged);
    m_defaults.set(storageLimitKey, qint64(value));
    const QPointer<AppModel> self(this);
    m_storageLimitTask = TaskHandle::post([self, value](std::stop_token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        const QFuture<PreparedStorageState> trimmed = self->m_preparation->setStorageLimit(qint64(value) << 30);
        const PreparedStorageState storage = co_await trimmed;
        // A later choice publishes its own state.
        if (!self || self->m_preparedStorageLimitGiB != value)
            co_return;
        self->setPreparedStorage(storage);
        self->refreshSelectionLater();
    });
}

} // namespace corvane
