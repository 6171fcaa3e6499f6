#include "Corvane/library/OpenMediaFile.h"
#include "Corvane/media-tools/MediaHelperError.h"
#include "Corvane/media-tools/MediaIndexInspector.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;
using Status = SeekReadiness::Status;

namespace {

// The sentences as the user reads them.
const SeekReadiness stillImage{Status::unsupported, QStringLiteral("Still images do not need a seek index.")};
const SeekReadiness otherContainer{Status::unknown, QStringLiteral("This container's seek index cannot be checked here. "
                                                                   "Playback may already seek well; preparation is optional.")};
const SeekReadiness budgetLimit{Status::unknown, QStringLiteral("The index check reached its bounded inspection limit. "
                                                                "The file has not been marked as missing an index.")};
const SeekReadiness malformed{Status::unknown, QStringLiteral("The container's index could not be verified. The original "
                                                              "is still available; preparing a copy may help.")};
const SeekReadiness fragmented{Status::unknown, QStringLiteral("This is a fragmented MP4. Its player-specific seek behavior "
                                                               "cannot be predicted by this index check.")};
const SeekReadiness mp4NotFound{Status::recommended, QStringLiteral("A conventional MP4 seek index was not found. Preparing "
                                                                    "a copy may improve seeking if its tracks can be preserved.")};
const SeekReadiness mp4NoTable{Status::recommended, QStringLiteral("This MP4 has no usable chunk-offset table. Preparing a "
                                                                   "copy is recommended before long seeks.")};
const SeekReadiness mp4AtEnd{Status::ready, QStringLiteral("An index was verified at the end of the file. HTTP range requests "
                                                           "can read it directly; preparation may shorten startup but is "
                                                           "usually unnecessary.")};
const SeekReadiness mp4AtFront{Status::ready, QStringLiteral("A front index was verified. Preparation is usually unnecessary; "
                                                             "the TV and media codec still affect seek speed.")};
const SeekReadiness openCluster{Status::unknown, QStringLiteral("An open-ended media cluster prevents a bounded index check. "
                                                                "The file has not been marked as missing an index.")};
const SeekReadiness noCues{Status::recommended, QStringLiteral("No Matroska cue index was found. Preparing a copy is "
                                                               "recommended before long seeks.")};
const SeekReadiness reachableCues{Status::ready, QStringLiteral("A reachable Matroska cue index was verified. Preparation is "
                                                                "usually unnecessary; the TV and media codec still affect "
                                                                "seek speed.")};
const SeekReadiness cuesAtEnd{Status::recommended, QStringLiteral("Cue entries exist at the end, but no seek-header link points "
                                                                  "to them. Preparing a front-index copy may improve seeking.")};

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (24 - 8 * i));
    return bytes;
}

QByteArray be64(quint64 value) { return be32(quint32(value >> 32)) + be32(quint32(value)); }

QByteArray box(const char* type, const QByteArray& payload) { return be32(quint32(8 + payload.size())) + type + payload; }

// A minimal MP4: `media` bytes of media data first, then a movie whose one track has a
// chunk-offset table (stco or co64) of `entries` offsets, all pointing into the media data.
// `extraContainers` wraps the table in further "stbl" boxes.
QByteArray handMadeMP4(const char* table, quint32 entries, int extraContainers = 0, const QByteArray& tail = {})
{
    const bool wide = QByteArray(table) == "co64";
    QByteArray offsets;
    offsets.reserve(qsizetype(entries) * (wide ? 8 : 4));
    for (quint32 i = 0; i < entries; ++i)
        offsets += wide ? be64(8 + i % 16) : be32(8 + i % 16);
    QByteArray inner = box(table, be32(0) + be32(entries) + offsets);
    for (int i = 0; i < extraContainers; ++i)
        inner = box("stbl", inner);
    const QByteArray movie = box("moov", box("trak", box("mdia", box("minf", box("stbl", inner)))));
    return box("mdat", QByteArray(16, 'm')) + movie + tail;
}

