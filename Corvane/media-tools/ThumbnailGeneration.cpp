// The pipeline one preview job runs on a worker: artwork beside a video first, then the
// file's tracks (from its own header, or from ffprobe), a cover stored inside the file, and
// frames, each tool run under its own time-out and output cap, all within a budget of 15
// seconds, stopping as soon as the service cancels. Every input reaches the tools as an open descriptor on standard input, through
// the tool runner's one input rule.

#include "Corvane/media-tools/ThumbnailService.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/platform/TextServices.h"
#include "Corvane/platform/XdgFolders.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {


constexpr double imageRunLimit = 5; // artwork conversion, frame grab, probe
constexpr double coverRunLimit = 4; // cover dump and conversion

// A JSON number that is a whole number (ffprobe writes indexes and sizes as integers).
std::optional<qint64> integerValue(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::trunc(number) || std::fabs(number) > 9007199254740992.0)
        return std::nullopt;
    return qint64(number);
}

// A map of texts; a value of another type makes the whole map empty.
QHash<QString, QString> textMap(const QJsonValue& value)
{
    QHash<QString, QString> out;
    const QJsonObject object = value.toObject();
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        if (!entry->isString())
            return {};
        out.insert(entry.key(), entry->toString());
    }
    return out;
}

} // namespace

// ---- Argument lists -------------------------------------------------------------------------

const QStringList& ThumbnailService::ffmpegArguments()
{
    // Bounds every allocation, frame size, probe and decoder thread. "-nostdin" comes with the
    // input arguments of the tool runner.
    static const QStringList list{u"-hide_banner"_s, u"-loglevel"_s,        u"error"_s,   u"-max_alloc"_s,
                                  u"67108864"_s,     u"-max_pixels"_s,      u"40000000"_s, u"-threads"_s,
                                  u"1"_s,            u"-probesize"_s,       u"8388608"_s, u"-analyzeduration"_s,
                                  u"3000000"_s};
    return list;
}

const QStringList& ThumbnailService::jpegArguments()
{
    // Width 2 * trunc(256 * min(1, dar)) and height 2 * trunc(256 * min(1, 1/dar)), at least 2
    // each, square pixels: the longer side is always 512 and both sides are even.
    static const QStringList list{
        u"-an"_s, u"-sn"_s, u"-dn"_s, u"-vf"_s,
        u"scale='max(2,trunc(256*min(1,dar))*2)':'max(2,trunc(256*min(1,1/dar))*2)',setsar=1"_s,
        u"-frames:v"_s, u"1"_s, u"-threads"_s, u"1"_s, u"-c:v"_s, u"mjpeg"_s, u"-q:v"_s, u"4"_s,
        u"-f"_s, u"image2pipe"_s, u"pipe:1"_s};
    return list;
}

QStringList ThumbnailService::artworkArguments(const QStringList& input)
{
    return ffmpegArguments() + input + QStringList{u"-map"_s, u"0:v:0"_s} + jpegArguments();
}

QStringList ThumbnailService::frameGrabArguments(const ThumbnailAttempt& attempt, const QStringList& input)
{
    QStringList arguments = ffmpegArguments();
    if (attempt.seconds > 0)
        arguments << u"-ss"_s << QString::asprintf("%.3f", attempt.seconds); // always a decimal point
    // "V" leaves attached pictures out: the first real video stream.
    arguments << input << u"-map"_s
              << (attempt.stream ? u"0:"_s + QString::number(*attempt.stream) : u"0:V:0"_s);
    return arguments + jpegArguments();
}

QStringList ThumbnailService::probeArguments(const QStringList& input)
{
    return QStringList{u"-v"_s,          u"error"_s,   u"-max_alloc"_s,        u"67108864"_s,
                       u"-max_pixels"_s, u"40000000"_s, u"-probesize"_s,       u"8388608"_s,
                       u"-analyzeduration"_s, u"3000000"_s, u"-show_format"_s, u"-show_streams"_s,
                       u"-of"_s,         u"json"_s}
        + input;
}

