// The preparation service: one job at a time, its observable state, cancellation (by the
// caller, by a stop request of the waiting caller, by the removal of the item's source) and
// shutdown.

#include "Corvane/preparation/MediaPreparation.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaHelperError.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/preparation/PreparationSupport.h"
#include "Corvane/server/MediaServer.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPromise>

#include <unistd.h>

namespace corvane {

Q_LOGGING_CATEGORY(lcPreparation, "com.vossikhq.corvane.prepare", QtInfoMsg)

MediaPreparation::MediaPreparation(MediaLibrary& library, MediaServer& server, MediaHelpers& helpers,
                                   const QString& directory, qint64 storageLimitBytes)
    : m_library(library),
      m_server(server),
      m_helpers(helpers),
      m_cacheDirectory(std::make_shared<PreparedStorageDirectory>(PreparedStorageDirectory::chooseBase(directory))),
      m_alive(std::make_shared<Liveness>(this)),
      m_storageLimit(std::max<qint64>(storageLimitBytes, 0))
{
    m_observer = m_library.observeChanges([alive = std::weak_ptr(m_alive)] {
        Liveness::with(alive, [](MediaPreparation& self) { self.libraryChanged(); });
    });
    m_worker.async([this] {
        m_cacheDirectory->cleanAbandonedRuns();
        publishStorage();
    });
}

MediaPreparation::~MediaPreparation()
{
    if (m_observer)
        m_library.removeObserver(*m_observer);
    m_alive->end(); // no callback reaches the service from here on
    {
        Guard guard(m_lock);
        if (m_activeJob)
            m_cancelledJob = m_activeJob;
    }
    m_helpers.cancelAll();
    m_worker.sync([] {});
    m_inspections.sync([] {});

    std::map<QString, Copy> copies;
    {
        Guard guard(m_lock);
        copies = m_completed;
    }
    for (const auto& [name, copy] : copies) {
        copy.protection->retire();
        m_server.unregisterPrepared(copy.media.itemID, copy.media.url);
        if (copy.protection->readers() == 0)
            ::unlink(QFile::encodeName(copy.media.url.toLocalFile()).constData());
    }
    m_cacheDirectory->removeIfEmpty();
}

// ---- Jobs -------------------------------------------------------------------------------------

QFuture<PreparedMedia> MediaPreparation::prepare(const QString& id, std::stop_token stop)
{
    const QUuid job = QUuid::createUuid();
    std::uint64_t generation = 0;
    {
        Guard guard(m_lock);
        if (m_activeJob)
            fail(MediaPreparationError::busy);
        m_activeJob = job;
        m_cancelledJob.reset();
        m_quotaExceededJob.reset();
        m_closing = false;
        m_current = PreparationState{QStringLiteral("working"), std::nullopt, checkingMessage(), id, std::nullopt};
        // Read inside the same critical section: a cancel accepted from now on raises it, and
        // every tool run of this job then refuses to start.
        generation = m_helpers.currentGeneration();
    }

    auto promise = std::make_shared<QPromise<PreparedMedia>>();
    QFuture<PreparedMedia> future = promise->future();
    promise->start();
    // A stop of the waiting caller cancels this job only; the handler goes when the job ends.
    auto handler = std::make_shared<std::optional<std::stop_callback<std::function<void()>>>>();
    handler->emplace(std::move(stop), std::function<void()>([alive = std::weak_ptr(m_alive), job] {
                         Liveness::with(alive, [&](MediaPreparation& self) {
                             Guard guard(self.m_lock);
                             self.cancelJob(job);
                         });
                     }));

    m_worker.async([this, id, job, generation, promise, handler] {
        std::exception_ptr error;
        try {
            promise->addResult(prepareOnWorker(id, job, generation));
        } catch (...) {
            error = std::current_exception();
        }
        endJob(job, error);
        handler->reset();
        if (error)
            promise->setException(mappedJobError(error, jobFlags(job)));
        promise->finish();
        {
            Guard guard(m_lock);
            if (m_activeJob == job)
                m_activeJob.reset();
            m_workingBytes = 0;
        }
        publishStorage();
    });
    return future;
}

MediaPreparation::JobFlags MediaPreparation::jobFlags(const QUuid& job) const
{
    Guard guard(m_lock);
    return {m_cancelledJob == job, m_quotaExceededJob == job};
}

std::exception_ptr MediaPreparation::mappedJobError(std::exception_ptr error, JobFlags flags)
{
    if (flags.cancelled)
        return std::make_exception_ptr(Failure(MediaPreparationError::cancelled));
    if (flags.overQuota)
        return std::make_exception_ptr(Failure(MediaPreparationError::storageLimit));
    return error;
}

void MediaPreparation::endJob(const QUuid& job, std::exception_ptr error)
{
    if (!error)
        return; // the job stored and announced "ready" and cleared activeJob itself
    const JobFlags flags = jobFlags(job);
    QString message;
    try {
        std::rethrow_exception(mappedJobError(error, flags));
    } catch (const Failure<MediaPreparationError>& failure) {
        message = failure.sentence();
    } catch (const Failure<MediaHelperError>& failure) {
        message = failure.code() == MediaHelperError::missingTools ? failure.sentence()
                                                                    : sentence(MediaPreparationError::unsupported);
    } catch (const std::exception& other) {
        qCInfo(lcPreparation) << "preparation failed:" << other.what();
        message = sentence(MediaPreparationError::unsupported);
    } catch (...) {
        message = sentence(MediaPreparationError::unsupported);
    }
    std::optional<QString> itemID;
    std::optional<QString> sourceID;
    {
        Guard guard(m_lock);
        itemID = m_current.itemID;
        sourceID = m_current.sourceID;
    }
    update(PreparationState{flags.cancelled ? QStringLiteral("idle") : QStringLiteral("error"), std::nullopt, message,
                            itemID, sourceID},
           job);
    Guard guard(m_lock);
    if (m_activeJob == job)
        m_activeJob.reset();
}

void MediaPreparation::cancel()
{
    std::optional<QUuid> job;
    {
        Guard guard(m_lock);
        ++m_inspectionGeneration;
        job = m_activeJob;
    }
    if (job) {
        Guard guard(m_lock);
        cancelJob(*job);
    }
}

void MediaPreparation::cancelJob(const QUuid& job)
{
    if (m_activeJob != job || m_cancelledJob == job)
        return;
    m_cancelledJob = job;
    m_helpers.cancelAll();
}

QFuture<void> MediaPreparation::cancelAndWait()
{
    cancel();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    m_worker.async([this, promise] { m_inspections.async([promise] { promise->finish(); }); });
    return future;
}

QFuture<void> MediaPreparation::close()
{
    cancel();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    m_worker.async([this, promise] {
        m_inspections.async([this, promise] {
            m_worker.async([this, promise] {
                closeOnWorker();
                promise->finish();
            });
        });
    });
    return future;
}

void MediaPreparation::closeOnWorker()
{
    std::map<QString, Copy> copies;
    {
        Guard guard(m_lock);
        m_closing = true;
        m_pinnedIDs.clear();
        copies = m_completed;
    }
    for (const auto& [name, copy] : copies) {
        copy.protection->retire();
        m_server.unregisterPrepared(copy.media.itemID, copy.media.url);
    }
    trimStorage(0, true, true);
    m_cacheDirectory->removeIfEmpty();
    PreparationState idle;
    StateCallback callback;
    {
        Guard guard(m_lock);
        m_current = idle;
        callback = m_callback;
    }
    if (callback)
        callback(idle);
}

PreparationState MediaPreparation::state() const
{
    Guard guard(m_lock);
    return m_current;
}

void MediaPreparation::setOnStateChange(StateCallback callback)
{
    Guard guard(m_lock);
    m_callback = std::move(callback);
}

void MediaPreparation::setOnStorageChange(StorageCallback callback)
{
    Guard guard(m_lock);
    m_storageCallback = std::move(callback);
}

bool MediaPreparation::isAvailable() const
{
    auto executable = [](const QString& path) {
        return !path.isEmpty() && ::access(QFile::encodeName(path).constData(), X_OK) == 0 &&
               QFileInfo(path).isFile();
    };
    return executable(m_helpers.ffmpeg()) && executable(m_helpers.ffprobe());
}

void MediaPreparation::check(const QUuid& job) const
{
    Guard guard(m_lock);
    const bool running = m_activeJob == job && m_cancelledJob != job;
    if (!running)
        fail(MediaPreparationError::cancelled);
    if (m_quotaExceededJob == job)
        fail(MediaPreparationError::storageLimit);
}

void MediaPreparation::update(const PreparationState& state, const QUuid& job)
{
    StateCallback callback;
    {
        Guard guard(m_lock);
        if (m_activeJob != job)
            return;
        m_current = state;
        callback = m_callback;
    }
    if (callback)
        callback(state);
}

void MediaPreparation::libraryChanged()
{
    // Only while a job runs: the last job's source id outlives it in the state, and would
    // otherwise cancel an unrelated inspection whenever that source goes away.
    std::optional<QString> sourceID;
    {
        Guard guard(m_lock);
        if (m_activeJob)
            sourceID = m_current.sourceID;
    }
    if (sourceID && !m_library.hasSource(*sourceID))
        cancel();
    m_worker.async([alive = std::weak_ptr(m_alive)] {
        Liveness::with(alive, [](MediaPreparation& self) { self.removeUnavailableCopies(); });
    });
}

} // namespace corvane
