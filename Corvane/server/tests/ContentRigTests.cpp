// The library seen from the TV host of the network rig by real peers: a GUPnP control point
// browses it with GUPnP-AV's DIDL-Lite parser and fetches every item, subtitle and caption; VLC
// discovers the server by SSDP, browses it and plays a file to its end; ffprobe and ffmpeg read
// and seek a file whose index is at its end; curl proves the status matrix and DLNA headers,
// the one-TV rule, the cut of a withdrawn source's streams and the refusal of hostile SOAP.

#include "Corvane/server/tests/ContentTesting.h"
#include "Corvane/server/tests/RigCurl.h"
#include "Corvane/server/tests/RigVlc.h"

#include "Corvane/library/MediaLibrary.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gmock/gmock.h>

#include <list>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const QString browseScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/gupnp_browse_library.py");
const QString deviceUUID = u"8e3a1f52-6c0d-4b7e-9d21-3f5a7c9e0b14"_s;
const QString python = u"/usr/bin/python3"_s;

class ContentRigTest : public NetRigTest {
protected:
    void TearDown() override
    {
        // Stopped and destroyed inside the server host, where its threads were started.
        if (m_server)
            rig->inside(NetHost::server, [&] { m_server.reset(); });
        NetRigTest::TearDown();
    }

    // Shares `folder` and starts a server on the server host's IPv4 address, with SSDP when asked.
    void serve(const QString& folder, bool discovery)
    {
        const QString address = rig->server().ipv4;
        rig->inside(NetHost::server, [&] {
            m_server = std::make_unique<MediaServer>(m_library, u"Corvane — Test"_s, deviceUUID, false, discovery);
            m_server->start(address, discovery ? std::nullopt : std::optional<std::uint16_t>(0));
        });
        m_library.add(QUrl::fromLocalFile(folder), u"library-root"_s);
        base = m_server->advertisedBaseURL()->toString();
    }

    // Lists a folder of the shared root so that its files have ids, and gives a file's URL.
    QString urlOf(const QStringList& components)
    {
        m_library.browse(u"library-root"_s, 0, 0, false, {});
        if (components.size() > 1)
            m_library.browse(MediaLibrary::itemID(u"library-root"_s, components.mid(0, 1)), 0, 0, false, {});
        return base + MediaLibrary::route(MediaLibrary::itemID(u"library-root"_s, components), components.last());
    }

    CurlResult curl(NetHost from, const QStringList& arguments) { return curlFrom(*rig, from, arguments, 20); }

    // A curl on the TV that downloads slowly, so its stream stays in flight.
    std::unique_ptr<QProcess> slowDownload(NetHost from, const QString& url)
    {
        return rig->start(from, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"64k"_s, url});
    }

    // ContentDirectory Browse of the top container's children from a host, sent by curl.
    CurlResult browse(NetHost from)
    {
        return curl(from, soapHeaders() + QStringList{u"--data-binary"_s,
                                                      QString::fromUtf8("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                                                        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                                                                        + browseArguments(u"0"_s) + "</u:Browse></s:Body></s:Envelope>"),
                                                      base + u"/upnp/content-directory/control"_s});
    }
    static QStringList soapHeaders()
    {
        return {u"-H"_s, u"SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""_s, u"-H"_s,
                u"Content-Type: text/xml; charset=\"utf-8\""_s};
    }

    int activeStreams() { return m_server->status().activeStreams; }

    TemporaryFolder folder;
    MediaLibrary m_library;
    std::unique_ptr<MediaServer> m_server;
    QString base;
};

