// One preparation job: probe, remux with the index in front (optionally muxing in the chosen
// subtitle), verify tracks and front index, re-check the original and the subtitle choice,
// keep the copy in the cache and register it with the media server.

#include "Corvane/preparation/MediaPreparation.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ContainerTracks.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/preparation/PreparationSupport.h"
#include "Corvane/preparation/PreparedIndex.h"
#include "Corvane/server/MediaServer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <unicode/uloc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr qint64 mebibyte = 1048576;
constexpr double freeSpaceMargin = 67108864; // 64 MiB beyond the estimate
constexpr qint64 maximumProbeOutput = 1048576;
constexpr qint64 maximumRemuxOutput = 65536;
constexpr double originalProbeTimeout = 60;
constexpr double copyProbeTimeout = 30;

const QString preparingMessage = u"Preparing a temporary copy with its seek index at the front…"_s;
const QString finishingMessage = u"Finishing the temporary copy before verification…"_s;
const QString verifyingMessage = u"Verifying the preserved tracks and front index…"_s;

// Formats that read other files or URLs: a shared file in one of them could pull another local
// file into a copy. The tool runner's demuxer list already excludes them; this is the second
// line, on what the probe reports.
bool isIndirection(const QStringList& formats)
{
    // These are ffprobe's demuxer names, compared whole and in lower case. One match among a
    // file's several names is enough to refuse it.
    static const QStringList indirect = {u"hls"_s, u"applehttp"_s, u"concat"_s, u"dash"_s, u"webm_dash_manifest"_s,
                                         u"image2"_s, u"image2pipe"_s, u"sdp"_s, u"rtp"_s, u"rtsp"_s, u"mpd"_s};
    return std::any_of(formats.begin(), formats.end(), [](const QString& f) { return indirect.contains(f); });
}

QStringList formatNames(const QJsonObject& facts)
{
    // A missing or mistyped "format" object ends as an empty list here, not as an error, because
    // Qt turns an undefined value into an empty object. For an MP4 file, ffprobe's
    // "mov,mp4,m4a,3gp,3g2,mj2" becomes six separate names.
    const QJsonValue name = facts.value(u"format"_s).toObject().value(u"format_name"_s);
    return name.isString() ? name.toString().split(u',', Qt::SkipEmptyParts) : QStringList{};
}

QJsonArray streamsOf(const QJsonObject& facts)
{
    const QJsonValue streams = facts.value(u"streams"_s);
    return streams.isArray() ? streams.toArray() : QJsonArray{};
}

QString text(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

qint64 fileSize(const QString& path)
{
    struct stat info {};
    // A file that cannot be read counts as 0 bytes. Progress reports can arrive before ffmpeg has
    // created its output, so that is an ordinary case and not an error.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_size) : 0;
}

[[noreturn]] void throwErrno(const char* what)
{
    // Reads errno, so it must be called straight after the failing system call, before anything
    // else can overwrite the value.
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// ---- Rules ------------------------------------------------------------------------------------

QStringList MediaPreparation::signature(const QJsonValue& streams)
{
    // Stream indexes are left out and the list is sorted, so two files compare equal when they
    // hold the same kinds of tracks in any order. Duplicates stay: two AAC tracks give "audio:aac"
    // twice, so a copy that lost one of them no longer matches.
    QStringList list;
    if (!streams.isArray())
        return list;
    for (const QJsonValue& stream : streams.toArray()) {
        const QJsonObject object = stream.toObject();
        list.append(text(object, u"codec_type"_s) + u':' + text(object, u"codec_name"_s));
    }
    std::sort(list.begin(), list.end());
    return list;
}

std::optional<double> MediaPreparation::duration(const QJsonObject& format)
{
    const QJsonValue value = format.value(u"duration"_s);
    std::optional<double> seconds;
    // Text that is no number, such as "N/A", leaves the duration empty. Progress is then shown
    // without a fraction.
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        if (ok)
            seconds = parsed;
    } else if (value.isDouble()) {
        seconds = value.toDouble();
    }
    if (seconds && std::isfinite(*seconds) && *seconds > 0)
        return seconds;
    return std::nullopt;
}

qint64 MediaPreparation::spaceEstimate(qint64 size, qint64 subtitleSize)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    // The division tests for overflow before multiplying, since overflow of a signed integer is
    // undefined. With the sums below, a 1000 MiB file and a 1 MiB subtitle give 1000 + 200 + 6 + 1
    // = 1207 MiB.
    const qint64 subtitles = subtitleSize > most / 6 ? most : subtitleSize * 6;
    return saturatingAdd(saturatingAdd(saturatingAdd(size, size / 5), subtitles), mebibyte);
}

