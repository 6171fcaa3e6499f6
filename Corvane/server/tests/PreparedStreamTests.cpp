// Prepared copies on the wire: a registered copy is browsed and streamed in place of its
// original under a reader lease that keeps it from deletion, and an old revision or a retired
// copy is no longer served.

#include "Corvane/server/tests/ContentTesting.h"
#include "Corvane/server/tests/RegistryTesting.h"

#include "Corvane/media-tools/PreparedCopyProtection.h"

#include "tests/support/QtPrinting.h"

#include <QFile>

#include <gmock/gmock.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::HasSubstr;

class PreparedStreamTest : public RegistryTest {};

TEST_F(PreparedStreamTest, ACopyIsBrowsedAndStreamedUnderAReaderLease)
{
    sharedFile(u"Movie.avi"_s, "the original");
    share();
    const QString copy = preparedFile(u"Movie.mkv"_s, "copy");
    ASSERT_TRUE(QFile::resize(copy, 32 * 1024 * 1024)); // sparse, large enough to stay in flight
    const auto protection = PreparedCopyProtection::make(1800);
    registerCopy(u"Movie.avi"_s, copy, u"video/x-matroska"_s, protection);
    const std::optional<PreparedEntry> entry = server().validPrepared(resolve(u"Movie.avi"_s));
    ASSERT_TRUE(entry);
    const QString route = *entry->media.node.route;
    EXPECT_EQ(route, u"/prepared/"_s + idOf(u"Movie.avi"_s) + u'/' + entry->revision + u"/Movie.mkv"_s);

    // Browse presents the copy where the original stands, with its duration.
    const Response listed = served.send(soapRequest(u"127.0.0.1"_s, served.port(), u"content-directory"_s, u"Browse"_s,
                                                    browseArguments(QString::fromLatin1(sourceID))));
    const std::string didl = elementText(QString::fromUtf8(listed.body), u"Result"_s).toStdString();
    EXPECT_THAT(didl, HasSubstr("<dc:title>Movie.mkv</dc:title>"));
    EXPECT_THAT(didl, HasSubstr("duration=\"0:00:02.000\""));
    EXPECT_THAT(didl, HasSubstr(route.toStdString()));

    const Response part = served.get(route, "Range: bytes=0-3\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, QByteArray("copy"));
    EXPECT_EQ(part.headers.value(u"content-type"_s), u"video/x-matroska");
    EXPECT_EQ(part.headers.value(u"etag"_s), entry->media.etag);
    EXPECT_EQ(served.get(MediaLibrary::route(idOf(u"Movie.avi"_s), u"Movie.avi"_s)).body, "the original");

    {
        // While the copy streams it holds a reader: it cannot be retired.
        StalledStream stream(u"127.0.0.1"_s, served.port(), requestText(u"GET"_s, route, u"127.0.0.1"_s, served.port()));
        ASSERT_TRUE(eventually([&] { return protection->readers() == 1; }));
        EXPECT_FALSE(protection->retireIfUnused(true));
    }
    EXPECT_TRUE(eventually([&] { return protection->readers() == 0; }));

    // Another revision, and then a retired copy, are not served.
    const QString stale = u"/prepared/"_s + idOf(u"Movie.avi"_s) + u"/item-0/Movie.mkv"_s;
    EXPECT_EQ(served.get(stale).status, 404);
    EXPECT_EQ(served.get(u"/prepared/"_s + idOf(u"Movie.avi"_s) + u'/' + entry->revision + u"/Movie.mp4"_s).status, 404);
    EXPECT_TRUE(protection->retireIfUnused(true));
    const Response retired = served.get(route);
    EXPECT_EQ(retired.status, 404);
    EXPECT_EQ(retired.body, "This item is no longer available.");
}

} // namespace
} // namespace corvane::test
