// Item ids, ETags, file kinds, the MIME table and the small value types.
#include "Corvane/library/tests/LibraryTesting.h"

#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QJsonDocument>

#include <gmock/gmock.h>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

using namespace corvane;
using corvane::test::errorOf;
using corvane::test::TemporaryFolder;

namespace {

TEST(StableID, MatchesKnownVectors)
{
    EXPECT_EQ(MediaLibrary::stableID(QStringLiteral("abc")), u"item-e71fa2190541574b43f17294da8ab453");
    EXPECT_EQ(MediaLibrary::stableID(QString()), u"item-cbf29ce48422232500000a0000001101");
}

TEST(StableID, ItemKeyStartsWithTheSourceAndANul)
{
    const QString id = MediaLibrary::itemID(QStringLiteral("S"), {QStringLiteral("Movies"), QStringLiteral("Film.mkv")});
    EXPECT_EQ(id, MediaLibrary::stableID(QStringLiteral("S") + QChar(u'\0') + QStringLiteral("Movies/Film.mkv")));
    EXPECT_EQ(id.size(), 37);
    EXPECT_NE(id, MediaLibrary::itemID(QStringLiteral("T"), {QStringLiteral("Movies"), QStringLiteral("Film.mkv")}));
}

TEST(ETag, WritesTheFullUnsignedDeviceNumber)
{
    struct stat info {};
    info.st_dev = 16777232;
    info.st_ino = 4242;
    info.st_size = 1048576;
    info.st_mtim.tv_sec = 1700000000;
    info.st_mtim.tv_nsec = 5;
    EXPECT_EQ(MediaLibrary::etag(info), u"\"16777232-4242-1048576-1700000000-5\"");

    // A device number with the top bits set stays positive and distinct from its low half.
    info.st_dev = 0xFFFFFFFF00000001ULL;
    EXPECT_EQ(MediaLibrary::etag(info), u"\"18446744069414584321-4242-1048576-1700000000-5\"");
    info.st_dev = 1;
    EXPECT_EQ(MediaLibrary::etag(info), u"\"1-4242-1048576-1700000000-5\"");
}

TEST(MimeTable, HoldsExactlyTheMediaTypes)
{
    const auto& table = MediaLibrary::mimeTypes();
    EXPECT_EQ(table.size(), 44);
    const QList<std::pair<const char*, const char*>> samples = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},        {"mkv", "video/x-matroska"}, {"vob", "video/mpeg"},
        {"m2ts", "video/mp2t"}, {"mxf", "application/mxf"},  {"3gp", "video/3gpp"},      {"alac", "audio/mp4"},
        {"opus", "audio/ogg"},  {"dts", "audio/vnd.dts"},    {"mka", "audio/x-matroska"}, {"aif", "audio/aiff"},
        {"jpeg", "image/jpeg"}, {"tif", "image/tiff"},       {"avif", "image/avif"},      {"heic", "image/heic"},
    };
    for (const auto& [extension, mime] : samples)
        EXPECT_EQ(table.value(QString::fromLatin1(extension)), QString::fromLatin1(mime)) << extension;

    struct Case {
        const char* name;
        bool media;
    };
    for (const Case& c : std::initializer_list<Case>{{"clip.MKV", true},
                                                     {"Movie.final.mp4", true},
                                                     {"notes.srt", false},
                                                     {"talk.vtt", false},
                                                     {"cover.svg", false},
                                                     {"README", false},
                                                     {".mkv", false},
                                                     {"trailing.", false}})
        EXPECT_EQ(MediaLibrary::supportsMediaFile(QString::fromUtf8(c.name)), c.media) << c.name;
}