double MediaPreparation::toolTimeout(qint64 size)
{
    // A 700 MiB file gets 2800 s. Files up to 75 MiB get the lower bound of 300 s, and files from
    // 1800 MiB on get the upper bound of 7200 s.
    return std::clamp(double(size) / double(mebibyte) * 4.0, 300.0, 7200.0);
}

QString MediaPreparation::subtitleLanguageCode(const QString& language, bool mp4)
{
    if (!mp4)
        return language;
    const QStringList parts = language.split(u'-', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return language;
    // Only the part before the first hyphen counts; region and script are dropped, since an ISO
    // 639-2 code has no place for them.
    const QString& first = parts.first();
    // ICU gives the ISO 639-2 code of a language it knows and nothing for one it does not.
    const QByteArray code = first.toLower().toLatin1();
    const QString iso3 = QString::fromLatin1(uloc_getISO3Language(code.constData()));
    if (iso3.size() == 3)
        return iso3;
    // A three-letter code that ICU does not know is passed on as it stands; any other unknown tag
    // becomes "und".
    return first.size() == 3 ? first : u"und"_s;
}

QStringList MediaPreparation::remuxArguments(bool mp4, const std::optional<StagedSubtitle>& subtitle,
                                             const std::optional<QString>& language, int existingSubtitles,
                                             const QString& output)
{
    // The order of the list matters: ffmpeg applies options to the next file named, so the
    // subtitle's input options and "-i" must come before the mapping and codec options, which
    // belong to the output at the end.
    QStringList arguments;
    if (subtitle) {
        const bool vtt = subtitle->path.endsWith(u".vtt"_s);
        // The format is forced from the staged file's suffix, and the protocol whitelist keeps
        // this input to local files. The "file:" prefix stops ffmpeg from reading a colon in the
        // path as the end of a protocol name.
        arguments << u"-protocol_whitelist"_s << u"file"_s << u"-f"_s << (vtt ? u"webvtt"_s : u"srt"_s) << u"-i"_s
                  << u"file:"_s + subtitle->path;
    }
    // Input 0 is the shared file, whose arguments the caller puts in front of this list, and input
    // 1 is the staged subtitle. Mapping 0 first places the new subtitle after the existing ones.
    arguments << u"-map"_s << u"0"_s;
    if (subtitle)
        arguments << u"-map"_s << u"1:0"_s;
    arguments << u"-map_metadata"_s << u"0"_s << u"-map_chapters"_s << u"0"_s << u"-c"_s << u"copy"_s;
    if (subtitle) {
        // Subtitle streams are numbered from 0, so the count of existing ones is the index of the
        // added one. With two existing subtitles the new track is s:2: it alone is converted and
        // made default, while s:0 and s:1 lose their default flag. The specific "-c:s:2" takes
        // precedence over the general "-c copy" for that track.
        const QString n = QString::number(existingSubtitles);
        arguments << u"-c:s:"_s + n << (mp4 ? u"mov_text"_s : u"srt"_s) << u"-disposition:s:"_s + n << u"default"_s;
        for (int k = 0; k < existingSubtitles; ++k)
            arguments << u"-disposition:s:"_s + QString::number(k) << u"-default"_s;
        if (language)
            arguments << u"-metadata:s:s:"_s + n << u"language="_s + subtitleLanguageCode(*language, mp4);
    }
    // The container is named with "-f" because the job writes to a ".part" path, from which ffmpeg
    // could not infer a format.
    if (mp4)
        arguments << u"-movflags"_s << u"+faststart"_s << u"-f"_s << u"mp4"_s;
    else
        arguments << u"-reserve_index_space"_s << u"1048576"_s << u"-cues_to_front"_s << u"1"_s
                  << u"-cluster_time_limit"_s << u"1000"_s << u"-f"_s << u"matroska"_s;
    arguments << u"file:"_s + output;
    return arguments;
}

// ---- The job ------------------------------------------------------------------------------------

QJsonObject MediaPreparation::probe(int descriptor, std::uint64_t generation, double timeout)
{
    ::lseek(descriptor, 0, SEEK_SET);
    // Asks for no more than the job uses: the duration, the format names, and the type and codec
    // of each stream.
    const QStringList arguments = QStringList{u"-v"_s, u"error"_s, u"-max_alloc"_s, u"67108864"_s} +
                                  m_helpers.inputArguments(MediaTool::ffprobe) +
                                  QStringList{u"-show_entries"_s,
                                              u"format=duration,format_name:stream=index,codec_type,codec_name"_s,
                                              u"-of"_s, u"json"_s};
    const QByteArray output =
        m_helpers.run(m_helpers.ffprobe(), arguments, descriptor, timeout, maximumProbeOutput, generation, true);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    // Output that does not parse is reported as a failure of the tool, whereas valid JSON that is
    // not an object means the file is unsupported.
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error("ffprobe answered no JSON: " + error.errorString().toStdString());
    if (!document.isObject())
        fail(MediaPreparationError::unsupported);
    return document.object();
}

std::pair<QJsonObject, bool> MediaPreparation::mediaFacts(int descriptor, std::uint64_t generation, double timeout,
                                                          const QUuid& job)
{
    // A file's own MP4 or Matroska header, when it names every track as ffprobe would, tells
    // the same in a few reads that ffprobe tells after a tool start of half a second or more.
    struct stat info {};
    // Only a regular file has an st_size that bounds the header reads; anything else goes straight
    // to ffprobe.
    if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        if (const std::optional<ContainerTracks> header =
                ContainerTracks::read(descriptor, std::uint64_t(info.st_size), [&] { check(job); }))
            return {header->probeFacts(), true};
    }
    return {probe(descriptor, generation, timeout), false};
}

