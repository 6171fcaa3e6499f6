#pragma once

#include "Corvane/common/SerialQueue.h"
#include "Corvane/media-tools/MediaPreparationError.h"
#include "Corvane/media-tools/PreparationProgressParser.h"
#include "Corvane/media-tools/PreparedCopyProtection.h"
#include "Corvane/media-tools/PreparedStorageDirectory.h"
#include "Corvane/media-tools/SeekReadiness.h"
#include "Corvane/preparation/PreparationState.h"

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>

namespace corvane {

class MediaHelpers;
class MediaLibrary;
class MediaServer;
class OpenMediaFile;
struct MediaSubtitle;

// Makes "faster seeking" copies of shared files, one job at a time: the file is remuxed by
// ffmpeg with its seek index moved to the front (MP4 with "+faststart", otherwise Matroska with
// its cues in front), optionally with the chosen subtitle muxed in, verified (every track kept,
// a front index really there) and registered with the media server, which then streams the copy
// in place of the original. Finished copies of this run are kept within a storage limit; copies
// that are streamed, pinned or recently used are never evicted. Also judges whether a file's
// own seek index is reachable (inspectReadiness).
//
// Threads: callers on any thread; jobs and every change to the copy cache on the serial queue
// "com.vossikhq.corvane.prepare", readiness inspections on "com.vossikhq.corvane.inspect". The
// service lock guards the fields below; it is taken before the tool runner's lock and before a
// copy protection's lock, and never while the library's or the server's lock is held by this
// service. Callbacks run outside the lock on the thread that made the change; receivers that
// drive the interface move to the main thread themselves.
//
// The library, the server and the tool runner must outlive the service; the tool runner is
// the service's own (cancelling a job cancels every tool it runs).
class MediaPreparation {
public:
    static constexpr char workerLabel[] = "com.vossikhq.corvane.prepare";
    static constexpr char inspectionLabel[] = "com.vossikhq.corvane.inspect";
    static constexpr double recentUseGrace = 1800;               // seconds a used copy stays protected
    static constexpr qint64 maximumSubtitleBytes = 16777216;     // largest subtitle that is staged
    static constexpr int readinessCacheLimit = 128;              // remembered inspection verdicts

    using StateCallback = std::function<void(const PreparationState&)>;
    using StorageCallback = std::function<void(const PreparedStorageState&)>;

    // One finished copy in the cache.
    struct Copy {
        QString identity;            // item id | original ETag | subtitle signature
        PreparedMedia media;
        QString verifiedOutputETag;  // the copy file's ETag when it was verified
        QString subtitleSignature;
        std::shared_ptr<PreparedCopyProtection> protection;
        bool matchesSelection = true; // made from the item's current file and subtitle choice
    };

    // A subtitle copied into the cache folder for the tool.
    struct StagedSubtitle {
        QString path;
        qint64 byteCount = 0;
    };

    // `directory` is the cache base (default: "Corvane/Prepared" in the XDG cache folder, never
    // a shared temporary folder); a negative limit is stored as 0. Nothing is created on disk
    // until the first copy; abandoned run folders of earlier launches are cleaned on the worker.
    MediaPreparation(MediaLibrary& library, MediaServer& server, MediaHelpers& helpers, const QString& directory = {},
                     qint64 storageLimitBytes = qint64(20) << 30);
    // Stops every tool, waits for both queues, unregisters every copy and deletes those no
    // stream reads, then removes the run folder when it is empty.
    ~MediaPreparation();
    MediaPreparation(const MediaPreparation&) = delete;
    MediaPreparation& operator=(const MediaPreparation&) = delete;

    // ---- Jobs -------------------------------------------------------------------------------

    // Starts one job for a library item. Throws Failure<MediaPreparationError>(busy) at once
    // while another job runs (nothing changes then). The future finishes with the copy, or
    // with the job's error: a MediaPreparationError, or another component's error unchanged.
    // Requesting a stop through `stop` cancels this job (and only it).
    QFuture<PreparedMedia> prepare(const QString& id, std::stop_token stop = {});
    // Supersedes running inspections and cancels the running job, if any.
    void cancel();
    // cancel(), then finishes once both queues have run everything they held.
    QFuture<void> cancelAndWait();
    // cancelAndWait(), then retires every copy, unregisters it, deletes every copy no stream
    // reads, removes an empty run folder and announces the idle state. The service stays usable.
    QFuture<void> close();

    PreparationState state() const;
    void setOnStateChange(StateCallback callback);
    void setOnStorageChange(StorageCallback callback);
    // Both tools are executable files.
    bool isAvailable() const;

    // ---- The copy cache ---------------------------------------------------------------------

    PreparedStorageState storage() const;
    // The items whose current copies must not be evicted (the queue, what plays).
    void pinPreparedItems(const QSet<QString>& ids);
    // Removes every copy that is not protected.
    QFuture<PreparedStorageClearResult> clearPreparedCopies();
    // Sets the limit (a negative value is 0), announces it, then evicts until the cache fits.
    QFuture<PreparedStorageState> setStorageLimit(qint64 bytes);

    // ---- Seek readiness ---------------------------------------------------------------------

