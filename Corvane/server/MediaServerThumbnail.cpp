// The preview endpoint: "/thumb/<item id>/<revision>.jpg" for GET and HEAD. A TV that opens a
// folder asks for many previews at once and making one can take seconds, so requests are
// admitted in two stages (24 admitted, 8 of them waiting on the preview maker), each waits at
// most 25 seconds, and the wait is broken off within a tenth of a second when the TV goes
// away or the item's source stops being shared. Busy and slow states answer 503 with
// "Retry-After: 2" rather than holding a connection thread.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/FileResponse.h"
#include "Corvane/server/UPnP.h"
#include "Corvane/server/net/StreamingError.h"

#include <atomic>
#include <exception>
#include <semaphore>
#include <variant>

namespace corvane {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using PreviewFuture = QFuture<std::optional<ThumbnailResult>>;

constexpr auto previewDeadline = 25s;
constexpr auto pollInterval = 100ms;
constexpr qsizetype maximumPreviewProviders = 24;
constexpr qsizetype maximumImageBytes = 2 * 1024 * 1024;

const QString unavailableText = u"Preview unavailable."_s;
const QString busyText = u"Previews are busy. Try again shortly."_s;
const QString preparingText = u"Preview is still being prepared."_s;

[[noreturn]] void cancelled()
{
    fail(StreamingError(StreamingError::cancelled));
}

void retryLater(HTTPClient& client, const QString& text)
{
    MediaServer::respond(client, 503, text, u"text/plain; charset=utf-8"_s, false, {{u"Retry-After"_s, u"2"_s}});
}

// A permit of one of the server's semaphores, returned on every way out.
template <std::ptrdiff_t Most>
class Permit {
public:
    explicit Permit(std::counting_semaphore<Most>& semaphore) : m_semaphore(semaphore) {}
    ~Permit()
    {
        if (m_held)
            m_semaphore.release();
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    bool take() { return m_held = m_semaphore.try_acquire(); }
    bool takeWithin(Clock::duration wait) { return m_held = m_semaphore.try_acquire_for(wait); }

private:
    std::counting_semaphore<Most>& m_semaphore;
    bool m_held = false;
};

// What the provider gave: a preview, no preview, or its failure.
using ProviderOutcome = std::variant<std::optional<ThumbnailResult>, std::exception_ptr>;

// Hands the provider's outcome from its task to the connection thread that waits for it.
struct ThumbnailWaiter {
    std::binary_semaphore signal{0}; // released once, when the outcome is stored
    std::mutex lock;                 // guards outcome
    std::optional<ProviderOutcome> outcome;

    void store(ProviderOutcome value)
    {
        {
            std::lock_guard guard(lock);
            outcome = std::move(value);
        }
        signal.release();
    }
    std::optional<ProviderOutcome> take()
    {
        std::lock_guard guard(lock);
        return outcome;
    }
};

ProviderOutcome outcomeOf(PreviewFuture& done)
{
    try {
        done.waitForFinished(); // rethrows the provider's failure
        if (done.resultCount() > 0)
            return done.result();
        return std::optional<ThumbnailResult>();
    } catch (...) {
        return std::current_exception();
    }
}

ProviderOutcome cancellation()
{
    return std::make_exception_ptr(Failure(StreamingError(StreamingError::cancelled)));
}

bool isBusyFailure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Failure<ThumbnailServiceError>& error) {
        return error.code() == ThumbnailServiceError::busy;
    } catch (...) {
        return false;
    }
}

} // namespace

