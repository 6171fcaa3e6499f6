#include "Corvane/platform/TextServices.h"
#include "Corvane/platform/XdgFolders.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

using namespace corvane::platform;

namespace {

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment() { m_had ? qputenv(m_name, m_old) : qunsetenv(m_name); }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

} // namespace

TEST(TextServices, FoldsCaseAndDiacritics)
{
    struct Case { QString in; QString out; };
    const Case cases[] = {
        {"Amélie", "amelie"},
        {QString::fromUtf8("A\u0301MELIE"), "amelie"}, // decomposed accent
        {"STRASSE", "strasse"},
        {QString::fromUtf8("Ærø"), QString::fromUtf8("ærø")},
        {"Ñandú 2", "nandu 2"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(foldCaseAndDiacritics(c.in), c.out) << c.in.toStdString();
}

TEST(TextServices, ComparesNumericallyWithoutCaseWhateverTheProcessLocale)
{
    QStringList names = {"Episode 10", "episode 2", "Episode 1", "Episode 02b", "alpha", "Zulu"};
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return compareNumericCaseInsensitive(a, b) < 0;
    });
    EXPECT_EQ(names, (QStringList{"alpha", "Episode 1", "episode 2", "Episode 02b", "Episode 10", "Zulu"}));
    EXPECT_EQ(compareNumericCaseInsensitive("a.mkv", "A.mkv"), 0);
    EXPECT_LT(compareNumericCaseInsensitive("Film 9", "film 10"), 0);
}

// Keys folded once compare as the texts do, an ASCII name (folded without ICU) against names
// that fold to ASCII text or hold digits of other scripts.
TEST(TextServices, SortKeysCompareAsTheirTexts)
{
    struct Pair {
        QString a, b;
        int order;
    };
    const Pair pairs[] = {
        {"STRASSE", QString::fromUtf8("Straße"), 0},
        {"kelvin", QString::fromUtf8("\u212Aelvin"), 0},     // KELVIN SIGN folds to k
        {"Ship", QString::fromUtf8("\u017Fhip"), 0},          // long s folds to s
        {"Episode 10", QString::fromUtf8("Episode \uFF12"), 1}, // fullwidth 2
        {"Episode 007", QString::fromUtf8("episode \u0667"), 0}, // Arabic-Indic 7
        {"a.mkv", "A.mkv", 0},
        {"Film [2]", "Film [10]", -1},
        {"Zulu", QString::fromUtf8("Émile"), -1},
        {"", "a", -1},
    };
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    // Every two of these names (digit runs meeting letters, other runs, ends and leading zeros;
    // names with digits of other scripts compare by the general rule) compare as their texts.
    const QStringList names = {"a1", "a01", "a1b", "a", "a0", "a00", "a10", "a9", "a/", "a:", "x1y2", "x01y10",
                               "Episode 2", "episode 10", "Episode 007", QString::fromUtf8("episode \u0667"),
                               QString::fromUtf8("Episode \uFF12"), "99", "100", "", "0", "Film", "film 0",
                               QString::fromUtf8("\u00e9t\u00e9 2"), QString::fromUtf8("\u00c9T\u00c9 10"),
                               // beyond the BMP against its end, and runs of more digits than a byte counts
                               QString::fromUtf8("\uFFFD 2"), QString::fromUtf8("\U0001F600 1"),
                               QString::fromUtf8("\u00DF 1"), "v" + QString(130, u'7'), "v" + QString(129, u'9'),
                               "v" + QString(2100, u'1'), "v" + QString(2099, u'9')};
    for (const QString& a : names) {
        for (const QString& b : names)
            EXPECT_EQ(sign(NumericSortKey::compare(NumericSortKey(a), NumericSortKey(b))),
                      sign(compareNumericCaseInsensitive(a, b)))
                << a.toStdString() << " against " << b.toStdString();
    }
    EXPECT_LT(compareNumericCaseInsensitive("a9", "a10"), 0);
    EXPECT_GT(compareNumericCaseInsensitive("a:", "a9"), 0);
    EXPECT_EQ(compareNumericCaseInsensitive("x01y10", "X1Y0010"), 0);
    for (const Pair& pair : pairs) {
        EXPECT_EQ(sign(compareNumericCaseInsensitive(pair.a, pair.b)), pair.order) << pair.a.toStdString();
        EXPECT_EQ(sign(NumericSortKey::compare(NumericSortKey(pair.a), NumericSortKey(pair.b))), pair.order)
            << pair.a.toStdString();
        EXPECT_EQ(sign(NumericSortKey::compare(NumericSortKey(pair.b), NumericSortKey(pair.a))), -pair.order)
            << pair.b.toStdString();
    }
}

