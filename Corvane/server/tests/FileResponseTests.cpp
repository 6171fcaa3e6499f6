// The answer to a file request decided without sockets: header set, conditional requests and
// byte ranges.

#include "Corvane/server/FileResponse.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

ResolvedMedia media(qint64 size = 1000, const QString& name = u"Holiday Film.mp4"_s, const QString& mime = u"video/mp4"_s)
{
    ResolvedMedia m;
    m.node.id = u"item-1"_s;
    m.node.name = name;
    m.node.mime = mime;
    m.node.upnpClass = u"object.item.videoItem"_s;
    m.size = size;
    // 14 Nov 2023 22:13:20.750 UTC: the fraction must not count in date comparisons.
    m.modified = QDateTime::fromMSecsSinceEpoch(1700000000750, Qt::UTC);
    m.etag = u"\"2049-77-1000-1700000000-750000000\""_s;
    return m;
}

const QString lastModified = u"Tue, 14 Nov 2023 22:13:20 GMT"_s;
const QString oneSecondEarlier = u"Tue, 14 Nov 2023 22:13:19 GMT"_s;

HTTPRequest request(const QString& method, const QMap<QString, QString>& headers = {})
{
    HTTPRequest r;
    r.method = method;
    r.path = u"/library/item-1/Holiday%20Film.mp4"_s;
    r.headers = headers;
    return r;
}

std::string describe(const QMap<QString, QString>& headers)
{
    std::string out;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        out += it.key().toStdString() + ": " + it.value().toStdString() + "; ";
    return out;
}

FileResponse decide(const HTTPRequest& r, const ResolvedMedia& m = media())
{
    return FileResponse::decide(r, m, FileResponse::fileFields(m, std::nullopt));
}

