#pragma once

#include "Corvane/library/MediaArtwork.h"
#include "Corvane/library/ResolvedMedia.h"
#include "Corvane/media-tools/ContainerTracks.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/media-tools/ThumbnailResult.h"
#include "maker-framework/UserDefaults.h"

#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane {

class MediaLibrary;
class OpenMediaFile;
class ThumbnailJob;
struct ThumbnailOutcome;

// One frame grab of the preview pipeline.
struct ThumbnailAttempt {
    std::optional<int> stream; // none: the first video stream that is not an attached picture
    double seconds = 0;        // 0: from the start, no seeking

    bool operator==(const ThumbnailAttempt&) const = default;
};

// The one preview maker: small JPEG previews of library items (the artwork beside a video,
// a cover inside the file, a frame at the remembered position or a default time, or a
// reduced image), made by ffmpeg and ffprobe through a tool runner of its own and kept in
// memory only. Concurrent requests for one preview share one job; a preview that could not
// be made is not tried again for a minute; cancellation drops the results of work that was
// already under way. It also keeps the playback positions VLC reported, which pick the
// frame and take part in a preview's key, under the user-defaults key
// "ObservedPlaybackPositions".
//
// Threads: any thread may call it. One lock guards every mutable field; no tool run, file
// access or wait happens while it is held, except that it reads and cancels the tool runner
// (whose own lock is therefore always taken second). Requests are answered from a small
// pool of its own; previews are made on two worker threads.
class ThumbnailService {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr int maximumCachedPreviews = 256;
    static constexpr qint64 maximumCachedBytes = 64 * 1024 * 1024;
    static constexpr int maximumFailures = 256;
    static constexpr int maximumJobs = 16;
    static constexpr int workerCount = 2;
    static constexpr std::chrono::seconds failureBackoff{60};

    static constexpr int maximumPositions = 500;
    static constexpr double maximumPositionSeconds = 864000; // ten days
    static constexpr qint64 maximumSavedPositionBytes = 256000;
    static constexpr int maximumPositionKeyLength = 199;
    static constexpr std::chrono::seconds positionSaveInterval{30};
    static constexpr char positionsKey[] = "ObservedPlaybackPositions";

    static constexpr std::chrono::seconds pipelineBudget{15};
    static constexpr qint64 maximumPreviewBytes = 2 * 1024 * 1024;
    static constexpr qint64 maximumProbeBytes = 1024 * 1024;
    static constexpr qint64 maximumCoverBytes = 8 * 1024 * 1024;

    // `directory` is the scratch folder for cover extraction; none means a new private
    // folder per launch under the runtime folder (or the cache folder without one). Nothing
    // is created on disk here. `clock` stands in for the system clock in tests. Loads the
    // remembered positions.
    ThumbnailService(MediaLibrary& library, std::unique_ptr<MediaHelpers> helpers, vossik::UserDefaults defaults,
                     std::optional<QString> directory = std::nullopt, Clock clock = {});
    // Stops the tools, drops every job's result, waits for the workers and removes the
    // scratch folder. Nobody may call the service any more.
    ~ThumbnailService();
    ThumbnailService(const ThumbnailService&) = delete;
    ThumbnailService& operator=(const ThumbnailService&) = delete;

    // ---- Previews ------------------------------------------------------------------------

    // The preview of a file, or none when it has none or the file changed since `media` was
    // resolved. Fails with Failure<ThumbnailServiceError>::busy (a clear runs, or 16 jobs
    // run) or the library's failure when the item cannot be resolved. Returns at once.
    // `holder` is kept until the answer has been given.
    QFuture<std::optional<ThumbnailResult>> thumbnail(const ResolvedMedia& media, std::shared_ptr<void> holder = {});
    // The item's current preview key: it changes with the file, its remembered position and
    // its artwork, and names its preview URL. Reads the file system.
    QString artworkRevision(const ResolvedMedia& media);
    // The same key from the item's artwork candidates as the library gives them now (empty
    // when it gives none or fails): no file access.
    QString artworkRevision(const ResolvedMedia& media, const QList<MediaArtwork>& artwork) const;
    // Stops running tools and drops the results of running jobs; completes when those jobs
    // have ended and the positions are saved.
    QFuture<void> cancelAll();
    // Drops every preview, back-off and remembered position and the scratch folder; requests
    // fail with busy until it completes.
    QFuture<void> clearCache();

    // ---- Remembered playback positions -----------------------------------------------------

    // Remembers where playback of a video item is (whole seconds); ignores invalid positions,
    // unknown items and items that are not videos. Resolves the item: not for the GUI thread.
    void rememberPlayback(const QString& mediaID, double positionSeconds);
    std::optional<double> savedPosition(const ResolvedMedia& media) const;
    // Writes the positions to the user defaults; without `force` at most every 30 seconds.
    void savePositions(bool force);

    // ---- Names ---------------------------------------------------------------------------

    // The 64-bit FNV-1a hash of the text's UTF-8, in lower-case hexadecimal without leading zeros.
    static QString hash(const QString& text);
    // The cache key of an item with a position and its artwork candidates.
    static QString key(const ResolvedMedia& media, std::optional<double> position, const QList<MediaArtwork>& artwork);
    // The item id, "-" and the hash of the item's ETag.
    static QString positionKey(const ResolvedMedia& media);

    // ---- The preview pipeline's rules (see ThumbnailGeneration.cpp) -------------------------