TEST(TextServices, PercentEncodesPathComponentsKeepingUnicodeLetters)
{
    struct Case { QString in; QString out; };
    const Case cases[] = {
        {"Film (2020).mkv", "Film%20%282020%29.mkv"},
        {"café-x_y~z", "café-x_y~z"},
        {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
        {"日本語.mp4", "日本語.mp4"},
        {"emoji 😀", "emoji%20%F0%9F%98%80"},
        {QChar(0xFEFF) + QStringLiteral("bom"), "%EF%BB%BFbom"}, // a leading U+FEFF is a character, not a byte-order mark
    };
    for (const Case& c : cases)
        EXPECT_EQ(percentEncodedPathComponent(c.in), c.out) << c.in.toStdString();
    // Every ASCII character is encoded alike in an ASCII name and beside a letter that is not.
    for (char16_t unit = 1; unit < 0x80; ++unit) {
        const QString ascii = QStringLiteral("a") + QChar(unit);
        EXPECT_EQ(percentEncodedPathComponent(ascii) + QStringLiteral("é"), percentEncodedPathComponent(ascii + QStringLiteral("é")))
            << int(unit);
    }
    EXPECT_TRUE(isAlphanumeric(U'٣'));  // Arabic-Indic digit
    EXPECT_TRUE(isAlphanumeric(0x0301)); // combining mark
    EXPECT_FALSE(isAlphanumeric(U' '));
}

TEST(TextServices, PathExtensions)
{
    struct Case { QString in; QString out; };
    const Case cases[] = {
        {"clip.MKV", "MKV"}, {"a.tar.gz", "gz"}, {"noext", ""}, {".hidden", ""},
        {"dir.d/file", ""}, {"trailing.", ""}, {"folder/movie.mp4", "mp4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathExtension(c.in), c.out) << c.in.toStdString();
}

TEST(XdgFolders, FollowsTheVariablesAndIgnoresRelativeOnes)
{
    ScopedEnvironment home("HOME", "/home/tester");
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/custom/data");
        ScopedEnvironment cache("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(XdgFolders::dataHome(), "/custom/data");
        EXPECT_EQ(XdgFolders::cacheHome(), "/home/tester/.cache");
    }
    ScopedEnvironment config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(XdgFolders::configHome(), "/home/tester/.config");
}

TEST(XdgFolders, PrivateDirectoriesAreMadeTightAndWideOrLinkedOnesRefused)
{
    corvane::test::TemporaryFolder folder;
    const QString fresh = folder.filePath("a/b/c");
    ensurePrivateDirectory(fresh);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NO_THROW(ensurePrivateDirectory(fresh)); // idempotent

    const QString wide = folder.mkdir("wide");
    ::chmod(QFile::encodeName(wide).constData(), 0755);
    EXPECT_THROW(ensurePrivateDirectory(wide), std::system_error);

    const QString link = folder.symlink(fresh, "link");
    EXPECT_THROW(ensurePrivateDirectory(link), std::system_error);

    ScopedEnvironment runtime("XDG_RUNTIME_DIR", QFile::encodeName(wide));
    EXPECT_EQ(XdgFolders::runtimeDir(), QString());
    ScopedEnvironment runtime2("XDG_RUNTIME_DIR", QFile::encodeName(fresh));
    EXPECT_EQ(XdgFolders::runtimeDir(), fresh);
}

TEST(TextServices, ListsTwoAndThreeLetterLanguageCodes)
{
    const QStringList& codes = isoLanguageCodes();
    for (const char* code : {"en", "eng", "de", "deu", "ger", "fr", "fre", "fra", "pt", "zh", "chi", "haw", "hi"})
        EXPECT_TRUE(codes.contains(QString::fromLatin1(code))) << code;
    for (const char* code : {"english", "xx", "EN", ""})
        EXPECT_FALSE(codes.contains(QString::fromLatin1(code))) << code;
    for (const QString& code : codes)
        EXPECT_TRUE(code.size() == 2 || code.size() == 3) << code;
}
