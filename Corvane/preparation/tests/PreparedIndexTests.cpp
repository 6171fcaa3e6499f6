// The front-index check: ffmpeg's outputs made at test time are judged as a player would meet
// them, and hand-built structures show each rule (and each refusal) on its own.

#include "Corvane/preparation/PreparedIndex.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/MediaPreparationError.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

// Runs byte strings through PreparedIndex::hasFrontIndex and folds its answer, or the failure it
// throws, into one Verdict that tables of cases can compare. Bytes come from ffmpeg fixtures read
// back whole, or from small builders that nest from the inside out: box and track feed faststart
// for MP4, element and uinteger feed matroska. The builders work out real positions, so a case can
// break one thing while the rest of the structure stays valid. The tests share no state, and each
// judge call has its own in-memory file.
enum class Verdict { front, notFront, invalid, cancelled };

// Gives the text that EXPECT_STREQ compares, so a failing case prints "notFront" rather than a
// bare number.
const char* name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::front: return "front";
    case Verdict::notFront: return "notFront";
    case Verdict::invalid: return "invalid";
    case Verdict::cancelled: return "cancelled";
    }
    return "?";
}

// A MediaPreparationError other than invalidIndex is reported as cancelled, whatever its code; an
// exception of another type leaves this function and fails the test.
Verdict judge(const QByteArray& bytes, bool mp4, const PreparedIndex::Check& check = {})
{
    // The write below leaves the file offset at the end and nothing rewinds it, so the check
    // cannot count on starting at the descriptor's current position. The memory goes away when
    // UniqueFd closes the descriptor.
    const UniqueFd fd(::memfd_create("copy", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), bytes.constData(), size_t(bytes.size())), bytes.size());
    try {
        return PreparedIndex::hasFrontIndex(fd.get(), std::uint64_t(bytes.size()), mp4, check) ? Verdict::front
                                                                                                : Verdict::notFront;
    } catch (const Failure<MediaPreparationError>& failure) {
        return failure.code() == MediaPreparationError::invalidIndex ? Verdict::invalid : Verdict::cancelled;
    }
}

Verdict judgeFile(const QString& path, bool mp4)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return judge(file.readAll(), mp4);
}

// ---- MP4 building -------------------------------------------------------------------------

QByteArray be32(quint32 value)
{
    QByteArray out(4, 0);
    // The highest byte goes first: 0x200 becomes 00 00 02 00.
    for (int i = 0; i < 4; ++i)
        out[i] = char(value >> (24 - 8 * i));
    return out;
}

QByteArray be64(quint64 value)
{
    return be32(quint32(value >> 32)) + be32(quint32(value));
}

