// Subtitle staging: the chosen subtitle is copied into the cache folder within its limits and
// leaves as UTF-8 (iconv is the oracle for the Western single-byte conversion); every failure
// leaves no staged file.

#include "Corvane/preparation/tests/PreparationTesting.h"

#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/MediaSubtitle.h"
#include "Corvane/library/OpenMediaFile.h"

#include "tests/support/QtPrinting.h"

#include <QFile>
#include <QFileInfo>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::IsEmpty;

class SubtitleStagingTest : public PreparationTest {
protected:
    SubtitleStagingTest() { MediaPreparationTestAccess::setActiveJob(*service, job); }

    // The subtitle file as the library opens it: its descriptor and the size it recorded.
    OpenMediaFile open(const QString& path, std::optional<qint64> recordedSize = std::nullopt)
    {
        ResolvedMedia media;
        media.size = recordedSize.value_or(QFileInfo(path).size());
        return OpenMediaFile(UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)), media);
    }
    static MediaSubtitle subtitle(const QString& mime = u"application/x-subrip"_s)
    {
        MediaSubtitle value;
        value.mime = mime;
        return value;
    }
    // Stages the bytes; the staged file's bytes, or the failure's sentence.
    std::variant<QByteArray, QString> stage(const QByteArray& bytes, const MediaSubtitle& chosen = subtitle(),
                                            std::optional<qint64> recordedSize = std::nullopt)
    {
        const QString path = folder.write(u"input.srt"_s, bytes);
        try {
            const auto staged =
                MediaPreparationTestAccess::stageSubtitle(*service, chosen, open(path, recordedSize), job);
            QFile file(staged.path);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            EXPECT_EQ(staged.byteCount, content.size());
            EXPECT_EQ(QFileInfo(staged.path).path(), service->cacheDirectory().path());
            struct stat info {};
            EXPECT_EQ(::stat(QFile::encodeName(staged.path).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            stagedPaths.append(staged.path);
            return content;
        } catch (...) {
            return describe(std::current_exception());
        }
    }
    static QByteArray iconv(const QByteArray& bytes, const QString& from)
    {
        TemporaryFolder scratch;
        const QString input = scratch.write(u"in"_s, bytes);
        return runProcess(u"iconv"_s, {u"-f"_s, from, u"-t"_s, u"UTF-8"_s, input}).standardOutput;
    }

    const QUuid job = QUuid::createUuid();
    QStringList stagedPaths;
};

TEST_F(SubtitleStagingTest, TextLeavesAsUTF8)
{
    const QByteArray cue = "1\r\n00:00:01,000 --> 00:00:02,000\r\n";
    const QByteArray western = cue + "\x93" "Caf\xE9\x94 costs 5 \x80 \x96 na\xEFve\r\n";
    const QByteArray undefinedInWindows = cue + "\x81 Stra\xDF" "e\r\n"; // 0x81 has no Windows-1252 character
    const QByteArray utf8 = cue + "\xE2\x80\x9C" "Caf\xC3\xA9\xE2\x80\x9D\r\n";
    const QByteArray utf8BOM = "\xEF\xBB\xBF" + utf8;
    const QByteArray utf16 = QByteArray("\xFF\xFE", 2) +
                             QByteArray(reinterpret_cast<const char*>(u"1\r\nHello \u00e9"), 20);
    const QByteArray utf16BigEndian = QByteArray("\xFE\xFF\x00" "1\x00\r", 6);

    EXPECT_EQ(std::get<QByteArray>(stage(western)), iconv(western, u"WINDOWS-1252"_s));
    EXPECT_GT(std::get<QByteArray>(stage(western)).size(), western.size());
    EXPECT_EQ(std::get<QByteArray>(stage(undefinedInWindows)), iconv(undefinedInWindows, u"ISO-8859-1"_s));
    for (const QByteArray& unchanged : {utf8, utf8BOM, utf16, utf16BigEndian})
        EXPECT_EQ(std::get<QByteArray>(stage(unchanged)), unchanged);
}

TEST_F(SubtitleStagingTest, LimitsNamesAndFailuresLeaveNothingBehind)
{
    const QString unsupported = sentence(MediaPreparationError::unsupported);
    EXPECT_EQ(std::get<QString>(stage({})), unsupported);
    EXPECT_EQ(std::get<QString>(stage(QByteArray(16777217, 'a'))), unsupported);
    EXPECT_EQ(std::get<QByteArray>(stage(QByteArray(16777216, 'a'))).size(), 16777216);

    // The extension follows the MIME type.
    stage(sampleVTT(), subtitle(u"text/vtt"_s));
    stage(sampleSRT(), subtitle(u"application/x-subrip"_s));
    ASSERT_EQ(stagedPaths.size(), 3);
    EXPECT_TRUE(stagedPaths[1].endsWith(u".vtt"_s));
    EXPECT_TRUE(stagedPaths[2].endsWith(u".srt"_s));

    // Only the recorded bytes are copied; a file shorter than recorded changed meanwhile.
    EXPECT_EQ(std::get<QByteArray>(stage("0123456789", subtitle(), 4)), "0123");
    for (const QString& path : stagedPaths)
        QFile::remove(path);
    EXPECT_EQ(std::get<QString>(stage("0123", subtitle(), 10)), sentence(MediaPreparationError::subtitleChanged));

    // A job that is no longer active stages nothing.
    MediaPreparationTestAccess::setActiveJob(*service, QUuid::createUuid());
    EXPECT_EQ(std::get<QString>(stage(sampleSRT())), sentence(MediaPreparationError::cancelled));
    EXPECT_THAT(cacheFiles(), IsEmpty());
}

} // namespace
} // namespace corvane::test
