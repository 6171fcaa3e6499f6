// The preview service: keys, the job table, the in-memory cache with its bounds, the
// back-off of failed previews, cancellation by generation and clearing.

#include "Corvane/media-tools/ThumbnailService.h"

#include "Corvane/common/Utf8Bytes.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailJob.h"
#include "Corvane/platform/XdgFolders.h"

#include <QDir>
#include <QPromise>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string_view>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

using PreviewPromise = QPromise<std::optional<ThumbnailResult>>;

// Request steps only resolve items and compare: a few threads are plenty.
constexpr int requestThreads = 4;

// Our application folder for short-lived private files: under the runtime folder when the
// session has one (it is private and emptied at logout), else under the cache folder.
QString applicationScratchParent()
{
    QString base = platform::XdgFolders::runtimeDir();
    if (base.isEmpty())
        base = platform::XdgFolders::cacheHome();
    return base + u'/' + QString::fromLatin1(platform::applicationIdentifier);
}

void deliver(PreviewPromise& promise, std::optional<ThumbnailResult> value)
{
    promise.addResult(std::move(value));
    promise.finish();
}

void deliverFailure(PreviewPromise& promise, std::exception_ptr failure)
{
    promise.setException(failure);
    promise.finish();
}

// The key of the oldest value in a map of dates (or of entries with a date member).
template <typename Map, typename Date>
typename Map::iterator oldest(Map& map, Date date)
{
    return std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) { return date(a) < date(b); });
}

} // namespace

ThumbnailService::ThumbnailService(MediaLibrary& library, std::unique_ptr<MediaHelpers> helpers,
                                   vossik::UserDefaults defaults, std::optional<QString> directory, Clock clock)
    : m_library(library),
      m_helpers(helpers ? std::move(helpers) : std::make_unique<MediaHelpers>()),
      m_clock(std::move(clock)),
      m_directory(directory ? QDir::cleanPath(*directory)
                            : applicationScratchParent() + u"/Corvane-Thumbnails-"_s
                                  + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      m_privateParent(directory ? QString() : applicationScratchParent()),
      m_defaults(std::move(defaults))
{
    m_workers.setMaxThreadCount(workerCount);
    m_workers.setObjectName(u"com.vossikhq.corvane.thumbnails"_s);
    m_requests.setMaxThreadCount(requestThreads);
    m_requests.setObjectName(u"com.vossikhq.corvane.thumbnail-requests"_s);
    loadPositions();
}

ThumbnailService::~ThumbnailService()
{
    {
        std::lock_guard lock(m_lock);
        m_closing = true;
        ++m_generation;
        m_helpers->cancelAll();
    }
    // Workers first: their jobs hand completions to the request pool.
    m_workers.waitForDone();
    m_requests.waitForDone();
    removeScratchFolder();
}

ThumbnailService::TimePoint ThumbnailService::now() const
{
    return m_clock ? m_clock() : std::chrono::system_clock::now();
}

namespace {

// The 64-bit FNV-1a hash of a text's UTF-8 given in pieces: the same value as for the pieces
// joined, as long as no two pieces meet within a character.
class TextHash {
public:
    void add(QStringView text)
    {
        forEachUtf8Byte(text, [this](unsigned char byte) { addByte(byte); });
    }
    void add(std::string_view ascii)
    {
        for (const char c : ascii)
            addByte(static_cast<unsigned char>(c));
    }
    // Lower-case hexadecimal without leading zeros.
    QString text() const
    {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, m_value, 16).ptr;
        return QString::fromLatin1(digits, end - digits);
    }

private:
    void addByte(unsigned char byte)
    {
        m_value ^= byte;
        m_value *= 1099511628211ull;
    }
    std::uint64_t m_value = 14695981039346656037ull;
};

} // namespace

QString ThumbnailService::hash(const QString& text)
{
    TextHash hash;
    hash.add(QStringView(text));
    return hash.text();
}

