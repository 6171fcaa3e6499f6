// Browse with the preview service installed: every page equals one built the plain way (each
// file resolved on its own from its root, its preview revision asked of the service), over a
// shared folder that changes between browses; and a preview URL handed out before a change is
// refused when the TV fetches it.

#include "Corvane/server/tests/ContentTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/tests/LibraryTesting.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/server/MediaRoutes.h"
#include "Corvane/server/UPnP.h"

#include "tests/support/EventLoopWaiting.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

// A preview's key and URL, as they are named for a file's facts: written out once, so that a
// faster way of naming them names them the same (a TV keeps the URLs it was given).
TEST(PreviewNames, StayTheSameForTheSameFacts)
{
    ResolvedMedia media;
    media.node.id = u"item-0f3a"_s;
    media.etag = u"\"2049-131074-5-1700000000-123456789\""_s;
    MediaArtwork poster{u"item-p"_s, media.node.id, u"src-1"_s, u"poster.jpg"_s, u"image/jpeg"_s, u"item-r1"_s};
    MediaArtwork odd = poster;
    odd.id = u"item-\u00e9t\u00e9"_s;
    odd.sourceID = u"s\U0001F600"_s;
    odd.revision = u"r"_s + QChar(0xD800); // a lone half at the end of a piece
    MediaArtwork oddStart = poster;
    oddStart.revision = QString(QChar(0xDC00)) + u"r"_s; // and at the start of one

    struct Case {
        const char* what;
        ResolvedMedia media;
        std::optional<double> position;
        QList<MediaArtwork> artwork;
        QString key;
    };
    ResolvedMedia wide = media;
    wide.node.id = u"item-\u00fc\u4e2d"_s;
    wide.etag = u"\"\u00e9\""_s;
    const Case cases[] = {
        {"no position, no artwork", media, std::nullopt, {}, u"17e9150d0db14d33"_s},
        {"a position", media, 42.9, {}, u"af7f0fb953c4c8e8"_s},
        {"a negative position", media, -3.7, {}, u"fd1184b97f987956"_s},
        {"one image", media, std::nullopt, {poster}, u"8275c8436828bb96"_s},
        {"two images", media, 7.0, {poster, odd}, u"434a5ddf2261286d"_s},
        {"a half at a piece's start", media, std::nullopt, {oddStart, poster}, u"4d61a3dca39af157"_s},
        {"wide id and tag", wide, 0.0, {odd}, u"bdecef2ccd4abbea"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThumbnailService::key(c.media, c.position, c.artwork), c.key) << c.what;

    struct Path {
        QString id, etag, revision, path;
    };
    const Path paths[] = {
        {u"item-0f3a"_s, u"\"1-2-3-4-5\""_s, QString(), u"/thumb/item-0f3a/item-dddffd88cdb42856c185bef306dab516.jpg"_s},
        {u"item-0f3a"_s, u"\"1-2-3-4-5\""_s, u"a1b2c3d4e5f60718"_s, u"/thumb/item-0f3a/item-f042f211ab9e0fccc6d4b3572a4dca8c.jpg"_s},
        {u"item-\u00fc"_s, u"\"\u00e9\""_s, u"\U0001F600"_s, u"/thumb/item-\u00fc/item-149955f0c14d6a8efce6adcdbafc518e.jpg"_s},
        {u"item-x"_s, u"\""_s + QChar(0xD800), QString(QChar(0xDC00)), u"/thumb/item-x/item-2d446f854c80872b761fa407ca4fc55f.jpg"_s},
    };
    for (const Path& p : paths)
        EXPECT_EQ(MediaRoutes::artworkPath(p.id, p.etag, p.revision), p.path) << p.id << ' ' << p.revision;
}

class BrowseWithPreviews : public ::testing::Test {
protected:
    BrowseWithPreviews()
        : previews(served.library, nullptr,
                   vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(u"com.vossikhq.Corvane"_s,
                                                                                   vossik::PreferenceDomain::InMemory{})),
                   folder.filePath(u"scratch"_s))
    {
        folder.write(u"Shared/Film (2010).mkv"_s, "film");
        folder.write(u"Shared/Film (2010)-poster.jpg"_s, "poster");
        folder.write(u"Shared/Film (2010)-fanart.jpg"_s, "fanart");
        folder.write(u"Shared/Film (2010).srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        folder.write(u"Shared/Other.mp4"_s, "other");
        folder.write(u"Shared/Song & Dance.mp3"_s, "song");
        folder.write(u"Shared/Season 1/Episode 1.mp4"_s, "one");
        folder.write(u"Shared/Season 1/Episode 2.mp4"_s, "two");
        served.library.add(QUrl::fromLocalFile(folder.filePath(u"Shared"_s)), u"shared"_s);
        served.server->setThumbnailProvider([this](const ResolvedMedia& media) { return previews.thumbnail(media); });
        served.server->setArtworkRevision(
            [this](const ResolvedMedia& media, const QList<MediaArtwork>& artwork) { return previews.artworkRevision(media, artwork); });
        base = *served.server->advertisedBaseURL();
    }

    // The page as the server answers it.
    QString browsed(const QString& objectID, int start = 0, int count = 0)
    {
        const Response response = served.send(soapRequest(u"127.0.0.1"_s, served.port(), u"content-directory"_s, u"Browse"_s,
                                                          browseArguments(objectID, u"BrowseDirectChildren"_s,
                                                                          QString::number(start), QString::number(count))));
        EXPECT_EQ(response.status, 200) << response.body.constData();
        return elementText(QString::fromUtf8(response.body), u"Result"_s);
    }

    // The same page built one file at a time, each file's size and preview URL from its own
    // look-up.
    QString plain(const QString& objectID, int start = 0, int count = 0)
    {
        LibraryPage page = served.library.browse(objectID, start, count, false, {});
        for (LibraryNode& node : page.nodes) {
            try {
                if (node.kind == LibraryNode::Kind::file)
                    node.size = served.library.resolveFile(node.id).size;
            } catch (const Failure<MediaLibraryError>&) {
            }
        }
        const QHash<QString, MediaSubtitle> subtitles = served.library.firstSubtitles(page.nodes);
        const auto subtitle = [&](const LibraryNode& node) -> std::optional<UPnP::Caption> {
            const auto found = subtitles.constFind(node.id);
            if (node.upnpClass != u"object.item.videoItem" || found == subtitles.constEnd())
                return std::nullopt;
            return UPnP::caption(*found, base);
        };
        const auto artwork = [&](const LibraryNode& node) -> std::optional<QString> {
            if (node.kind != LibraryNode::Kind::file)
                return std::nullopt;
            try {
                const ResolvedMedia media = served.library.resolveFile(node.id);
                return base.toString() + MediaRoutes::artworkPath(node.id, media.etag, previews.artworkRevision(media));
            } catch (const Failure<MediaLibraryError>&) {
                return std::nullopt;
            }
        };
        return UPnP::didl(page.nodes, served.server->name(), base, {}, subtitle, artwork);
    }

    QString id(const QStringList& components) const { return MediaLibrary::itemID(u"shared"_s, components); }

    // Once the server's library requests have ended, a next page read ahead among them.
    bool libraryRequestsEnded()
    {
        return waitUntil([&] { return !served.server->hasLibraryRequestsInFlight(); });
    }

    void rename(const QString& from, const QString& to) const
    {
        ASSERT_EQ(std::rename(QFile::encodeName(folder.filePath(from)).constData(),
                              QFile::encodeName(folder.filePath(to)).constData()),
                  0);
    }

    TemporaryFolder folder;
    LoopbackServer served;
    ThumbnailService previews;
    QUrl base;
};

TEST_F(BrowseWithPreviews, PagesEqualOnesBuiltOneFileAtATime)
{
    const QString season = id({u"Season 1"_s});
    previews.rememberPlayback(id({u"Other.mp4"_s}), 42);
    // Folders' listings kept at once, so that the file statuses kept under their watches
    // stand in for reads between the changes.
    MediaLibraryTestAccess::keepUnsettledFolders(served.library);
    folder.mkdir(u"Elsewhere"_s);
    ASSERT_EQ(::link(QFile::encodeName(folder.filePath(u"Shared/Season 1/Episode 1.mp4"_s)).constData(),
                     QFile::encodeName(folder.filePath(u"Elsewhere/Episode 1.mp4"_s)).constData()),
              0);
    const auto append = [&](const QString& name) {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(" and more");
    };
    const std::vector<std::pair<QString, std::function<void()>>> steps = {
        {u"as shared"_s, [] {}},
        {u"a file rewritten in place, same size, new time"_s, [&] { folder.write(u"Shared/Other.mp4"_s, "OTHER"); }},
        {u"a file appended"_s, [&] { append(u"Shared/Season 1/Episode 2.mp4"_s); }},
        {u"an image rewritten in place, same size"_s, [&] { folder.write(u"Shared/Film (2010)-fanart.jpg"_s, "FANART"); }},
        {u"a file with a second name changed through it, same size"_s, [&] { folder.write(u"Elsewhere/Episode 1.mp4"_s, "ONE"); }},
        {u"notices lost after a change"_s, [&] {
             folder.write(u"Shared/Other.mp4"_s, "other");
             MediaLibraryTestAccess::loseQueuedNotices(served.library);
         }},
        {u"a file replaced"_s, [&] {
             folder.write(u"Shared/new.tmp"_s, "a longer film");
             rename(u"Shared/new.tmp"_s, u"Shared/Film (2010).mkv"_s);
         }},
        {u"a file renamed"_s, [&] { rename(u"Shared/Other.mp4"_s, u"Shared/Other (2).mp4"_s); }},
        {u"a file swapped for a link"_s, [&] {
             ASSERT_TRUE(QFile::remove(folder.filePath(u"Shared/Season 1/Episode 2.mp4"_s)));
             ASSERT_TRUE(QFile::link(folder.filePath(u"Shared/Other (2).mp4"_s), folder.filePath(u"Shared/Season 1/Episode 2.mp4"_s)));
         }},
        {u"a poster removed"_s, [&] { ASSERT_TRUE(QFile::remove(folder.filePath(u"Shared/Film (2010)-poster.jpg"_s))); }},
        {u"a poster added"_s, [&] { folder.write(u"Shared/Film (2010)-poster.jpg"_s, "another poster"); }},
        {u"a folder swapped for a link"_s, [&] {
             rename(u"Shared/Season 1"_s, u"Shared/Season One"_s);
             ASSERT_TRUE(QFile::link(folder.filePath(u"Shared/Season One"_s), folder.filePath(u"Shared/Season 1"_s)));
         }},
        {u"no watch to be had, then a file rewritten, same size"_s, [&] {
             MediaLibraryTestAccess::setMaximumFolderWatches(served.library, 0);
             folder.write(u"Shared/Other (2).mp4"_s, "0THER");
         }},
    };
    QStringList artURLs;
    for (const auto& [step, change] : steps) {
        // A folder's times move with the clock's tick: a change within the tick of the last
        // one would leave the listing's folder looking unchanged.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change();
        const qint64 keptBefore = MediaLibraryTestAccess::keptReads(served.library);
        for (const auto& [objectID, start, count] : {std::tuple{u"shared"_s, 0, 0}, {u"shared"_s, 2, 3}, {season, 0, 0}}) {
            if (objectID == season && QFileInfo(folder.filePath(u"Shared/Season 1"_s)).isSymLink())
                continue; // not a folder any more: the fault is the same either way
            const QString expected = plain(objectID, start, count);
            EXPECT_EQ(browsed(objectID, start, count), expected) << step << ": " << objectID << ' ' << start;
            for (qsizetype at = expected.indexOf(u"<upnp:albumArtURI>"_s); at >= 0;
                 at = expected.indexOf(u"<upnp:albumArtURI>"_s, at + 1)) {
                const qsizetype from = at + qsizetype(std::char_traits<char16_t>::length(u"<upnp:albumArtURI>"));
                artURLs.append(expected.mid(from, expected.indexOf(u'<', from) - from).replace(u"&amp;"_s, u"&"_s));
            }
        }
        ASSERT_TRUE(libraryRequestsEnded()) << step;
        if (step.startsWith(u"no watch"))
            EXPECT_EQ(MediaLibraryTestAccess::keptReads(served.library), keptBefore) << step;
        else
            EXPECT_GT(MediaLibraryTestAccess::keptReads(served.library), keptBefore) << step;
    }
    // Every file has a preview URL (the two images too); the folder has none.
    EXPECT_EQ(plain(u"shared"_s).count(u"<upnp:albumArtURI>"_s), 5);
    EXPECT_EQ(served.library.browse(u"shared"_s, 0, 0, false, {}).total, 6);

    // Every preview URL handed out before the last change names a file that has since been
    // replaced, renamed, swapped for a link, or has other artwork: each is refused.
    artURLs.removeDuplicates();
    const QString current = plain(u"shared"_s);
    int stale = 0;
    for (const QString& url : artURLs) {
        if (current.contains(url))
            continue;
        ++stale;
        EXPECT_EQ(served.get(QUrl(url).path(QUrl::FullyEncoded)).status, 404) << url;
    }
    EXPECT_GE(stale, 6);
}

// A folder long enough that its listing, the statuses of a page's files and the page's
// elements are shared among several threads: its pages equal ones built one file at a time,
// the first Browse of the folder and the next ones, before and after a change.

// A TV browsing a folder in pages asks for the next one as soon as it has read one: that page
// is read while it reads, so its files' statuses are kept ones when it asks; a file changed in
// the meantime is still seen changed.
TEST_F(BrowseWithPreviews, TheNextPageIsReadWhileTheTVReadsOneAndAChangeInItIsStillSeen)
{
    MediaLibraryTestAccess::keepUnsettledFolders(served.library);
    // Six items in pages of two: the folder and a file, then files only.
    const QString first = browsed(u"shared"_s, 0, 2);
    ASSERT_TRUE(libraryRequestsEnded());
    qint64 kept = MediaLibraryTestAccess::keptReads(served.library);
    const QString second = browsed(u"shared"_s, 2, 2);
    EXPECT_EQ(MediaLibraryTestAccess::keptReads(served.library), kept + 2) << "the second page was not read ahead";
    EXPECT_EQ(first, plain(u"shared"_s, 0, 2));
    EXPECT_EQ(second, plain(u"shared"_s, 2, 2));

    // The third page is read ahead in turn; then every file grows.
    ASSERT_TRUE(libraryRequestsEnded());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the clock's tick
    for (const QString& name : QDir(folder.filePath(u"Shared"_s)).entryList(QDir::Files)) {
        QFile file(folder.filePath(u"Shared/"_s + name));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(" and more");
    }
    kept = MediaLibraryTestAccess::keptReads(served.library);
    const QString third = browsed(u"shared"_s, 4, 2);
    EXPECT_EQ(MediaLibraryTestAccess::keptReads(served.library), kept) << "a status read ahead stood for a changed file";
    EXPECT_EQ(third, plain(u"shared"_s, 4, 2));
    EXPECT_TRUE(third.contains(u"size=\"%1\""_s.arg(QByteArray("song and more").size()))) << third.toStdString();
}
TEST_F(BrowseWithPreviews, LongFolderPagesEqualOnesBuiltOneFileAtATime)
{
    constexpr int videos = 2100;
    for (int i = 0; i < videos; ++i) {
        const QString name = u"Long/Episode %1"_s.arg(i, 4, 10, QChar(u'0'));
        folder.write(name + u".mp4"_s, QByteArray(i % 7, 'x'));
        if (i % 97 == 0)
            folder.write(name + u".jpg"_s, "still");
        if (i % 89 == 0)
            folder.write(name + u".srt"_s, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    }
    folder.mkdir(u"Long/Extras"_s);
    ASSERT_EQ(::chmod(QFile::encodeName(folder.filePath(u"Long/Episode 0500.mp4"_s)).constData(), 0), 0);
    ASSERT_TRUE(QFile::link(folder.filePath(u"Long/Episode 0001.mp4"_s), folder.filePath(u"Long/Link.mp4"_s)));
    served.library.add(QUrl::fromLocalFile(folder.filePath(u"Long"_s)), u"long"_s);
    MediaLibraryTestAccess::keepUnsettledFolders(served.library);

    const std::vector<std::pair<QString, std::function<void()>>> steps = {
        {u"never listed"_s, [] {}},
        {u"listed"_s, [] {}},
        {u"a file rewritten in place, same size, new time"_s, [&] { folder.write(u"Long/Episode 1234.mp4"_s, "XXXXX"); }},
        {u"a file removed"_s, [&] { ASSERT_TRUE(QFile::remove(folder.filePath(u"Long/Episode 2000.mp4"_s))); }},
    };
    for (const auto& [step, change] : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change();
        for (const auto& [start, count] : {std::pair{0, 0}, {0, 1500}, {1000, 1100}}) {
            const QString answered = browsed(u"long"_s, start, count);
            // Compared whole, but not printed whole: the page is megabytes long.
            EXPECT_TRUE(answered == plain(u"long"_s, start, count)) << step << ": " << start << ' ' << count;
            EXPECT_GT(answered.count(u"<upnp:albumArtURI>"_s), count == 0 ? videos - 2 : count - 2) << step;
        }
    }
}

} // namespace
} // namespace corvane::test