    // Whether VLC can seek in the item quickly. Fails with MediaPreparationError cancelled
    // (stopped, superseded by cancel(), or its source removed) or originalChanged, or with the
    // library's error when the item cannot be opened.
    QFuture<SeekReadiness> inspectReadiness(const QString& id, std::stop_token stop = {});

    const PreparedStorageDirectory& cacheDirectory() const { return *m_cacheDirectory; }

    // ---- Rules of a job, public for tests ----------------------------------------------------

    // codec_type:codec_name of every stream, sorted.
    static QStringList signature(const QJsonValue& streams);
    // The format's positive, finite "duration" (text or number).
    static std::optional<double> duration(const QJsonObject& format);
    // size + size/5 + 6 x subtitle + 1 MiB, saturating.
    static qint64 spaceEstimate(qint64 size, qint64 subtitleSize);
    // 4 s per MiB, within 300...7200 s.
    static double toolTimeout(qint64 size);
    // The language tag as the copy's container writes it: Matroska unchanged, MP4 as an ISO
    // 639-2 code ("pt-BR" -> "por"; "und" when unknown).
    static QString subtitleLanguageCode(const QString& language, bool mp4);
    // What ffmpeg is told after its input arguments: the staged subtitle input, mapping,
    // stream copy, subtitle conversion and flags, the container options and the output path.
    static QStringList remuxArguments(bool mp4, const std::optional<StagedSubtitle>& subtitle,
                                      const std::optional<QString>& language, int existingSubtitles,
                                      const QString& output);
    // Leaves UTF-8 and UTF-16 with a byte-order mark alone; rewrites Windows-1252 (else ISO
    // 8859-1) text as UTF-8. Returns the file's size afterwards.
    static qint64 rewriteStagedSubtitleAsUTF8(const QString& path);

private:
    struct Liveness;
    struct InspectionCancellation;
    using Guard = std::lock_guard<std::mutex>;

    // What the service knows about a job when it ends.
    struct JobFlags {
        bool cancelled = false; // a cancel was accepted for it
        bool overQuota = false; // it was stopped for the storage limit
    };

    // Jobs.
    void cancelJob(const QUuid& job); // lock held
    void endJob(const QUuid& job, std::exception_ptr error);
    JobFlags jobFlags(const QUuid& job) const;
    // The error the caller sees: cancelled, else storageLimit, else the job's own.
    static std::exception_ptr mappedJobError(std::exception_ptr error, JobFlags flags);
    PreparedMedia prepareOnWorker(const QString& id, const QUuid& job, std::uint64_t generation);
    void check(const QUuid& job) const;
    void update(const PreparationState& state, const QUuid& job);
    QJsonObject probe(int descriptor, std::uint64_t generation, double timeout);
    // ffprobe's facts of a file, from the file's own header when it can name every track (then
    // `second` is true), else from ffprobe.
    std::pair<QJsonObject, bool> mediaFacts(int descriptor, std::uint64_t generation, double timeout,
                                            const QUuid& job);
    void verifyOriginal(const QString& id, const QString& originalETag, const QString& subtitleSignature);
    void recordProgress(const FFmpegPreparationProgress& progress, std::optional<double> duration,
                        const QString& partial, qint64 stagedBytes, const QString& itemID, const QString& sourceID,
                        const QUuid& job);
    void registerAndComplete(const Copy& copy, const QUuid& job);
    void installCopyCallback(const std::shared_ptr<PreparedCopyProtection>& protection);
    StagedSubtitle stageSubtitle(const MediaSubtitle& subtitle, const OpenMediaFile& input, const QUuid& job);

    // The cache.
    void publishStorage();
    PreparedStorageClearResult trimStorage(qint64 needed, bool clearAll, bool shutdown);
    std::optional<Copy> cachedCopy(const QString& identity);
    void removeUnavailableCopies();
    void libraryChanged();
    void closeOnWorker();
    void announce(const PreparationState& state);

    // Readiness.
    SeekReadiness inspectOnQueue(const QString& id, std::uint64_t generation,
                                 const std::shared_ptr<InspectionCancellation>& cancellation);

    MediaLibrary& m_library;
    MediaServer& m_server;
    MediaHelpers& m_helpers;
    std::shared_ptr<PreparedStorageDirectory> m_cacheDirectory;
    std::shared_ptr<Liveness> m_alive; // what callbacks reach the service through

    mutable std::mutex m_lock; // guards every field below except m_readinessCache
    PreparationState m_current;
    StateCallback m_callback;
    StorageCallback m_storageCallback;
    std::optional<QUuid> m_activeJob;
    std::optional<QUuid> m_cancelledJob;
    std::optional<QUuid> m_quotaExceededJob;
    std::uint64_t m_inspectionGeneration = 0;
    std::map<QString, Copy> m_completed; // copy file name -> copy
    QSet<QString> m_pinnedIDs;
    qint64 m_storageLimit = 0;
    qint64 m_workingBytes = 0;
    bool m_closing = false;
    std::optional<QUuid> m_observer;

    QHash<QString, SeekReadiness> m_readinessCache; // only on the inspection queue

    // Last, so they are made after every field their work touches and stopped first.
    SerialQueue m_inspections{inspectionLabel};
    SerialQueue m_worker{workerLabel};

    friend struct MediaPreparationTestAccess;
};

} // namespace corvane