    // Leading arguments of every ffmpeg run; the input rule of the tool runner adds -nostdin.
    static const QStringList& ffmpegArguments();
    // Trailing arguments of every image-producing ffmpeg run: one JPEG, longer side 512.
    static const QStringList& jpegArguments();
    static QStringList artworkArguments(const QStringList& input);
    static QStringList frameGrabArguments(const ThumbnailAttempt& attempt, const QStringList& input);
    static QStringList probeArguments(const QStringList& input);
    static QStringList coverDumpArguments(int stream, const QString& coverPath, const QStringList& input);
    static QStringList coverConversionArguments(const QStringList& input);

    // Whether a probed stream is a cover picture stored as an attachment.
    static bool isCoverAttachment(const QJsonObject& stream);
    // The probed duration in seconds, when the format object names a finite one.
    static std::optional<double> duration(const QJsonObject& format);
    // The frames to try, in order, for an item of this MIME type and UPnP class.
    static QList<ThumbnailAttempt> plannedAttempts(const QString& mime, const QString& upnpClass,
                                                   std::optional<double> position, const QJsonArray& streams,
                                                   std::optional<double> duration);

    const QString& directory() const { return m_directory; }
    MediaHelpers& helpers() { return *m_helpers; }

private:
    using TimePoint = std::chrono::system_clock::time_point;
    using Deadline = std::chrono::steady_clock::time_point;

    struct CacheEntry {
        ThumbnailResult result;
        TimePoint used;
    };
    struct Position {
        double seconds = 0;
        TimePoint observed;
    };

    TimePoint now() const;
    QList<MediaArtwork> candidatesOrNone(const QString& mediaID);
    std::shared_ptr<ThumbnailJob> task(const ResolvedMedia& media, const QString& key, std::optional<double> position,
                                       const QList<MediaArtwork>& artwork);
    std::optional<ThumbnailResult> complete(const QString& key, const std::optional<ThumbnailResult>& result,
                                            std::uint64_t epoch, const ThumbnailJob* job);
    std::vector<std::shared_ptr<ThumbnailJob>> cancelPending(bool suspendingNewRequests);
    void clearStoredState();
    void removeScratchFolder();
    // Completes after every job has ended, then runs `last` on the request pool.
    QFuture<void> afterJobs(const std::vector<std::shared_ptr<ThumbnailJob>>& jobs, std::function<void()> last);

    // Positions (ThumbnailPositions.cpp).
    void loadPositions();
    QByteArray encodedPositions() const; // lock held

    // The pipeline (ThumbnailGeneration.cpp); runs on a worker, never under the lock.
    std::optional<ThumbnailResult> generate(const ResolvedMedia& media, std::optional<double> position,
                                            const QList<MediaArtwork>& artwork, const QString& key,
                                            std::uint64_t helperEpoch);
    QJsonObject probe(const ResolvedMedia& media, Deadline deadline, std::uint64_t helperEpoch);
    std::optional<ContainerTracks> headerTracks(const ResolvedMedia& media, Deadline deadline,
                                                std::uint64_t helperEpoch);
    // One frame grab's output; empty when the file changed or the tool gave nothing.
    QByteArray frame(const ResolvedMedia& media, const ThumbnailAttempt& attempt, Deadline deadline,
                     std::uint64_t helperEpoch);
    QByteArray attachmentPreview(const ResolvedMedia& media, const QJsonObject& stream, Deadline deadline,
                                 std::uint64_t helperEpoch);
    std::optional<ThumbnailResult> verified(const QByteArray& bytes, const ResolvedMedia& media,
                                            const QList<MediaArtwork>& artwork, const QString& key);
    QByteArray runTool(MediaTool tool, const QStringList& arguments, const OpenMediaFile& file, double limit,
                       qint64 maximumOutput, Deadline deadline, std::uint64_t helperEpoch);
    QByteArray runTool(MediaTool tool, const QStringList& arguments, int descriptor, double limit,
                       qint64 maximumOutput, Deadline deadline, std::uint64_t helperEpoch);
    OpenMediaFile openUnchanged(const ResolvedMedia& media);
    bool mayProceed(Deadline deadline, std::uint64_t helperEpoch) const;
    void ensureScratchFolder() const;

    MediaLibrary& m_library;
    const std::unique_ptr<MediaHelpers> m_helpers;
    const Clock m_clock;
    const QString m_directory;
    const QString m_privateParent; // our application folder above a default scratch folder
    vossik::UserDefaults m_defaults;  // thread-safe by itself

    mutable std::mutex m_lock; // guards every field from here to m_closing
    QHash<QString, CacheEntry> m_cache;
    qint64 m_cachedBytes = 0;
    QHash<QString, TimePoint> m_failures;
    QHash<QString, std::shared_ptr<ThumbnailJob>> m_jobs;
    QHash<QString, Position> m_positions;
    std::optional<TimePoint> m_lastSaved; // none: never saved since launch
    std::uint64_t m_generation = 0;
    int m_cacheClearsInProgress = 0;
    bool m_closing = false; // set by the destructor: no new jobs

    // Taken before m_lock by every write of the positions to the user defaults, so that the
    // writes (file I/O, outside m_lock) land in the order their contents were taken.
    std::mutex m_saveLock;

    // Last, so they are stopped first: nothing they run outlives the fields above.
    QThreadPool m_requests; // request steps around the jobs: resolving, checks, completions
    QThreadPool m_workers;  // the pipelines, two at a time

    friend struct ThumbnailServiceTestAccess;
};

} // namespace corvane