// Replaces the `nth` occurrence (or the last one, for -1) of `find` with `replacement`.
QByteArray patched(QByteArray bytes, const QByteArray& find, const QByteArray& replacement, int nth = 0)
{
    qsizetype at = nth < 0 ? bytes.lastIndexOf(find) : bytes.indexOf(find);
    for (int i = 0; i < nth && at >= 0; ++i)
        at = bytes.indexOf(find, at + 1);
    EXPECT_GE(at, 0) << "pattern not found";
    if (at >= 0)
        bytes.replace(at, find.size(), replacement);
    return bytes;
}

QByteArray withBE32At(QByteArray bytes, qsizetype at, quint32 value)
{
    bytes.replace(at, 4, be32(value));
    return bytes;
}

class MediaIndexInspectorTest : public ::testing::Test {
protected:
    QByteArray fixture(MediaFixture kind)
    {
        const QString path = m_folder.filePath(QStringLiteral("fixture-%1").arg(int(kind)));
        makeMediaFixture(kind, path);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    SeekReadiness inspect(const QByteArray& bytes, const QString& name, const MediaIndexInspector::Check& check = {},
                          const IndexBudget& budget = {})
    {
        const QString path = m_folder.write(QStringLiteral("inspected-") + name, bytes);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        ::lseek(fd, 5, SEEK_SET);
        const auto closeFile = qScopeGuard([&] {
            // Positioned reads only: the descriptor's offset is where the caller left it.
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
            ::close(fd);
        });
        return MediaIndexInspector::inspect(fd, bytes.size(), name, QStringLiteral("video/x-test"), check, budget);
    }

    TemporaryFolder m_folder;
};

} // namespace

TEST_F(MediaIndexInspectorTest, WhichFilesAreChecked)
{
    const QByteArray front = fixture(MediaFixture::mp4IndexAtFront);
    const QByteArray jpeg = fixture(MediaFixture::jpegPoster);
    // The library's own OpenMediaFile: the name gives the family, the MIME type the images.
    auto openAs = [&](const QByteArray& bytes, const QString& name, const QString& mime, qint64 size) {
        const QString path = m_folder.write(name, bytes);
        ResolvedMedia media;
        media.node.name = name;
        media.node.mime = mime;
        media.size = size;
        return MediaIndexInspector::inspect(
            OpenMediaFile(UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)), media));
    };
    EXPECT_EQ(openAs(jpeg, QStringLiteral("poster.jpg"), QStringLiteral("image/jpeg"), jpeg.size()), stillImage);
    EXPECT_EQ(openAs(front, QStringLiteral("Movie.MP4"), QStringLiteral("video/mp4"), front.size()), mp4AtFront);
    EXPECT_EQ(openAs(front, QStringLiteral("movie.avi"), QStringLiteral("video/x-msvideo"), front.size()), otherContainer);
    EXPECT_EQ(openAs(front, QStringLiteral("movie.ts"), QStringLiteral("video/mp2t"), front.size()), otherContainer);
    EXPECT_EQ(openAs({}, QStringLiteral("empty.mp4"), QStringLiteral("video/mp4"), 0), otherContainer);
    EXPECT_EQ(openAs(front, QStringLiteral("mp4"), QStringLiteral("video/mp4"), front.size()), otherContainer);

    for (const char* name : {"a.m4v", "a.m4a", "a.mov", "a.3gp", "a.3g2"})
        EXPECT_EQ(inspect(front, QString::fromLatin1(name)), mp4AtFront) << name;
    const QByteArray cues = fixture(MediaFixture::matroskaCuesInFront);
    for (const char* name : {"a.mkv", "a.mka", "a.WebM"})
        EXPECT_EQ(inspect(cues, QString::fromLatin1(name)), reachableCues) << name;
    EXPECT_EQ(inspect(cues, QStringLiteral("a.mp4")), malformed); // Matroska bytes walked as MP4
}