TEST_F(ContentRigTest, AControlPointBrowsesTheWholeLibraryAndFetchesEveryItem)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"Library/Movies/Clip One.mp4"_s));
    folder.write(u"Library/Movies/Clip One.srt"_s, sampleSRT());
    makeMediaFixture(MediaFixture::matroskaCuesAtEnd, folder.filePath(u"Library/Movies/Second.mkv"_s));
    makeMediaFixture(MediaFixture::mp3WithCover, folder.filePath(u"Library/Music/Tone.mp3"_s));
    makeMediaFixture(MediaFixture::jpegPoster, folder.filePath(u"Library/Photos/Poster.jpg"_s));
    serve(folder.filePath(u"Library"_s), true);
    // With a preview maker installed every file offers album art.
    m_server->setThumbnailProvider(
        [](const ResolvedMedia&) { return QtFuture::makeReadyFuture(std::optional<ThumbnailResult>()); });

    const ProcessResult run =
        rig->run(NetHost::tv, python, {browseScript, rig->tv().interfaceName, u"uuid:"_s + deviceUUID, u"2"_s}, 90000);
    ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    const QJsonObject report = QJsonDocument::fromJson(run.standardOutput).object();

    QStringList containers;
    for (const QJsonValue& value : report[u"containers"].toArray())
        containers.append(value[u"title"].toString());
    containers.sort();
    EXPECT_EQ(containers, (QStringList{u"Library"_s, u"Movies"_s, u"Music"_s, u"Photos"_s}));
    EXPECT_GT(report[u"pages"].toInt(), 5); // two items a page: Movies needs two pages

    QMap<QString, QJsonObject> items;
    for (const QJsonValue& value : report[u"items"].toArray())
        items.insert(value[u"title"].toString(), value.toObject());
    ASSERT_EQ(items.keys(), (QStringList{u"Clip One.mp4"_s, u"Poster.jpg"_s, u"Second.mkv"_s, u"Tone.mp3"_s}));
    for (const QJsonObject& item : std::as_const(items)) {
        const QString title = item[u"title"].toString();
        const QJsonArray resources = item[u"resources"].toArray();
        ASSERT_EQ(resources.size(), 1) << title;
        const QJsonObject resource = resources[0].toObject();
        EXPECT_EQ(resource[u"status"].toInt(), 200) << title;
        EXPECT_EQ(resource[u"bytes"].toInteger(), resource[u"size"].toInteger()) << title;
        EXPECT_THAT(item[u"albumArt"].toString().toStdString(), HasSubstr("/thumb/")) << title;
        EXPECT_TRUE(resource[u"uri"].toString().startsWith(base + u"/library/"_s)) << title;
    }
    EXPECT_EQ(items[u"Clip One.mp4"_s][u"class"].toString(), u"object.item.videoItem");
    EXPECT_EQ(items[u"Tone.mp3"_s][u"class"].toString(), u"object.item.audioItem.musicTrack");
    EXPECT_EQ(items[u"Poster.jpg"_s][u"resources"][0][u"mime"].toString(), u"image/jpeg");

    // The video's sidecar subtitle is offered as its caption and can be fetched; no other item
    // has one.
    const QJsonObject clip = items[u"Clip One.mp4"_s];
    EXPECT_THAT(clip[u"caption"].toString().toStdString(), HasSubstr("/subtitle/"));
    EXPECT_EQ(clip[u"captionStatus"].toInt(), 200);
    EXPECT_EQ(clip[u"captionBytes"].toInt(), sampleSRT().size());
    EXPECT_FALSE(items[u"Second.mkv"_s].contains(u"caption"_s));
    EXPECT_FALSE(items[u"Tone.mp3"_s].contains(u"caption"_s));
}

TEST_F(ContentRigTest, VLCDiscoversTheServerBrowsesItAndPlaysAFileToItsEnd)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"Library/Movies/Clip One.mp4"_s), {3.0});
    folder.write(u"Library/Movies/Clip One.srt"_s, sampleSRT());
    serve(folder.filePath(u"Library"_s), true);
    const qint64 size = QFileInfo(folder.filePath(u"Library/Movies/Clip One.mp4"_s)).size();

    // VLC as a user, as on the TV: its UPnP services discovery, driven through its console.
    RigVlcConsole vlc(*rig, NetHost::tv);
    ASSERT_TRUE(vlc.playServer(u"Corvane — Test"_s)) << vlc.console.toStdString();
    bool ended = false;
    for (int attempt = 0; attempt < 40 && !ended; ++attempt) {
        vlc.ask("status", 500ms);
        ended = vlc.log.contains("EOF reached") && vlc.console.contains("state stopped");
    }
    vlc.console.clear();
    vlc.ask("playlist", 500ms);
    vlc.quit();

    EXPECT_TRUE(ended) << vlc.log.right(4000).toStdString();
    EXPECT_THAT(vlc.console.toStdString(), HasSubstr("Clip One.mp4 (00:00:03) [played 1 time]"));
    // VLC also fetched the caption the server named for the video.
    EXPECT_THAT(vlc.log.toStdString(), HasSubstr("/subtitle/"));
    EXPECT_GE(m_server->status().bytesSent, quint64(size));
    EXPECT_EQ(activeStreams(), 0);
}

