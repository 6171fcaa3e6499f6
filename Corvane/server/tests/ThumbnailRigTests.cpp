// Previews as the TV meets them: the product server, run by the test launcher in the server
// host with the preview service installed, hands out album-art URLs in ContentDirectory Browse
// results; curl on the TV host loads them, revalidates them, and sends a hundred preview
// requests at once.

#include "Corvane/server/tests/RigCurl.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString launcherProgram = QStringLiteral(CORVANE_SERVER_LAUNCHER);
constexpr int clipCount = 30;

// One item of a Browse result.
struct BrowseEntry {
    QString id;
    QString title;
    bool container = false;
    QString albumArt;
};

// A curl answer: status (0 when the connection closed without one), head fields, body.
struct Fetched {
    int status = 0;
    QMap<QString, QString> fields; // lower-case names
    QByteArray body;
};

class ThumbnailRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Covers and posters are portrait, frames landscape: a preview's shape tells its source.
        const MediaFixtureOptions landscape{.seconds = 2.0, .width = 320, .height = 180};
        const MediaFixtureOptions portrait{.seconds = 2.0, .width = 180, .height = 320};
        makeMediaFixture(MediaFixture::mp4IndexAtFront, m_folder.filePath(u"Shared/Film.mp4"_s), landscape);
        makeMediaFixture(MediaFixture::jpegPoster, m_folder.filePath(u"Shared/Film-poster.jpg"_s), portrait);
        makeMediaFixture(MediaFixture::mp3WithCover, m_folder.filePath(u"Shared/Song.mp3"_s), portrait);
        for (int i = 0; i < clipCount; ++i)
            makeMediaFixture(MediaFixture::mp4IndexAtFront, m_folder.filePath(u"Shared/Clip %1.mp4"_s.arg(i, 2, 10, QLatin1Char('0'))),
                             {.seconds = 1.0, .width = 160, .height = 90});
        // A shared HLS playlist naming a file outside what is shared.
        const QString outside = m_folder.filePath(u"Private/secret.mp4"_s);
        makeMediaFixture(MediaFixture::mp4IndexAtFront, outside, landscape);
        m_folder.write(u"Shared/Playlist.ts"_s,
                       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + QFile::encodeName(outside) + "\n#EXT-X-ENDLIST\n");

        m_launcher = rig->start(NetHost::server, launcherProgram,
                                {u"--address"_s, rig->server().ipv4, u"--port"_s, u"0"_s, u"--no-discovery"_s,
                                 u"--previews"_s, m_folder.filePath(u"Shared"_s)});
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (m_base.isEmpty() && std::chrono::steady_clock::now() < deadline) {
            if (!m_launcher->canReadLine() && !m_launcher->waitForReadyRead(200)
                && m_launcher->state() == QProcess::NotRunning)
                break;
            const QString line = QString::fromUtf8(m_launcher->readLine()).trimmed();
            if (line.startsWith(u"running "))
                m_base = line.mid(8);
        }
        ASSERT_FALSE(m_base.isEmpty()) << m_launcher->readAllStandardError().toStdString();
    }

    void TearDown() override
    {
        if (m_launcher && m_launcher->state() != QProcess::NotRunning) {
            m_launcher->terminate();
            EXPECT_TRUE(m_launcher->waitForFinished(15000));
            EXPECT_EQ(m_launcher->exitCode(), 0) << m_launcher->readAllStandardError().toStdString();
        }
        m_launcher.reset();
        NetRigTest::TearDown();
    }

    // curl on the TV host.
    ProcessResult curl(const QStringList& arguments, int timeoutMs = 60000)
    {
        return rig->run(NetHost::tv, u"curl"_s, QStringList{u"-s"_s, u"-g"_s} + arguments, timeoutMs);
    }

    Fetched fetch(const QString& url, const QStringList& extra = {})
    {
        const CurlResult run = curlFrom(*rig, NetHost::tv, extra + QStringList{url}, 40);
        Fetched out{run.status, {}, run.bytes};
        for (const QString& line : run.head.split(u"\r\n"_s).mid(1)) {
            const qsizetype colon = line.indexOf(u':');
            if (colon > 0)
                out.fields.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        }
        return out;
    }

    // ContentDirectory Browse of a container's children, from the TV host.
    QList<BrowseEntry> browse(const QString& objectID)
    {
        const QString body =
            u"<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>"_s
            + objectID
            + u"</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
              "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>"_s;
        const ProcessResult run = curl({u"--max-time"_s, u"20"_s, u"-H"_s, u"Content-Type: text/xml; charset=\"utf-8\""_s,
                                        u"-H"_s, u"SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""_s,
                                        u"--data-binary"_s, body, m_base + u"/upnp/content-directory/control"_s});
        EXPECT_EQ(run.exitCode, 0);
        QString didl;
        for (QXmlStreamReader soap(run.standardOutput); !soap.atEnd();)
            if (soap.readNext() == QXmlStreamReader::StartElement && soap.name() == u"Result")
                didl = soap.readElementText();
        QList<BrowseEntry> entries;
        for (QXmlStreamReader reader(didl); !reader.atEnd();) {
            if (reader.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (reader.name() == u"item" || reader.name() == u"container")
                entries.append({reader.attributes().value(u"id"_s).toString(), {}, reader.name() == u"container", {}});
            else if (!entries.isEmpty() && reader.name() == u"title")
                entries.last().title = reader.readElementText();
            else if (!entries.isEmpty() && reader.name() == u"albumArtURI")
                entries.last().albumArt = reader.readElementText();
        }
        return entries;
    }

    // The album-art URLs of the shared folder's items, by title.
    QMap<QString, QString> albumArt()
    {
        const QList<BrowseEntry> roots = browse(u"0"_s);
        EXPECT_EQ(roots.size(), 1);
        QMap<QString, QString> urls;
        for (const BrowseEntry& entry : browse(roots.value(0).id))
            if (!entry.container)
                urls.insert(entry.title, entry.albumArt);
        return urls;
    }

    // ffprobe's codec and size of an image.
    QString probed(const QByteArray& image)
    {
        const QString file = m_folder.write(u"probe.jpg"_s, image);
        const QJsonObject stream =
            QJsonDocument::fromJson(runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-show_streams"_s, u"-of"_s, u"json"_s, file})
                                        .standardOutput)
                .object().value(u"streams"_s).toArray().first().toObject();
        return u"%1 %2x%3"_s.arg(stream.value(u"codec_name"_s).toString()).arg(stream.value(u"width"_s).toInt())
            .arg(stream.value(u"height"_s).toInt());
    }

    TemporaryFolder m_folder;
    std::unique_ptr<QProcess> m_launcher;
    QString m_base;
};

} // namespace

