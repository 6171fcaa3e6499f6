// The route table over real loopback connections: the Host rule, dispatch by method and path,
// the small answers, the library gate's refusal and the limits of request reading.

#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <gmock/gmock.h>

#include <QUuid>

#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(MatchesHostTest, ComparesHostAndPortWithTheAdvertisedURL)
{
    const QUrl ipv4(u"http://10.0.0.5:8765"_s);
    const QUrl ipv6(u"http://[fe80::1]:8765"_s);
    struct Case {
        QString value;
        const QUrl& base;
        bool matches;
    };
    const Case cases[] = {
        {u"10.0.0.5:8765"_s, ipv4, true},
        {u"10.0.0.5"_s, ipv4, true},           // no port: any port
        {u"10.0.0.5:8766"_s, ipv4, false},
        {u"10.0.0.5:80"_s, ipv4, false},
        {u"10.0.0.6:8765"_s, ipv4, false},
        {u"010.0.0.5:8765"_s, ipv4, false},    // another text for the host
        {u"user@10.0.0.5:8765"_s, ipv4, false},
        {u"10.0.0.5:8765/x"_s, ipv4, false},
        {u"10.0.0.5 :8765"_s, ipv4, false},
        {u"10.0.0.5:8765?q"_s, ipv4, false},
        {u"10.0.0.5:8765#f"_s, ipv4, false},
        {u"10.0.0.5:99999"_s, ipv4, false},
        {u""_s, ipv4, false},
        {u"[fe80::1]:8765"_s, ipv6, true},
        {u"[fe80::1%25eth9]:8765"_s, ipv6, true}, // zones do not matter
        {u"[FE80:0:0::1]"_s, ipv6, true},         // nor the textual form
        {u"[fe80::2]:8765"_s, ipv6, false},
        {u"[fe80::1]:8000"_s, ipv6, false},
        {u"fe80::1"_s, ipv6, false},
        {u"10.0.0.5:8765"_s, ipv6, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MediaServer::matchesHost(c.value, c.base), c.matches) << c.value << " against " << c.base.toString();
    EXPECT_TRUE(MediaServer::matchesHost(u"10.0.0.5"_s, QUrl(u"http://10.0.0.5"_s)));
    EXPECT_TRUE(MediaServer::matchesHost(u"10.0.0.5:80"_s, QUrl(u"http://10.0.0.5"_s)));
}

class RouteTableTest : public ::testing::Test {
protected:
    LoopbackServer served;
};

TEST_F(RouteTableTest, SmallAnswersByMethodAndPath)
{
    struct Case {
        QByteArray method;
        QString path;
        int status;
        QString body;
    };
    const Case cases[] = {
        {"GET", u"/"_s, 200, u"Corvane’s local server is running."_s},
        {"GET", u"/nothing/here"_s, 404, u"Not found."_s},
        {"GET", u"/play/"_s, 404, u"Not found."_s},
        {"GET", u"/queue/abc"_s, 404, u"Not found."_s},
        {"GET", u"/queue/abc.m3u"_s, 404, u"This item is no longer available."_s},
        {"GET", u"/playlist/unknown.m3u"_s, 404, u"This item is no longer available."_s},
        {"GET", u"/play"_s, 404, u"Open Browse in VLC and choose a file from the shared folders."_s},
        {"GET", u"/watch/12345678"_s, 404, u"Not found."_s}, // no live-screen routes installed
        {"GET", u"/mirror/token/live.ts"_s, 404, u"Not found."_s},
        {"POST", u"/description.xml"_s, 405, u"This server is read-only."_s},
        {"PUT", u"/"_s, 405, u"This server is read-only."_s},
        {"DELETE", u"/library/x/y"_s, 405, u"This server is read-only."_s},
    };
    for (const Case& c : cases) {
        const Response response = served.send(requestText(QString::fromLatin1(c.method), c.path, u"127.0.0.1"_s, served.port()));
        EXPECT_EQ(response.status, c.status) << c.method.constData() << ' ' << c.path;
        EXPECT_EQ(QString::fromUtf8(response.body), c.body) << c.method.constData() << ' ' << c.path;
        EXPECT_EQ(response.headers.value(u"content-type"_s), u"text/plain; charset=utf-8") << c.path;
        EXPECT_EQ(response.headers.value(u"content-length"_s).toInt(), response.body.size()) << c.path;
        EXPECT_EQ(response.headers.value(u"connection"_s), u"close");
        if (c.status == 405) {
            EXPECT_EQ(response.headers.value(u"allow"_s), u"GET, HEAD, POST");
        }
    }
}

TEST_F(RouteTableTest, UPnPDocumentsAndHeadRequests)
{
    const Response description = served.get(u"/description.xml"_s);
    ASSERT_EQ(description.status, 200);
    EXPECT_EQ(description.headers.value(u"content-type"_s), u"text/xml; charset=utf-8");
    EXPECT_THAT(description.body.toStdString(), HasSubstr("<URLBase>http://127.0.0.1:" + std::to_string(served.port()) + "/</URLBase>"));
    EXPECT_THAT(description.body.toStdString(), HasSubstr("<friendlyName>Corvane — Test</friendlyName>"));

    const Response head = served.send(requestText(u"HEAD"_s, u"/description.xml"_s, u"127.0.0.1"_s, served.port()));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value(u"content-length"_s).toInt(), description.body.size());
    EXPECT_TRUE(head.body.isEmpty());

    const Response headMissing = served.send(requestText(u"HEAD"_s, u"/missing"_s, u"127.0.0.1"_s, served.port()));
    EXPECT_EQ(headMissing.status, 404);
    EXPECT_EQ(headMissing.headers.value(u"content-length"_s), u"10");
    EXPECT_TRUE(headMissing.body.isEmpty());

    const Response directory = served.get(u"/upnp/content-directory.xml"_s);
    EXPECT_EQ(directory.status, 200);
    EXPECT_THAT(directory.body.toStdString(), HasSubstr("<name>Browse</name>"));
    const Response manager = served.get(u"/upnp/connection-manager.xml"_s);
    EXPECT_EQ(manager.status, 200);
    EXPECT_THAT(manager.body.toStdString(), HasSubstr("<name>GetProtocolInfo</name>"));
}

