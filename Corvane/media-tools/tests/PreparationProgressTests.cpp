#include "Corvane/media-tools/PreparationProgressParser.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;

namespace {

using Progress = FFmpegPreparationProgress;

QList<Progress> parse(const QByteArray& text)
{
    PreparationProgressParser parser;
    return parser.consume(text);
}

} // namespace

TEST(PreparationProgressParser, BlocksYieldOneRecordEachAndStartEmpty)
{
    struct Case {
        const char* name;
        QByteArray input;
        QList<Progress> expected;
    };
    const QByteArray big(5000, 'x');
    const Case cases[] = {
        {"microseconds and size", "out_time_us=1500000\ntotal_size=2048\nprogress=continue\nprogress=continue\n",
         {{1.5, 2048, false}, {std::nullopt, std::nullopt, false}}},
        {"clock time", "out_time=00:01:30.500000\nprogress=end\n", {{90.5, std::nullopt, true}}},
        {"61 minutes leaves the time as it was", "out_time=00:00:02.0\nout_time=00:61:00.0\nprogress=continue\n",
         {{2.0, std::nullopt, false}}},
        {"legacy key only without the new one", "out_time_ms=2500000\nprogress=continue\n", {{2.5, std::nullopt, false}}},
        {"new key wins over legacy and clock", "out_time=00:00:09.0\nout_time_ms=7000000\nout_time_us=3000000\nprogress=continue\n",
         {{3.0, std::nullopt, false}}},
        {"unusable values", "out_time_us=N/A\ntotal_size=-1\nout_time_ms=-5\nout_time=1:2\nprogress=continue\n",
         {{std::nullopt, std::nullopt, false}}},
        {"values exactly as written", "total_size= 12\nout_time_us=1e6\nprogress=continue\n", {{1.0, std::nullopt, false}}},
        {"CR LF line ends", "total_size=9\r\nprogress=end\r\n", {{std::nullopt, 9, true}}},
        {"other keys and progress values", "frame=12\nspeed=1x\nprogress=paused\nnothing here\ntotal_size=5\nprogress=continue\n",
         {{std::nullopt, 5, false}}},
        {"over-long line dropped, next parsed", "total_size=1\n" + big + "\nprogress=end\n", {{std::nullopt, 1, true}}},
        {"invalid UTF-8 line ignored", "total_size=3\nout_time_us=\xff\xfe\nprogress=continue\n", {{std::nullopt, 3, false}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.input), c.expected) << c.name;
}

TEST(PreparationProgressParser, LinesSplitAcrossChunksAndTheLengthLimit)
{
    PreparationProgressParser parser;
    EXPECT_TRUE(parser.consume("out_time_us=20").isEmpty());
    EXPECT_TRUE(parser.consume("00000\nprogress=con").isEmpty());
    EXPECT_EQ(parser.consume("tinue\n"), (QList<Progress>{{2.0, std::nullopt, false}}));

    // 4096 bytes are still a line; one more drops it, even when it ends in a later chunk.
    const auto clockLine = [](qsizetype length) {
        const QByteArray head = "out_time=0:0:";
        return head + QByteArray(length - head.size() - 3, '0') + "1.5";
    };
    EXPECT_EQ(parser.consume(clockLine(4096) + "\nprogress=end\n"), (QList<Progress>{{1.5, std::nullopt, true}}));
    EXPECT_EQ(parser.consume(clockLine(4097) + "\nprogress=end\n"), (QList<Progress>{{std::nullopt, std::nullopt, true}}));
    const QByteArray split = clockLine(5000);
    EXPECT_TRUE(parser.consume(split.first(4000)).isEmpty());
    EXPECT_TRUE(parser.consume(split.sliced(4000)).isEmpty());
    EXPECT_EQ(parser.consume("\ntotal_size=4\nprogress=end\n"), (QList<Progress>{{std::nullopt, 4, true}}));
}

TEST(PreparationProgressParser, Fraction)
{
    const Progress half{50, std::nullopt, false};
    EXPECT_DOUBLE_EQ(*half.fraction(100), 0.49);
    EXPECT_DOUBLE_EQ(*(Progress{120, std::nullopt, false}.fraction(100)), 0.98);
    EXPECT_DOUBLE_EQ(*(Progress{0, std::nullopt, false}.fraction(100)), 0.0);
    EXPECT_FALSE(half.fraction(0));
    EXPECT_FALSE(half.fraction(std::nullopt));
    EXPECT_FALSE(half.fraction(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(Progress{}.fraction(100));
    EXPECT_FALSE((Progress{-1, std::nullopt, false}.fraction(100)));
}

// What a real remux writes with "-progress pipe:1", read through the tool runner exactly as
// the preparation service runs it (the shared file on standard input).
TEST(PreparationProgressParser, ReadsARealFFmpegRemux)
{
    TemporaryFolder folder;
    const QString source = folder.filePath(QStringLiteral("movie.mp4"));
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, source, {.seconds = 3.0});
    const QString output = folder.filePath(QStringLiteral("copy.mp4"));

    MediaHelpers helpers;
    const UniqueFd input(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(input);
    const QStringList arguments = helpers.inputArguments(MediaTool::ffmpeg)
                                  + QStringList{u"-map"_s, u"0"_s, u"-c"_s, u"copy"_s, u"-movflags"_s, u"+faststart"_s,
                                                u"-progress"_s, u"pipe:1"_s, u"-nostats"_s, u"-f"_s, u"mp4"_s,
                                                u"-y"_s, output};
    PreparationProgressParser parser;
    QList<Progress> records;
    helpers.run(helpers.ffmpeg(), arguments, input.get(), 30, 1 << 20, helpers.currentGeneration(), false,
                [&](QByteArrayView chunk) { records += parser.consume(chunk); });

    ASSERT_FALSE(records.isEmpty());
    const Progress last = records.constLast();
    EXPECT_TRUE(last.ended);
    for (qsizetype i = 0; i + 1 < records.size(); ++i)
        EXPECT_FALSE(records[i].ended) << "only the last block ends";
    ASSERT_TRUE(last.seconds);
    EXPECT_NEAR(*last.seconds, 3.0, 0.1);
    ASSERT_TRUE(last.byteCount);
    EXPECT_GT(*last.byteCount, 0);
    EXPECT_LE(*last.byteCount, QFileInfo(output).size());
    EXPECT_NEAR(*last.fraction(3.0), 0.98, 0.04);
}