QString ThumbnailService::key(const ResolvedMedia& media, std::optional<double> position,
                              const QList<MediaArtwork>& artwork)
{
    // The hash of "id|etag|position|" and the candidates as "id:source:revision", joined by "|",
    // taken piece by piece (every piece meets the next at a separator).
    TextHash hash;
    hash.add(QStringView(media.id()));
    hash.add("|");
    hash.add(QStringView(media.etag));
    hash.add("|");
    if (position) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, qint64(std::trunc(*position))).ptr;
        hash.add(std::string_view(digits, end - digits));
    } else {
        hash.add("cover");
    }
    hash.add("|");
    for (qsizetype i = 0; i < artwork.size(); ++i) {
        if (i > 0)
            hash.add("|");
        hash.add(QStringView(artwork[i].id));
        hash.add(":");
        hash.add(QStringView(artwork[i].sourceID));
        hash.add(":");
        hash.add(QStringView(artwork[i].revision));
    }
    return hash.text();
}

QString ThumbnailService::positionKey(const ResolvedMedia& media)
{
    return media.id() + u'-' + hash(media.etag);
}

QList<MediaArtwork> ThumbnailService::candidatesOrNone(const QString& mediaID)
{
    try {
        return m_library.artworkCandidates(mediaID);
    } catch (const std::exception&) {
        return {};
    }
}

QString ThumbnailService::artworkRevision(const ResolvedMedia& media)
{
    return artworkRevision(media, candidatesOrNone(media.id()));
}

QString ThumbnailService::artworkRevision(const ResolvedMedia& media, const QList<MediaArtwork>& artwork) const
{
    return key(media, savedPosition(media), artwork);
}

QFuture<std::optional<ThumbnailResult>> ThumbnailService::thumbnail(const ResolvedMedia& media, std::shared_ptr<void> holder)
{
    auto promise = std::make_shared<PreviewPromise>();
    promise->start();
    QFuture<std::optional<ThumbnailResult>> future = promise->future();

    m_requests.start([this, promise, media, holder = std::move(holder)] {
        try {
            const ResolvedMedia fresh = m_library.resolveFile(media.id());
            if (fresh.etag != media.etag)
                return deliver(*promise, std::nullopt);
            const std::optional<double> position = savedPosition(fresh);
            const QList<MediaArtwork> artwork = candidatesOrNone(fresh.id());
            const std::shared_ptr<ThumbnailJob> job = task(fresh, key(fresh, position, artwork), position, artwork);
            job->whenDone([this, promise, fresh, artwork, holder](const ThumbnailOutcome& outcome) {
                // Off the worker: the checks below read the file system.
                m_requests.start([this, promise, fresh, artwork, outcome, holder] {
                    try {
                        if (outcome.failure)
                            std::rethrow_exception(outcome.failure);
                        // The file or its artwork changed while the preview was made: the
                        // preview stays cached under its own key, but this request gets none.
                        const ResolvedMedia now = m_library.resolveFile(fresh.id());
                        if (now.etag != fresh.etag || candidatesOrNone(fresh.id()) != artwork)
                            return deliver(*promise, std::nullopt);
                        deliver(*promise, outcome.value);
                    } catch (...) {
                        deliverFailure(*promise, std::current_exception());
                    }
                });
            });
        } catch (...) {
            deliverFailure(*promise, std::current_exception());
        }
    });
    return future;
}

std::shared_ptr<ThumbnailJob> ThumbnailService::task(const ResolvedMedia& media, const QString& key,
                                                    std::optional<double> position,
                                                    const QList<MediaArtwork>& artwork)
{
    std::shared_ptr<ThumbnailJob> job;
    std::uint64_t epoch = 0;
    std::uint64_t helperEpoch = 0;
    {
        std::lock_guard lock(m_lock);
        if (m_closing)
            return ThumbnailJob::settled({});
        if (m_cacheClearsInProgress != 0)
            return ThumbnailJob::settled({std::nullopt, std::make_exception_ptr(Failure(ThumbnailServiceError::busy))});
        if (const auto cached = m_cache.find(key); cached != m_cache.end()) {
            cached->used = now();
            return ThumbnailJob::settled({cached->result, nullptr});
        }
        if (const auto failed = m_failures.find(key); failed != m_failures.end() && *failed > now())
            return ThumbnailJob::settled({});
        if (const auto running = m_jobs.find(key); running != m_jobs.end())
            return *running;
        if (m_jobs.size() >= maximumJobs)
            return ThumbnailJob::settled({std::nullopt, std::make_exception_ptr(Failure(ThumbnailServiceError::busy))});
        job = std::make_shared<ThumbnailJob>();
        m_jobs.insert(key, job);
        epoch = m_generation;
        helperEpoch = m_helpers->currentGeneration();
    }

    m_workers.start([this, job, media, key, position, artwork, epoch, helperEpoch] {
        std::optional<ThumbnailResult> result;
        try {
            result = generate(media, position, artwork, key, helperEpoch);
        } catch (const std::exception&) {
            // Any failure of the pipeline is no preview: it backs off like one.
        }
        job->settle({complete(key, result, epoch, job.get()), nullptr});
    });
    return job;
}