TEST_F(RouteTableTest, HostRule)
{
    auto withHost = [&](const QByteArray& host) {
        return served.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    };
    const QByteArray port = QByteArray::number(served.port());
    EXPECT_EQ(withHost("127.0.0.1:" + port).status, 200);
    EXPECT_EQ(withHost("127.0.0.1").status, 200);
    const Response otherPort = withHost("127.0.0.1:" + QByteArray::number(served.port() + 1));
    EXPECT_EQ(otherPort.status, 403);
    EXPECT_EQ(QString::fromUtf8(otherPort.body), u"Use the computer’s displayed local address.");
    EXPECT_EQ(withHost("localhost:" + port).status, 403);
    EXPECT_EQ(withHost("a@127.0.0.1:" + port).status, 403);
    // HTTP/1.0 needs no Host, and without one there is nothing to check.
    EXPECT_EQ(served.send("GET / HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(RouteTableTest, RefusedRequestsGetTheBadRequestAnswer)
{
    const QByteArray port = QByteArray::number(served.port());
    const Response garbage = served.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(garbage.status, 400);
    EXPECT_EQ(QString::fromUtf8(garbage.body), u"The request could not be read.");

    // A head that reaches 32 KiB without its blank line.
    QByteArray huge = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: ";
    huge += QByteArray(32768 - huge.size(), 'a');
    EXPECT_EQ(served.send(huge).status, 400);

    // More bytes than the announced body: a second request in the same packet.
    EXPECT_EQ(served.send("POST /upnp/x HTTP/1.1\r\nHost: 127.0.0.1:" + port
                          + "\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n")
                  .status,
              400);
    EXPECT_EQ(served.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n").status, 400);
}

TEST_F(RouteTableTest, ReadsHeadsAndBodiesThatArriveInPieces)
{
    const UniqueFd fd = connectTo(u"127.0.0.1"_s, served.port());
    ASSERT_TRUE(fd.valid());
    const QByteArray text = "POST /upnp/content-directory/control HTTP/1.1\r\nHost: 127.0.0.1:"
                            + QByteArray::number(served.port()) + "\r\nContent-Length: 6\r\n\r\nab";
    for (char c : text) {
        ASSERT_EQ(::send(fd.get(), &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    // The whole request was read and dispatched: SOAP control refuses it for want of an action.
    const Response response = parseResponse(exchange(fd.get(), "cdef"));
    EXPECT_EQ(response.status, 500);
    EXPECT_THAT(response.body.toStdString(), ::testing::HasSubstr("<errorCode>401</errorCode>"));
}

TEST_F(RouteTableTest, HiddenLibraryIsNotShared)
{
    served.server->setLibraryExposed(false);
    const Response hidden = served.get(u"/nothing"_s);
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(QString::fromUtf8(hidden.body), u"This media is not currently shared.");
    EXPECT_EQ(served.get(u"/playlist.m3u"_s).status, 404);
    // Documents and the server's own page stay reachable.
    EXPECT_EQ(served.get(u"/description.xml"_s).status, 200);
    EXPECT_EQ(served.get(u"/"_s).status, 200);
}

TEST_F(RouteTableTest, LiveScreenRoutesGoToTheInstalledEndpoints)
{
    auto endpoints = std::make_shared<FakeLiveScreen>();
    served.server->setLiveScreenEndpoints(endpoints);
    EXPECT_EQ(served.get(u"/watch/12345678"_s).status, 200);
    EXPECT_EQ(served.get(u"/screen/player.js"_s).status, 200);
    EXPECT_EQ(served.get(u"/mirror/tok/live.ts"_s).status, 404); // nothing published
    EXPECT_EQ(served.get(u"/"_s).body, "Corvane’s local server is running.");

    auto browser = std::make_shared<FakeBrowserStream>(u"12345678"_s);
    auto mirror = FakeMirror::make(u"tok"_s, std::nullopt, true, browser);
    ASSERT_TRUE(served.server->publishLiveMirror(mirror));
    EXPECT_EQ(served.get(u"/"_s).body, "join page");
    std::lock_guard guard(endpoints->lock);
    EXPECT_EQ(endpoints->calls, QStringList({u"browser:watch/12345678"_s, u"browser:screen/player.js"_s,
                                             u"mirror:tok:live.ts"_s, u"browser:"_s}));
}

TEST_F(RouteTableTest, FolderPlaylistHoldsAtMostAThousandEntries)
{
    TemporaryFolder folder;
    for (int i = 0; i < 1001; ++i)
        folder.write(u"many/clip%1.mp4"_s.arg(i, 4, 10, QChar(u'0')));
    folder.write(u"many/cover.jpg"_s); // images are not playlist entries
    const SharedSource root = served.library.add(QUrl::fromLocalFile(folder.filePath(u"many"_s)),
                                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    const Response tooMany = served.get(u"/playlist/"_s + root.id + u".m3u"_s);
    EXPECT_EQ(tooMany.status, 404);
    EXPECT_EQ(QString::fromUtf8(tooMany.body), u"This item is no longer available.");

    ASSERT_EQ(::unlink(folder.filePath(u"many/clip0000.mp4"_s).toLocal8Bit().constData()), 0);
    // 1,000 entries pass the limit; the path without ".m3u" names the same playlist.
    const Response allowed = served.get(u"/playlist/"_s + root.id);
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.headers.value(u"content-type"_s), u"audio/x-mpegurl; charset=utf-8"_s);
    EXPECT_EQ(QString::fromUtf8(allowed.body).count(u"#EXTINF:-1,clip"_s), 1000);
}

} // namespace
} // namespace corvane::test