TEST_F(MediaIndexInspectorTest, MP4VerdictsOnFilesMadeByFFmpeg)
{
    const QByteArray atEnd = fixture(MediaFixture::mp4IndexAtEnd);
    const QByteArray atFront = fixture(MediaFixture::mp4IndexAtFront);
    const qsizetype moov = atEnd.indexOf("moov") - 4;
    const qsizetype moovSize = qsizetype(quint32(atEnd.mid(moov, 4).toHex().toUInt(nullptr, 16)));
    const qsizetype stco = atFront.indexOf("stco") - 4;
    const qsizetype mdat = atFront.indexOf("mdat") - 4;
    ASSERT_GT(moov, 0);
    ASSERT_GT(stco, 0);
    ASSERT_GT(mdat, stco);

    struct Case {
        const char* what;
        QByteArray bytes;
        SeekReadiness expected;
    };
    const Case cases[] = {
        {"index at the end", atEnd, mp4AtEnd},
        {"index at the front", atFront, mp4AtFront},
        {"fragmented", fixture(MediaFixture::fragmentedMP4), fragmented},
        {"a moof box after a complete file", atFront + box("moof", {}), fragmented},
        {"two moov boxes", atEnd + atEnd.mid(moov, moovSize), mp4NotFound},
        {"no moov box", patched(atEnd, "moov", "free"), mp4NotFound},
        {"no media data", patched(atFront, "mdat", "free"), mp4NotFound},
        {"no track at all", patched(patched(atFront, "trak", "xxxx"), "trak", "xxxx"), mp4NoTable},
        {"a chunk offset outside the media data", withBE32At(atFront, stco + 16, 0), malformed},
        {"a track without chunk-offset table", patched(atFront, "stco", "stcx"), malformed},
        {"a 32-bit box size of 4", withBE32At(atFront, 0, 4), malformed},
        {"a 64-bit box size below 16", atFront + be32(1) + "free" + be64(12), malformed},
        {"a 64-bit box size that fits", atFront + be32(1) + "free" + be64(24) + QByteArray(8, '\0'), mp4AtFront},
        {"a last box of size 0 runs to the end", withBE32At(atFront, mdat, 0), mp4AtFront},
        {"a box longer than the file", withBE32At(atFront, mdat, quint32(atFront.size())), malformed},
        {"cut short", atEnd.left(atEnd.size() - 10), malformed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inspect(c.bytes, QStringLiteral("movie.mp4")), c.expected) << c.what;
}

TEST_F(MediaIndexInspectorTest, MatroskaVerdictsOnFilesMadeByFFmpeg)
{
    const QByteArray atEnd = fixture(MediaFixture::matroskaCuesAtEnd);
    const QByteArray inFront = fixture(MediaFixture::matroskaCuesInFront);
    const QByteArray live = fixture(MediaFixture::matroskaLive);
    const QByteArray cuesLink = QByteArray::fromHex("53ab841c53bb6b"); // SeekID naming Cues
    const QByteArray unlinked = QByteArray::fromHex("53ab841c53bb6a");
    const QByteArray cluster = QByteArray::fromHex("1f43b675");
    // The first Cluster with its size made unknown (all ones), as a live muxer writes it.
    auto openEnded = [&](QByteArray bytes) {
        const qsizetype at = bytes.indexOf(cluster) + 4;
        const int length = std::countl_zero(quint8(bytes[at])) + 1;
        bytes[at] = char(0xff >> (length - 1));
        for (int i = 1; i < length; ++i)
            bytes[at + i] = char(0xff);
        return bytes;
    };
    // Edits inside the Cues element (the last occurrence of its id; the seek head names it too).
    const qsizetype cues = atEnd.lastIndexOf(QByteArray::fromHex("1c53bb6b"));
    auto inCues = [&](const std::function<void(QByteArray&)>& edit) {
        QByteArray part = atEnd.mid(cues);
        edit(part);
        return atEnd.left(cues) + part;
    };
    // The value bytes of the `nth` element with a one-byte `id` that follows `after` directly.
    auto value = [](QByteArray& part, char after, char id, int nth) {
        for (qsizetype at = 1; at + 2 < part.size(); ++at) {
            if (part[at] == id && part[at - 1] != after && part[at - 2] == after && nth-- == 0) {
                const int length = quint8(part[at + 1]) & 0x0f; // sizes 0x81..0x88
                return std::pair<qsizetype, int>(at + 2, length);
            }
        }
        ADD_FAILURE() << "element not found";
        return std::pair<qsizetype, int>(0, 0);
    };
    const QByteArray timesGoingDown = inCues([&](QByteArray& part) {
        const auto [at, length] = value(part, char(0xbb), char(0xb3), 1); // CueTime of the second CuePoint
        part.replace(at, length, QByteArray(length, '\0'));
        const auto [first, firstLength] = value(part, char(0xbb), char(0xb3), 0);
        part[first + firstLength - 1] = char(0xff);
    });
    const QByteArray offCluster = inCues([&](QByteArray& part) {
        const qsizetype track = part.indexOf(QByteArray::fromHex("f78101"));
        ASSERT_EQ(part[track + 3], char(0xf1)); // CueClusterPosition follows CueTrack
        const int length = quint8(part[track + 4]) & 0x0f;
        part[track + 4 + length] = char(part[track + 4 + length] + 1);
    });
    const QByteArray trackZero = inCues([&](QByteArray& part) { part = patched(part, QByteArray::fromHex("f78101"), QByteArray::fromHex("f78100")); });

    struct Case {
        const char* what;
        QByteArray bytes;
        SeekReadiness expected;
    };
    const Case cases[] = {
        {"cues in front", inFront, reachableCues},
        {"cues at the end, linked from the seek head", atEnd, reachableCues},
        {"cues at the end without a link", patched(atEnd, cuesLink, unlinked), cuesAtEnd},
        {"live recording without cues", live, noCues},
        {"open-ended first cluster, no cues named", openEnded(live), openCluster},
        {"open-ended first cluster, cues named before it", openEnded(atEnd), reachableCues},
        {"open-ended cluster, cues present but unlinked", openEnded(patched(atEnd, cuesLink, unlinked)), openCluster},
        {"cue times going down", timesGoingDown, malformed},
        {"cue track 0", trackZero, malformed},
        {"cue position off a cluster", offCluster, malformed},
        {"no cluster at all", patched(patched(atEnd, cluster, "\x1f\x43\xb6\x76"), cluster, "\x1f\x43\xb6\x76"), malformed},
        {"no segment", atEnd.left(40), malformed},
        {"cut short", atEnd.left(atEnd.size() - 3), malformed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inspect(c.bytes, QStringLiteral("movie.mkv")), c.expected) << c.what;
}

TEST_F(MediaIndexInspectorTest, BudgetsOfHeadersBytesNestingAndTime)
{
    // Headers: the hand-made file reads 7 box headers; free boxes fill the rest up to 8192.
    const QByteArray small = handMadeMP4("stco", 4);
    QByteArray frees;
    for (int i = 0; i < 8192 - 7; ++i)
        frees += box("free", {});
    EXPECT_EQ(inspect(small + frees, QStringLiteral("a.mp4")), mp4AtEnd);
    EXPECT_EQ(inspect(small + frees + box("free", {}), QStringLiteral("a.mp4")), budgetLimit);

    // Bytes: 4 MB of offsets fit in the 4 MiB budget; a 4.8 MB co64 table is refused unread.
    EXPECT_EQ(inspect(handMadeMP4("stco", 1'000'000), QStringLiteral("a.mp4")), mp4AtEnd);
    std::int64_t readAtRefusal = -1;
    EXPECT_EQ(inspect(handMadeMP4("co64", 600'000), QStringLiteral("a.mp4")), budgetLimit);
    {
        const QByteArray bytes = handMadeMP4("co64", 600'000);
        const QString path = m_folder.write(QStringLiteral("large.mp4"), bytes);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        IndexReader reader(fd, {});
        EXPECT_THROW(MediaIndexInspector::inspectMP4(reader, std::uint64_t(bytes.size())), IndexError);
        readAtRefusal = 4 * 1024 * 1024 - reader.remainingBytes();
        ::close(fd);
    }
    EXPECT_LT(readAtRefusal, 100); // headers only, not one entry
    EXPECT_EQ(inspect(handMadeMP4("co64", 1000), QStringLiteral("a.mp4")), mp4AtEnd);

    // Nesting: trak, mdia, minf and four sample tables are depth 7; one more is too deep.
    EXPECT_EQ(inspect(handMadeMP4("stco", 4, 3), QStringLiteral("a.mp4")), mp4AtEnd);
    EXPECT_EQ(inspect(handMadeMP4("stco", 4, 4), QStringLiteral("a.mp4")), budgetLimit);

    // Time: no read starts two seconds after the inspection began.
    int calls = 0;
    const auto slowOnce = [&] {
        if (calls++ == 1)
            std::this_thread::sleep_for(2050ms);
    };
    EXPECT_EQ(inspect(small, QStringLiteral("a.mp4"), slowOnce), budgetLimit);
    EXPECT_EQ(inspect(small, QStringLiteral("a.mp4"), {}, IndexBudget{8192, 0s, 4 << 20}), budgetLimit);
}

TEST_F(MediaIndexInspectorTest, CheckRunsBeforeEveryReadAndItsErrorPassesThrough)
{
    const QByteArray atEnd = fixture(MediaFixture::matroskaCuesAtEnd);
    int calls = 0;
    EXPECT_EQ(inspect(atEnd, QStringLiteral("a.mkv"), [&] { ++calls; }), reachableCues);
    EXPECT_GT(calls, 20);
    const int needed = calls;
    for (int failAt : {1, needed / 2, needed}) {
        int seen = 0;
        const auto cancelAt = [&] {
            if (++seen == failAt)
                fail(MediaHelperError::cancelled);
        };
        try {
            inspect(atEnd, QStringLiteral("a.mkv"), cancelAt);
            ADD_FAILURE() << "no error at check " << failAt;
        } catch (const Failure<MediaHelperError>& failure) {
            EXPECT_EQ(failure.code(), MediaHelperError::cancelled);
        }
        EXPECT_EQ(seen, failAt); // nothing more was read after the check failed
    }
}

TEST(IndexReader, ElementAndBoxHeaders)
{
    TemporaryFolder folder;
    // An EBML element with a 4-byte id and a 1-byte size; one with an 8-byte unknown size;
    // an id byte with no length marker.
    const QByteArray bytes = QByteArray::fromHex("1a45dfa3820000") + QByteArray::fromHex("1f43b67501ffffffffffffff")
        + QByteArray::fromHex("0f8100");
    const QString path = folder.write(QStringLiteral("e.bin"), bytes);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    IndexReader reader(fd, {});
    const IndexElement first = reader.element(0, 7);
    EXPECT_EQ(first.id, 0x1A45DFA3u);
    EXPECT_EQ(first.payload, 5u);
    EXPECT_EQ(first.end, 7u);
    EXPECT_FALSE(first.unknownSize);
    const IndexElement open = reader.element(7, 40);
    EXPECT_EQ(open.id, 0x1F43B675u);
    EXPECT_EQ(open.payload, 19u);
    EXPECT_EQ(open.end, 40u);
    EXPECT_TRUE(open.unknownSize);
    auto errorOf = [&](auto&& call) -> std::optional<IndexError> {
        try {
            call();
        } catch (IndexError error) {
            return error;
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { reader.element(19, 22); }), IndexError::malformed); // no marker in the id byte
    EXPECT_EQ(errorOf([&] { reader.element(0, 6); }), IndexError::malformed);   // size beyond the range
    EXPECT_EQ(errorOf([&] { reader.element(7, 9); }), IndexError::malformed);   // header cut by the range
    EXPECT_EQ(errorOf([&] { reader.element(7, 7); }), IndexError::malformed);
    EXPECT_EQ(errorOf([&] { reader.bytes(0, 0); }), IndexError::malformed);
    EXPECT_EQ(errorOf([&] { reader.bytes(0, 65537); }), IndexError::malformed);
    EXPECT_EQ(errorOf([&] { reader.bytes(20, 8); }), IndexError::malformed); // past the end of the file
    EXPECT_EQ(errorOf([&] { reader.atom(0, 7); }), IndexError::malformed);   // room below 8
    ::close(fd);
}