void MediaPreparation::verifyOriginal(const QString& id, const QString& originalETag, const QString& subtitleSignature)
{
    // The job calls this once before it verifies the copy and again just before the rename,
    // because both the file and the subtitle choice can change while the tools run.
    if (m_library.resolveFile(id).etag != originalETag)
        fail(MediaPreparationError::originalChanged);
    if (m_library.subtitleSignature(id) != subtitleSignature)
        fail(MediaPreparationError::subtitleChanged);
}

PreparedMedia MediaPreparation::prepareOnWorker(const QString& id, const QUuid& job, std::uint64_t generation)
{
    check(job);
    // This stays open for the whole job, so the header reads, the probes and the remux all use the
    // same descriptor even if the path is replaced meanwhile. `media` refers into it and must not
    // outlive it.
    const OpenMediaFile original = m_library.openFile(id);
    const ResolvedMedia& media = original.media();
    const QString originalMIME = media.mime();
    if (originalMIME.startsWith(u"image/"_s))
        fail(MediaPreparationError::unsupported);
    const QString sourceID = media.sourceID();
    auto working = [&](std::optional<double> progress, const QString& message) {
        update(PreparationState{u"working"_s, progress, message, id, sourceID}, job);
    };
    working(std::nullopt, checkingMessage());
    check(job);

    const QList<MediaSubtitle> subtitles = m_library.subtitles(id);
    const std::optional<MediaSubtitle> subtitle =
        subtitles.isEmpty() ? std::nullopt : std::optional<MediaSubtitle>(subtitles.first());
    const QString subtitleSignature = m_library.subtitleSignature(id);
    // The subtitle list and the signature come from two separate library calls. Rebuilding the
    // signature from the first subtitle shows whether the choice changed in between; without this,
    // a copy could be filed under a signature that does not describe its subtitle.
    const QString chosen = subtitle ? MediaLibrary::stableID(subtitle->id + u'|' + subtitle->revision) : u"none"_s;
    if (chosen != subtitleSignature)
        fail(MediaPreparationError::subtitleChanged);
    // A new file version or another subtitle choice changes this key, so an outdated copy is not
    // found by the cache lookup below.
    const QString identity = id + u'|' + media.etag + u'|' + subtitleSignature;

    // Copies of this item made from another file version or subtitle choice lose their pin.
    {
        Guard guard(m_lock);
        for (auto& [name, copy] : m_completed) {
            if (copy.media.itemID != id)
                continue;
            // Other copies of the item stay in the cache but become open to eviction, while a copy
            // that matches the current selection again gets its pin back.
            copy.matchesSelection = copy.identity == identity;
            copy.protection->setPinned(copy.matchesSelection && m_pinnedIDs.contains(id));
        }
    }

    // A hit still registers the copy with the server and ends the job with the ready state, but
    // skips the space checks, the probes and ffmpeg.
    if (const std::optional<Copy> cached = cachedCopy(identity)) {
        registerAndComplete(*cached, job);
        return cached->media;
    }

    m_cacheDirectory->ensureOpen();
    std::optional<OpenMediaFile> subtitleFile;
    if (subtitle) {
        subtitleFile.emplace(m_library.openSubtitle(subtitle->id, id));
        // The subtitle file may have been replaced since it was listed, so the revision of the
        // file actually opened must equal the chosen one.
        if (MediaLibrary::stableID(subtitleFile->media().etag) != subtitle->revision)
            fail(MediaPreparationError::subtitleChanged);
    }
    const qint64 estimate = spaceEstimate(media.size, subtitleFile ? subtitleFile->media().size : 0);

    // With `true` only protected copies count, which asks whether the job could fit after evicting
    // all the rest; with `false` every stored byte counts. Take a limit of 20 GiB, 12 protected,
    // 19 in all and an estimate of 5: the first test passes with 17, the second fails with 24
    // until at least 4 GiB have been evicted.
    auto requireRoom = [&](bool protectedOnly) {
        const PreparedStorageState now = storage();
        const qint64 used = protectedOnly ? now.protectedByteCount : now.byteCount;
        if (now.limitBytes < saturatingAdd(used, estimate))
            fail(MediaPreparationError::storageLimit);
    };
    // Refuses a hopeless job before any probing and before other copies are evicted for it.
    requireRoom(true);
    check(job);

    const std::pair<QJsonObject, bool> originalFacts =
        mediaFacts(original.descriptor(), generation, originalProbeTimeout, job);
    const QJsonObject& facts = originalFacts.first;
    const bool factsFromHeader = originalFacts.second;
    check(job);
    const QJsonArray streams = streamsOf(facts);
    const bool playable = std::any_of(streams.begin(), streams.end(), [](const QJsonValue& stream) {
        const QString type = text(stream.toObject(), u"codec_type"_s);
        return type == u"video"_s || type == u"audio"_s;
    });
    const QStringList formats = formatNames(facts);
    if (!playable || isIndirection(formats))
        fail(MediaPreparationError::unsupported);
    // Protection can change while the original is examined, so the question is asked again before
    // anything is evicted. The last call then checks what the eviction achieved.
    requireRoom(true);
    trimStorage(estimate, false, false);
    requireRoom(false);

    // Whether the folder's volume offers more than `needed` bytes beyond the margin.
    const auto volumeHasRoom = [&](qint64 needed) {
        struct statvfs volume {};
        if (::statvfs(QFile::encodeName(m_cacheDirectory->path()).constData(), &volume) != 0)
            throwErrno("statvfs prepared-copy folder");
        const double freeBytes = double(volume.f_bavail) * double(volume.f_frsize);
        // `needed` can be negative when ffmpeg has already written more than the estimate; it then
        // counts as 0 and only the margin is required. The sum is made in double, so it cannot
        // overflow.
        return freeBytes > double(std::max<qint64>(needed, 0)) + freeSpaceMargin;
    };
    if (!volumeHasRoom(estimate))
        fail(MediaPreparationError::noSpace);

    const std::optional<double> seconds = duration(facts.value(u"format"_s).toObject());
    const bool hasProRes = std::any_of(streams.begin(), streams.end(), [](const QJsonValue& stream) {
        return text(stream.toObject(), u"codec_name"_s) == u"prores"_s;
    });
    static const QStringList mp4Formats = {u"mov"_s, u"mp4"_s, u"m4a"_s, u"3gp"_s, u"3g2"_s, u"mj2"_s};
    // A file from the MP4 family stays MP4 unless it holds a ProRes track; that one and every
    // other format become Matroska.
    const bool mp4 = !hasProRes && std::any_of(formats.begin(), formats.end(),
                                               [](const QString& f) { return mp4Formats.contains(f); });
    const bool hasVideo = std::any_of(streams.begin(), streams.end(), [](const QJsonValue& stream) {
        return text(stream.toObject(), u"codec_type"_s) == u"video"_s;
    });
    // The MIME type is consulted first because cover art in a music file is reported as a video
    // stream and would otherwise turn the copy into a video.
    const bool audioKind = originalMIME.startsWith(u"audio/"_s) || !hasVideo;
    const QString copyMIME = audioKind ? (mp4 ? u"audio/mp4"_s : u"audio/x-matroska"_s)
                                       : (mp4 ? u"video/mp4"_s : u"video/x-matroska"_s);

    const QString folder = m_cacheDirectory->path();
    const QString finalPath = folder + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                              (mp4 ? u".mp4"_s : u".mkv"_s);
    // The unfinished file lies in the same folder as the final one, so the later rename stays on
    // one file system and the final name only ever appears with complete, verified content.
    const QString partialPath = folder + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + u".part"_s;

    // From here on the job leaves nothing behind but a registered copy.
    std::optional<StagedSubtitle> staged;
    UniqueFd copyHandle;
    // Declared after the objects it refers to, so it is destroyed before them and can still use
    // them. It runs on every exit, including exceptions. After a successful rename the partial
    // name no longer exists, so its unlink changes nothing and the finished copy remains.
    struct CleanUp {
        UniqueFd& handle;
        const QString& partial;
        std::optional<StagedSubtitle>& staged;
        ~CleanUp()
        {
            handle.reset();
            ::unlink(QFile::encodeName(partial).constData());
            if (staged)
                ::unlink(QFile::encodeName(staged->path).constData());
        }
    } cleanUp{copyHandle, partialPath, staged};

    const qint64 stagedBytes = [&]() -> qint64 {
        if (!subtitle)
            return 0;
        staged = stageSubtitle(*subtitle, *subtitleFile, job);
        {
            // The staged size is recorded before storage() is read, so the limit is tested again
            // with the subtitle already on disk.
            Guard guard(m_lock);
            m_workingBytes = staged->byteCount;
        }
        publishStorage();
        const PreparedStorageState now = storage();
        if (now.limitBytes < now.byteCount)
            fail(MediaPreparationError::storageLimit);
        return staged->byteCount;
    }();

    // Without a known duration no fraction can be computed, so the progress is left empty instead
    // of standing at 0.
    working(seconds ? std::optional(0.0) : std::nullopt, preparingMessage);
    int existingSubtitles = 0;
    for (const QJsonValue& stream : streams)
        existingSubtitles += text(stream.toObject(), u"codec_type"_s) == u"subtitle"_s ? 1 : 0;
    // "-progress pipe:1" sends progress records to standard output every quarter second, and
    // "-nostats" keeps the usual statistics line off. These general options must precede the input
    // arguments.
    const QStringList arguments =
        QStringList{u"-hide_banner"_s, u"-loglevel"_s, u"error"_s, u"-y"_s, u"-max_alloc"_s, u"67108864"_s,
                    u"-nostats"_s, u"-stats_period"_s, u"0.25"_s, u"-progress"_s, u"pipe:1"_s} +
        m_helpers.inputArguments(MediaTool::ffmpeg) +
        remuxArguments(mp4, staged, subtitle ? subtitle->language : std::nullopt, existingSubtitles, partialPath);

    // One parser serves the whole run, because the output arrives in arbitrary chunks and a record
    // may be split between two of them.
    PreparationProgressParser parser;
    ::lseek(original.descriptor(), 0, SEEK_SET);
    try {
        m_helpers.run(m_helpers.ffmpeg(), arguments, original.descriptor(), toolTimeout(media.size),
                      maximumRemuxOutput, generation, false, [&](QByteArrayView chunk) {
                          for (const FFmpegPreparationProgress& record : parser.consume(chunk))
                              recordProgress(record, seconds, partialPath, stagedBytes, id, sourceID, job);
                      });
    } catch (const Failure<MediaHelperError>& failure) {
        // The volume can fill after the check above (other writers, or a copy larger than its
        // estimate), and ffmpeg then fails on its next write. When the same check, made for
        // what the copy still needed, fails now, the failure is a lack of room, not the file.
        if (failure.code() == MediaHelperError::failed &&
            !volumeHasRoom(estimate - stagedBytes - fileSize(partialPath))) {
            qCWarning(lcPreparation) << "the prepared-copy folder's volume filled while a copy was written";
            fail(MediaPreparationError::noSpace);
        }
        throw;
    }
    check(job);

    working(seconds ? std::optional(0.98) : std::nullopt, verifyingMessage);
    verifyOriginal(id, media.etag, subtitleSignature);
    // O_NOFOLLOW refuses a symbolic link in place of the output. The size, tracks and index are
    // all judged through this one handle, so they describe the same file.
    copyHandle.reset(::open(QFile::encodeName(partialPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copyHandle)
        throwErrno("open prepared copy");
    struct stat copyInfo {};
    if (::fstat(copyHandle.get(), &copyInfo) != 0)
        throwErrno("status of prepared copy");
    // An H.264 and AAC original with a subtitle added to MP4 must give "audio:aac",
    // "subtitle:mov_text", "video:h264". In Matroska the added track reads "subrip", the codec
    // name of what ffmpeg's "srt" encoder writes. The list is sorted again because signature()
    // returns sorted lists.
    const auto expectedTracks = [&](const QJsonObject& originalFacts) {
        QStringList expected = signature(originalFacts.value(u"streams"_s));
        if (staged) {
            expected.append(mp4 ? u"subtitle:mov_text"_s : u"subtitle:subrip"_s);
            std::sort(expected.begin(), expected.end());
        }
        return expected;
    };
    QJsonObject copyFacts;
    const std::optional<ContainerTracks> copyHeader =
        ContainerTracks::read(copyHandle.get(), std::uint64_t(copyInfo.st_size), [&] { check(job); });
    if (copyHeader)
        copyFacts = copyHeader->probeFacts();
    if (!copyHeader || signature(copyFacts.value(u"streams"_s)) != expectedTracks(facts)) {
        // The copy's header does not show the expected tracks in names this reader knows:
        // ffprobe judges, and reads the original too when its facts came from its header, so
        // that both sides are named by the same reader.
        copyFacts = probe(copyHandle.get(), generation, copyProbeTimeout);
        const QJsonObject probedOriginal =
            factsFromHeader ? probe(original.descriptor(), generation, originalProbeTimeout) : facts;
        if (signature(copyFacts.value(u"streams"_s)) != expectedTracks(probedOriginal))
            fail(MediaPreparationError::invalidOutput);
    }
    if (copyInfo.st_size < 1)
        fail(MediaPreparationError::invalidOutput);
    {
        Guard guard(m_lock);
        // The copy's real size replaces the last progress figure, and the limit is tested once
        // more with it, since the final file may be larger than the last report said.
        m_workingBytes = saturatingAdd(qint64(copyInfo.st_size), stagedBytes);
    }
    if (const PreparedStorageState now = storage(); now.limitBytes < now.byteCount)
        fail(MediaPreparationError::storageLimit);
    if (!PreparedIndex::hasFrontIndex(copyHandle.get(), std::uint64_t(copyInfo.st_size), mp4, [&] { check(job); }))
        fail(MediaPreparationError::invalidIndex);
    check(job);
    verifyOriginal(id, media.etag, subtitleSignature);
    if (::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(finalPath).constData()) != 0)
        throwErrno("move prepared copy");

    Copy copy;
    copy.identity = identity;
    copy.media = PreparedMedia{id,       sourceID,
                               media.etag, QUrl::fromLocalFile(finalPath),
                               copyMIME, qint64(copyInfo.st_size),
                               duration(copyFacts.value(u"format"_s).toObject()), staged.has_value()};
    // Made from the status taken before verification, so it identifies the file that was verified.
    copy.verifiedOutputETag = MediaLibrary::etag(copyInfo);
    copy.subtitleSignature = subtitleSignature;
    copy.protection = PreparedCopyProtection::make(recentUseGrace, m_cacheDirectory);
    installCopyCallback(copy.protection);
    const QString name = QUrl::fromLocalFile(finalPath).fileName();
    {
        Guard guard(m_lock);
        // The pin, the new entry and the reduced working count change under one lock, so no reader
        // sees the copy counted both as finished and as work in progress. The staged subtitle
        // still counts because CleanUp deletes it only when this method returns.
        copy.protection->setPinned(m_pinnedIDs.contains(id));
        m_completed[name] = copy;
        m_workingBytes = stagedBytes;
    }

    try {
        registerAndComplete(copy, job);
    } catch (...) {
        // Registration failed or the job was cancelled meanwhile. The file is deleted only if its
        // protection allows it; otherwise its entry stays in m_completed, so that the bytes on
        // disk remain accounted for and it can be removed later.
        copy.protection->retire();
        if (copy.protection->retireIfUnused(true))
            ::unlink(QFile::encodeName(finalPath).constData());
        if (!QFile::exists(finalPath)) {
            Guard guard(m_lock);
            m_completed.erase(name);
        }
        throw;
    }
    publishStorage();
    return copy.media;
}

void MediaPreparation::recordProgress(const FFmpegPreparationProgress& progress, std::optional<double> duration,
                                      const QString& partial, qint64 stagedBytes, const QString& itemID,
                                      const QString& sourceID, const QUuid& job)
{
    {
        // Reports can still arrive after a cancel or after the limit was hit; they must not
        // overwrite the state of a job that is already ending.
        Guard guard(m_lock);
        if (m_activeJob != job || m_cancelledJob == job || m_quotaExceededJob == job)
            return;
    }
    // The size on disk and ffmpeg's own count can each lag behind the other, so the larger one is
    // used against the limit.
    const qint64 written = std::max(fileSize(partial), progress.byteCount.value_or(0));
    {
        // Each lock scope here ends before storage(), update() or publishStorage() is called:
        // m_lock is not recursive, and callbacks must run without it.
        Guard guard(m_lock);
        m_workingBytes = saturatingAdd(written, stagedBytes);
    }
    const PreparedStorageState now = storage();
    bool overQuota = false;
    {
        Guard guard(m_lock);
        if (now.limitBytes < now.byteCount) {
            // Marked before the tools are stopped, so that the failure this causes is reported as
            // the storage limit and not as a tool error.
            m_quotaExceededJob = job;
            overQuota = true;
        }
    }
    if (overQuota) {
        m_helpers.cancelAll();
    } else {
        std::optional<double> current;
        {
            Guard guard(m_lock);
            current = m_current.progress;
        }
        std::optional<double> next;
        // Progress never moves back: a record that gives 0.42 after 0.45 was shown leaves it at
        // 0.45. With no fraction, `next` stays empty.
        if (const std::optional<double> fraction = progress.fraction(duration))
            next = std::max(*fraction, current.value_or(0));
        update(PreparationState{u"working"_s, next, progress.ended ? finishingMessage : preparingMessage, itemID,
                                sourceID},
               job);
    }
    publishStorage();
}

void MediaPreparation::registerAndComplete(const Copy& copy, const QUuid& job)
{
    check(job);
    const PreparedMedia& media = copy.media;
    // Registered before the ready state is announced, so whoever reacts to "ready" by reopening
    // the file already finds the copy on the server.
    m_server.registerPrepared(media.itemID, media.originalETag, media.url, media.mime, media.durationSeconds,
                              copy.protection, copy.subtitleSignature, copy.verifiedOutputETag);
    const PreparationState ready{
        u"ready"_s, 1.0,
        media.hasEmbeddedSubtitle
            ? u"Prepared copy ready with the selected subtitle included. Reopen the file on the TV to use it."_s
            : u"Prepared copy ready. Reopen the file on the TV to use it."_s,
        media.itemID, media.sourceID};
    StateCallback callback;
    bool stale = false;
    {
        Guard guard(m_lock);
        // A cancel may have come in while the server was registering the copy. Testing for it and
        // clearing m_activeJob under one lock settles the race: either the cancel came first and
        // the registration is undone below, or the job is finished and there is nothing left to
        // cancel.
        if (m_activeJob != job || m_cancelledJob == job) {
            stale = true;
        } else {
            m_current = ready;
            m_activeJob.reset();
            callback = m_callback;
        }
    }
    if (stale) {
        m_server.unregisterPrepared(media.itemID, media.url);
        fail(MediaPreparationError::cancelled);
    }
    // Copied under the lock but called outside it, so the receiver may call back into the service
    // without a deadlock.
    if (callback)
        callback(ready);
}

void MediaPreparation::installCopyCallback(const std::shared_ptr<PreparedCopyProtection>& protection)
{
    // Both captures are weak. A strong pointer to the protection inside its own callback would
    // keep it alive for ever, and the callback must not extend the service's life either.
    protection->setChanged([alive = std::weak_ptr(m_alive), weakProtection = std::weak_ptr(protection)] {
        Liveness::with(alive, [&](MediaPreparation& self) {
            self.publishStorage();
            const auto held = weakProtection.lock();
            // A retired copy is removed through the worker queue, not on the thread that reported
            // the change, because changes to the copy cache belong on that queue.
            if (held && held->isRetired())
                self.m_worker.async([alive] {
                    Liveness::with(alive, [](MediaPreparation& service) { service.removeUnavailableCopies(); });
                });
        });
    });
}

} // namespace corvane
