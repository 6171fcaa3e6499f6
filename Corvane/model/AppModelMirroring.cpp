// Screen mirroring, the model's side: opening the sheet, starting a broadcast (checks, the
// capture, the wait for the first video, publication and the hand-over to VLC, Browse or the
// TV's browser), the once-a-second monitor of a live broadcast, and every way one ends.
//
// Everything here runs on the GUI thread. A start suspends at its waits, and a stop, a revoke
// or another start can run meanwhile: `m_mirrorGeneration` is renewed by every start that
// passes its checks and by every revoke, and each resumed step goes on only while it still
// holds the generation it began with.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Error.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/model/ModelError.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <chrono>

#include <time.h>

namespace corvane {

Q_LOGGING_CATEGORY(mirroringLog, "corvane.model.mirroring")

namespace {

using namespace std::chrono_literals;

// The wait for the first usable video, and its polling step.
constexpr std::chrono::nanoseconds firstVideoWait = 15s;
constexpr std::chrono::milliseconds readinessStep = 50ms;
// The monitor's period, the browser receiver's grace and the staleness limit (seconds).
constexpr std::chrono::milliseconds monitorPeriod = 1s;
constexpr double browserReceiverGrace = 6.0;
constexpr double staleStreamLimit = 10.0;

const QString activityReason = QStringLiteral("Live screen mirroring");
const QString waitingText = QStringLiteral("Waiting for a receiver to request video.");
const QString sendingText = QStringLiteral("Sending video to the receiver.");
const QString disconnectedText = QStringLiteral("Receiver disconnected. Reopen the broadcast on your TV.");
const QString monitorStopText = QStringLiteral("Live stream stopped or the receiver changed. Start mirroring again.");
const QString pairingChangedText = QStringLiteral("VLC pairing changed. Pair the TV and start mirroring again.");

// The first-video deadline runs on CLOCK_BOOTTIME: a computer that sleeps during a start
// finds the wait over when it wakes, as a clock that keeps counting in sleep demands.
std::chrono::nanoseconds bootTime()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool sessionReady(const MirrorSession& session)
{
    std::lock_guard lock(session.mutex());
    return !session.closedLocked() && session.readyLocked();
}

bool sessionClosed(const MirrorSession& session)
{
    std::lock_guard lock(session.mutex());
    return session.closedLocked();
}

std::optional<QString> firstFailure(const MirrorSession& session)
{
    std::lock_guard lock(session.mutex());
    return session.failureLocked();
}

// The receiver line of a live broadcast, from what the server last delivered.
QString receiverLine(const MirrorSession& session)
{
    std::lock_guard lock(session.mutex());
    const std::optional<double> lastDelivery = session.lastDeliveryLocked();
    if (!lastDelivery)
        return waitingText;
    if (session.readersLocked() > 0)
        return sendingText;
    // The TV's browser fetches in bursts: a gap shorter than the grace is no disconnection.
    if (session.browser() && session.now() - *lastDelivery < browserReceiverGrace)
        return sendingText;
    return disconnectedText;
}

// No new picture for longer than the limit: the fragments for the browser, the transport for VLC.
bool streamStale(const MirrorSession& session)
{
    const double now = session.now();
    if (const std::shared_ptr<MirrorBrowserStream>& browser = session.browser())
        return now - browser->updated() > staleStreamLimit;
    std::lock_guard lock(session.mutex());
    return now - session.latestLocked() > staleStreamLimit;
}

} // namespace

// A capture being made off the GUI thread: the task that makes it and, once that has ended,
// the capture or the error.
struct MirrorCaptureMaking {
    TaskHandle task;
    std::shared_ptr<ScreenMirrorCapture> capture;
    std::exception_ptr error;
};

void AppModel::requestMirroring()
{
    if (m_mirrorActive || m_mirrorStarting) {
        setShowTVInspector(true); // the TV panel shows the broadcast's status
        return;
    }
    if (m_isBusy || m_stoppingSharing)
        return;
    if (!m_isSharing) {
        setShowTVInspector(true); // the panel holds the sharing controls
        return;
    }
    setMirrorMessage(QString());
    setShowMirroring(true);
}

QCoro::Task<void> AppModel::startMirroring(MirrorSource source, MirrorOptions options, bool sendToTV,
                                           std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    if (m_mirrorActive || m_mirrorStarting || m_isBusy || m_shuttingDown || m_stoppingSharing
        || !m_isMainWindowVisible || stop.stop_requested())
        co_return;
    if (!options.browser && !options.browse && !sendToTV)
        co_return;
    if (!m_isSharing) {
        setMirrorMessage(QStringLiteral("Local sharing is waiting for a network connection. Reconnect your "
                                        "computer and Fire TV, then try again."));
        co_return;
    }

    std::optional<QString> receiverAddress;
    if (sendToTV) {
        const std::optional<VlcSession>& session = m_remote->session();
        const QString host = session ? session->origin.host() : QString();
        if (!m_remote->isPaired() || !session || host.isEmpty() || m_remote->isBusy()) {
            setMirrorMessage(QStringLiteral("Connect to VLC on your Fire TV or choose a different receiver."));
            co_return;
        }
        if (!receiverMayBe(host)) {
            setMirrorMessage(sentence(MirrorStartError::receiverInUse));
            co_return;
        }
        receiverAddress = host;
    }
    if (const std::optional<QString> refusal = m_mirrorBackend->captureRefusal()) {
        setMirrorMessage(*refusal);
        co_return;
    }

    // The start begins: it owns the broadcast under a new generation.
    cancelPreparedPlayback();
    m_remote->cancelPendingPlayback();
    const QUuid generation = QUuid::createUuid();
    m_mirrorGeneration = generation;
    m_mirrorPairing = sendToTV ? std::optional(m_remote->pairingRevision()) : std::nullopt;
    setMirrorStarting(true);
    setShowMirroring(false);
    setShowTVInspector(true);
    setMirrorMessage(QStringLiteral("Starting live screen capture\u2026"));

    // The last broadcast's capture lets go of the screen, the encoder and the transport first.
    const TaskHandle teardown = m_mirrorTeardown;
    co_await teardown.completion();
    if (!self || m_mirrorGeneration != generation)
        co_return;
    if (stop.stop_requested()) {
        co_await stopMirroring(std::nullopt);
        co_return;
    }
    const std::optional<QUrl> runningURL = m_server->runningURL();
    if (!m_isSharing || !runningURL) {
        co_await stopMirroring(QStringLiteral("Could not start local sharing. Check your network."));
        co_return;
    }

    const std::shared_ptr<MirrorSession> session =
        MirrorSession::create(friendlyComputerName(m_computerName), receiverAddress, options.browse, options.browser);
    // The engine reports a failure from its own threads: only a post to this thread, where
    // the broadcast's generation decides whether it still counts.
    const ScreenMirrorCapture::FailureHandler failure = [self, generation](const QString& text) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, text] {
                if (!self || self->m_mirrorGeneration != generation)
                    return;
                (void)TaskHandle::start([self, generation, text](std::stop_token) -> QCoro::Task<void> {
                    if (self && self->m_mirrorGeneration == generation)
                        co_await self->stopMirroring(text);
                });
            },
            Qt::QueuedConnection);
    };

    // Made off this thread: a display or sound server that does not answer never stops the
    // window. A stop meanwhile hands the making to the model's teardown, which stops the
    // capture once it is made; this start then leaves it to that teardown.
    const auto making = std::make_shared<MirrorCaptureMaking>();
    auto make = [making, source, options, session, failure, backend = m_mirrorBackend](std::stop_token) -> QCoro::Task<void> {
        try {
            making->capture = co_await ScreenMirrorCapture::make(source, options, session, failure, backend);
        } catch (...) {
            making->error = std::current_exception();
        }
    };
    making->task = TaskHandle::start(std::move(make));
    m_mirrorMaking = making;
    const TaskHandle madeTask = making->task;
    co_await madeTask.completion();
    if (!self)
        co_return;
    if (m_mirrorMaking == making)
        m_mirrorMaking.reset();
    if (m_mirrorGeneration != generation)
        co_return; // stopped while it was being made: this capture never starts
    std::exception_ptr error = making->error;
    if (error) {
        co_await failMirrorStart(generation, session, error);
        co_return;
    }
    const std::shared_ptr<ScreenMirrorCapture> capture = making->capture;
    m_mirrorCapture = capture;

    try {
        co_await capture->lifecycle->start(stop);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        co_await failMirrorStart(generation, session, error);
        co_return;
    }
    if (m_mirrorGeneration != generation)
        co_return; // the stop that renewed the generation tears the capture down

    // The first usable video: a join point for VLC, a ready fragment stream for the browser.
    try {
        const std::chrono::nanoseconds deadline = bootTime() + firstVideoWait;
        while (!sessionReady(*session) && bootTime() < deadline) {
            if (m_mirrorGeneration != generation || stop.stop_requested() || sessionClosed(*session))
                throw OperationCancelled();
            co_await sleepFor(readinessStep, stop);
            if (!self)
                co_return;
        }
        if (m_mirrorGeneration != generation)
            fail(MirrorStartError::connectionChanged);
        if (m_server->runningURL() != runningURL)
            fail(MirrorStartError::connectionChanged);
        if (sendToTV && (!m_remote->isPaired() || m_remote->pairingRevision() != m_mirrorPairing))
            fail(MirrorStartError::connectionChanged);
        if (!sessionReady(*session))
            fail(MirrorStartError::noVideo);
        if (receiverAddress && !receiverMayBe(*receiverAddress))
            fail(MirrorStartError::receiverInUse);
    } catch (...) {
        error = std::current_exception();
    }
    std::optional<QUrl> liveURL;
    if (!error) {
        liveURL = m_server->publishLiveMirror(session);
        if (!liveURL)
            error = std::make_exception_ptr(Failure<MirrorStartError>(MirrorStartError::connectionChanged));
    }
    if (error) {
        co_await failMirrorStart(generation, session, error);
        co_return;
    }

    // Live.
    m_mirrorActivity = makeKeepAwake(activityReason);
    m_mirrorActivity->begin();
    setMirrorActive(true);
    setMirrorStarting(false);
    setMirrorMessage(options.browse ? QStringLiteral("Live in VLC\u2019s Browse tab as ") + session->title() + u'.'
                                    : QStringLiteral("Live stream ready. Sending to VLC\u2026"));
    setMirrorReceiverStatus(waitingText);
    if (const std::shared_ptr<MirrorBrowserStream>& browser = session->browser()) {
        if (const std::optional<QUrl> base = m_server->advertisedBaseURL())
            setMirrorMessage(QStringLiteral("On Fire TV, open Internet (Silk). Enter ") + base->toString()
                             + QStringLiteral(" in the address bar, enter code ") + browser->code()
                             + QStringLiteral(", then select Watch live."));
    }
    const QUrl kept = *runningURL;
    m_mirrorMonitor = TaskHandle::post([self, generation, session, kept](std::stop_token monitorStop) {
        return monitorMirroring(self, generation, session, kept, monitorStop);
    });
    qCInfo(mirroringLog) << "live:" << (sendToTV ? "to VLC" : options.browse ? "in Browse" : "to the browser");

    if (!sendToTV)
        co_return;
    const QUrl target = *liveURL;
    const std::optional<double> fromStart;
    const std::optional<QUuid> revision = m_mirrorPairing;
    const bool sent = co_await m_remote->play(target, fromStart, revision);
    if (!self || m_mirrorGeneration != generation)
        co_return;
    if (sent)
        setMirrorMessage(QStringLiteral("Live screen sent to VLC."));
    else if (options.browse) // VLC can still open it from Browse
        setMirrorMessage(QStringLiteral("Could not send to VLC. Open ") + session->title() + QStringLiteral(" from Browse."));
    else
        co_await stopMirroring(mirrorNotSent);
}