TEST(SafeID, AcceptsOnlyShortAsciiIdentifiers)
{
    EXPECT_TRUE(MediaLibrary::safeID(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
    EXPECT_TRUE(MediaLibrary::safeID(QStringLiteral("A_z-9")));
    EXPECT_TRUE(MediaLibrary::safeID(QString(96, u'a')));
    EXPECT_FALSE(MediaLibrary::safeID(QString(97, u'a')));
    EXPECT_FALSE(MediaLibrary::safeID(QString()));
    for (const char* bad : {"a b", "a.b", "a/b", "caf\xc3\xa9"})
        EXPECT_FALSE(MediaLibrary::safeID(QString::fromUtf8(bad))) << bad;
}

TEST(FileKinds, ClassifiesRealFiles)
{
    TemporaryFolder folder;
    const QString empty = folder.write(QStringLiteral("empty.mkv"));
    const QString dir = folder.mkdir(QStringLiteral("dir"));
    const QString link = folder.symlink(empty, QStringLiteral("link.mkv"));
    const QString fifo = folder.filePath(QStringLiteral("pipe.mkv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const QString socketPath = folder.filePath(QStringLiteral("sock.mkv"));
    UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketBytes = QFile::encodeName(socketPath);
    ASSERT_LT(static_cast<size_t>(socketBytes.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketBytes.constData(), static_cast<size_t>(socketBytes.size()));
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    EXPECT_EQ(MediaLibrary::kind(MediaLibrary::fileInfo(empty)), LibraryNode::Kind::file);
    EXPECT_EQ(MediaLibrary::kind(MediaLibrary::fileInfo(dir)), LibraryNode::Kind::folder);
    EXPECT_EQ(errorOf([&] { MediaLibrary::kind(MediaLibrary::fileInfo(link)); }), MediaLibraryError::symbolicLink);
    EXPECT_EQ(errorOf([&] { MediaLibrary::kind(MediaLibrary::fileInfo(fifo)); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { MediaLibrary::kind(MediaLibrary::fileInfo(socketPath)); }), MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { MediaLibrary::fileInfo(folder.filePath(QStringLiteral("missing"))); }),
              MediaLibraryError::unavailable);
    EXPECT_EQ(errorOf([&] { MediaLibrary::fileInfo(empty + QChar(u'\0')); }), MediaLibraryError::unavailable);
}

TEST(MediaLibraryErrors, CarryTheirSentences)
{
    EXPECT_EQ(sentence(MediaLibraryError::notFound), u"This item is no longer shared.");
    EXPECT_EQ(sentence(MediaLibraryError::tooManyItems),
              u"This folder contains too many items to browse. Share a smaller folder.");
    const Failure<MediaLibraryError> failure(MediaLibraryError::symbolicLink);
    EXPECT_EQ(failure.sentence(), u"Choose the original file or folder instead of a symbolic link.");
}

TEST(ValueTypes, KindTextAndLocatorJson)
{
    EXPECT_EQ(kindText(LibraryNode::Kind::folder), u"folder");
    EXPECT_EQ(kindFromText(QStringLiteral("file")), LibraryNode::Kind::file);
    EXPECT_EQ(kindFromText(QStringLiteral("Folder")), std::nullopt);

    const auto decode = [](const char* json) {
        return MediaLocator::fromJson(QJsonDocument::fromJson(QByteArray(json)).object());
    };
    const auto locator = decode(R"({"sourceID":"S","components":["Movies","Film.mkv"],"extra":1})");
    ASSERT_TRUE(locator.has_value());
    EXPECT_EQ(*locator, (MediaLocator{QStringLiteral("S"), {QStringLiteral("Movies"), QStringLiteral("Film.mkv")}}));
    EXPECT_EQ(MediaLocator::fromJson(locator->toJson()), locator);
    EXPECT_FALSE(decode(R"({"sourceID":"S"})").has_value());
    EXPECT_FALSE(decode(R"({"sourceID":"S","components":["a",1]})").has_value());
    EXPECT_FALSE(decode(R"({"sourceID":7,"components":[]})").has_value());
    EXPECT_FALSE(MediaLocator::fromJson(QJsonValue(QStringLiteral("S"))).has_value());
}

} // namespace