TEST_F(ContentRigTest, FFmpegReadsAndSeeksAFileWhoseIndexIsAtTheEnd)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"Library/Late Index.mp4"_s), {6.0});
    serve(folder.filePath(u"Library"_s), false);
    const QString url = urlOf({u"Late Index.mp4"_s});

    const ProcessResult probe = rig->run(NetHost::tv, ffprobePath(),
                                         {u"-v"_s, u"error"_s, u"-show_entries"_s, u"format=duration"_s, u"-of"_s,
                                          u"csv=p=0"_s, url});
    ASSERT_EQ(probe.exitCode, 0) << probe.standardError.toStdString();
    EXPECT_NEAR(probe.standardOutput.trimmed().toDouble(), 6.0, 0.2);

    // Seek to 4 s and decode a second: ffmpeg reads the index at the end, then jumps back.
    const ProcessResult seek = rig->run(NetHost::tv, ffmpegPath(),
                                        {u"-v"_s, u"error"_s, u"-ss"_s, u"4"_s, u"-i"_s, url, u"-t"_s, u"1"_s, u"-f"_s,
                                         u"null"_s, u"-"_s});
    EXPECT_EQ(seek.exitCode, 0) << seek.standardError.toStdString();
    EXPECT_EQ(activeStreams(), 0);
}

TEST_F(ContentRigTest, CurlFromTheTVProvesTheStatusMatrixAndDLNAHeaders)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"Library/Clip.mp4"_s));
    folder.write(u"Library/Clip.srt"_s, sampleSRT());
    QFile big(folder.write(u"Library/Big.mkv"_s));
    ASSERT_TRUE(big.resize(256 * 1024 * 1024)); // sparse
    serve(folder.filePath(u"Library"_s), false);
    const QString clip = urlOf({u"Clip.mp4"_s});
    const qint64 size = QFileInfo(folder.filePath(u"Library/Clip.mp4"_s)).size();

    const CurlResult whole = curl(NetHost::tv, {clip});
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.bytes.size(), size);
    const std::string head = whole.head.toStdString();
    EXPECT_THAT(head, HasSubstr("Content-Type: video/mp4\r\n"));
    EXPECT_THAT(head, HasSubstr("Accept-Ranges: bytes\r\n"));
    EXPECT_THAT(head, HasSubstr("transferMode.dlna.org: Streaming\r\n"));
    EXPECT_THAT(head, HasSubstr("contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"));
    EXPECT_THAT(head, HasSubstr("CaptionInfo.sec: " + base.toStdString() + "/subtitle/"));
    const QString etag = QRegularExpression(u"ETag: (\\S+)"_s).match(whole.head).captured(1);
    const QString modified = QRegularExpression(u"Last-Modified: ([^\\r]+)"_s).match(whole.head).captured(1);
    ASSERT_FALSE(etag.isEmpty());

    const CurlResult part = curl(NetHost::tv, {u"-r"_s, u"100-199"_s, clip});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.bytes, whole.bytes.mid(100, 100));
    EXPECT_THAT(part.head.toStdString(), HasSubstr("Content-Range: bytes 100-199/" + std::to_string(size)));
    EXPECT_EQ(curl(NetHost::tv, {u"-H"_s, u"If-None-Match: "_s + etag, clip}).status, 304);
    EXPECT_EQ(curl(NetHost::tv, {u"-H"_s, u"If-Modified-Since: "_s + modified, clip}).status, 304);
    const CurlResult changed = curl(NetHost::tv, {u"-H"_s, u"If-Match: \"elsewhere\""_s, clip});
    EXPECT_EQ(changed.status, 412);
    EXPECT_EQ(changed.body, u"The shared file changed. Reopen it in VLC.");
    const CurlResult outside = curl(NetHost::tv, {u"-r"_s, QString::number(size) + u"-"_s, clip});
    EXPECT_EQ(outside.status, 416);
    EXPECT_THAT(outside.head.toStdString(), HasSubstr("Content-Range: bytes */" + std::to_string(size)));

    // Sixteen slow downloads hold every media slot: the seventeenth is asked to come back.
    const QString bigURL = urlOf({u"Big.mkv"_s});
    std::list<std::unique_ptr<QProcess>> downloads;
    for (int i = 0; i < 16; ++i)
        downloads.push_back(slowDownload(NetHost::tv, bigURL));
    ASSERT_TRUE(eventually([&] { return activeStreams() == 16; }, 10s)) << activeStreams();
    const CurlResult busy = curl(NetHost::tv, {clip});
    EXPECT_EQ(busy.status, 503);
    EXPECT_THAT(busy.head.toStdString(), HasSubstr("Retry-After: 2\r\n"));
    EXPECT_EQ(busy.body, u"Too many media streams. Try again shortly.");
    for (auto& download : downloads)
        download->kill();
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }, 10s));
    EXPECT_EQ(curl(NetHost::tv, {u"-I"_s, clip}).status, 200);
}

