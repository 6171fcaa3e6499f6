// The Fire TV search against TVs in the rig's TV host: a real SSDP stack (GSSDP through
// python3-gi) and a plain responder for answers no real stack would send, with descriptions
// served over HTTP; tshark on the computer's side counts the searches on the wire.

#include "Corvane/vlc/FireTVDiscovery.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/server/net/SocketEndpoint.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <QCoro/QCoroTask>

#include <gmock/gmock.h>

#include <chrono>
#include <thread>
#include <variant>

#include <sys/socket.h>

using namespace corvane;
using namespace corvane::test;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace corvane {
void PrintTo(const NearbyFireTV& value, std::ostream* os)
{
    *os << '{' << value.id.toStdString() << ", " << value.name.toStdString() << ", " << value.address.toStdString() << '}';
}
} // namespace corvane

namespace {

const QString script = QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/vlc/tests/dial_tv.py");
const QString dialUSNSuffix = u"::urn:dial-multiscreen-org:service:dial:1"_s;

QByteArray description(const QString& deviceElements)
{
    return (u"<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
            u"xmlns:r=\"urn:restful-tv-org:schemas:upnp-dd\"><specVersion><major>1</major><minor>0</minor>"
            u"</specVersion><device><deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>"_s
            + deviceElements + u"<UDN>uuid:ignored</UDN></device></root>\n"_s)
        .toUtf8();
}

QString answer(const QString& location, const QString& identifier)
{
    return u"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: "_s + location
        + u"\r\nST: urn:dial-multiscreen-org:service:dial:1\r\nUSN: uuid:"_s + identifier + dialUSNSuffix + u"\r\n\r\n"_s;
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// A program in one host whose standard output is read line by line (JSON lines).
class Program {
public:
    explicit Program(std::unique_ptr<QProcess> process) : m_process(std::move(process)) {}
    ~Program()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    // Waits for a line of standard output containing `text`; false when it never came.
    bool waitForLine(const QByteArray& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (m_process->canReadLine()) {
                const QByteArray line = m_process->readLine();
                m_lines += line;
                if (line.contains(text))
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !m_process->waitForReadyRead(int(left.count())))
                return false;
        }
    }

    // Every line so far, after reading what arrived within `settle`.
    QList<QByteArray> lines(std::chrono::milliseconds settle = 300ms)
    {
        waitForLine("\x01never", settle);
        return m_lines;
    }

    // The lines of `event` once at least `count` have come (or after `timeout`): the program
    // may be slow to print under load.
    QList<QJsonObject> events(const QString& event, qsizetype count, std::chrono::milliseconds timeout = 20s);

    QProcess& process() { return *m_process; }

private:
    std::unique_ptr<QProcess> m_process;
    QList<QByteArray> m_lines;
};

QList<QJsonObject> events(const QList<QByteArray>& lines, const QString& event)
{
    QList<QJsonObject> result;
    for (const QByteArray& line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object[u"event"].toString() == event)
            result += object;
    }
    return result;
}

QList<QJsonObject> Program::events(const QString& event, qsizetype count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QList<QJsonObject> found = ::events(lines(100ms), event);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline)
        found = ::events(lines(100ms), event);
    return found;
}

class FireTVDiscoveryRig : public NetRigTest {
protected:
    // Starts the TV host's program (HTTP on port 8008 serving the descriptions folder, plus
    // whatever `arguments` add) and waits until it runs.
    void startTV(const QStringList& arguments)
    {
        tv = std::make_unique<Program>(rig->start(NetHost::tv, u"/usr/bin/python3"_s,
                                                  QStringList{script, u"--http"_s, u"8008"_s, u"--root"_s, descriptions.path()}
                                                      + arguments));
        ASSERT_TRUE(tv->waitForLine("\"ready\"", 30s)) << tv->process().readAllStandardError().toStdString();
    }

    // Plain-responder answers, written to a file the TV host's program reads.
    QStringList rawArguments(const QList<std::pair<QString, QString>>& answers)
    {
        QJsonArray list;
        for (const auto& [from, text] : answers)
            list.append(QJsonObject{{u"from"_s, from}, {u"text"_s, text}});
        const QString path = descriptions.write(u"answers.json"_s, QJsonDocument(list).toJson());
        return {u"--raw"_s, rig->tv().interfaceName, path};
    }

