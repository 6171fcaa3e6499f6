// The model's start-up, when the main window first shows, and its shutdown when the program
// quits.

#include "Corvane/model/AppModel.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

#include <array>

namespace corvane {

QCoro::Task<void> AppModel::startup()
{
    if (m_didStart || m_shuttingDown)
        co_return;
    // Claimed before waiting, so a second call returns at once; an operation that runs
    // already (files opened at launch) is let finish first instead of costing the whole run
    // its start-up.
    m_didStart = true;
    const QPointer<AppModel> self(this);
    for (;;) {
        co_await waitUntilIdle();
        if (!self || m_shuttingDown)
            co_return;
        if (!m_isBusy)
            break;
    }
    setIsBusy(true);

    std::optional<QString> storageError;
    // A named array, not a braced list: the list's storage must outlive the suspensions.
    const std::array<SourceAccess*, 4> stores{m_sourceAccess.get(), m_favoriteAccess.get(), m_subtitleAccess.get(),
                                              m_companionAccess.get()};
    for (SourceAccess* store : stores) {
        co_await store->load();
        if (!self)
            co_return;
        if (!storageError && !store->storageError().isEmpty())
            storageError = store->storageError();
    }
    setNotice(storageError);

    co_await refreshInterfaces();
    if (!self)
        co_return;
    if (m_shuttingDown) {
        endOperation(true);
        co_return;
    }
    setMediaLibraryRequested(true);
    setSharingRequested(true);
    // A failure here shows no notice; the status line keeps its text.
    (void)co_await startServer(false);
    if (!self)
        co_return;
    endOperation(true);
}

QCoro::Task<void> AppModel::shutdown()
{
    const QPointer<AppModel> self(this);
    m_shuttingDown = true;
    setMediaLibraryRequested(false);
    m_server->setLibraryExposed(false); // TVs stop seeing the library at once
    setSharingRequested(false);
    m_networkEventID = QUuid::createUuid(); // a start under way is now superseded
    co_await waitUntilIdle();
    if (!self)
        co_return;
    setIsBusy(true);
    co_await stopServer();
    if (!self)
        co_return;
    co_await m_preparation->cancelAndWait();
    if (!self)
        co_return;
    co_await m_preparation->close();
    if (!self)
        co_return;
    endOperation(true);
}

} // namespace corvane