TEST_F(ContentRigTest, ASecondTVIsRefusedAndAWithdrawnSourceLosesItsStreams)
{
    rig->addSecondTV();
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, folder.filePath(u"Library/Clip.mp4"_s));
    QFile big(folder.write(u"Library/Big.mkv"_s));
    ASSERT_TRUE(big.resize(256 * 1024 * 1024));
    serve(folder.filePath(u"Library"_s), false);
    const QString clip = urlOf({u"Clip.mp4"_s});

    // A HEAD claims nothing; the first bytes delivered to a TV make it the one that holds the library.
    EXPECT_EQ(curl(NetHost::secondTV, {u"-I"_s, clip}).status, 200);
    EXPECT_EQ(curl(NetHost::tv, {clip}).status, 200);
    EXPECT_EQ(m_server->sharingReceiver().address, rig->tv().ipv4);
    const CurlResult refused = curl(NetHost::secondTV, {clip});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, MediaServer::sharingRefusalText());
    // Its Browse shows no library.
    EXPECT_EQ(elementText(browse(NetHost::secondTV).body, u"TotalMatches"_s), u"0");
    EXPECT_EQ(elementText(browse(NetHost::tv).body, u"TotalMatches"_s), u"1");

    // Withdrawing the source cuts the TV's stream at once: a TV that reads slowly gets none of
    // what the server's send buffer still held, only the little already on its way.
    const QString bigPath = QUrl(urlOf({u"Big.mkv"_s})).path(QUrl::FullyEncoded);
    const std::uint16_t port = std::uint16_t(QUrl(base).port());
    auto slow = rig->inside(NetHost::tv, [&] {
        return std::make_unique<StalledStream>(rig->server().ipv4, port,
                                               requestText(u"GET"_s, bigPath, rig->server().ipv4, port));
    });
    ASSERT_TRUE(eventually([&] { return activeStreams() == 1; }, 10s));
    ASSERT_TRUE(m_library.remove(u"library-root"_s));
    EXPECT_TRUE(eventually([&] { return activeStreams() == 0; }, 3s));
    const auto start = std::chrono::steady_clock::now();
    const Response cut = parseResponse(slow->drain(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(cut.status, 200);
    EXPECT_LT(cut.body.size(), 1024 * 1024);
    EXPECT_EQ(curl(NetHost::tv, {clip}).status, 404);
}

TEST_F(ContentRigTest, HostileSOAPFromTheTVIsRefused)
{
    serve(folder.mkdir(u"Library"_s), false);
    const QString control = base + u"/upnp/content-directory/control"_s;
    const QStringList action = soapHeaders();
    QByteArray deep = "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>";
    for (int i = 0; i < 17; ++i)
        deep = "<a>" + deep + "</a>";
    const QByteArray bodies[] = {
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r><ObjectID>&x;</ObjectID></r>)",
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><r><ObjectID>&b;</ObjectID></r>)",
        deep,
    };
    for (const QByteArray& body : bodies) {
        const CurlResult refused = curl(NetHost::tv, action + QStringList{u"--data-binary"_s, QString::fromUtf8(body), control});
        EXPECT_EQ(refused.status, 500) << body.constData();
        EXPECT_THAT(refused.body.toStdString(), HasSubstr("<errorCode>402</errorCode><errorDescription>Invalid Args"));
    }
    const QString oversized = folder.write(u"oversized.xml"_s, "<ObjectID>0</ObjectID>" + QByteArray(300000, ' '));
    EXPECT_EQ(curl(NetHost::tv, action + QStringList{u"--data-binary"_s, u"@"_s + oversized, control}).status, 400);
}

} // namespace
} // namespace corvane::test
