// A faster-seeking copy as the TV meets it: the server runs in the server host, the copy is
// prepared and registered, and on the TV host curl, ffprobe and VLC (as an ordinary user) read
// and seek in it at its "/prepared/" URL.

#include "Corvane/preparation/tests/PreparationTesting.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/netrig/NetRig.h"

#include <QFile>
#include <QRegularExpression>

#include <gmock/gmock.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::HasSubstr;

class PreparedCopyRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        ::chmod(QFile::encodeName(cache).constData(), 0700);
        const QString address = rig->server().ipv4;
        rig->inside(NetHost::server, [&] {
            server = std::make_unique<MediaServer>(library, u"Corvane — Test"_s, u"0b6f2b1e-3c47-4a8e-8f0d-2c1e9a7b5d31"_s,
                                                   false, false);
            server->setPreparedStorageBase(cache);
            server->start(address, 0);
        });
        service = std::make_unique<MediaPreparation>(library, *server, helpers, cache);
        // VLC refuses to run as root; it runs as "nobody" with a home of its own.
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        vlcHome = folder.mkdir(u"vlc-home"_s);
        ASSERT_EQ(::chown(QFile::encodeName(vlcHome).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    void TearDown() override
    {
        service.reset();
        // Stopped and destroyed inside the server host, where its threads were started.
        if (server)
            rig->inside(NetHost::server, [&] { server.reset(); });
        NetRigTest::TearDown();
    }

    TemporaryFolder folder;
    QString shared = folder.mkdir(u"Shared"_s);
    QString cache = folder.mkdir(u"Cache"_s);
    QString vlcHome;
    MediaLibrary library;
    MediaHelpers helpers;
    std::unique_ptr<MediaServer> server;
    std::unique_ptr<MediaPreparation> service;
};

TEST_F(PreparedCopyRigTest, TheTVSeeksInAPreparedCopy)
{
    makeMediaFixture(MediaFixture::mp4IndexAtEnd, shared + u"/Movie.mp4"_s, MediaFixtureOptions{30.0, 320, 180});
    library.add(QUrl::fromLocalFile(shared), u"rig-root"_s);
    library.browse(u"rig-root"_s, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(u"rig-root"_s, {u"Movie.mp4"_s});
    const PreparedMedia copy = service->prepare(id).result();
    const QString url = server->mediaURL(id).toString();
    ASSERT_THAT(url.toStdString(), HasSubstr("/prepared/"));
    ASSERT_TRUE(url.startsWith(u"http://"_s + rig->server().ipv4));

    // curl fetches a range of the copy's bytes.
    const ProcessResult range = rig->run(NetHost::tv, u"curl"_s, {u"-s"_s, u"-r"_s, u"0-7"_s, u"-w"_s, u" %{http_code}"_s, url});
    QFile file(copy.url.toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(range.standardOutput, file.read(8) + " 206");

    // ffprobe reads packets from the middle of the copy.
    const ProcessResult packets =
        rig->run(NetHost::tv, ffprobePath(),
                 {u"-v"_s, u"error"_s, u"-read_intervals"_s, u"15%+#2"_s, u"-select_streams"_s, u"v"_s, u"-show_entries"_s,
                  u"packet=pts_time"_s, u"-of"_s, u"csv=p=0"_s, url});
    ASSERT_EQ(packets.exitCode, 0) << packets.standardError.toStdString();
    const QStringList times = QString::fromUtf8(packets.standardOutput).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(times.isEmpty());
    EXPECT_GE(times.first().toDouble(), 14.0);

    // VLC starts playback 25 seconds in and plays to the end. A small read-ahead makes its seek
    // a range request of its own rather than a read from what it already holds.
    const ProcessResult vlc = rig->run(
        NetHost::tv, u"runuser"_s,
        {u"-u"_s, u"nobody"_s, u"--"_s, u"env"_s, u"HOME="_s + vlcHome, u"cvlc"_s, u"--intf"_s, u"dummy"_s,
         u"--play-and-exit"_s, u"--vout"_s, u"dummy"_s, u"--aout"_s, u"dummy"_s, u"--no-metadata-network-access"_s,
         u"--start-time"_s, u"25"_s, u"--prefetch-buffer-size"_s, u"64"_s, u"--prefetch-read-size"_s, u"16384"_s, u"-vv"_s, url},
        90000);
    const QString log = QString::fromUtf8(vlc.standardOutput + vlc.standardError);
    EXPECT_EQ(vlc.exitCode, 0) << log.right(4000).toStdString();
    EXPECT_TRUE(log.contains(u"successfully opened"_s)) << log.right(4000).toStdString();
    EXPECT_TRUE(log.contains(u"using demux module \"mp4\""_s)) << log.right(4000).toStdString();
    EXPECT_TRUE(log.contains(u"end of playlist, exiting"_s)) << log.right(4000).toStdString();
    // The seek to the start time was made in the copy's own index, by a range request.
    EXPECT_TRUE(log.contains(u"starting at time: 25s"_s)) << log.right(4000).toStdString();
    static const QRegularExpression seekRequest(u"Range: bytes=[1-9][0-9]*-"_s);
    EXPECT_TRUE(log.contains(seekRequest)) << log.left(8000).toStdString();
}

} // namespace
} // namespace corvane::test
