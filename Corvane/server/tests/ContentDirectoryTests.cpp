// ContentDirectory and ConnectionManager control over loopback connections: dispatch by path
// and SOAPACTION, Browse answers with captions, paging and update ids, the fixed
// ConnectionManager answers, and the faults of refused bodies and arguments.

#include "Corvane/server/tests/ContentTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/UPnP.h"

#include "Corvane/library/tests/LibraryTesting.h"
#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::HasSubstr;
using ::testing::Not;

class ContentDirectoryTest : public ::testing::Test, protected SharedFolderFixture {
protected:
    Response control(const QString& service, const QString& action, const QByteArray& arguments = {},
                     const QString& path = {})
    {
        return served.send(soapRequest(host(), served.port(), service, action, arguments, path));
    }
    Response browse(const QString& objectID, const QString& flag = u"BrowseDirectChildren"_s,
                    const QString& start = u"0"_s, const QString& count = u"0"_s)
    {
        return control(u"content-directory"_s, u"Browse"_s, browseArguments(objectID, flag, start, count));
    }
    // The UPnP error code of a fault answer (0 when it is none).
    static int faultCode(const Response& response)
    {
        return response.status == 500 ? elementText(QString::fromUtf8(response.body), u"errorCode"_s).toInt() : 0;
    }
    static QString faultText(const Response& response)
    {
        return elementText(QString::fromUtf8(response.body), u"errorDescription"_s);
    }
    static QString field(const Response& response, const QString& name)
    {
        return elementText(QString::fromUtf8(response.body), name);
    }
};

TEST_F(ContentDirectoryTest, BrowsesTheLibraryWithCaptionsAndPaging)
{
    const Response top = browse(u"0"_s);
    ASSERT_EQ(top.status, 200) << top.body.constData();
    EXPECT_EQ(top.headers.value(u"content-type"_s), u"text/xml; charset=utf-8");
    EXPECT_EQ(field(top, u"NumberReturned"_s), u"1");
    EXPECT_EQ(field(top, u"TotalMatches"_s), u"1");
    EXPECT_EQ(field(top, u"UpdateID"_s), QString::number(served.library.version()));
    EXPECT_THAT(field(top, u"Result"_s).toStdString(), HasSubstr("<dc:title>Shared</dc:title>"));

    const Response shared = browse(QString::fromLatin1(sourceID));
    ASSERT_EQ(shared.status, 200);
    EXPECT_EQ(field(shared, u"TotalMatches"_s), u"3");
    const QString didl = field(shared, u"Result"_s);
    const QString base = u"http://127.0.0.1:"_s + QString::number(served.port());
    const MediaSubtitle subtitle = served.library.subtitles(idOf(u"Film One.mp4"_s)).value(0);
    EXPECT_THAT(didl.toStdString(), HasSubstr("<sec:CaptionInfoEx sec:type=\"srt\">" + (base + subtitle.route()).toStdString()
                                              + "</sec:CaptionInfoEx>"));
    EXPECT_EQ(didl.count(u"CaptionInfoEx"_s), 2); // the video's only: its start and end tag
    EXPECT_THAT(didl.toStdString(), HasSubstr((base + route(u"Song.mp3"_s)).toStdString()));

    const Response page = browse(QString::fromLatin1(sourceID), u"BrowseDirectChildren"_s, u"1"_s, u"1"_s);
    EXPECT_EQ(field(page, u"NumberReturned"_s), u"1");
    EXPECT_EQ(field(page, u"TotalMatches"_s), u"3");
    const Response past = browse(QString::fromLatin1(sourceID), u"BrowseDirectChildren"_s, u"9"_s, u"0"_s);
    EXPECT_EQ(field(past, u"NumberReturned"_s), u"0");
    EXPECT_EQ(field(past, u"TotalMatches"_s), u"3");
    EXPECT_THAT(field(past, u"Result"_s).toStdString(), Not(HasSubstr("<item")));

    const Response metadata = browse(idOf(u"Song.mp3"_s), u"BrowseMetadata"_s);
    EXPECT_EQ(field(metadata, u"NumberReturned"_s), u"1");
    EXPECT_THAT(field(metadata, u"Result"_s).toStdString(), HasSubstr("<dc:title>Song.mp3</dc:title>"));
}

TEST_F(ContentDirectoryTest, DispatchesBySOAPActionAndAnswersFixedActions)
{
    EXPECT_EQ(field(control(u"content-directory"_s, u"GetSortCapabilities"_s), u"SortCaps"_s), u"dc:title");
    const Response search = control(u"content-directory"_s, u"GetSearchCapabilities"_s);
    EXPECT_EQ(search.status, 200);
    EXPECT_THAT(search.body.toStdString(), HasSubstr("<SearchCaps></SearchCaps>"));
    EXPECT_EQ(field(control(u"connection-manager"_s, u"GetProtocolInfo"_s), u"Source"_s), UPnP::sourceProtocolInfo());
    EXPECT_EQ(field(control(u"connection-manager"_s, u"GetCurrentConnectionIDs"_s), u"ConnectionIDs"_s), u"0");

    const Response info = control(u"connection-manager"_s, u"GetCurrentConnectionInfo"_s, "<ConnectionID>+0</ConnectionID>");
    EXPECT_EQ(field(info, u"ProtocolInfo"_s), u"http-get:*:*:*");
    EXPECT_EQ(field(info, u"Direction"_s), u"Output");
    EXPECT_EQ(field(info, u"Status"_s), u"OK");
    const Response other = control(u"connection-manager"_s, u"GetCurrentConnectionInfo"_s, "<ConnectionID>1</ConnectionID>");
    EXPECT_EQ(faultCode(other), 706);
    EXPECT_EQ(faultText(other), u"Invalid connection reference");
    const Response malformed = control(u"connection-manager"_s, u"GetCurrentConnectionInfo"_s, "<ConnectionID>abc</ConnectionID>");
    EXPECT_EQ(faultCode(malformed), 402);
    EXPECT_EQ(faultText(malformed), u"Invalid Args");

    // The action must belong to the service at that path; other paths are no service at all.
    EXPECT_EQ(faultCode(control(u"content-directory"_s, u"GetProtocolInfo"_s)), 401);
    EXPECT_EQ(faultCode(control(u"content-directory"_s, u"Search"_s)), 401);
    EXPECT_EQ(faultCode(control(u"connection-manager"_s, u"Browse"_s, {}, u"/upnp/content-directory/control"_s)), 401);
    const Response events = control(u"content-directory"_s, u"Browse"_s, {}, u"/upnp/content-directory/events"_s);
    EXPECT_EQ(events.status, 404);
    EXPECT_EQ(events.body, "Not found.");
    QByteArray noAction = soapRequest(host(), served.port(), u"content-directory"_s, u"Browse"_s, browseArguments(u"0"_s));
    noAction.replace("SOAPACTION", "X-Ignored");
    const Response missing = served.send(noAction);
    EXPECT_EQ(faultCode(missing), 401);
    EXPECT_EQ(faultText(missing), u"Invalid Action");
    EXPECT_THAT(missing.headers.value(u"content-type"_s).toStdString(), HasSubstr("text/xml"));
}