TEST_F(ThumbnailRigTest, AlbumArtInBrowseResultsLoadsOnTheTV)
{
    const QMap<QString, QString> urls = albumArt();
    ASSERT_TRUE(urls.contains(u"Film"_s) || urls.contains(u"Film.mp4"_s)) << urls.keys().join(u", "_s);
    auto urlOf = [&](const QString& name) { return urls.value(name, urls.value(name.section(u'.', 0, 0))); };

    struct Case {
        QString name;
        QString picture;
    };
    const Case cases[] = {
        {u"Film.mp4"_s, u"mjpeg 288x512"_s},    // the poster beside it
        {u"Song.mp3"_s, u"mjpeg 288x512"_s},    // its cover
        {u"Clip 00.mp4"_s, u"mjpeg 512x288"_s}, // a frame
    };
    for (const Case& c : cases) {
        const QString url = urlOf(c.name);
        ASSERT_TRUE(url.startsWith(m_base + u"/thumb/"_s)) << c.name << ": " << url;
        const Fetched got = fetch(url);
        ASSERT_EQ(got.status, 200) << c.name;
        EXPECT_EQ(got.fields.value(u"content-type"_s), u"image/jpeg"_s) << c.name;
        EXPECT_EQ(probed(got.body), c.picture) << c.name;

        // The TV revalidates with the tag and gets no body.
        const Fetched again = fetch(url, {u"-H"_s, u"If-None-Match: "_s + got.fields.value(u"etag"_s)});
        EXPECT_EQ(again.status, 304) << c.name;
        EXPECT_TRUE(again.body.isEmpty()) << c.name;
    }
}

TEST_F(ThumbnailRigTest, AHundredPreviewRequestsAtOnceMeetTheAdmissionLimits)
{
    const QMap<QString, QString> urls = albumArt();
    QStringList clips;
    for (auto it = urls.cbegin(); it != urls.cend(); ++it)
        if (it.key().startsWith(u"Clip"_s))
            clips.append(it.value());
    ASSERT_EQ(clips.size(), clipCount);

    // One curl, a hundred connections at once: every clip's preview, most of them asked for
    // several times.
    QStringList arguments{u"--max-time"_s, u"60"_s, u"-Z"_s, u"--parallel-max"_s, u"100"_s, u"--parallel-immediate"_s,
                          u"-w"_s, u"%{http_code} %header{retry-after}\\n"_s};
    for (int i = 0; i < 100; ++i)
        arguments << u"-o"_s << u"/dev/null"_s << clips[i % clipCount];
    const ProcessResult run = curl(arguments, 120000);
    QMap<QString, int> answers;
    for (const QByteArray& line : run.standardOutput.split('\n'))
        if (!line.trimmed().isEmpty())
            ++answers[QString::fromUtf8(line.trimmed())];
    std::cout << "answers to 100 parallel preview requests:";
    for (auto it = answers.cbegin(); it != answers.cend(); ++it)
        std::cout << " [" << it.key().toStdString() << "] x" << it.value();
    std::cout << std::endl;

    int total = 0;
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        total += it.value();
        // Served, turned away with a retry hint, or (beyond the server's 48 connections)
        // closed unanswered.
        EXPECT_TRUE(it.key() == u"200" || it.key() == u"503 2" || it.key() == u"000") << it.key();
    }
    EXPECT_EQ(total, 100);
    EXPECT_GE(answers.value(u"200"_s), 1);
    EXPECT_GE(answers.value(u"503 2"_s), 1);

    // The server is still there, and every preview is made in the end.
    ASSERT_EQ(m_launcher->state(), QProcess::Running);
    for (const QString& url : clips) {
        Fetched got;
        for (int attempt = 0; attempt < 30 && got.status != 200; ++attempt) {
            got = fetch(url);
            if (got.status == 503)
                std::this_thread::sleep_for(std::chrono::seconds(got.fields.value(u"retry-after"_s).toInt()));
        }
        EXPECT_EQ(got.status, 200) << url;
    }
}

TEST_F(ThumbnailRigTest, ASharedHLSPlaylistYieldsNoPreview)
{
    const QMap<QString, QString> urls = albumArt();
    const QString url = urls.value(u"Playlist.ts"_s, urls.value(u"Playlist"_s));
    ASSERT_FALSE(url.isEmpty()) << urls.keys().join(u", "_s);
    const Fetched got = fetch(url);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(QString::fromUtf8(got.body), u"Preview unavailable."_s);
}

} // namespace corvane::test
