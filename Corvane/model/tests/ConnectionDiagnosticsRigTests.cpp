// The connection diagnostics against a scripted media server in the rig's TV host (one table
// over real files: each case a behaviour of the peer, the rows it gives and the requests the
// peer saw), and the direct connection check against the fake TV, a closed port, a TV that
// drops packets and addresses that are not checked at all.

#include "Corvane/common/SerialQueue.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/ConnectionDiagnostics.h"
#include "Corvane/model/FileWork.h"
#include "Corvane/model/VLCAddressCheck.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/vlc/BoundedHTTPClient.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/netrig/NetRig.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// The script is read from the source tree whose path was compiled in, so the tests need that tree
// in place when they run, not only when they are built.
const QString peerScript = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/model/tests/diagnostics_peer.py");
constexpr int peerPort = 8790;

// The media server as the tests script it: its state is set by the test, its library holds
// real files, and its media URLs point at the peer under the case's mode.
class ScriptedServer final : public DiagnosticsServer {
public:
    // Keeps a reference only, so the library must outlive the server. The table test builds a new
    // server for each case over one shared library.
    explicit ScriptedServer(MediaLibrary& library) : m_library(library) {}
    MediaServerStatus state;
    bool exposed = true;
    // Must end in a slash: mediaURL appends "media/" directly, and the mode has to remain a path
    // segment of its own for the peer to see it.
    QString peer; // "http://<tv>:<port>/<mode>/"

    MediaServerStatus status() override { return state; }
    bool libraryExposed() override { return exposed; }
    MediaLibrary& library() override { return m_library; }
    QUrl mediaURL(const QString& id) override { return QUrl(peer + u"media/"_s + m_library.resolveFile(id).name()); }
    // The URL comes back unchanged, so requests really travel to the peer on the TV host and their
    // paths appear in its output as they were built.
    std::optional<QUrl> localRequestURL(const QUrl& url) override { return url; }

private:
    MediaLibrary& m_library;
};

// Leaves the message out, so a row is compared as, for example, "listener|Sharing
// listener|passed". Messages are compared separately, for the cases that name one.
QString describe(const ConnectionCheck& check)
{
    return check.id + u'|' + check.title + u'|' + rawValue(check.status);
}

QStringList describe(const QList<ConnectionCheck>& checks)
{
    QStringList rows;
    for (const ConnectionCheck& check : checks)
        rows << describe(check);
    return rows;
}

// Runs each test from inside the rig's server host and takes down in order whatever the test
// started. A test creates the peer or the fake TV only if it needs it, so both pointers may be
// null.
class ConnectionDiagnosticsRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be noticed here
        // before the rig is used. GoogleTest still calls TearDown after a skip, which is why that
        // copes with members never filled.
        if (IsSkipped())
            return;
        // The requests and the connection attempts leave from the server host.
        inside.emplace(*rig, NetHost::server);
    }
    void TearDown() override
    {
        // Asked before the fake TV is destroyed; a test that used it fails if it recorded any
        // violation, even when the test's own expectations held.
        if (tv)
            EXPECT_EQ(tv->violations(), QStringList());
        tv.reset();
        if (peer) {
            // The peer serves until it is killed. Waiting for its end keeps the QProcess from
            // being destroyed while the process is still running.
            peer->kill();
            peer->waitForFinished();
        }
        peer.reset();
        // The host scope was entered through the rig, so it is left before the base class takes
        // the rig down.
        inside.reset();
        NetRigTest::TearDown();
    }

    // Every request the peer printed since the last call, as "METHOD path[ range]".
    QStringList peerRequests()
    {
        QByteArray output;
        // Reads until the peer has printed nothing for 50 ms, since its lines may arrive in
        // several pieces. Taking everything then leaves the buffer empty, so the next call returns
        // only later requests.
        while (peer->waitForReadyRead(50))
            ;
        output = peer->readAllStandardOutput();
        QStringList requests;
        for (const QByteArray& line : output.split('\n')) {
            // Text that is not a JSON object, such as the empty piece after the last newline,
            // parses to an empty object and is passed over.
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.isEmpty())
                continue;
            QString text = entry[u"method"].toString() + u' ' + entry[u"path"].toString();
            // Only a request that carried a range gets this suffix, as in `GET /ok/media/ten.mp4
            // bytes=5904-9999 if "peer-10000"`. The part after "if" shows that the validator was
            // sent along with the range.
            if (entry[u"range"].isString())
                text += u' ' + entry[u"range"].toString() + u" if "_s + entry[u"ifRange"].toString();
            requests << text;
        }
        return requests;
    }

    // Drives one check to its end. No stop token is passed, so only the address, the connection's
    // outcome or the time-out can decide it.
    ConnectionCheck direct(const QString& address)
    {
        return run(VLCAddressCheck::run(address));
    }
    std::optional<NetRig::ScopedHost> inside;
    std::unique_ptr<QProcess> peer;
    std::unique_ptr<FakeTV> tv;
    // The peer serves files from here and the fake TV is given its path; TearDown ends both before
    // the folder is destroyed with the fixture.
    TemporaryFolder folder;
};

