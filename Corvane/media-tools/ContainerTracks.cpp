#include "Corvane/media-tools/ContainerTracks.h"

#include <QJsonArray>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using Track = ContainerTracks::Track;

constexpr std::uint64_t fourCC(const char (&text)[5])
{
    return (std::uint64_t(std::uint8_t(text[0])) << 24) | (std::uint64_t(std::uint8_t(text[1])) << 16)
        | (std::uint64_t(std::uint8_t(text[2])) << 8) | std::uint64_t(std::uint8_t(text[3]));
}

std::uint64_t bigEndian(const QByteArray& bytes, qsizetype from, qsizetype count)
{
    std::uint64_t value = 0;
    for (qsizetype i = from; i < from + count; ++i)
        value = (value << 8) | std::uint8_t(bytes[i]);
    return value;
}

// The duration as ffprobe reports it: libavformat keeps it in whole microseconds, and ffprobe
// prints those as seconds with six decimals. Matching that to the last digit keeps every
// position computed from it (the middle frame, the last tenth of a second) what it would be
// after an ffprobe run.
std::optional<double> probedSeconds(std::int64_t microseconds)
{
    if (microseconds <= 0)
        return std::nullopt;
    return QString::asprintf("%f", double(microseconds) * (1.0 / 1000000)).toDouble();
}