TEST(FileResponseTest, FileFieldsCarryDLNAHeadersAndTheCaption)
{
    const auto fields = FileResponse::fileFields(media(), u"http://10.0.0.5:8765/subtitle/item-1/s/r/Holiday.srt"_s);
    const QMap<QString, QString> expected{
        {u"Content-Type"_s, u"video/mp4"_s},
        {u"Accept-Ranges"_s, u"bytes"_s},
        {u"ETag"_s, media().etag},
        {u"Last-Modified"_s, lastModified},
        {u"Cache-Control"_s, u"private, max-age=0, must-revalidate"_s},
        {u"transferMode.dlna.org"_s, u"Streaming"_s},
        {u"contentFeatures.dlna.org"_s, u"DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"_s},
        {u"Content-Disposition"_s, u"inline; filename*=UTF-8''Holiday%20Film.mp4"_s},
        {u"CaptionInfo.sec"_s, u"http://10.0.0.5:8765/subtitle/item-1/s/r/Holiday.srt"_s},
    };
    EXPECT_EQ(fields, expected);

    const auto image = FileResponse::fileFields(media(10, u"Été à Paris.jpg"_s, u"image/jpeg"_s), std::nullopt);
    EXPECT_EQ(image.value(u"transferMode.dlna.org"_s), u"Interactive");
    EXPECT_EQ(image.value(u"contentFeatures.dlna.org"_s),
              u"DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    // Only ASCII goes into the extended parameter (RFC 8187).
    EXPECT_EQ(image.value(u"Content-Disposition"_s), u"inline; filename*=UTF-8''%C3%89t%C3%A9%20%C3%A0%20Paris.jpg");
    EXPECT_FALSE(image.contains(u"CaptionInfo.sec"_s));

    ResolvedMedia untyped = media();
    untyped.node.mime.reset();
    EXPECT_EQ(FileResponse::fileFields(untyped, std::nullopt).value(u"Content-Type"_s), u"application/octet-stream");
}

TEST(FileResponseTest, AnswersConditionalRequestsInOrder)
{
    const QString etag = media().etag;
    struct Case {
        QString method;
        QMap<QString, QString> headers;
        int status;
    };
    const Case cases[] = {
        {u"GET"_s, {}, 200},
        {u"GET"_s, {{u"if-none-match"_s, etag}}, 304},
        {u"GET"_s, {{u"if-none-match"_s, u"*"_s}}, 304},
        {u"GET"_s, {{u"if-none-match"_s, u"W/"_s + etag}}, 304},
        {u"GET"_s, {{u"if-none-match"_s, u"\"other\", \t"_s + etag}}, 304},
        {u"GET"_s, {{u"if-none-match"_s, u"\"other\""_s}}, 200},
        {u"GET"_s, {{u"if-none-match"_s, u"\"other\""_s}, {u"range"_s, u"bytes=0-9"_s}}, 206},
        {u"GET"_s, {{u"if-match"_s, u"\"other\""_s}}, 412},
        {u"HEAD"_s, {{u"if-match"_s, u"\"other\""_s}}, 412},
        {u"GET"_s, {{u"if-match"_s, QString()}}, 412},
        {u"GET"_s, {{u"if-match"_s, u" , ,"_s}}, 412},
        {u"GET"_s, {{u"if-match"_s, u"W/"_s + etag}}, 412}, // weak never passes
        {u"GET"_s, {{u"if-match"_s, u"\"a\","_s + etag}}, 200},
        {u"GET"_s, {{u"if-match"_s, u"*"_s}, {u"if-unmodified-since"_s, oneSecondEarlier}}, 200}, // date ignored
        {u"GET"_s, {{u"if-unmodified-since"_s, oneSecondEarlier}}, 412},
        {u"GET"_s, {{u"if-unmodified-since"_s, lastModified}}, 200},
        {u"GET"_s, {{u"if-unmodified-since"_s, u"yesterday"_s}}, 200},
        {u"GET"_s, {{u"if-modified-since"_s, lastModified}}, 304},
        {u"HEAD"_s, {{u"if-modified-since"_s, lastModified}}, 304},
        {u"GET"_s, {{u"if-modified-since"_s, oneSecondEarlier}}, 200},
        {u"GET"_s, {{u"if-modified-since"_s, u"Tuesday, 14-Nov-23 22:13:20 GMT"_s}}, 200}, // unreadable
        {u"GET"_s, {{u"if-none-match"_s, u"\"other\""_s}, {u"if-modified-since"_s, lastModified}}, 200},
        {u"GET"_s, {{u"if-match"_s, u"\"other\""_s}, {u"if-none-match"_s, etag}}, 412}, // 412 before 304
    };
    for (const Case& c : cases)
        EXPECT_EQ(decide(request(c.method, c.headers)).status, c.status) << c.method << " " << describe(c.headers);
}

TEST(FileResponseTest, SmallAnswersCarryTheirTextAndFields)
{
    const FileResponse changed = decide(request(u"GET"_s, {{u"if-match"_s, u"\"x\""_s}}));
    EXPECT_EQ(changed.text, "The shared file changed. Reopen it in VLC.");
    EXPECT_EQ(changed.fields.value(u"Content-Type"_s), u"text/plain; charset=utf-8");
    EXPECT_EQ(changed.fields.value(u"Content-Length"_s), QString::number(changed.text.size()));
    EXPECT_EQ(changed.fields.value(u"ETag"_s), media().etag);
    EXPECT_FALSE(changed.servesFile());

    const FileResponse unchanged = decide(request(u"GET"_s, {{u"if-none-match"_s, u"*"_s}}));
    EXPECT_EQ(unchanged.fields, FileResponse::fileFields(media(), std::nullopt)); // no length
    EXPECT_TRUE(unchanged.text.isEmpty());
    EXPECT_EQ(unchanged.length, 0);

    const FileResponse outside = decide(request(u"GET"_s, {{u"range"_s, u"bytes=1000-"_s}}));
    EXPECT_EQ(outside.status, 416);
    EXPECT_EQ(outside.text, "That byte range is outside this file.");
    EXPECT_EQ(outside.fields.value(u"Content-Range"_s), u"bytes */1000");
    EXPECT_EQ(outside.fields.value(u"Content-Type"_s), u"text/plain; charset=utf-8");
    EXPECT_EQ(outside.fields.value(u"Content-Length"_s), u"37");
}

TEST(FileResponseTest, CutsOneByteRangeForGETOnly)
{
    const QString etag = media().etag;
    struct Case {
        QString method;
        QMap<QString, QString> headers;
        int status;
        qint64 offset, length;
        QString contentRange; // empty: none
    };
    const Case cases[] = {
        {u"GET"_s, {{u"range"_s, u"bytes=0-"_s}}, 206, 0, 1000, u"bytes 0-999/1000"_s},
        {u"GET"_s, {{u"range"_s, u"BYTES=10-19"_s}}, 206, 10, 10, u"bytes 10-19/1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=-100"_s}}, 206, 900, 100, u"bytes 900-999/1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=990-5000"_s}}, 206, 990, 10, u"bytes 990-999/1000"_s},
        {u"HEAD"_s, {{u"range"_s, u"bytes=0-"_s}}, 200, 0, 1000, {}},
        {u"GET"_s, {{u"range"_s, u"items=0-5"_s}}, 200, 0, 1000, {}},
        {u"GET"_s, {{u"range"_s, u"bytes=0-1,4-5"_s}}, 416, 0, 0, u"bytes */1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=5-2"_s}}, 416, 0, 0, u"bytes */1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes="_s}}, 416, 0, 0, u"bytes */1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=0-9"_s}, {u"if-range"_s, etag}}, 206, 0, 10, u"bytes 0-9/1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=0-9"_s}, {u"if-range"_s, lastModified}}, 206, 0, 10, u"bytes 0-9/1000"_s},
        {u"GET"_s, {{u"range"_s, u"bytes=0-9"_s}, {u"if-range"_s, u"\"other\""_s}}, 200, 0, 1000, {}},
        {u"GET"_s, {{u"range"_s, u"bytes=0-9"_s}, {u"if-range"_s, u"W/"_s + etag}}, 200, 0, 1000, {}},
        {u"GET"_s, {{u"range"_s, u"bytes=0-9"_s}, {u"if-range"_s, oneSecondEarlier}}, 200, 0, 1000, {}},
        {u"GET"_s, {{u"range"_s, u"bytes=2000-"_s}, {u"if-range"_s, u"\"other\""_s}}, 200, 0, 1000, {}},
    };
    for (const Case& c : cases) {
        const FileResponse response = decide(request(c.method, c.headers));
        EXPECT_EQ(response.status, c.status) << c.method << " " << describe(c.headers);
        EXPECT_EQ(response.fields.value(u"Content-Range"_s), c.contentRange) << describe(c.headers);
        if (response.servesFile()) {
            EXPECT_EQ(response.offset, c.offset) << describe(c.headers);
            EXPECT_EQ(response.length, c.length) << describe(c.headers);
            EXPECT_EQ(response.fields.value(u"Content-Length"_s), QString::number(c.length)) << describe(c.headers);
        }
    }
}

TEST(FileResponseTest, AnEmptyFileHasNoSatisfiableRange)
{
    const FileResponse whole = decide(request(u"GET"_s), media(0));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.length, 0);
    EXPECT_EQ(whole.fields.value(u"Content-Length"_s), u"0");
    EXPECT_EQ(decide(request(u"GET"_s, {{u"range"_s, u"bytes=0-"_s}}), media(0)).status, 416);
    EXPECT_EQ(decide(request(u"GET"_s, {{u"range"_s, u"bytes=-1"_s}}), media(0)).status, 416);
}

} // namespace
} // namespace corvane