TEST_F(ContentDirectoryTest, RefusesHostileBodiesAndBadArguments)
{
    const QByteArray xxe = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                           "<r><ObjectID>&x;</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag></r>";
    QByteArray deep;
    for (int i = 0; i < 17; ++i)
        deep = "<a>" + deep + "</a>";
    const std::pair<QByteArray, int> bodies[] = {
        {xxe, 402},
        {"<ObjectID>0</ObjectID><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>", 402},
        {deep + "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>", 402},
    };
    for (const auto& [body, code] : bodies) {
        const QByteArray raw = requestText(u"POST"_s, u"/upnp/content-directory/control"_s, host(), served.port(),
                                           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                                           "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                               + body;
        const Response refused = served.send(raw);
        EXPECT_EQ(faultCode(refused), code) << body.constData();
        EXPECT_EQ(faultText(refused), u"Invalid Args");
    }
    // Larger than any SOAP body may be: refused while the request is read.
    const QByteArray huge = browseArguments(u"0"_s) + "<Filler>" + QByteArray(300000, 'x') + "</Filler>";
    EXPECT_EQ(served.send(soapRequest(host(), served.port(), u"content-directory"_s, u"Browse"_s, huge)).status, 400);

    for (const QString& start : {u"-1"_s, u"5a"_s, u"4294967296"_s, QString()}) {
        const Response bad = browse(u"0"_s, u"BrowseDirectChildren"_s, start);
        EXPECT_EQ(faultCode(bad), 402) << start;
        EXPECT_EQ(faultText(bad), u"Choose a valid media file or folder.");
    }
    EXPECT_EQ(browse(u"0"_s, u"BrowseDirectChildren"_s, u"4294967295"_s).status, 200);
    EXPECT_EQ(faultCode(browse(u"no-such-item"_s)), 701);
    EXPECT_EQ(faultCode(browse(idOf(u"Song.mp3"_s))), 710);
    EXPECT_EQ(faultText(browse(idOf(u"Song.mp3"_s))), u"This item is a file, not a folder.");
    const Response sorted = control(u"content-directory"_s, u"Browse"_s,
                                    browseArguments(u"0"_s, u"BrowseDirectChildren"_s, u"0"_s, u"0"_s, u"+upnp:class"_s));
    EXPECT_EQ(faultCode(sorted), 709);
}

TEST_F(ContentDirectoryTest, UpdateIDsFollowTheLibraryAndTheBroadcast)
{
    MediaLibraryTestAccess::setVersion(served.library, 4294967295u);
    MediaServerTestAccess::setRevision(*served.server, 1);
    EXPECT_EQ(field(control(u"content-directory"_s, u"GetSystemUpdateID"_s), u"Id"_s), u"0");

    // A broadcast is listed first and moves the update id; a hidden library shows it alone.
    MediaServerTestAccess::setRevision(*served.server, 0);
    auto mirror = FakeMirror::make(u"tok"_s);
    ASSERT_TRUE(served.server->publishLiveMirror(mirror));
    EXPECT_EQ(field(control(u"content-directory"_s, u"GetSystemUpdateID"_s), u"Id"_s), u"0"); // version + 1 wraps
    const QString listed = field(browse(u"0"_s), u"Result"_s);
    EXPECT_LT(listed.indexOf(u"live-mirror-tok"_s), listed.indexOf(u"<dc:title>Shared"_s));
    EXPECT_EQ(faultCode(browse(u"live-mirror-tok"_s)), 710);

    served.server->setLibraryExposed(false);
    const Response hidden = browse(u"0"_s);
    EXPECT_EQ(field(hidden, u"TotalMatches"_s), u"1");
    EXPECT_THAT(field(hidden, u"Result"_s).toStdString(), Not(HasSubstr("Shared")));
    EXPECT_EQ(faultCode(browse(QString::fromLatin1(sourceID))), 701);
    const QString top = field(browse(u"0"_s, u"BrowseMetadata"_s), u"Result"_s);
    EXPECT_THAT(top.toStdString(), HasSubstr("<dc:title>Corvane — Test</dc:title><upnp:class>object.container</upnp:class>"));
    EXPECT_THAT(top.toStdString(), HasSubstr("childCount=\"1\""));
}

} // namespace
} // namespace corvane::test