// libavformat's rescaling of the movie header's duration: rounded to the nearest microsecond,
// halves away from zero.
std::optional<double> mp4Seconds(std::uint64_t duration, std::uint64_t scale)
{
    const unsigned __int128 microseconds = ((unsigned __int128)duration * 1000000 + scale / 2) / scale;
    if (microseconds > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return probedSeconds(std::int64_t(microseconds));
}

// libavformat's conversion of a Matroska duration (in units of the timestamp scale, in
// nanoseconds): computed in floating point, then cut to whole microseconds.
std::optional<double> matroskaSeconds(double duration, std::uint64_t scale)
{
    const double microseconds = duration * double(scale) * 1000 / 1000000;
    if (!(microseconds < 9.0e18))
        return std::nullopt;
    return probedSeconds(std::int64_t(microseconds));
}

// ---- MP4 ----------------------------------------------------------------------------------------

// Sample entries named by their type alone, with the handler their track must have.
struct SampleEntryName {
    std::uint64_t type;
    const char* kind;
    const char* codec;
};

constexpr SampleEntryName sampleEntries[] = {
    {fourCC("avc1"), "video", "h264"},  {fourCC("avc3"), "video", "h264"},   {fourCC("hvc1"), "video", "hevc"},
    {fourCC("hev1"), "video", "hevc"},  {fourCC("av01"), "video", "av1"},    {fourCC("vp09"), "video", "vp9"},
    {fourCC("vp08"), "video", "vp8"},   {fourCC("apch"), "video", "prores"}, {fourCC("apcn"), "video", "prores"},
    {fourCC("apcs"), "video", "prores"}, {fourCC("apco"), "video", "prores"}, {fourCC("ap4h"), "video", "prores"},
    {fourCC("ap4x"), "video", "prores"}, {fourCC("ac-3"), "audio", "ac3"},   {fourCC("ec-3"), "audio", "eac3"},
    {fourCC("Opus"), "audio", "opus"},  {fourCC("fLaC"), "audio", "flac"},   {fourCC("alac"), "audio", "alac"},
    {fourCC("tx3g"), "subtitle", "mov_text"},
};

constexpr std::uint64_t ftyp = fourCC("ftyp");
constexpr std::uint64_t moov = fourCC("moov");
constexpr std::uint64_t moof = fourCC("moof");
constexpr std::uint64_t mvex = fourCC("mvex");
constexpr std::uint64_t mvhd = fourCC("mvhd");
constexpr std::uint64_t trak = fourCC("trak");
constexpr std::uint64_t mdia = fourCC("mdia");
constexpr std::uint64_t hdlr = fourCC("hdlr");
constexpr std::uint64_t minf = fourCC("minf");
constexpr std::uint64_t stbl = fourCC("stbl");
constexpr std::uint64_t stsd = fourCC("stsd");
constexpr std::uint64_t udta = fourCC("udta");
constexpr std::uint64_t meta = fourCC("meta");
constexpr std::uint64_t ilst = fourCC("ilst");
constexpr std::uint64_t covr = fourCC("covr");
constexpr std::uint64_t esds = fourCC("esds");
constexpr std::uint64_t wave = fourCC("wave");
constexpr std::uint64_t mp4a = fourCC("mp4a");
constexpr std::uint64_t mp4v = fourCC("mp4v");
constexpr std::uint64_t vide = fourCC("vide");
constexpr std::uint64_t soun = fourCC("soun");

// Calls `visit` for each box from `from` to `to`; a tail too short for a box header (some
// writers pad with zeros) ends the list, as it does for ffmpeg. `visit` returns false to stop.
template <typename Visit>
void forEachBox(IndexReader& reader, std::uint64_t from, std::uint64_t to, Visit&& visit)
{
    for (std::uint64_t offset = from; offset < to && to - offset >= 8;) {
        const IndexElement box = reader.atom(offset, to);
        if (!visit(box))
            return;
        offset = box.end;
    }
}

std::optional<IndexElement> firstChild(IndexReader& reader, std::uint64_t from, std::uint64_t to, std::uint64_t type)
{
    std::optional<IndexElement> found;
    forEachBox(reader, from, to, [&](const IndexElement& box) {
        if (box.id == type)
            found = box;
        return !found;
    });
    return found;
}

// The object type of an "esds" (MPEG-4 ES descriptor, then its decoder configuration).
std::optional<std::uint8_t> objectType(IndexReader& reader, const IndexElement& box)
{
    const std::uint64_t length = std::min<std::uint64_t>(box.end - box.payload, 64);
    if (length < 8)
        return std::nullopt;
    const QByteArray data = reader.bytes(box.payload, length);
    qsizetype at = 4; // version and flags
    const auto descriptor = [&](int tag) -> bool {
        if (at >= data.size() || std::uint8_t(data[at]) != tag)
            return false;
        ++at;
        for (int i = 0; i < 4 && at < data.size(); ++i) { // up to four length bytes
            if (!(std::uint8_t(data[at++]) & 0x80))
                return true;
        }
        return false;
    };
    if (!descriptor(0x03) || at + 3 > data.size())
        return std::nullopt;
    const std::uint8_t flags = std::uint8_t(data[at + 2]);
    at += 3; // ES_ID, flags
    if (flags & 0x80)
        at += 2;
    if (flags & 0x40 && at < data.size())
        at += 1 + std::uint8_t(data[at]);
    if (flags & 0x20)
        at += 2;
    if (!descriptor(0x04) || at >= data.size())
        return std::nullopt;
    return std::uint8_t(data[at]);
}

// The codec of an "mp4a" or "mp4v" entry, by the object type in its "esds" (for QuickTime
// sound entries, possibly inside a "wave" box).
std::optional<Track> describedByObjectType(IndexReader& reader, const IndexElement& entry, bool audio)
{
    std::uint64_t children = entry.payload + 78; // after a visual sample entry's fields
    if (audio) {
        if (entry.end - entry.payload < 10)
            return std::nullopt;
        const std::uint64_t version = bigEndian(reader.bytes(entry.payload + 8, 2), 0, 2);
        if (version > 2)
            return std::nullopt;
        children = entry.payload + 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
    }
    if (children >= entry.end)
        return std::nullopt;
    std::optional<IndexElement> descriptor = firstChild(reader, children, entry.end, esds);
    if (!descriptor && audio) {
        if (const std::optional<IndexElement> quickTime = firstChild(reader, children, entry.end, wave))
            descriptor = firstChild(reader, quickTime->payload, quickTime->end, esds);
    }
    if (!descriptor)
        return std::nullopt;
    const std::optional<std::uint8_t> type = objectType(reader, *descriptor);
    if (!type)
        return std::nullopt;
    if (audio && (*type == 0x40 || *type == 0x66 || *type == 0x67 || *type == 0x68))
        return Track{u"audio"_s, u"aac"_s};
    if (audio && (*type == 0x69 || *type == 0x6B))
        return Track{u"audio"_s, u"mp3"_s};
    if (!audio && *type == 0x20)
        return Track{u"video"_s, u"mpeg4"_s};
    return std::nullopt;
}

std::optional<Track> mp4Track(IndexReader& reader, const IndexElement& track)
{
    const std::optional<IndexElement> media = firstChild(reader, track.payload, track.end, mdia);
    if (!media)
        return std::nullopt;
    std::optional<std::uint64_t> handler;
    std::optional<IndexElement> sampleDescriptions;
    forEachBox(reader, media->payload, media->end, [&](const IndexElement& box) {
        if (box.id == hdlr && box.end - box.payload >= 12) {
            handler = bigEndian(reader.bytes(box.payload + 8, 4), 0, 4);
        } else if (box.id == minf) {
            if (const std::optional<IndexElement> table = firstChild(reader, box.payload, box.end, stbl))
                sampleDescriptions = firstChild(reader, table->payload, table->end, stsd);
        }
        return true;
    });
    if (!handler || !sampleDescriptions || sampleDescriptions->end - sampleDescriptions->payload < 16)
        return std::nullopt;
    if (bigEndian(reader.bytes(sampleDescriptions->payload + 4, 4), 0, 4) < 1)
        return std::nullopt; // no sample entry
    const IndexElement entry = reader.atom(sampleDescriptions->payload + 8, sampleDescriptions->end);
    std::optional<Track> named;
    if (entry.id == mp4a || entry.id == mp4v) {
        named = describedByObjectType(reader, entry, entry.id == mp4a);
    } else {
        for (const SampleEntryName& known : sampleEntries) {
            if (known.type == entry.id)
                named = Track{QString::fromLatin1(known.kind), QString::fromLatin1(known.codec)};
        }
    }
    // ffmpeg takes a track's kind from its handler first; a codec under another handler is
    // left to ffprobe.
    if (!named)
        return std::nullopt;
    const bool fits = named->type == u"video"_s ? *handler == vide
        : named->type == u"audio"_s            ? *handler == soun
                                               : *handler != vide && *handler != soun;
    return fits ? named : std::nullopt;
}

// Cover art in "meta"/"ilst" ("meta" is a full box in MP4 and a plain one in QuickTime).
bool hasCoverArt(IndexReader& reader, const IndexElement& metadata)
{
    if (metadata.end - metadata.payload < 8)
        return false;
    const bool fullBox = bigEndian(reader.bytes(metadata.payload, 4), 0, 4) == 0;
    const std::optional<IndexElement> items =
        firstChild(reader, metadata.payload + (fullBox ? 4 : 0), metadata.end, ilst);
    return items && firstChild(reader, items->payload, items->end, covr).has_value();
}

std::optional<ContainerTracks> readMP4(IndexReader& reader, std::uint64_t size)
{
    if (reader.atom(0, size).id != ftyp)
        return std::nullopt;
    std::optional<IndexElement> movie;
    bool fragmented = false;
    forEachBox(reader, 0, size, [&](const IndexElement& box) {
        if (box.id == moov)
            movie = box;
        fragmented = fragmented || box.id == moof;
        return !movie && !fragmented;
    });
    if (!movie || fragmented)
        return std::nullopt;

    ContainerTracks result;
    result.formats = {u"mov"_s, u"mp4"_s, u"m4a"_s, u"3gp"_s, u"3g2"_s, u"mj2"_s};
    bool described = true;
    forEachBox(reader, movie->payload, movie->end, [&](const IndexElement& box) {
        if (box.id == mvhd && box.end - box.payload >= 32) {
            const QByteArray header = reader.bytes(box.payload, 32);
            const bool wide = header[0] == 1;
            const std::uint64_t scale = bigEndian(header, wide ? 20 : 12, 4);
            const std::uint64_t duration = bigEndian(header, wide ? 24 : 16, wide ? 8 : 4);
            if (scale > 0 && duration > 0 && duration != (wide ? ~std::uint64_t(0) : 0xFFFFFFFFu))
                result.seconds = mp4Seconds(duration, scale);
        } else if (box.id == trak) {
            const std::optional<Track> track = mp4Track(reader, box);
            described = track.has_value();
            if (track)
                result.tracks.append(*track);
        } else if (box.id == mvex) {
            described = false;
        } else if (box.id == udta) {
            if (const std::optional<IndexElement> metadata = firstChild(reader, box.payload, box.end, meta))
                described = !hasCoverArt(reader, *metadata);
        } else if (box.id == meta) {
            described = !hasCoverArt(reader, box);
        }
        return described;
    });
    if (!described)
        return std::nullopt;
    return result;
}

// ---- Matroska -----------------------------------------------------------------------------------

constexpr std::uint64_t ebmlID = 0x1A45DFA3;
constexpr std::uint64_t docTypeID = 0x4282;
constexpr std::uint64_t segmentID = 0x18538067;
constexpr std::uint64_t clusterID = 0x1F43B675;
constexpr std::uint64_t seekHeadID = 0x114D9B74;
constexpr std::uint64_t seekID = 0x4DBB;
constexpr std::uint64_t seekIDID = 0x53AB;
constexpr std::uint64_t infoID = 0x1549A966;
constexpr std::uint64_t timecodeScaleID = 0x2AD7B1;
constexpr std::uint64_t durationID = 0x4489;
constexpr std::uint64_t tracksID = 0x1654AE6B;
constexpr std::uint64_t trackEntryID = 0xAE;
constexpr std::uint64_t trackTypeID = 0x83;
constexpr std::uint64_t codecIDID = 0x86;
constexpr std::uint64_t attachmentsID = 0x1941A469;

// Codec ids as ffmpeg's Matroska reader names them; "A_AAC" also stands for its profile forms
// ("A_AAC/MPEG4/LC" and the like), which ffmpeg matches by prefix.
struct CodecIDName {
    const char* id;
    std::uint64_t trackType;
    const char* codec;
};

constexpr CodecIDName codecIDs[] = {
    {"V_MPEG4/ISO/AVC", 1, "h264"},   {"V_MPEGH/ISO/HEVC", 1, "hevc"}, {"V_AV1", 1, "av1"},
    {"V_VP8", 1, "vp8"},              {"V_VP9", 1, "vp9"},             {"V_MPEG4/ISO/ASP", 1, "mpeg4"},
    {"V_MPEG4/ISO/SP", 1, "mpeg4"},   {"V_MPEG4/ISO/AP", 1, "mpeg4"},  {"V_MPEG2", 1, "mpeg2video"},
    {"V_MPEG1", 1, "mpeg1video"},     {"V_PRORES", 1, "prores"},       {"V_THEORA", 1, "theora"},
    {"A_AC3", 2, "ac3"},              {"A_EAC3", 2, "eac3"},           {"A_DTS", 2, "dts"},
    {"A_MPEG/L3", 2, "mp3"},          {"A_MPEG/L2", 2, "mp2"},         {"A_OPUS", 2, "opus"},
    {"A_VORBIS", 2, "vorbis"},        {"A_FLAC", 2, "flac"},           {"A_TRUEHD", 2, "truehd"},
    {"A_ALAC", 2, "alac"},            {"S_TEXT/UTF8", 17, "subrip"},   {"S_TEXT/ASS", 17, "ass"},
    {"S_TEXT/SSA", 17, "ass"},        {"S_ASS", 17, "ass"},            {"S_SSA", 17, "ass"},
    {"S_VOBSUB", 17, "dvd_subtitle"}, {"S_HDMV/PGS", 17, "hdmv_pgs_subtitle"},
    {"S_TEXT/WEBVTT", 17, "webvtt"},  {"D_WEBVTT/SUBTITLES", 17, "webvtt"},
};

template <typename Visit>
void forEachElement(IndexReader& reader, std::uint64_t from, std::uint64_t to, Visit&& visit)
{
    for (std::uint64_t offset = from; offset < to;) {
        const IndexElement element = reader.element(offset, to);
        if (!visit(element))
            return;
        offset = element.end;
    }
}

std::uint64_t unsignedValue(IndexReader& reader, const IndexElement& element)
{
    const std::uint64_t length = element.end - element.payload;
    if (length > 8)
        throw IndexError::malformed;
    return length == 0 ? 0 : bigEndian(reader.bytes(element.payload, length), 0, qsizetype(length));
}

QByteArray stringValue(IndexReader& reader, const IndexElement& element, std::uint64_t longest)
{
    const std::uint64_t length = element.end - element.payload;
    if (length > longest)
        throw IndexError::malformed;
    QByteArray text = length == 0 ? QByteArray() : reader.bytes(element.payload, length);
    if (const qsizetype nul = text.indexOf('\0'); nul >= 0)
        text.truncate(nul); // EBML strings may be padded with zeros
    return text;
}

std::optional<double> floatValue(IndexReader& reader, const IndexElement& element)
{
    const std::uint64_t length = element.end - element.payload;
    if (length == 4)
        return double(std::bit_cast<float>(std::uint32_t(unsignedValue(reader, element))));
    if (length == 8)
        return std::bit_cast<double>(unsignedValue(reader, element));
    return std::nullopt;
}

std::optional<Track> matroskaTrack(IndexReader& reader, const IndexElement& entry)
{
    std::uint64_t type = 0;
    QByteArray codec;
    forEachElement(reader, entry.payload, entry.end, [&](const IndexElement& child) {
        if (child.id == trackTypeID)
            type = unsignedValue(reader, child);
        else if (child.id == codecIDID)
            codec = stringValue(reader, child, 64);
        return true;
    });
    const char* kind = type == 1 ? "video" : type == 2 ? "audio" : type == 17 ? "subtitle" : nullptr;
    if (!kind)
        return std::nullopt;
    if (type == 2 && (codec == "A_AAC" || codec.startsWith("A_AAC/")))
        return Track{u"audio"_s, u"aac"_s};
    for (const CodecIDName& known : codecIDs) {
        if (known.trackType == type && codec == known.id)
            return Track{QString::fromLatin1(kind), QString::fromLatin1(known.codec)};
    }
    return std::nullopt;
}

std::optional<ContainerTracks> readMatroska(IndexReader& reader, std::uint64_t size)
{
    const IndexElement head = reader.element(0, size);
    if (head.id != ebmlID || head.unknownSize)
        return std::nullopt;
    QByteArray docType;
    forEachElement(reader, head.payload, head.end, [&](const IndexElement& child) {
        if (child.id == docTypeID)
            docType = stringValue(reader, child, 32);
        return true;
    });
    if (docType != "matroska" && docType != "webm")
        return std::nullopt;
    std::optional<IndexElement> segment;
    forEachElement(reader, head.end, size, [&](const IndexElement& element) {
        if (element.id == segmentID)
            segment = element;
        return !segment;
    });
    if (!segment)
        return std::nullopt;

    ContainerTracks result;
    result.formats = {u"matroska"_s, u"webm"_s};
    bool described = true;
    bool tracksSeen = false;
    std::uint64_t scale = 1000000;
    std::optional<double> duration;
    forEachElement(reader, segment->payload, segment->end, [&](const IndexElement& child) {
        if (child.id == clusterID)
            return false;
        if ((child.id == infoID || child.id == tracksID || child.id == seekHeadID) && child.unknownSize) {
            described = false;
        } else if (child.id == attachmentsID) {
            described = false;
        } else if (child.id == seekHeadID) {
            forEachElement(reader, child.payload, child.end, [&](const IndexElement& seek) {
                if (seek.id == seekID) {
                    forEachElement(reader, seek.payload, seek.end, [&](const IndexElement& field) {
                        if (field.id == seekIDID && unsignedValue(reader, field) == attachmentsID)
                            described = false;
                        return described;
                    });
                }
                return described;
            });
        } else if (child.id == infoID) {
            forEachElement(reader, child.payload, child.end, [&](const IndexElement& field) {
                if (field.id == timecodeScaleID)
                    scale = unsignedValue(reader, field);
                else if (field.id == durationID)
                    duration = floatValue(reader, field);
                return true;
            });
        } else if (child.id == tracksID) {
            tracksSeen = true;
            forEachElement(reader, child.payload, child.end, [&](const IndexElement& entry) {
                if (entry.id == trackEntryID) {
                    const std::optional<Track> track = entry.unknownSize ? std::nullopt : matroskaTrack(reader, entry);
                    described = track.has_value();
                    if (track)
                        result.tracks.append(*track);
                }
                return described;
            });
        }
        return described;
    });
    if (!described || !tracksSeen)
        return std::nullopt;
    if (duration && std::isfinite(*duration) && *duration > 0 && scale > 0)
        result.seconds = matroskaSeconds(*duration, scale);
    return result;
}

} // namespace