TEST_F(ConnectionDiagnosticsRigTest, EachPeerBehaviourGivesItsRowsAndRequests)
{
    // The sizes lie on both sides of the 4,096 bytes the range request asks for, with the edge
    // cases of one byte and none.
    const QString media = folder.mkdir(u"media"_s);
    folder.write(u"media/one.mp4"_s, QByteArray(1, 'x'));
    folder.write(u"media/small.mp4"_s, QByteArray(1000, 's'));
    folder.write(u"media/ten.mp4"_s, QByteArray(10000, 't'));
    folder.write(u"media/empty.mp4"_s, {});
    MediaLibrary library;
    const SharedSource source = library.add(QUrl::fromLocalFile(media), u"source-1"_s);
    library.browse(source.id, 0, 0, false, {});
    // Ids are computed from the source and the file's name, so a case can name its file directly
    // instead of searching a listing.
    const auto id = [&](const QString& name) { return MediaLibrary::itemID(source.id, {name}); };

    peer = rig->start(NetHost::tv, u"/usr/bin/python3"_s, {peerScript, u"--port"_s, QString::number(peerPort), u"--folder"_s, media});
    // No case may start before the peer says it is listening, or its first request could be
    // refused. Reading the line here also takes it out of the output that peerRequests reads
    // later.
    ASSERT_TRUE(peer->waitForReadyRead(15000)) << peer->readAllStandardError().toStdString();
    ASSERT_EQ(peer->readLine().trimmed(), "listening");

    SerialQueue queue("com.vossikhq.Corvane.tests.diagnostics");
    QObject owner;
    // The captures of a coroutine lambda live in the closure and not in the coroutine's frame, so
    // the closure, the queue and the owner must outlast every task made from it. They do, because
    // each case runs its report to the end within this function. The step is taken by value and so
    // lives in the frame.
    ConnectionDiagnostics::FileSteps steps = [&queue, &owner](std::function<void()> step) -> QCoro::Task<void> {
        co_await FileWork<std::function<void()>>(queue, &owner, std::move(step));
    };
    BoundedHTTPClient client;
    const QString warning = u"Multicast discovery could not send (Network is unreachable). Check Connection can test the VLC address separately."_s;

    // The "range" row has two titles. "Far-offset seeking" judges an answer that was read; "Media
    // HTTP access" means the media request itself failed. A peer that ignores the range shows
    // both: 1,000 bytes fit the limit and fail as seeking, while 10,000 bytes exceed it and fail
    // as access.
    const QString listenerPassed = u"listener|Sharing listener|passed"_s, discoveryPassed = u"discovery|Network discovery|passed"_s,
                  sourcePassed = u"source|Shared file access|passed"_s, headersPassed = u"headers|Media headers|passed"_s,
                  seekingPassed = u"range|Far-offset seeking|passed"_s, tvSkipped = u"tv-reachability|TV connection|skipped"_s,
                  mediaFailed = u"range|Media HTTP access|failed"_s;
    const struct Case {
        const char* name;
        QString mode = u"ok"_s;
        // Without a value nothing is selected, and the diagnostics must find a candidate file
        // themselves.
        std::optional<QString> file;
        bool running = true;
        bool exposed = true;
        std::optional<QString> discoveryWarning;
        // The whole list in order, so a row that is missing, added or moved fails the case as well
        // as a wrong status.
        QStringList rows;
        // The range covers the last 4,096 bytes, or the whole file when it is shorter: 10,000
        // bytes give 10000 - 4096 = 5904 to 9999, 1,000 give 0-999 and one byte gives 0-0. An
        // empty file has no valid range, so no GET follows its HEAD.
        QStringList requests;
        // The message of the row at this index, when the case checks one.
        int messageRow = -1;
        QString message;
    } cases[] = {
        {"server stopped", u"ok"_s, u"ten.mp4"_s, false, true, {},
         {u"listener|Sharing listener|failed"_s, tvSkipped}, {}, 1,
         u"A local check cannot confirm the TV connection. Reconnect to paired VLC to check that separately."_s},
        {"another device type", u"other"_s, u"ten.mp4"_s, true, true, {},
         {u"listener|Sharing listener|failed"_s, discoveryPassed, sourcePassed, headersPassed, seekingPassed, tvSkipped},
         {u"GET /other/description.xml"_s, u"HEAD /other/media/ten.mp4"_s, u"GET /other/media/ten.mp4 bytes=5904-9999 if \"peer-10000\""_s},
         0, u"The local listener returned an unexpected response. Check the selected network interface."_s},
        {"a discovery warning", u"ok"_s, u"one.mp4"_s, true, true, warning,
         {listenerPassed, u"discovery|Network discovery|warning"_s, sourcePassed, headersPassed, seekingPassed, tvSkipped},
         {u"GET /ok/description.xml"_s, u"HEAD /ok/media/one.mp4"_s, u"GET /ok/media/one.mp4 bytes=0-0 if \"peer-1\""_s},
         1, warning},
        {"library not exposed", u"ok"_s, u"ten.mp4"_s, true, false, {},
         {listenerPassed, discoveryPassed, u"source|Shared file access|skipped"_s}, {u"GET /ok/description.xml"_s}, 2,
         u"Waiting for the local media server. Check that your computer is connected to the same network as your TV."_s},
        {"one byte", u"ok"_s, u"one.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, seekingPassed, tvSkipped},
         {u"GET /ok/description.xml"_s, u"HEAD /ok/media/one.mp4"_s, u"GET /ok/media/one.mp4 bytes=0-0 if \"peer-1\""_s},
         0, u"The computer answered its local media-server request."_s},
        {"10,000 bytes", u"ok"_s, u"ten.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, seekingPassed, tvSkipped},
         {u"GET /ok/description.xml"_s, u"HEAD /ok/media/ten.mp4"_s, u"GET /ok/media/ten.mp4 bytes=5904-9999 if \"peer-10000\""_s},
         5, u"These checks run on the computer. Paired VLC status and a playback test on the TV check the remaining network and decoder path."_s},
        {"range ignored above 4,096 bytes", u"ignore"_s, u"ten.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, mediaFailed, tvSkipped},
         {u"GET /ignore/description.xml"_s, u"HEAD /ignore/media/ten.mp4"_s, u"GET /ignore/media/ten.mp4 bytes=5904-9999 if \"peer-10000\""_s},
         4, u"The bounded media request failed or exceeded its deadline. Recheck sharing and source access."_s},
        {"range ignored below 4,096 bytes", u"ignore"_s, u"small.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, u"range|Far-offset seeking|failed"_s, tvSkipped},
         {u"GET /ignore/description.xml"_s, u"HEAD /ignore/media/small.mp4"_s, u"GET /ignore/media/small.mp4 bytes=0-999 if \"peer-1000\""_s}},
        {"an empty file", u"ok"_s, u"empty.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, u"range|Far-offset seeking|warning"_s},
         {u"GET /ok/description.xml"_s, u"HEAD /ok/media/empty.mp4"_s}, 4,
         u"The selected file is empty, so there are no bytes to seek."_s},
        {"Accept-Ranges: Bytes", u"capital"_s, u"ten.mp4"_s, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, u"headers|Media headers|failed"_s},
         {u"GET /capital/description.xml"_s, u"HEAD /capital/media/ten.mp4"_s}},
        {"a peer silent for 3 s", u"silent"_s, u"ten.mp4"_s, true, true, {},
         {u"listener|Sharing listener|failed"_s, discoveryPassed, sourcePassed, mediaFailed, tvSkipped},
         {u"GET /silent/description.xml"_s, u"HEAD /silent/media/ten.mp4"_s}, 0,
         u"The local listener could not be reached within the time limit. Check the selected network and the computer\u2019s firewall settings."_s},
        // Nothing selected: the first file of the shared folder as a TV browses it.
        {"a candidate", u"ok"_s, std::nullopt, true, true, {},
         {listenerPassed, discoveryPassed, sourcePassed, headersPassed, u"range|Far-offset seeking|warning"_s},
         {u"GET /ok/description.xml"_s, u"HEAD /ok/media/empty.mp4"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so no state set for one case carries over to the next.
        ScriptedServer server(library);
        server.peer = u"http://%1:%2/%3/"_s.arg(rig->tv().ipv4).arg(peerPort).arg(c.mode);
        server.state.isRunning = c.running;
        // A stopped server keeps an empty base URL, and the expected request list for that case is
        // empty too.
        if (c.running)
            server.state.baseURL = QUrl(server.peer);
        server.state.discoveryWarning = c.discoveryWarning;
        server.exposed = c.exposed;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const ConnectionCheckReport report = run(ConnectionDiagnostics::run(
            server, c.file ? std::optional(id(*c.file)) : std::nullopt, client, steps));
        EXPECT_EQ(describe(report.checks), c.rows);
        // Also empties the peer's output, so the next case starts clean even when this one has
        // failed.
        EXPECT_EQ(peerRequests(), c.requests);
        EXPECT_GE(report.checkedAt, before);
        EXPECT_LE(report.checkedAt, QDateTime::currentDateTimeUtc());
        // The bound keeps at() within the list when rows are missing; the comparison of the rows
        // has already failed the case by then.
        if (c.messageRow >= 0 && c.messageRow < report.checks.size())
            EXPECT_EQ(report.checks.at(c.messageRow).message, c.message);
    }
}

TEST_F(ConnectionDiagnosticsRigTest, TheDirectCheckTellsAReachableRefusedAndSilentTV)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    const QString host = rig->tv().ipv4;
    // A link-local address needs a zone, and a zone has meaning only on the host that opens the
    // connection. So this is the server's interface name, although the address is the TV's.
    const QString linkLocal = u"[fe80::2%"_s + rig->server().interfaceName + u']';
    // Covers the default ports 8080 and 8443, a port given without a scheme, a zoned IPv6 literal
    // and a full URL with a trailing slash.
    const struct Case {
        QString address;
        ConnectionCheckStatus status;
    } reachable[] = {
        {host, ConnectionCheckStatus::passed},
        {u"https://"_s + host, ConnectionCheckStatus::passed},
        {host + u":8443"_s, ConnectionCheckStatus::passed},
        {linkLocal, ConnectionCheckStatus::passed},
        {u"http://[fd63:7276::2]:8080/"_s, ConnectionCheckStatus::passed},
    };
    for (const Case& c : reachable) {
        const ConnectionCheck check = direct(c.address);
        EXPECT_EQ(check.id, u"tv-reachability"_s);
        EXPECT_EQ(check.title, u"Direct connection to TV"_s);
        EXPECT_EQ(check.status, c.status) << c.address.toStdString() << ": " << check.message.toStdString();
    }
    EXPECT_EQ(direct(host).message,
              u"The computer reached the VLC port directly. Automatic discovery and playback use separate paths."_s);

    // VLC's sharing service off on 8080: the port refuses. A bare address goes to 8080, an
    // https one to 8443, which still answers.
    rig->blockIncoming(NetHost::tv, u"8080"_s, true);
    // A refusal is a warning and not a failure, because it proves that something at the address
    // answered.
    const ConnectionCheck refused = direct(host);
    EXPECT_EQ(refused.status, ConnectionCheckStatus::warning);
    EXPECT_EQ(refused.message, u"The VLC port refused the connection. Check the address on the TV and leave VLC\u2019s sharing service enabled."_s);
    EXPECT_EQ(direct(u"https://"_s + host).status, ConnectionCheckStatus::passed);
    // A port in the address takes precedence over the scheme's default: http alone would go to
    // 8080, which refuses now.
    EXPECT_EQ(direct(u"http://"_s + host + u":8443"_s).status, ConnectionCheckStatus::passed);

    // A TV that drops every packet: unreachable once 3 s have passed.
    rig->blockIncoming(NetHost::tv, u"8443"_s, false);
    QElapsedTimer timer;
    timer.start();
    // Goes to 8443, the port that now drops packets; a bare address would still meet the refusal
    // on 8080 and return early. The elapsed time shows that the check waited out its full limit
    // before it gave up.
    const ConnectionCheck silent = direct(u"https://"_s + host);
    EXPECT_GE(timer.elapsed(), 3000);
    EXPECT_EQ(silent.status, ConnectionCheckStatus::failed);
    EXPECT_EQ(silent.message, u"The computer could not reach the VLC port. Confirm the current TV address and check that the computer and TV can communicate on this network."_s);
}

