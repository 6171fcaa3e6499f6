// Whether VLC can seek in an item quickly: a registered prepared copy, else the file's own
// index judged by a bounded read of its container structure. Verdicts are remembered per item
// and file version.

#include "Corvane/preparation/MediaPreparation.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaIndexInspector.h"
#include "Corvane/preparation/PreparationSupport.h"
#include "Corvane/server/MediaServer.h"

namespace corvane {

struct MediaPreparation::InspectionCancellation {
    std::mutex lock;
    bool value = false; // guarded by lock
};

// The generation is read now, not when the job runs, so if m_inspectionGeneration changes while
// the job waits in the queue, its first check cancels it. The result or the exception reaches the
// caller through the future.
QFuture<SeekReadiness> MediaPreparation::inspectReadiness(const QString& id, std::stop_token stop)
{
    auto cancellation = std::make_shared<InspectionCancellation>();
    std::uint64_t generation = 0;
    {
        Guard guard(m_lock);
        generation = m_inspectionGeneration;
    }
    auto handler = std::make_shared<std::optional<std::stop_callback<std::function<void()>>>>();
    // If stop was already requested, the callback runs inside this emplace, and the queued job
    // then ends at its first live() call.
    handler->emplace(std::move(stop), std::function<void()>([cancellation] {
                         std::lock_guard guard(cancellation->lock);
                         cancellation->value = true;
                     }));
    return runOn<SeekReadiness>(m_inspections, [this, id, generation, cancellation, handler] {
        // The stop handler goes when the inspection ends.
        struct Remove {
            const decltype(handler)& held;
            ~Remove() { held->reset(); }
        } remove{handler};
        return inspectOnQueue(id, generation, cancellation);
    });
}

SeekReadiness MediaPreparation::inspectOnQueue(const QString& id, std::uint64_t generation,
                                               const std::shared_ptr<InspectionCancellation>& cancellation)
{
    const OpenMediaFile file = m_library.openFile(id);
    const ResolvedMedia& media = file.media();
    // Throws cancelled when the caller stopped, the generation moved on or the source was removed.
    // Each lock is released before the next check. The inspector is handed the same function, so a
    // cancel need not wait for the whole read.
    auto live = [&] {
        {
            std::lock_guard guard(cancellation->lock);
            if (cancellation->value)
                fail(MediaPreparationError::cancelled);
        }
        {
            Guard guard(m_lock);
            if (m_inspectionGeneration != generation)
                fail(MediaPreparationError::cancelled);
        }
        if (!m_library.hasSource(media.sourceID()))
            fail(MediaPreparationError::cancelled);
    };
    live();

    std::optional<SeekReadiness> verdict;
    try {
        if (m_server.mediaURL(id).path().startsWith(QLatin1String("/prepared/")))
            verdict = SeekReadiness{SeekReadiness::Status::ready,
                                    QStringLiteral("A verified front-index copy is ready. Reopen the item on the TV to use it.")};
    } catch (const std::exception&) {
        // Not running, or the item cannot be resolved for streaming: judge the file itself.
    }
    if (!verdict) {
        // The ETag is part of the key, so a changed file misses its old verdict. The map is used
        // without m_lock, so this code has to stay on the inspection queue.
        const QString key = id + u'|' + media.etag;
        if (const auto found = m_readinessCache.constFind(key); found != m_readinessCache.constEnd()) {
            verdict = *found;
        } else {
            verdict = MediaIndexInspector::inspect(file.descriptor(), media.size, media.name(), media.mime(), live,
                                                   IndexBudget{});
            // The whole cache is dropped once it holds readinessCacheLimit entries, so the insert
            // below does not take it past that limit.
            if (m_readinessCache.size() > readinessCacheLimit - 1)
                m_readinessCache.clear();
            m_readinessCache.insert(key, *verdict);
        }
    }
    live();
    // The verdict describes the file opened at the start. If the item now resolves to another
    // ETag, the answer would be about content that has since been replaced.
    if (m_library.resolveFile(id).etag != media.etag)
        fail(MediaPreparationError::originalChanged);
    return *verdict;
}

} // namespace corvane