void MediaServer::thumbnail(const HTTPRequest& request, HTTPClient& client, const QString& id,
                            const QString& requestedPath)
{
    const ThumbnailProvider provider = thumbnailProvider();
    if (!provider) {
        respond(client, 404, unavailableText);
        return;
    }
    Permit admitted(m_thumbnailRequests);
    if (!admitted.take()) {
        retryLater(client, busyText);
        return;
    }

    // Withdrawing the item's source cancels this request from here on.
    const QString sourceID = m_library.locator(id).sourceID;
    client.setRootID(sourceID);
    if (client.isCancelledOrClosed())
        cancelled();
    const ResolvedMedia media = m_library.resolveFile(id);
    // The path names the file's version, remembered position and artwork: an old one is gone.
    if (artworkPath(media) != requestedPath)
        fail(MediaLibraryError::notFound);
    const Clock::time_point deadline = Clock::now() + previewDeadline;
    auto abandoned = [&] { return client.cancelIfPeerClosed() || !m_library.hasSource(sourceID); };

    Permit working(m_thumbnailSlots);
    for (;;) {
        const bool got = working.takeWithin(pollInterval);
        if (abandoned())
            cancelled();
        if (got)
            break;
        if (Clock::now() >= deadline) {
            retryLater(client, busyText);
            return;
        }
    }

    // Register the connection as waiting for a preview: draining the library requests and
    // closing the connection wait for the task, which may outlive this request.
    auto waiter = std::make_shared<ThumbnailWaiter>();
    std::shared_ptr<HTTPClient> connection;
    bool full = false;
    {
        std::lock_guard guard(m_lock);
        connection = m_clients.value(client.id());
        full = m_previewProviders.size() >= maximumPreviewProviders;
        if (connection && !full) {
            m_libraryGroup->enter();
            connection->finished().enter();
            m_previewProviders.insert(connection->id(), connection);
        }
    }
    if (!connection)
        cancelled(); // no longer registered: the connection is on its way out
    if (full) {
        retryLater(client, busyText);
        return;
    }
    m_workerGroup->enter();
    const auto taskCancelled = std::make_shared<std::atomic_bool>(false);
    // Ends the task: the outcome to the waiter, then out of the registry and the groups. The
    // worker group goes last, since the server may be destroyed once it is left.
    auto finishTask = [this, waiter, connection, libraryGroup = m_libraryGroup,
                       workerGroup = m_workerGroup](ProviderOutcome outcome) {
        waiter->store(std::move(outcome));
        {
            std::lock_guard guard(m_lock);
            m_previewProviders.remove(connection->id());
        }
        connection->finished().leave();
        libraryGroup->leave();
        workerGroup->leave();
    };

    // On every way out from here: the task is no longer this connection's.
    struct Detach {
        HTTPClient& client;
        std::atomic_bool& cancelled;
        ~Detach()
        {
            client.setThumbnailTask(nullptr);
            cancelled = true;
        }
    } detach{client, *taskCancelled};
    client.setThumbnailTask([taskCancelled] { *taskCancelled = true; });
    if (client.isCancelled())
        *taskCancelled = true;

    if (*taskCancelled) {
        finishTask(cancellation());
    } else {
        std::optional<PreviewFuture> future;
        try {
            future = provider(media);
        } catch (...) {
            finishTask(std::current_exception());
        }
        if (future) {
            // Runs on the thread that completes the preview (or here, when it is complete).
            future->then(QtFuture::Launch::Sync, [finishTask](PreviewFuture done) { finishTask(outcomeOf(done)); })
                .onCanceled([finishTask] { finishTask(cancellation()); });
        }
    }

    // Wait for the provider.
    while (!waiter->signal.try_acquire_for(pollInterval)) {
        if (abandoned())
            cancelled();
        if (Clock::now() >= deadline) {
            retryLater(client, preparingText);
            return;
        }
    }
    // The state may have changed while the preview was made.
    if (client.isCancelledOrClosed() || !m_library.hasSource(sourceID))
        fail(MediaLibraryError::notFound);
    const ResolvedMedia now = m_library.resolveFile(id);
    if (now.etag != media.etag || artworkPath(now) != requestedPath)
        fail(MediaLibraryError::notFound);

    const ProviderOutcome outcome = *waiter->take();
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        if (isBusyFailure(*failure)) {
            retryLater(client, busyText);
            return;
        }
        std::rethrow_exception(*failure);
    }
    const std::optional<ThumbnailResult>& result = std::get<std::optional<ThumbnailResult>>(outcome);
    if (!result || result->data.isEmpty() || result->data.size() > maximumImageBytes
        || (result->contentType != u"image/jpeg" && result->contentType != u"image/png")) {
        respond(client, 404, unavailableText);
        return;
    }

    // The tag names the URL and the preview's cache key. It is one quoted string: the key's
    // own quotes are left out, since an entity tag may not contain any.
    const QString entityTag =
        u'"' + MediaLibrary::stableID(requestedPath) + u'|' + QString(result->etag).remove(u'"') + u'"';
    HTTPFormatting::Fields fields;
    fields.insert(u"Content-Type"_s, result->contentType);
    fields.insert(u"Content-Length"_s, QString::number(result->data.size()));
    fields.insert(u"ETag"_s, entityTag);
    fields.insert(u"Cache-Control"_s, u"private, max-age=86400"_s);
    fields.insert(u"transferMode.dlna.org"_s, u"Interactive"_s);
    fields.insert(u"contentFeatures.dlna.org"_s, UPnP::contentFeatures(result->contentType, false, true));

    const bool unchanged = FileResponse::matchesNoneMatch(request, entityTag);
    client.setWroteHeader();
    send(client, HTTPFormatting::header(unchanged ? 304 : 200, fields));
    if (!unchanged && request.method != u"HEAD")
        send(client, result->data);
}

} // namespace corvane