QStringList ThumbnailService::coverDumpArguments(int stream, const QString& coverPath, const QStringList& input)
{
    // The cover is written to our own scratch file; "file:" keeps a colon in the path from
    // naming another protocol.
    return ffmpegArguments()
        + QStringList{u"-y"_s, u"-dump_attachment:"_s + QString::number(stream), u"file:"_s + coverPath} + input
        + QStringList{u"-map"_s, u"0:v?"_s, u"-frames:v"_s, u"0"_s, u"-f"_s, u"null"_s, u"-"_s};
}

QStringList ThumbnailService::coverConversionArguments(const QStringList& input)
{
    return ffmpegArguments() + input + jpegArguments();
}

// ---- Reading the probe ----------------------------------------------------------------------

bool ThumbnailService::isCoverAttachment(const QJsonObject& stream)
{
    const QJsonValue type = stream.value(u"codec_type"_s);
    if (!type.isString() || type.toString() != u"attachment")
        return false;
    const std::optional<qint64> extradata = integerValue(stream.value(u"extradata_size"_s));
    if (!extradata || *extradata > maximumCoverBytes)
        return false;
    const QHash<QString, QString> tags = textMap(stream.value(u"tags"_s));
    if (tags.value(u"mimetype"_s).startsWith(u"image/"))
        return true;
    static const QStringList imageExtensions{u"jpg"_s, u"jpeg"_s, u"png"_s, u"webp"_s};
    return imageExtensions.contains(platform::pathExtension(tags.value(u"filename"_s)).toLower());
}