QCoro::Task<void> AppModel::failMirrorStart(QUuid generation, std::shared_ptr<MirrorSession> session,
                                            std::exception_ptr error)
{
    if (m_mirrorGeneration != generation)
        co_return;
    // The engine's own sentence, when it closed the broadcast with one, says what happened.
    std::optional<QString> text = firstFailure(*session);
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
    } catch (const MirrorCaptureError& failure) {
        if (!text)
            text = failure.message();
    } catch (...) {
        if (!text)
            text = userSentence(error);
    }
    co_await stopMirroring(text);
}

QCoro::Task<void> AppModel::monitorMirroring(QPointer<AppModel> model, QUuid generation,
                                             std::shared_ptr<MirrorSession> session, QUrl runningURL,
                                             std::stop_token stop)
{
    for (;;) {
        if (stop.stop_requested())
            co_return;
        co_await sleepFor(monitorPeriod, stop); // a cancel ends the monitor here
        if (!model || model->m_mirrorGeneration != generation)
            co_return;

        // Assigned only when it changes: observers hear of a new line, not of every second.
        const QString line = receiverLine(*session);
        if (line != model->m_mirrorReceiverStatus)
            model->setMirrorReceiverStatus(line);

        bool healthy = !sessionClosed(*session) && !streamStale(*session)
                       && model->m_server->runningURL() == std::optional(runningURL);
        if (healthy && model->m_mirrorPairing) {
            const VlcRemote& remote = *model->m_remote;
            healthy = remote.isPaired() && remote.pairingRevision() == *model->m_mirrorPairing;
        }
        if (healthy)
            continue;
        const QString text = firstFailure(*session).value_or(monitorStopText);
        if (model->m_mirrorGeneration == generation)
            co_await model->stopMirroring(text);
        co_return;
    }
}

