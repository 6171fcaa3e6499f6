#pragma once

#include "Corvane/model/AppModel.h"
#include "Corvane/preparation/tests/PreparationTesting.h"

#include "tests/support/EventLoopWaiting.h"
#include "tests/support/TemporaryFolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <thread>
#include <utility>

namespace corvane {

// Reaches into the model for what tests arrange or read directly.
struct AppModelTestAccess {
    static QSet<QString>& sentQueueIDs(AppModel& model) { return model.m_sentQueueIDs; }
    static QSet<QString>& pendingPlaybackItemIDs(AppModel& model) { return model.m_pendingPlaybackItemIDs; }
    static void setPreparationTask(AppModel& model, TaskHandle task) { model.m_preparationTask = std::move(task); }
    static bool hasPreparationTask(const AppModel& model) { return model.m_preparationTask.isValid(); }
    // A network event: the model's event id replaced, as the network recovery does.
    static void networkEvent(AppModel& model) { model.m_networkEventID = QUuid::createUuid(); }
    static std::size_t idleWaiters(const AppModel& model) { return model.m_idleWaiters.size(); }
    static QMap<QString, QString>& sourceErrors(AppModel& model) { return model.m_sourceErrors; }
    static bool hasDeferredSourceRelease(const AppModel& model) { return model.m_deferredSourceReleaseTask.isValid(); }
    static QCoro::Task<void> restoreLibrary(AppModel& model) { return model.restoreLibrary(); }
    static QCoro::Task<void> updateSelectionDetails(AppModel& model, bool duringLibraryUpdate, bool userInitiated)
    {
        return model.updateSelectionDetails(duringLibraryUpdate, userInitiated);
    }
    static QCoro::Task<void> loadRows(AppModel& model) { return model.loadRows(); }
    static QCoro::Task<void> releaseSourceAccess(AppModel& model) { return model.releaseSourceAccess(); }
    static QCoro::Task<VlcRemovalOutcome> revokeSources(AppModel& model, QSet<QString> ids) { return model.revokeSources(ids); }
    static void cancelDeferredSourceRelease(AppModel& model) { model.cancelDeferredSourceRelease(); }
    static QCoro::Task<VlcRemovalOutcome> preparePlaybackForSourceRemoval(AppModel& model, QSet<QString> ids)
    {
        return model.preparePlaybackForSourceRemoval(std::move(ids));
    }
    static void stopPlaybackPolling(AppModel& model)
    {
        model.m_playbackTask.cancel();
        model.m_playbackTask = {};
    }
    static QCoro::Task<void> addDroppedSourcesToQueue(AppModel& model, QList<QUrl> urls)
    {
        return model.addDroppedSourcesToQueue(std::move(urls));
    }
    // The mirroring monitor over `session`, as it runs for a live broadcast of this model
    // whose server ran at `runningURL` when it went live.
    static QCoro::Task<void> monitorMirroring(AppModel& model, std::shared_ptr<MirrorSession> session, QUrl runningURL)
    {
        model.m_mirrorGeneration = QUuid::createUuid();
        model.setMirrorActive(true);
        return AppModel::monitorMirroring(&model, model.m_mirrorGeneration, std::move(session), std::move(runningURL), {});
    }
    // As if a broadcast had been started and sent to VLC under `pairing`.
    static void setMirrorSentToVLC(AppModel& model, QUuid pairing)
    {
        model.m_mirrorPairing = pairing;
        model.setMirrorActive(true);
    }
    // The saved subtitle state as the start-up loaders leave it.
    static QMap<QString, QString>& subtitlePreferences(AppModel& model) { return model.m_subtitlePreferences; }
    static QMap<QString, MediaLocator>& subtitleLocators(AppModel& model) { return model.m_subtitlePreferenceLocators; }
    static QList<SubtitleAttachment>& subtitleAttachments(AppModel& model) { return model.m_subtitleAttachments; }
    static void setSubtitleStateLoaded(AppModel& model, bool choices, bool attachments)
    {
        model.m_subtitlePreferenceRecordsLoaded = choices;
        model.m_subtitleAttachmentsLoaded = attachments;
    }
    // The latest network event's task has ended (or there was none).
    static bool networkSettled(const AppModel& model) { return !model.m_networkTask.isValid() && !model.m_isBusy; }
    // An event of the network recovery monitor, as its callback passes it on.
    static void networkChanged(AppModel& model, NetworkRecoveryMonitor::Event event) { model.networkChanged(event); }
};

namespace test {

// A private home for one test: HOME and the XDG folders point into a fresh folder, there is
// no session bus (so no Secret Service) and the system bus address names a socket that does
// not exist unless a test starts a bus there. Everything is put back afterwards.
class ModelHome {
public:
    ModelHome();
    ~ModelHome();
    ModelHome(const ModelHome&) = delete;
    ModelHome& operator=(const ModelHome&) = delete;

