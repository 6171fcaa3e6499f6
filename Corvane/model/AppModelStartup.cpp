// The model's start-up, when the main window first shows, and its shutdown when the program
// quits.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ConnectionChecker.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

#include <array>

namespace corvane {

QCoro::Task<void> AppModel::loadBookmarkFiles()
{
    const QPointer<AppModel> self(this);
    std::optional<QString> storageError;
    // A named array, not a braced list: the list's storage must outlive the suspensions.
    const std::array<SourceAccess*, 4> stores{m_sourceAccess.get(), m_favoriteAccess.get(), m_subtitleAccess.get(),
                                              m_companionAccess.get()};
    for (SourceAccess* store : stores) {
        const QFuture<void> loaded = store->load();
        co_await loaded;
        if (!self)
            co_return;
        if (!storageError && !store->storageError().isEmpty())
            storageError = store->storageError();
    }
    setNotice(storageError);
}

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
    const HeldGate heldGate(*this);

    co_await loadBookmarkFiles();
    if (!self)
        co_return;
    loadPlaybackPreferences();
    loadCompanionFolders();
    co_await restoreLibrary();
    co_await refreshInterfaces();
    co_await loadRows();
    co_await releaseSourceAccess();
    if (!self)
        co_return;
    if (m_shuttingDown) {
        endOperation(true);
        co_return;
    }
    setMediaLibraryRequested(true);
    setSharingRequested(true);
    // A failure here shows no notice; the status line keeps its text.
    const SharingStartResult ignored = co_await startServer(false);
    (void)ignored;
    if (!self)
        co_return;
    if (!m_shuttingDown) {
        m_networkRecovery->start([self](NetworkRecoveryMonitor::Event event) {
            if (self)
                self->networkChanged(event);
        });
        // Reconnects to a saved TV in the background; nothing happens without one.
        m_remote->scheduleReconnect();
        // The maker framework last: its timers, announcements and update checks.
        m_vossik->start();
    }
    endOperation(true);
}

QCoro::Task<void> AppModel::shutdown()
{
    const QPointer<AppModel> self(this);
    m_shuttingDown = true;
    // An open companion-folder panel holds the gate: it closes as cancelled, so the wait for
    // the gate below ends.
    m_companionPanels.closeAll();
    setMediaLibraryRequested(false);
    m_server->setLibraryExposed(false); // TVs stop seeing the library at once
    // The capture lets go of the screen, the encoder and the transport before anything else.
    const TaskHandle mirrorTeardown = revokeMirroring();
    co_await mirrorTeardown.completion();
    if (!self)
        co_return;
    // The maker framework's requests end here; nothing is asked of the maker afterwards.
    m_vossik->stop();
    cancelDeferredSourceRelease();
    setSharingRequested(false);
    cancelNetworkRecovery(); // a start under way is now superseded
    m_networkRecovery->stop();
    m_remote->suspend(true); // no more reconnects or requests to the TV
    m_connectionChecker->cancel(); // a running check ends at its next step
    co_await waitUntilIdle();
    if (!self)
        co_return;
    const HeldGate heldGate(*this);
    co_await stopServer();
    if (!self)
        co_return;
    const QFuture<void> cancelled = m_preparation->cancelAndWait();
    co_await cancelled;
    if (!self)
        co_return;
    const QFuture<void> closed = m_preparation->close();
    co_await closed;
    if (!self)
        co_return;
    // Every saved playback value handed over is on disk before the process ends.
    drainSavedState();
    endOperation(true);
}

} // namespace corvane