std::optional<ThumbnailResult> ThumbnailService::complete(const QString& key,
                                                          const std::optional<ThumbnailResult>& result,
                                                          std::uint64_t epoch, const ThumbnailJob* job)
{
    std::lock_guard lock(m_lock);
    if (const auto entry = m_jobs.find(key); entry != m_jobs.end() && entry->get() == job)
        m_jobs.erase(entry);
    if (epoch != m_generation)
        return std::nullopt; // overtaken by a cancellation: settles nothing

    const TimePoint time = now();
    if (result) {
        if (const auto previous = m_cache.find(key); previous != m_cache.end())
            m_cachedBytes -= previous->result.data.size();
        m_cache.insert(key, {*result, time});
        m_cachedBytes += result->data.size();
        while (m_cache.size() > maximumCachedPreviews || m_cachedBytes > maximumCachedBytes) {
            const auto victim = oldest(m_cache, [](const CacheEntry& e) { return e.used; });
            m_cachedBytes -= victim->result.data.size();
            m_cache.erase(victim);
        }
        return result;
    }
    if (m_failures.size() >= maximumFailures)
        m_failures.erase(oldest(m_failures, [](const TimePoint& date) { return date; }));
    m_failures.insert(key, time + failureBackoff);
    return std::nullopt;
}

std::vector<std::shared_ptr<ThumbnailJob>> ThumbnailService::cancelPending(bool suspendingNewRequests)
{
    std::lock_guard lock(m_lock);
    if (suspendingNewRequests)
        ++m_cacheClearsInProgress;
    ++m_generation;
    std::vector<std::shared_ptr<ThumbnailJob>> running(m_jobs.cbegin(), m_jobs.cend());
    m_helpers->cancelAll();
    return running;
}

QFuture<void> ThumbnailService::afterJobs(const std::vector<std::shared_ptr<ThumbnailJob>>& jobs,
                                          std::function<void()> last)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    auto remaining = std::make_shared<std::atomic<std::size_t>>(jobs.size() + 1);
    auto oneDone = [this, promise, remaining, last = std::move(last)] {
        if (remaining->fetch_sub(1) == 1)
            m_requests.start([promise, last] {
                last();
                promise->finish();
            });
    };
    for (const std::shared_ptr<ThumbnailJob>& job : jobs)
        job->whenDone([oneDone](const ThumbnailOutcome&) { oneDone(); });
    oneDone();
    return future;
}

QFuture<void> ThumbnailService::cancelAll()
{
    return afterJobs(cancelPending(false), [this] { savePositions(true); });
}

QFuture<void> ThumbnailService::clearCache()
{
    return afterJobs(cancelPending(true), [this] {
        clearStoredState();
        removeScratchFolder();
        std::lock_guard lock(m_lock);
        --m_cacheClearsInProgress;
    });
}

void ThumbnailService::clearStoredState()
{
    std::lock_guard save(m_saveLock);
    {
        std::lock_guard lock(m_lock);
        m_cache.clear();
        m_cachedBytes = 0;
        m_failures.clear();
        m_positions.clear();
    }
    m_defaults.remove(QString::fromLatin1(positionsKey));
}

void ThumbnailService::removeScratchFolder()
{
    QDir(m_directory).removeRecursively();
}

} // namespace corvane