QCoro::Task<void> AppModel::stopMirroring(std::optional<QString> failure)
{
    if (m_mirrorActive || m_mirrorStarting || m_mirrorCapture) {
        const TaskHandle teardown = revokeMirroring();
        if (failure)
            setMirrorMessage(*failure);
        co_await teardown.completion();
        co_return;
    }
    const TaskHandle teardown = m_mirrorTeardown;
    co_await teardown.completion();
}

TaskHandle AppModel::revokeMirroring()
{
    if (!m_mirrorActive && !m_mirrorStarting && !m_mirrorCapture)
        return m_mirrorTeardown;
    const std::shared_ptr<ScreenMirrorCapture> capture = std::exchange(m_mirrorCapture, nullptr);
    const std::shared_ptr<MirrorCaptureMaking> making = std::exchange(m_mirrorMaking, nullptr);
    m_mirrorGeneration = QUuid::createUuid();
    m_mirrorMonitor.cancel();
    m_mirrorMonitor = {};
    m_mirrorPairing.reset();
    if (capture) {
        {
            // A broadcast the engine closed keeps its own first failure.
            std::lock_guard lock(capture->session->mutex());
            capture->session->closeLocked();
        }
        // After the session's lock: the server takes its own lock before a session's.
        m_server->removeLiveMirror(capture->session);
    }
    if (capture || making) {
        const QPointer<AppModel> self(this);
        const QUuid teardownID = QUuid::createUuid();
        m_mirrorTeardownID = teardownID;
        // After any teardown still running, so that one start waits for every capture before it.
        const TaskHandle earlier = m_mirrorTeardown;
        m_mirrorTeardown = TaskHandle::post([capture, making, earlier, self, teardownID](std::stop_token) -> QCoro::Task<void> {
            co_await earlier.completion();
            if (making) {
                const TaskHandle made = making->task;
                co_await made.completion();
                if (making->capture)
                    co_await making->capture->lifecycle->stop();
            }
            if (capture)
                co_await capture->lifecycle->stop();
            if (self && self->m_mirrorTeardownID == teardownID)
                self->m_mirrorTeardown = {};
        });
    }
    m_mirrorActivity.reset(); // ends the keep-awake lock
    // A send of the live URL still in flight must not land after the broadcast is gone.
    m_remote->cancelPendingPlayback();
    setMirrorMessage(QString());
    setMirrorReceiverStatus(QString());
    setMirrorActive(false);
    setMirrorStarting(false);
    return m_mirrorTeardown;
}

void AppModel::receiverPairingChanged()
{
    cancelPreparedPlayback();
    if (!m_mirrorPairing)
        return;
    if (m_remote->isPaired() && m_remote->pairingRevision() == *m_mirrorPairing)
        return;
    const QPointer<AppModel> self(this);
    const QUuid generation = m_mirrorGeneration;
    (void)TaskHandle::post([self, generation](std::stop_token) -> QCoro::Task<void> {
        if (self && self->m_mirrorGeneration == generation)
            co_await self->stopMirroring(pairingChangedText);
    });
}

} // namespace corvane