std::optional<ContainerTracks> ContainerTracks::read(IndexReader& reader, std::uint64_t size)
{
    if (size < 8)
        return std::nullopt;
    const QByteArray start = reader.bytes(0, 8);
    std::optional<ContainerTracks> found;
    if (start.mid(4, 4) == "ftyp")
        found = readMP4(reader, size);
    else if (bigEndian(start, 0, 4) == ebmlID)
        found = readMatroska(reader, size);
    // Without a duration the caller would lose what ffprobe estimates from the packets, and a
    // file without tracks is for ffprobe to judge.
    if (found && (found->tracks.isEmpty() || !found->seconds || !std::isfinite(*found->seconds)))
        return std::nullopt;
    return found;
}

std::optional<ContainerTracks> ContainerTracks::read(int descriptor, std::uint64_t size,
                                                     const IndexReader::Check& check)
{
    IndexReader reader(descriptor, check);
    try {
        return read(reader, size);
    } catch (IndexError) {
        return std::nullopt;
    }
}

QJsonObject ContainerTracks::probeFacts() const
{
    QJsonArray streams;
    for (qsizetype i = 0; i < tracks.size(); ++i)
        streams.append(QJsonObject{{u"index"_s, int(i)}, {u"codec_type"_s, tracks[i].type},
                                   {u"codec_name"_s, tracks[i].codec}});
    QJsonObject format{{u"format_name"_s, formats.join(u',')}};
    if (seconds)
        format.insert(u"duration"_s, QString::number(*seconds, 'f', 6));
    return QJsonObject{{u"format"_s, format}, {u"streams"_s, streams}};
}

} // namespace corvane
