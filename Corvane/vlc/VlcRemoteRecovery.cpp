// Recovery: the background reconnect to the saved TV (attempts at once, then 2, 5 and 10
// seconds after the previous one ended), the suspension that freezes the client for sleep,
// a lost network or quitting, and the user's Reconnect. A recovery task acts only while the
// recoveryID it captured is current; every user operation ends it through cancelRecovery().

#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

#include <array>

namespace corvane {
namespace {

// Whole seconds waited before each attempt; 0 runs it at once.
constexpr std::array<int, 4> reconnectSchedule{0, 2, 5, 10};

const QString reconnectingStatus = QStringLiteral("Reconnecting to VLC using the saved pairing\u2026");
const QString offlineStatus =
    QStringLiteral("TV is offline. Its pairing is saved. Enable VLC sharing on the TV, then choose Reconnect.");

} // namespace

void VlcRemote::scheduleReconnect()
{
    // The saved TV is not known yet: the reconnect starts when it is.
    if (isReadingSavedPairing()) {
        m_reconnectAfterPairingRead = true;
        return;
    }
    if (!m_session || m_trustRequest || m_pairingRequired || m_connectionState == VlcConnectionState::trustRequired)
        return;
    // Scheduling interrupts whatever runs, a user operation included.
    cancelRecovery();
    invalidateRequests();
    setConnectionState(VlcConnectionState::connecting);
    setStatusMessage(reconnectingStatus);
    const QUuid recovery = m_recoveryID;
    QPointer<VlcRemote> self(this);
    TaskHandle task = TaskHandle::start(
        [self, recovery](std::stop_token stop) { return VlcRemote::recover(self, recovery, stop); });
    // The first attempt starts at once; a task that already ended leaves no handle behind.
    if (self && m_recoveryID == recovery && !task.isFinished())
        m_recoveryTask = task;
}

QCoro::Task<void> VlcRemote::recover(QPointer<VlcRemote> self, QUuid recovery, std::stop_token stop)
{
    const auto current = [&] { return self && !stop.stop_requested() && self->m_recoveryID == recovery; };
    for (const int delay : reconnectSchedule) {
        if (delay > 0)
            co_await sleepFor(std::chrono::seconds(delay), stop);
        if (!current() || !self->m_session || self->m_trustRequest || self->m_pairingRequired)
            co_return;
        // A user operation runs: this attempt is skipped, the schedule goes on.
        if (self->m_isBusy)
            continue;
        std::exception_ptr failure;
        try {
            co_await self->validateSavedSession(stop);
        } catch (const OperationCancelled&) {
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (current()) {
                self->setErrorMessage(std::nullopt);
                self->m_recoveryTask = {};
            }
            co_return;
        }
        if (!self || self->m_recoveryID != recovery)
            co_return;
        self->handleConnectionError(failure);
        // A refused pairing or a changed certificate is the user's to answer.
        if (self->m_connectionState == VlcConnectionState::pairingRequired
            || self->m_connectionState == VlcConnectionState::trustRequired)
            co_return;
    }
    if (!self || self->m_recoveryID != recovery)
        co_return;
    // errorMessage keeps what the last attempt met.
    self->m_recoveryTask = {};
    self->setConnectionState(VlcConnectionState::unavailable);
    self->setStatusMessage(offlineStatus);
}

void VlcRemote::suspend(bool forSleep)
{
    m_reconnectAfterPairingRead = false;
    cancelRecovery();
    invalidateRequests();
    if (!m_session)
        setConnectionState(VlcConnectionState::unpaired);
    else
        setConnectionState(forSleep ? VlcConnectionState::sleeping : VlcConnectionState::unavailable);
    if (m_trustRequest) {
        // Dismisses the prompt; with a saved pairing left, that TV is selected again and a new
        // recovery starts.
        cancelTrust(std::nullopt);
        setStatusMessage(QStringLiteral("The network changed. Connect again to verify the TV."));
        return;
    }
    if (m_pairingRequired && !m_isPaired) {
        m_challenge.reset();
        setPairingChallengeReady(false);
        renewPairingChallengeRevision();
        setStatusMessage(m_kind == VlcKind::android
                             ? QStringLiteral("The network changed during pairing. Request a new code after reconnecting.")
                             : QStringLiteral("The network changed during pairing. Check the current PIN on the TV after reconnecting."));
        return;
    }
    if (!m_session)
        setStatusMessage(initialStatus);
    else if (forSleep)
        setStatusMessage(QStringLiteral("Corvane will reconnect to VLC after the computer wakes."));
    else
        setStatusMessage(QStringLiteral("Waiting for the local network. Your TV pairing is saved."));
}

QCoro::Task<void> VlcRemote::reconnect()
{
    if (!co_await savedPairingRead())
        co_return;
    cancelRecovery();
    // The user's Reconnect always tries at once: an operation still waiting for a TV that went
    // away (or came back with another server) is dropped, as a background reconnect drops it.
    invalidateRequests();
    Operation operation = [this](std::stop_token stop) -> QCoro::Task<void> {
        setConnectionState(VlcConnectionState::connecting);
        if (!m_session)
            co_await beginPairing(stop);
        else
            co_await validateSavedSession(stop);
    };
    // A failed manual reconnect is shown and does not start the background schedule again.
    co_await perform(false, std::move(operation));
}

} // namespace corvane
