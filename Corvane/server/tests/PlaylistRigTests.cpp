// Queue and folder playlists as the TV meets them: the product server (run by the test
// launcher in the server host) hands out playlist URLs, and VLC on the TV host, run as an
// ordinary user, plays every entry in the playlist's order.

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/server/MediaServer.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>

#include <pwd.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString launcherProgram = QStringLiteral(CORVANE_SERVER_LAUNCHER);

class PlaylistRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Short clips: VLC plays each one through.
        const MediaFixtureOptions clip{.seconds = 1.0, .width = 160, .height = 90};
        makeMediaFixture(MediaFixture::mp4IndexAtFront, m_folder.filePath(u"Season/Beach.mp4"_s), clip);
        makeMediaFixture(MediaFixture::mp4IndexAtFront, m_folder.filePath(u"Season/Clip 9.mp4"_s), clip);
        makeMediaFixture(MediaFixture::matroskaCuesInFront, m_folder.filePath(u"Season/Clip 10.mkv"_s), clip);
        const ProcessResult audio = runProcess(ffmpegPath(), {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                                                              u"sine=frequency=440:duration=1"_s, u"-c:a"_s, u"aac"_s,
                                                              u"-y"_s, m_folder.filePath(u"Season/Notes.m4a"_s)});
        ASSERT_EQ(audio.exitCode, 0) << audio.standardError.toStdString();
        m_folder.write(u"Season/cover.jpg"_s, "not in any playlist");

        // VLC refuses to run as root; it runs as "nobody" with a home of its own.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        m_vlcHome = m_folder.mkdir(u"vlc-home"_s);
        ASSERT_EQ(::chown(QFile::encodeName(m_vlcHome).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    void TearDown() override
    {
        if (m_launcher && m_launcher->state() != QProcess::NotRunning) {
            m_launcher->terminate();
            EXPECT_TRUE(m_launcher->waitForFinished(10000));
        }
        m_launcher.reset();
        NetRigTest::TearDown();
    }

    // Starts the launcher on the server host; returns its lines up to the last one asked for.
    QMap<QString, QString> launch(const QStringList& arguments, const QStringList& wanted)
    {
        m_launcher = rig->start(NetHost::server, launcherProgram,
                                QStringList{u"--address"_s, rig->server().ipv4, u"--port"_s, u"0"_s, u"--no-discovery"_s}
                                    + arguments + QStringList{m_folder.filePath(u"Season"_s)});
        QMap<QString, QString> lines;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline && lines.size() < wanted.size()) {
            while (m_launcher->canReadLine()) {
                const QString line = QString::fromUtf8(m_launcher->readLine()).trimmed();
                for (const QString& key : wanted) {
                    if (line.startsWith(key + u' '))
                        lines.insert(key, line.mid(key.size() + 1));
                }
            }
            if (!m_launcher->waitForReadyRead(200) && m_launcher->state() == QProcess::NotRunning)
                break;
        }
        EXPECT_EQ(lines.size(), wanted.size()) << m_launcher->readAllStandardError().toStdString();
        return lines;
    }

    // Plays the URL with VLC on the TV host until the playlist ends; returns the media URLs VLC
    // opened, in order (the playlist itself left out).
    QStringList playWithVLC(const QString& url)
    {
        const ProcessResult vlc = rig->run(
            NetHost::tv, u"runuser"_s,
            {u"-u"_s, u"nobody"_s, u"--"_s, u"env"_s, u"HOME="_s + m_vlcHome, u"cvlc"_s, u"--intf"_s, u"dummy"_s,
             u"--play-and-exit"_s, u"--vout"_s, u"dummy"_s, u"--aout"_s, u"dummy"_s, u"--no-metadata-network-access"_s,
             u"-vv"_s, url},
            90000);
        const QString log = QString::fromUtf8(vlc.standardOutput + vlc.standardError);
        EXPECT_EQ(vlc.exitCode, 0) << log.right(4000);
        EXPECT_TRUE(log.contains(u"end of playlist, exiting"_s)) << log.right(4000);
        QStringList opened;
        static const QRegularExpression openedLine(u"main input debug: `(http://[^']*)' successfully opened"_s);
        for (auto match = openedLine.globalMatch(log); match.hasNext();) {
            const QString openedURL = match.next().captured(1);
            if (openedURL != url)
                opened.append(openedURL);
        }
        // Each entry was demuxed and decoded, not only fetched.
        EXPECT_GE(log.count(u"using demux module"_s), opened.size()) << log.right(4000);
        return opened;
    }

    QString base() const { return u"http://"_s + rig->server().ipv4 + u':' + QString::number(m_port); }
    QString route(const QString& name) const
    {
        return base() + MediaLibrary::route(m_ids.value(name), name).replace(u" "_s, u"%20"_s);
    }

    TemporaryFolder m_folder;
    QString m_vlcHome;
    std::unique_ptr<QProcess> m_launcher;
    int m_port = 0;
    QMap<QString, QString> m_ids; // file name -> item id, from the folder playlist
};