std::optional<double> ThumbnailService::duration(const QJsonObject& format)
{
    const QJsonValue text = format.value(u"duration"_s);
    if (!text.isString())
        return std::nullopt;
    bool ok = false;
    const double seconds = text.toString().toDouble(&ok);
    if (!ok || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

QList<ThumbnailAttempt> ThumbnailService::plannedAttempts(const QString& mime, const QString& upnpClass,
                                                          std::optional<double> position, const QJsonArray& streams,
                                                          std::optional<double> duration)
{
    const bool video = upnpClass == u"object.item.videoItem";
    QList<ThumbnailAttempt> attempts;
    if (mime.startsWith(u"image/"))
        attempts.append({std::nullopt, 0});
    // Where the viewer stopped, held a tenth of a second before the end.
    if (position && video)
        attempts.append({std::nullopt, std::min(*position, std::max(0.0, duration.value_or(*position + 1) - 0.1))});
    for (const QJsonValue& value : streams) {
        const QJsonObject stream = value.toObject();
        const std::optional<qint64> index = integerValue(stream.value(u"index"_s));
        if (integerValue(stream.value(u"disposition"_s).toObject().value(u"attached_pic"_s)) == 1 && index
            && *index >= 0 && *index <= std::numeric_limits<int>::max())
            attempts.append({int(*index), 0});
    }
    if (video) {
        attempts.append({std::nullopt, std::min(60.0, std::max(0.0, duration ? *duration / 2 : 0.0))});
        attempts.append({std::nullopt, 0});
    }
    return attempts;
}

// ---- The pipeline ---------------------------------------------------------------------------

bool ThumbnailService::mayProceed(Deadline deadline, std::uint64_t helperEpoch) const
{
    return std::chrono::steady_clock::now() < deadline && m_helpers->currentGeneration() == helperEpoch;
}

QByteArray ThumbnailService::runTool(MediaTool tool, const QStringList& arguments, int descriptor, double limit,
                                     qint64 maximumOutput, Deadline deadline, std::uint64_t helperEpoch)
{
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    return m_helpers->run(m_helpers->path(tool), arguments, descriptor, std::min(limit, left), maximumOutput,
                          helperEpoch, true);
}

QByteArray ThumbnailService::runTool(MediaTool tool, const QStringList& arguments, const OpenMediaFile& file,
                                     double limit, qint64 maximumOutput, Deadline deadline, std::uint64_t helperEpoch)
{
    return runTool(tool, arguments, file.descriptor(), limit, maximumOutput, deadline, helperEpoch);
}

OpenMediaFile ThumbnailService::openUnchanged(const ResolvedMedia& media)
{
    OpenMediaFile file = m_library.openFile(media.id());
    if (file.media().etag != media.etag)
        fail(MediaLibraryError::unavailable);
    return file;
}

std::optional<ThumbnailResult> ThumbnailService::generate(const ResolvedMedia& media, std::optional<double> position,
                                                          const QList<MediaArtwork>& artwork, const QString& key,
                                                          std::uint64_t helperEpoch)
{
    const Deadline deadline = std::chrono::steady_clock::now() + pipelineBudget;

    // Artwork beside a video, best first.
    for (const MediaArtwork& candidate : artwork) {
        if (!mayProceed(deadline, helperEpoch))
            return std::nullopt;
        QByteArray output;
        try {
            const OpenMediaFile file = m_library.openArtwork(candidate.id, media.id());
            if (MediaLibrary::stableID(file.media().etag) != candidate.revision)
                continue;
            output = runTool(MediaTool::ffmpeg, artworkArguments(m_helpers->inputArguments(MediaTool::ffmpeg)), file,
                             imageRunLimit, maximumPreviewBytes, deadline, helperEpoch);
        } catch (const std::exception&) {
            continue;
        }
        if (std::optional<ThumbnailResult> result = verified(output, media, artwork, key))
            return result;
    }

    if (!mayProceed(deadline, helperEpoch))
        return std::nullopt;
    const bool video = media.node.upnpClass == u"object.item.videoItem";
    const std::optional<ContainerTracks> header = headerTracks(media, deadline, helperEpoch);

    // Where ffprobe has to run, the frame at the remembered position does not wait for it: the
    // probed duration moves that frame only when the position lies in the file's last tenth of
    // a second or beyond, so the grab starts beside the probe and is used unless it moved.
    std::optional<ThumbnailAttempt> early;
    std::future<QByteArray> earlyFrame;
    if (!header && position && video) {
        early = plannedAttempts(media.mime(), media.node.upnpClass, position, {}, std::nullopt).first();
        earlyFrame = std::async(std::launch::async, [&] { return frame(media, *early, deadline, helperEpoch); });
    }

    const QJsonObject probed = header ? header->probeFacts() : probe(media, deadline, helperEpoch);
    const QJsonArray streams = probed.value(u"streams"_s).toArray();
    const QJsonObject format = probed.value(u"format"_s).toObject();
    QList<ThumbnailAttempt> attempts =
        plannedAttempts(media.mime(), media.node.upnpClass, position, streams, duration(format));
    // A file whose header names no video track has no frame to grab (and, as the header
    // answers only without cover art or attachments, no picture of its own either).
    if (header && std::none_of(header->tracks.begin(), header->tracks.end(),
                               [](const ContainerTracks::Track& track) { return track.type == u"video"; }))
        attempts.clear();

    // A cover stored inside the file stands for a video nobody has watched yet.
    if (!position) {
        const auto cover = std::find_if(streams.begin(), streams.end(),
                                        [](const QJsonValue& stream) { return isCoverAttachment(stream.toObject()); });
        if (cover != streams.end()) {
            std::optional<QByteArray> bytes;
            try {
                bytes = attachmentPreview(media, (*cover).toObject(), deadline, helperEpoch);
            } catch (const std::exception&) {
                // No usable cover: the frames follow.
            }
            if (bytes)
                return verified(*bytes, media, artwork, key);
        }
    }

    for (const ThumbnailAttempt& attempt : attempts) {
        if (!mayProceed(deadline, helperEpoch))
            return std::nullopt;
        const QByteArray output = earlyFrame.valid() && attempt == *early ? earlyFrame.get()
                                                                          : frame(media, attempt, deadline, helperEpoch);
        if (std::optional<ThumbnailResult> result = verified(output, media, artwork, key))
            return result;
    }
    return std::nullopt;
}

QByteArray ThumbnailService::frame(const ResolvedMedia& media, const ThumbnailAttempt& attempt, Deadline deadline,
                                   std::uint64_t helperEpoch)
{
    try {
        const OpenMediaFile file = m_library.openFile(media.id());
        if (file.media().etag != media.etag)
            return {};
        return runTool(MediaTool::ffmpeg, frameGrabArguments(attempt, m_helpers->inputArguments(MediaTool::ffmpeg)),
                       file, imageRunLimit, maximumPreviewBytes, deadline, helperEpoch);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<ContainerTracks> ThumbnailService::headerTracks(const ResolvedMedia& media, Deadline deadline,
                                                              std::uint64_t helperEpoch)
{
    // A few positioned reads of the file's own MP4 or Matroska header, where it names every
    // track as ffprobe would, tell what a tool start of a few hundred milliseconds tells.
    const OpenMediaFile file = openUnchanged(media);
    struct stat info {};
    if (::fstat(file.descriptor(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return ContainerTracks::read(file.descriptor(), std::uint64_t(info.st_size), [&] {
        if (!mayProceed(deadline, helperEpoch))
            fail(MediaHelperError::cancelled);
    });
}

QJsonObject ThumbnailService::probe(const ResolvedMedia& media, Deadline deadline, std::uint64_t helperEpoch)
{
    QByteArray output;
    {
        const OpenMediaFile file = openUnchanged(media);
        output = runTool(MediaTool::ffprobe, probeArguments(m_helpers->inputArguments(MediaTool::ffprobe)), file,
                         imageRunLimit, maximumProbeBytes, deadline, helperEpoch);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError)
        fail(MediaHelperError::failed);
    return document.isObject() ? document.object() : QJsonObject();
}

void ThumbnailService::ensureScratchFolder() const
{
    if (!m_privateParent.isEmpty())
        platform::ensurePrivateDirectory(m_privateParent);
    platform::ensurePrivateDirectory(m_directory);
}

QByteArray ThumbnailService::attachmentPreview(const ResolvedMedia& media, const QJsonObject& stream, Deadline deadline,
                                               std::uint64_t helperEpoch)
{
    const std::optional<qint64> index = integerValue(stream.value(u"index"_s));
    if (!index || *index < 0 || *index > std::numeric_limits<int>::max())
        fail(MediaHelperError::failed);
    ensureScratchFolder();
    const QString coverPath = m_directory + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + u".cover"_s;
    // Removed on every way out, after the descriptor below is closed.
    struct RemoveFile {
        QByteArray path;
        ~RemoveFile() { ::unlink(path.constData()); }
    } removeCover{QFile::encodeName(coverPath)};

    {
        const OpenMediaFile file = openUnchanged(media);
        try {
            runTool(MediaTool::ffmpeg, coverDumpArguments(int(*index), coverPath, m_helpers->inputArguments(MediaTool::ffmpeg)),
                    file, coverRunLimit, maximumPreviewBytes, deadline, helperEpoch);
        } catch (const std::exception&) {
            // ffmpeg may complain after writing the attachment: what it left is checked below.
        }
    }

    // Opened first and checked through the descriptor, so the file checked is the file read.
    UniqueFd cover(::open(removeCover.path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!cover)
        throw std::system_error(errno, std::generic_category(), "open cover");
    struct stat info {};
    if (::fstat(cover.get(), &info) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat cover");
    if (!S_ISREG(info.st_mode) || info.st_size < 1 || info.st_size > maximumCoverBytes)
        fail(MediaHelperError::tooLarge);
    return runTool(MediaTool::ffmpeg, coverConversionArguments(m_helpers->inputArguments(MediaTool::ffmpeg)), cover.get(),
                   coverRunLimit, maximumPreviewBytes, deadline, helperEpoch);
}

std::optional<ThumbnailResult> ThumbnailService::verified(const QByteArray& bytes, const ResolvedMedia& media,
                                                          const QList<MediaArtwork>& artwork, const QString& key)
{
    // A complete JPEG: start and end markers, within the size cap.
    if (bytes.isEmpty() || bytes.size() > maximumPreviewBytes || !bytes.startsWith("\xFF\xD8") || !bytes.endsWith("\xFF\xD9"))
        return std::nullopt;
    const ResolvedMedia now = m_library.resolveFile(media.id());
    if (now.etag != media.etag || candidatesOrNone(media.id()) != artwork)
        return std::nullopt;
    return ThumbnailResult{bytes, u"image/jpeg"_s, u'"' + key + u'"'};
}

} // namespace corvane