    // tshark in the computer's host, printing the time and payload of each datagram the
    // computer sends to port 1900 from `address` (its own address on the link). Returns once
    // tshark has shown a probe datagram: only then is it surely capturing.
    void startCapture(const QString& address, const QString& tvAddress)
    {
        capture = std::make_unique<Program>(rig->start(
            NetHost::server, u"/usr/bin/tshark"_s,
            {u"-i"_s, rig->server().interfaceName, u"-n"_s, u"-l"_s, u"-f"_s,
             u"udp dst port 1900 and src host "_s + address.section(u'%', 0, 0), u"-T"_s, u"fields"_s, u"-e"_s,
             u"frame.time_relative"_s, u"-e"_s, u"udp.payload"_s}));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            rig->inside(NetHost::server, [&] {
                const auto from = SocketEndpoint::make(address, 0);
                const auto to = SocketEndpoint::make(tvAddress, 1900);
                const UniqueFd socket(::socket(from->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
                ::bind(socket.get(), from->address(), from->length());
                ::sendto(socket.get(), "PROBE", 5, MSG_NOSIGNAL, to->address(), to->length());
            });
            if (capture->waitForLine(QByteArray("PROBE").toHex(), 300ms))
                return;
        }
        FAIL() << "tshark never captured: " << capture->process().readAllStandardError().toStdString();
    }

    // The searches tshark saw: their times in seconds.
    QList<double> capturedSearches()
    {
        QList<double> times;
        for (const QByteArray& line : capture->lines(1500ms)) {
            const QList<QByteArray> fields = line.trimmed().split('\t');
            if (fields.size() == 2 && QByteArray::fromHex(QByteArray(fields[1]).replace(":", "")).startsWith("M-SEARCH * HTTP/1.1\r\n"))
                times += fields[0].toDouble();
        }
        return times;
    }

    TemporaryFolder descriptions;
    std::unique_ptr<Program> tv;
    std::unique_ptr<Program> capture;
};

struct Family {
    const char* name;
    bool linkLocal;
};

class FireTVDiscoveryFamily : public FireTVDiscoveryRig, public testing::WithParamInterface<Family> {};

// Runs the asynchronous search to its end on the calling thread's event loop.
QCoro::Task<std::variant<QList<NearbyFireTV>, QString>> searchCatching(QString address)
{
    try {
        co_return co_await FireTVDiscovery::search(address);
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
}

} // namespace

TEST_P(FireTVDiscoveryFamily, FindsARealStackAndFetchesItsDescription)
{
    const bool linkLocal = GetParam().linkLocal;
    const QString tvAddress = linkLocal ? rig->tv().linkLocal : rig->tv().ipv4;
    const QString tvBare = tvAddress.section(u'%', 0, 0);
    const QString serverAddress = linkLocal ? rig->server().linkLocal : rig->server().ipv4;
    const QString location = u"http://"_s + (linkLocal ? u"["_s + tvBare + u"]"_s : tvBare) + u":8008/dd.xml"_s;
    descriptions.write(u"dd.xml"_s, description(u"<friendlyName>Living Room</friendlyName><manufacturer>Amazon"
                                                u"</manufacturer><modelName>AFTMM</modelName>"_s));
    startTV({u"--gssdp"_s, rig->tv().interfaceName, tvBare, location,
             u"uuid:7C2A41F0-FIRE-TV00-0001::urn:dial-multiscreen-org:service:dial:1"_s});
    startCapture(serverAddress, tvAddress);

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = rig->inside(NetHost::server, [serverAddress] { return QCoro::waitFor(searchCatching(serverAddress)); });
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(std::holds_alternative<QList<NearbyFireTV>>(outcome)) << std::get<QString>(outcome);
    EXPECT_THAT(std::get<QList<NearbyFireTV>>(outcome),
                testing::ElementsAre(NearbyFireTV{u"uuid:7c2a41f0-fire-tv00-0001"_s, u"Living Room"_s, tvAddress}));
    // One answer never fills the list: the search listens its full 2.3 s, then fetches.
    EXPECT_GE(seconds(elapsed), 2.29);
    EXPECT_LT(seconds(elapsed), 20.0);

    const QList<QJsonObject> fetches = tv->events(u"fetch"_s, 1);
    ASSERT_EQ(fetches.size(), 1);
    EXPECT_EQ(fetches[0][u"path"].toString(), u"/dd.xml"_s);
    EXPECT_EQ(fetches[0][u"client"].toString(), serverAddress.section(u'%', 0, 0));

    // Two searches on the wire, the second at least 0.9 s after the first.
    const QList<double> searches = capturedSearches();
    ASSERT_EQ(searches.size(), 2);
    EXPECT_GE(searches[1] - searches[0], 0.85);
}

INSTANTIATE_TEST_SUITE_P(Families, FireTVDiscoveryFamily,
                         testing::Values(Family{"IPv4", false}, Family{"LinkLocalIPv6", true}),
                         [](const testing::TestParamInfo<Family>& info) { return info.param.name; });

TEST_F(FireTVDiscoveryRig, DropsMalformedAndRepeatedAnswers)
{
    // Six senders beside the TV host's own address.
    QStringList commands;
    for (int i = 10; i < 16; ++i)
        commands += u"address add 10.203.0.%1/24 dev eth1"_s.arg(i);
    rig->ipBatch(NetHost::tv, commands);
    const auto at = [](int host) { return u"10.203.0.%1"_s.arg(host); };
    const auto dd = [&](int host) { return u"http://%1:8008/dd.xml"_s.arg(at(host)); };
    const QString good = answer(dd(10), u"GOOD-10"_s);
    startTV(rawArguments({
        // Duplicate header names (in different case): dropped, so the sender's next answer counts.
        {at(10), good.left(good.size() - 2) + u"st: urn:dial-multiscreen-org:service:dial:1\r\n\r\n"_s},
        {at(10), good},
        // A second valid answer from a sender already held: dropped.
        {at(10), answer(dd(10), u"second-from-10"_s)},
        // A USN of another service, then one without identifier: dropped.
        {at(11), answer(dd(11), u"bad-usn"_s).replace(dialUSNSuffix, u"::upnp:rootdevice"_s)},
        {at(11), answer(dd(11), QString())},
        // A LOCATION on a foreign host (the computer itself, another TV address): dropped.
        {at(12), answer(u"http://10.203.0.1:8008/dd.xml"_s, u"foreign-1"_s)},
        {at(12), answer(dd(13), u"foreign-2"_s)},
        // The id already held, from another sender: dropped, and that sender may answer again.
        {at(13), answer(dd(13), u"good-10"_s)},
        {at(13), answer(dd(13), u"good-13"_s)},
        // Not an answer at all, a bare status line, and a truncated one.
        {at(14), u"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n"_s},
        {at(14), u"HTTP/1.1 200\r\n"_s + answer(dd(14), u"bare-status"_s).section(u"\r\n"_s, 1)},
        {at(15), QString(9000, u'x')},
        {at(15), answer(dd(15), u"good-15"_s)},
    }));

    const QString serverAddress = rig->server().ipv4;
    const auto found = rig->inside(NetHost::server, [&] { return FireTVDiscovery::advertisements(serverAddress, {}); });
    QStringList summary;
    for (const FireTVDiscovery::Advertisement& advertisement : found)
        summary += advertisement.id + u" @ "_s + advertisement.address + u" "_s + advertisement.location.toString();
    EXPECT_EQ(summary, (QStringList{u"uuid:good-10 @ 10.203.0.10 http://10.203.0.10:8008/dd.xml"_s,
                                    u"uuid:good-13 @ 10.203.0.13 http://10.203.0.13:8008/dd.xml"_s,
                                    u"uuid:good-15 @ 10.203.0.15 http://10.203.0.15:8008/dd.xml"_s}));
}

TEST_F(FireTVDiscoveryRig, StopsListeningAtTwentyFourAnswers)
{
    QStringList commands;
    QList<std::pair<QString, QString>> answers;
    for (int i = 10; i < 40; ++i) {
        const QString address = u"10.203.0.%1"_s.arg(i);
        commands += u"address add "_s + address + u"/24 dev eth1"_s;
        answers.append({address, answer(u"http://"_s + address + u":8008/dd.xml"_s, u"tv-"_s + QString::number(i))});
    }
    rig->ipBatch(NetHost::tv, commands);
    startTV(rawArguments(answers));
    startCapture(rig->server().ipv4, rig->tv().ipv4);

    const QString serverAddress = rig->server().ipv4;
    const auto started = std::chrono::steady_clock::now();
    const auto found = rig->inside(NetHost::server, [&] { return FireTVDiscovery::advertisements(serverAddress, {}); });
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(found.size(), 24);
    EXPECT_EQ(found.first().id, u"uuid:tv-10"_s);
    EXPECT_EQ(found.last().id, u"uuid:tv-33"_s);
    EXPECT_LT(seconds(elapsed), 2.2);
    const QList<double> searches = capturedSearches();
    EXPECT_GE(searches.size(), 1);
    EXPECT_LE(searches.size(), 2);
    EXPECT_EQ(tv->events(u"search"_s, searches.size()).size(), searches.size());
}

TEST_F(FireTVDiscoveryRig, ListsOnlyReadableFireTVDescriptions)
{
    const struct {
        const char* file;
        QByteArray contents;
    } files[] = {
        {"den.xml", description(u"<friendlyName>TV 10</friendlyName><manufacturer>Amazon</manufacturer>"_s)},
        {"bedroom.xml", description(u"<friendlyName>tv 2</friendlyName><modelName>AFTKA</modelName>"_s)},
        {"model.xml", description(u"<modelName>AFTSS</modelName>"_s)},
        {"nameless.xml", description(u"<manufacturer>Amazon.com, Inc.</manufacturer>"_s)},
        {"speaker.xml", description(u"<friendlyName>Speaker</friendlyName><manufacturer>Acme</manufacturer>"_s)},
        {"large.xml", description(u"<friendlyName>Large Fire TV</friendlyName>"_s).append(65537, ' ').left(65537)},
        {"doctype.xml",
         description(u"<friendlyName>Fire TV Doctype</friendlyName>"_s).replace("\n<root", "\n<!doctype root>\n<root")},
    };
    for (const auto& file : files)
        descriptions.write(QString::fromUtf8(file.file), file.contents);
    // One byte over the limit: a well-formed document followed by spaces.
    ASSERT_EQ(QFile(descriptions.filePath(u"large.xml"_s)).size(), 65537);

    const QStringList paths{u"den.xml"_s, u"bedroom.xml"_s,  u"model.xml"_s,   u"nameless.xml"_s, u"speaker.xml"_s,
                            u"large.xml"_s, u"doctype.xml"_s, u"missing.xml"_s, u"slow.xml"_s,     u"den.xml"_s};
    QStringList commands;
    QList<std::pair<QString, QString>> answers;
    for (int i = 0; i < paths.size(); ++i) {
        const QString address = u"10.203.0.%1"_s.arg(10 + i);
        commands += u"address add "_s + address + u"/24 dev eth1"_s;
        answers.append({address, answer(u"http://"_s + address + u":8008/"_s + paths[i], u"device-"_s + QString::number(i))});
    }
    rig->ipBatch(NetHost::tv, commands);
    startTV(rawArguments(answers));

    const QString serverAddress = rig->server().ipv4;
    const auto found = rig->inside(NetHost::server, [&] {
        return FireTVDiscovery::searchNow(serverAddress, FireTVDiscovery::fetchDescription, {});
    });
    QStringList listed;
    for (const NearbyFireTV& device : found)
        listed += device.name + u" @ "_s + device.address;
    EXPECT_EQ(listed, (QStringList{u"AFTSS @ 10.203.0.12"_s, u"Fire TV @ 10.203.0.13"_s, u"tv 2 @ 10.203.0.11"_s,
                                   u"TV 10 @ 10.203.0.10"_s, u"TV 10 @ 10.203.0.19"_s}));
    // Each answer heard was fetched once: at least the five listed, at most all ten (on a loaded
    // machine the fake's last answers can come after the listening time, and are rightly unheard).
    const qsizetype fetched = tv->events(u"fetch"_s, paths.size(), 10s).size();
    EXPECT_GE(fetched, listed.size());
    EXPECT_LE(fetched, paths.size());
}

TEST_F(FireTVDiscoveryRig, EndsAfterListeningTimeWithoutAnswersAndStopsWhenAsked)
{
    const QString serverAddress = rig->server().ipv4;
    const auto started = std::chrono::steady_clock::now();
    const auto found = rig->inside(NetHost::server, [&] {
        return FireTVDiscovery::searchNow(serverAddress, FireTVDiscovery::fetchDescription, {});
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(found.isEmpty());
    EXPECT_GE(seconds(elapsed), 2.29);
    EXPECT_LT(seconds(elapsed), 6.0);

    // Stopped before its listening time is over, the search ends with the cancellation (a
    // search that ran out would have returned its empty list).
    std::stop_source stop;
    auto search = rig->startInside(NetHost::server, [&] { return FireTVDiscovery::advertisements(serverAddress, stop.get_token()); });
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
    EXPECT_THROW(search.get(), OperationCancelled);

    // An address this host does not have cannot be searched from.
    const auto error = rig->inside(NetHost::server, [] {
        try {
            FireTVDiscovery::advertisements(u"10.203.0.2"_s, {});
        } catch (const Failure<FireTVDiscoveryError>& failure) {
            return std::optional(failure.code());
        }
        return std::optional<FireTVDiscoveryError>();
    });
    EXPECT_EQ(error, FireTVDiscoveryError::networkUnavailable);
}

TEST_P(FireTVDiscoveryFamily, AFirewallRefusingTheSearchIsAPermissionProblem)
{
    const QString serverAddress = GetParam().linkLocal ? rig->server().linkLocal : rig->server().ipv4;
    const ProcessResult nft = rig->run(NetHost::server, u"/usr/sbin/nft"_s,
                                       {u"add table inet guard; add chain inet guard out { type filter hook output priority 0; "
                                        u"policy accept; }; add rule inet guard out udp dport 1900 drop"_s});
    ASSERT_EQ(nft.exitCode, 0) << nft.standardError.toStdString();

    const auto outcome = rig->inside(NetHost::server, [serverAddress] { return QCoro::waitFor(searchCatching(serverAddress)); });
    ASSERT_TRUE(std::holds_alternative<QString>(outcome));
    EXPECT_EQ(std::get<QString>(outcome), sentence(FireTVDiscoveryError::permissionDenied));
}