TEST_F(PlaylistRigTest, VLCOnTheTVPlaysQueueAndFolderPlaylistsInOrder)
{
    const QMap<QString, QString> lines =
        launch({u"--queue"_s, u"Holiday=Beach.mp4/Notes.m4a"_s, u"--queue"_s, u"Evening=Notes.m4a/Clip 10.mkv/Beach.mp4"_s,
                u"--folder-playlist"_s},
               {u"running"_s, u"queue Holiday"_s, u"queue Evening"_s, u"folder-playlist"_s});
    ASSERT_EQ(lines.size(), 4);
    m_port = QUrl(lines[u"running"_s]).port();
    const QString holiday = lines[u"queue Holiday"_s];
    EXPECT_TRUE(QRegularExpression(u"^http://10\\.203\\.0\\.1:\\d+/queue/[0-9A-F-]{36}\\.m3u$"_s).match(holiday).hasMatch())
        << holiday;

    // The folder playlist is a queue of the folder's playable files in browse order (9 before
    // 10); the picture is left out. Its text gives the item ids of the files.
    const ProcessResult folderText = rig->run(NetHost::tv, u"curl"_s, {u"-s"_s, u"-f"_s, lines[u"folder-playlist"_s]});
    ASSERT_EQ(folderText.exitCode, 0);
    const QStringList folderLines = QString::fromUtf8(folderText.standardOutput).split(u'\n');
    for (const QString& line : folderLines) {
        const QStringList parts = line.section(u"/library/"_s, 1).split(u'/');
        if (parts.size() == 2)
            m_ids.insert(QUrl::fromPercentEncoding(parts[1].toUtf8()), parts[0]);
    }
    ASSERT_EQ(m_ids.size(), 4) << folderText.standardOutput.toStdString();

    // The queue's M3U, byte for byte as the TV receives it (the launcher installs no preview
    // maker, so no artwork lines).
    const ProcessResult holidayText = rig->run(NetHost::tv, u"curl"_s, {u"-s"_s, u"-f"_s, holiday});
    ASSERT_EQ(holidayText.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(holidayText.standardOutput),
              u"#EXTM3U\n"
              u"#PLAYLIST:Holiday\n"
              u"#EXTINF:-1,Beach.mp4\n"_s
                  + route(u"Beach.mp4"_s) + u"\n"
                  u"#EXTINF:-1,Notes.m4a\n"_s
                  + route(u"Notes.m4a"_s) + u"\n"_s);

    EXPECT_EQ(playWithVLC(lines[u"queue Evening"_s]),
              QStringList({route(u"Notes.m4a"_s), route(u"Clip 10.mkv"_s), route(u"Beach.mp4"_s)}));
    EXPECT_EQ(playWithVLC(lines[u"folder-playlist"_s]),
              QStringList({route(u"Beach.mp4"_s), route(u"Clip 9.mp4"_s), route(u"Clip 10.mkv"_s),
                           route(u"Notes.m4a"_s)}));
}

class LinkLocalURLTest : public NetRigTest {};

// On a link-local address the TV is given URLs without the zone; they still name the item, and
// a request made from this computer gets the zone back and reaches the listener.
TEST_F(LinkLocalURLTest, PlayedURLsWithoutTheZoneMatchAndLocalRequestsRegainIt)
{
    TemporaryFolder folder;
    folder.write(u"Shared/Song.mp3"_s, "song bytes");
    MediaLibrary library;
    library.add(QUrl::fromLocalFile(folder.filePath(u"Shared"_s)), u"root"_s);
    library.browse(u"root"_s, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(u"root"_s, {u"Song.mp3"_s});

    rig->inside(NetHost::server, [&] {
        MediaServer server(library, u"Corvane — Test"_s, u"uuid-link-local"_s, false, false);
        server.start(rig->server().linkLocal, 0);
        const QString port = QString::number(server.runningURL()->port());
        const QUrl played = server.mediaURL(id);
        EXPECT_EQ(played.toString(), u"http://[fe80::1]:"_s + port + u"/library/"_s + id + u"/Song.mp3"_s);
        EXPECT_EQ(server.knownPlaybackMediaID(played), id);
        EXPECT_EQ(server.originalMediaID(played), id);
        EXPECT_EQ(server.knownPlaybackMediaID(QUrl(u"http://[fe80::2]:"_s + port + played.path())), std::nullopt);

        const std::optional<QUrl> local = server.localRequestURL(QUrl(played.toString() + u"?t=1"_s));
        ASSERT_TRUE(local);
        EXPECT_EQ(local->toString(QUrl::FullyEncoded),
                  u"http://[fe80::1%25eth1]:"_s + port + u"/library/"_s + id + u"/Song.mp3?t=1"_s);
        const ProcessResult fetched =
            rig->run(NetHost::server, u"curl"_s, {u"-s"_s, u"-g"_s, u"-f"_s, local->toString(QUrl::FullyEncoded)});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.standardError.toStdString();
        EXPECT_EQ(fetched.standardOutput, "song bytes");
        server.stop();
    });
}

} // namespace
} // namespace corvane::test