// The size counts its own 8 header bytes, so a 64-byte payload gives 72 and an empty one gives 8.
// `type` must have four characters.
QByteArray box(const char* type, const QByteArray& payload)
{
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

QByteArray chunkOffsets(const QList<quint64>& offsets, bool wide = false)
{
    // Four zero bytes of version and flags, then the entry count. The count therefore starts 8
    // bytes after the start of the type text, which the "entry count" case uses to overwrite it.
    QByteArray payload = be32(0) + be32(quint32(offsets.size()));
    for (const quint64 offset : offsets)
        payload += wide ? be64(offset) : be32(quint32(offset));
    return box(wide ? "co64" : "stco", payload);
}

QByteArray track(const QByteArray& table)
{
    return box("trak", box("mdia", box("minf", box("stbl", table))));
}

// "ftyp", then a "moov" whose tracks point at `offsets` (relative to the media payload, or
// absolute when `absolute`), then an "mdat" of 64 bytes.
QByteArray faststart(const QList<qint64>& relative, bool wide = false, int tracks = 1)
{
    const QByteArray ftyp = box("ftyp", "isom" + be32(0x200));
    // Called twice: once to learn the moov's size, then with the true start of the media. A
    // negative relative offset wraps in the first call, which does no harm because that result is
    // only measured.
    auto build = [&](quint64 mediaStart) {
        QList<quint64> offsets;
        for (const qint64 r : relative)
            offsets.append(quint64(qint64(mediaStart) + r));
        QByteArray tracksBytes;
        for (int i = 0; i < tracks; ++i)
            tracksBytes += track(chunkOffsets(offsets, wide));
        return box("moov", tracksBytes);
    };
    // The size depends on the number of entries and their width, not on their values, so the guess
    // is as long as the final moov.
    const QByteArray moovGuess = build(0);
    // The last 8 bytes are the mdat header. For faststart({0}) the ftyp has 16 bytes and the moov
    // 60, so the media starts at 84.
    const quint64 mediaStart = quint64(ftyp.size() + moovGuess.size() + 8);
    return ftyp + build(mediaStart) + box("mdat", QByteArray(64, 'm'));
}

TEST(PreparedIndexTest, FFmpegOutputsAreJudgedAsPlayersMeetThem)
{
    TemporaryFolder folder;
    const struct {
        MediaFixture kind;
        bool mp4;
        Verdict expected;
    } cases[] = {
        {MediaFixture::mp4IndexAtFront, true, Verdict::front},
        {MediaFixture::mp4IndexAtEnd, true, Verdict::notFront},
        {MediaFixture::fragmentedMP4, true, Verdict::notFront},
        {MediaFixture::matroskaCuesAtEnd, false, Verdict::notFront},
        {MediaFixture::matroskaCuesInFront, false, Verdict::front},
        {MediaFixture::matroskaLive, false, Verdict::notFront},
    };
    int index = 0;
    // The names carry no extension, so the `mp4` flag alone tells the check which format to
    // expect.
    for (const auto& c : cases) {
        const QString path = folder.filePath(u"fixture-%1"_s.arg(index++));
        makeMediaFixture(c.kind, path);
        EXPECT_STREQ(name(judgeFile(path, c.mp4)), name(c.expected)) << "fixture " << int(c.kind);
    }
}

TEST(PreparedIndexTest, MP4StructuresFollowTheFrontRules)
{
    const QByteArray ftyp = box("ftyp", "isom" + be32(0x200));
    const QByteArray valid = faststart({0, 16, 63});
    const QByteArray mdat = box("mdat", QByteArray(64, 'm'));
    // The offset points at the first payload byte of the mdat, so it is valid and the order of the
    // boxes is what decides the verdict.
    const QByteArray moovAfter = ftyp + mdat + box("moov", track(chunkOffsets({quint64(ftyp.size() + 8)})));
    const QByteArray sizeZeroMdat = [&] {
        QByteArray bytes = faststart({0});
        // The mdat is the last 72 bytes: 8 of header and 64 of payload. Its first four hold the
        // size.
        bytes.replace(bytes.size() - 72, 4, be32(0)); // the mdat runs to the end of the file
        return bytes;
    }();
    // A size of 1 announces a 64-bit size after the type. That header alone takes 16 bytes, so 12
    // is impossible.
    QByteArray shortLarge = ftyp + be32(1) + QByteArray("free") + be64(12) + QByteArray(8, 0);
    // Claims 4096 bytes where 16 remain.
    QByteArray oversized = ftyp + be32(4096) + QByteArray("free") + QByteArray(8, 0);
    QByteArray countTooLarge = faststart({0});
    // The table keeps room for one entry while its count claims 1000.
    countTooLarge.replace(countTooLarge.indexOf("stco") + 8, 4, be32(1000));
    const QByteArray secondMdat = [&] {
        // The first payload covers 0 to 63 and the second mdat's header 64 to 71, so 72 is the
        // second payload's first byte.
        QByteArray bytes = faststart({64 + 8}); // into the payload of an mdat after the first
        return bytes + box("mdat", QByteArray(16, 'n'));
    }();

    // The verdicts separate two kinds of refusal: notFront is for files that can be read but lack
    // a usable index in front, invalid for sizes, counts or offsets that contradict the file. The
    // limits are tested on both sides: relative offset 63 is the last byte of the media and
    // passes, while 64 and -1 do not.
    const struct {
        const char* what;
        QByteArray bytes;
        Verdict expected;
    } cases[] = {
        {"moov before a non-empty mdat, offsets inside it", valid, Verdict::front},
        {"64-bit chunk offsets", faststart({0, 40}, true), Verdict::front},
        {"two tracks", faststart({8}, false, 2), Verdict::front},
        {"mdat of size 0 runs to the end", sizeZeroMdat, Verdict::front},
        {"mdat before moov", moovAfter, Verdict::notFront},
        {"moov without mdat", ftyp + box("moov", track(chunkOffsets({1}))), Verdict::notFront},
        {"empty mdat", ftyp + box("moov", track(chunkOffsets({}))) + box("mdat", {}), Verdict::notFront},
        {"moov without trak", ftyp + box("moov", box("mvhd", QByteArray(100, 0))) + mdat, Verdict::notFront},
        {"empty chunk-offset table (fragmented)", faststart({}), Verdict::notFront},
        {"offset before the media payload", faststart({-1}), Verdict::invalid},
        {"offset at the media end", faststart({64}), Verdict::invalid},
        {"offset into a second mdat", secondMdat, Verdict::invalid},
        {"64-bit size below 16", shortLarge, Verdict::invalid},
        {"box larger than the file", oversized, Verdict::invalid},
        {"entry count larger than the table", countTooLarge, Verdict::invalid},
        {"truncated header", ftyp + QByteArray(5, 0), Verdict::invalid},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(name(judge(c.bytes, true)), name(c.expected)) << c.what;
}

TEST(PreparedIndexTest, TheCheckStopsALongChunkTableAtTheNextBlock)
{
    // At 4 bytes each the entries fill 400,000 bytes, long enough for the check to call back many
    // times. They all point at the first media byte, so the table itself is valid.
    QList<qint64> offsets(100000, 0);
    const QByteArray bytes = faststart(offsets);
    int calls = 0;
    int callsAtStop = 0;
    const Verdict verdict = judge(bytes, true, [&] {
        // The ninth call throws. `callsAtStop` would stay 0 if the table were read with fewer
        // calls.
        if (++calls == 9) {
            callsAtStop = calls;
            throw Failure(MediaPreparationError::cancelled);
        }
    });
    EXPECT_STREQ(name(verdict), name(Verdict::cancelled));
    EXPECT_EQ(callsAtStop, 9);
    // Without the callback the same bytes pass, so the stop came from the callback and not from
    // the structure.
    EXPECT_STREQ(name(judge(bytes, true)), name(Verdict::front));
}

// ---- Matroska building --------------------------------------------------------------------

QByteArray ebmlSize(quint64 size, int width = 0)
{
    // Width 0 picks the shortest form. A value with all its bits set is reserved for "unknown
    // size", hence the "- 1": 126 fits in one byte (FE), but 127 needs two (40 7F).
    if (width == 0) {
        width = 1;
        while (width < 8 && size >= (quint64(1) << (7 * width)) - 1)
            ++width;
    }
    QByteArray out(width, 0);
    for (int i = 0; i < width; ++i)
        out[width - 1 - i] = char(size >> (8 * i));
    // The position of the first set bit tells the reader the width: 0x80 for one byte, 0x01 for
    // eight.
    out[0] = char(quint8(out[0]) | quint8(0x80 >> (width - 1)));
    return out;
}

QByteArray idBytes(quint32 id)
{
    // The ids already contain their length marker, so dropping the leading zero bytes is enough:
    // 0xE7 becomes one byte, 0x4282 two.
    QByteArray out = be32(id);
    while (out.size() > 1 && out[0] == 0)
        out.remove(0, 1);
    return out;
}

QByteArray element(quint32 id, const QByteArray& payload)
{
    return idBytes(id) + ebmlSize(quint64(payload.size())) + payload;
}

QByteArray uinteger(quint32 id, quint64 value, int length = 1)
{
    // A length above 8 pads with zeros in front, so the value stays right and only the length
    // breaks the rule. A shorter length keeps the low bytes: 1000000 in three bytes is 0F 42 40.
    const QByteArray bytes = length > 8 ? QByteArray(length - 8, 0) + be64(value) : be64(value).right(length);
    return element(id, bytes);
}

// The defaults describe a valid cue, so each case names just the field it spoils.
struct CueSpec {
    bool time = true;
    int timeLength = 1;
    quint64 track = 1;
    std::optional<qint64> positionShift; // added to the real cluster position
    int positionLength = 4;
};

QByteArray ebmlHeader()
{
    return element(0x1A45DFA3, element(0x4282, "matroska"));
}

// EBML header, Segment { Info, Cues (or Void when `cues` is empty), Cluster }, or the Cues
// after the Cluster when `cuesLast`.
QByteArray matroska(const QList<CueSpec>& cues, bool cuesLast = false, bool unknownSegmentSize = false,
                    const QByteArray& clusterPayload = uinteger(0xE7, 0))
{
    const QByteArray info = element(0x1549A966, uinteger(0x2AD7B1, 1000000, 3));
    const QByteArray cluster = element(0x1F43B675, clusterPayload);
    // Takes the cluster's position counted from the start of the segment's data, not of the file.
    auto cuesElement = [&](quint64 clusterPosition) {
        QByteArray points;
        for (const CueSpec& spec : cues) {
            QByteArray point;
            if (spec.time)
                point += uinteger(0xB3, 0, spec.timeLength);
            const quint64 position = quint64(qint64(clusterPosition) + spec.positionShift.value_or(0));
            point += element(0xB7, uinteger(0xF7, spec.track) + uinteger(0xF1, position, spec.positionLength));
            points += element(0xBB, point);
        }
        return cues.isEmpty() ? element(0x1C53BB6B, element(0xEC, QByteArray(4, 0))) : element(0x1C53BB6B, points);
    };
    QByteArray body;
    if (cuesLast) {
        body = info + cluster + cuesElement(quint64(info.size()));
    } else {
        // Integers are written at a fixed length, so the Cues have the same size whatever position
        // they hold and can be measured with 0 first. With one default cue, Info takes 12 bytes
        // and Cues 21, which puts the cluster at 33.
        const qsizetype cuesSize = cuesElement(0).size();
        body = info + cuesElement(quint64(info.size() + cuesSize)) + cluster;
    }
    // All value bits set means an unknown size. The known size is also written in 8 bytes, so the
    // body starts at the same place in both forms.
    const QByteArray segmentSize = unknownSegmentSize ? QByteArray("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)
                                                      : ebmlSize(quint64(body.size()), 8);
    return ebmlHeader() + idBytes(0x18538067) + segmentSize + body;
}

TEST(PreparedIndexTest, MatroskaStructuresFollowTheFrontRules)
{
    // A position beyond the segment is notFront, while one that falls inside it but not on a
    // cluster's start is invalid. Integers of 9 bytes exceed the format's limit of 8, and an id
    // whose first byte is 08 would be longer than the four bytes allowed.
    const struct {
        const char* what;
        QByteArray bytes;
        Verdict expected;
    } cases[] = {
        {"cues before the first cluster", matroska({CueSpec{}}), Verdict::front},
        {"segment of unknown size", matroska({CueSpec{}}, false, true), Verdict::front},
        {"two cue points", matroska({CueSpec{}, CueSpec{.track = 2}}), Verdict::front},
        {"cues after the clusters", matroska({CueSpec{}}, true), Verdict::notFront},
        {"cues with only Void", matroska({}), Verdict::notFront},
        {"cue track 0", matroska({CueSpec{.track = 0}}), Verdict::notFront},
        {"cue without time", matroska({CueSpec{.time = false}}), Verdict::notFront},
        {"cue time of 9 bytes", matroska({CueSpec{.timeLength = 9}}), Verdict::invalid},
        {"cluster position of 9 bytes", matroska({CueSpec{.positionLength = 9}}), Verdict::invalid},
        {"position into the cluster's data", matroska({CueSpec{.positionShift = 2}}), Verdict::invalid},
        {"position past the segment", matroska({CueSpec{.positionShift = 100000}}), Verdict::notFront},
        {"empty first cluster", matroska({CueSpec{}}, false, false, {}), Verdict::notFront},
        {"no segment", ebmlHeader() + element(0xEC, QByteArray(8, 0)), Verdict::notFront},
        {"element id below 0x10", ebmlHeader() + QByteArray("\x08\x81\x00", 3), Verdict::invalid},
        {"size larger than the file", ebmlHeader() + idBytes(0x18538067) + ebmlSize(5000, 8), Verdict::invalid},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(name(judge(c.bytes, false)), name(c.expected)) << c.what;
}

} // namespace
} // namespace corvane::test