    const TemporaryFolder& folder() const { return m_folder; }
    QString path(const QString& relative) const { return m_folder.filePath(relative); }
    // The application's property list, $XDG_CONFIG_HOME/com.vossikhq.Corvane.plist.
    QString preferencesFile() const;
    // Writes the property list with these <key>/<value> pairs, as XML text.
    void writePreferences(const QList<std::pair<QString, QString>>& entries) const;
    // The address a private system bus of this home listens on.
    QString systemBusAddress() const;
    // A model built in this home, with a pairing store that reports no Secret Service.
    std::unique_ptr<AppModel> makeModel(AppModel::Environment environment = {}) const;

private:
    TemporaryFolder m_folder;
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

// Runs a coroutine to its end on the event loop and hands back its result.
template <typename T>
T run(QCoro::Task<T> task);

// Holds the model's file-work queue from its place in the queue until released, so the
// work queued after it (a lookup) waits.
class QueueBlock {
public:
    explicit QueueBlock(AppModel& model) : m_released(std::make_shared<std::atomic<bool>>(false))
    {
        // Queued at once: the coroutine runs to its first suspension inside this call.
        m_task = [](AppModel* model, std::shared_ptr<std::atomic<bool>> released) -> QCoro::Task<void> {
            // A named value: g++ 12 can destroy a temporary of an awaited expression twice.
            auto hold = [released] {
                while (!released->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
            co_await model->fileWork(std::move(hold));
        }(&model, m_released);
    }
    ~QueueBlock() { release(); }
    void release()
    {
        m_released->store(true);
        if (m_task)
            run(std::move(*m_task));
        m_task.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> m_released;
    std::optional<QCoro::Task<void>> m_task;
};

// The network events the model handles, seen by what each publishes: a new revision of the
// TV's network when there is a network, none while it is lost (the TV picker and the inspector
// follow it). A second loss in a row publishes nothing new.
class NetworkRevisions {
public:
    explicit NetworkRevisions(const AppModel& model)
    {
        QObject::connect(&model, &AppModel::fireTVNetworkRevisionChanged, &m_context,
                         [this, &model] { m_published.append(model.fireTVNetworkRevision()); });
    }
    int count() const { return int(m_published.size()); }
    // Of them, those published with a network.
    int withNetwork() const { return int(std::count_if(m_published.cbegin(), m_published.cend(), [](const auto& r) { return r.has_value(); })); }

private:
    QObject m_context;
    QList<std::optional<QUuid>> m_published;
};

// A refresh of the selection publishes the selected stream's state again. Where that state is
// none (no single file selected, or the library not shared), marking it stale by hand shows a
// later refresh as the mark replaced.
inline void markSelectionStale(AppModel& model) { model.setSelectedStreamIsPrepared(true); }
inline bool selectionRefreshed(const AppModel& model) { return !model.selectedStreamIsPrepared().has_value(); }

// Runs this test program again as the ordinary user 65534 (setpriv), with only the test
// `filter` and CORVANE_UNPRIVILEGED_CHILD set, and checks that it passed: root would be allowed
// what the child test proves refused. The child test skips unless that variable is set.
void expectPassesAsOrdinaryUser(const QString& filter);

// Whether the model, idle, shows these rows of the current level in this order, each with an
// issue or without one as `issues` says.
bool showsRows(const AppModel& model, const QStringList& names, const QList<bool>& issues);

// Runs `work` through the model's file-work queue, as the model's operations do, and waits.
template <typename Work>
void runFileWork(AppModel& model, Work work)
{
    run([](AppModel* model, Work work) -> QCoro::Task<void> {
        co_await model->fileWork(std::move(work));
    }(&model, std::move(work)));
}

} // namespace test
} // namespace corvane

#include <QCoro/QCoroTask>

#include <exception>
#include <type_traits>

// QCoro::waitFor never returns when the awaited task throws (its runner skips the loop's quit),
// so the task's failure is caught inside the awaited coroutine and thrown again here.
template <typename T>
T corvane::test::run(QCoro::Task<T> task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> task, std::exception_ptr& error) -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
        }(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        QCoro::waitFor([](QCoro::Task<T> task, std::optional<T>& result, std::exception_ptr& error) -> QCoro::Task<void> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
        }(std::move(task), result, error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}