TEST_F(ConnectionDiagnosticsRigTest, AddressesThatAreNotLocalVLCAddressesAreSkippedWithoutAConnection)
{
    tv = std::make_unique<FakeTV>(*rig, folder.path());
    // Starts from an empty log, so the comparison at the end covers only what this test caused.
    tv->clearLog();
    // In order: nothing typed, blanks, text that is no address, a scheme without a host, a foreign
    // scheme, two public addresses, loopback and port 0. Each must give the same status and the
    // same message.
    for (const QString& address : {u""_s, u"   "_s, u"not an address"_s, u"http://"_s, u"ftp://10.203.0.2"_s,
                                   u"8.8.8.8"_s, u"https://1.1.1.1:8443"_s, u"127.0.0.1"_s, u"10.203.0.2:0"_s}) {
        const ConnectionCheck check = direct(address);
        EXPECT_EQ(check.status, ConnectionCheckStatus::skipped) << address.toStdString();
        EXPECT_EQ(check.message, u"Enter the VLC address shown on your TV, then run Check Connection again."_s);
    }
    // A stop request before the connection settles: the check says so.
    rig->blockIncoming(NetHost::tv, u"8080"_s, false);
    // With 8080 dropping packets the connection can neither succeed nor be refused, so the stop
    // request is what decides. Otherwise a quick answer from the TV could win the race.
    std::stop_source stop;
    // A QCoro task starts running when it is called, so the check is already under way when the
    // stop is requested on the next line.
    QCoro::Task<ConnectionCheck> pending = VLCAddressCheck::run(rig->tv().ipv4, stop.get_token());
    stop.request_stop();
    const ConnectionCheck cancelled = run(std::move(pending));
    // The status is the same as for an address that is not checked; only the message tells a
    // cancelled check apart.
    EXPECT_EQ(cancelled.status, ConnectionCheckStatus::skipped);
    EXPECT_EQ(cancelled.message, u"The direct connection check was cancelled."_s);
    // The fake saw no connection that sent anything.
    EXPECT_EQ(tv->log(), QJsonArray());
}

} // namespace
} // namespace corvane::test
