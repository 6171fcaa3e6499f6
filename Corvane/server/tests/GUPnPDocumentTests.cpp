// The documents read by a real UPnP stack: GUPnP (through python3-gi) loads the device
// description, fetches and introspects both service descriptions over HTTP on loopback, and
// parses a DIDL-Lite listing with GUPnP-AV's parser.
#include "Corvane/server/UPnP.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

namespace {

// A loopback TCP port that is free at this moment.
quint16 freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

QJsonObject runGUPnP(const QString& folder, quint16 port)
{
    QProcess process;
    process.start(u"/usr/bin/python3"_s,
                  {QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/gupnp_documents.py"), folder,
                   QString::number(port)});
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        ADD_FAILURE() << "GUPnP script failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

QJsonArray row(std::initializer_list<QJsonValue> values)
{
    return QJsonArray(values);
}

} // namespace

TEST(GUPnPDocuments, ControlPointReadsDescriptionsAndDIDL)
{
    test::TemporaryFolder folder;
    const quint16 port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    const QUrl base(u"http://127.0.0.1:"_s + QString::number(port));

    folder.write(u"description.xml"_s,
                 UPnP::description(base, u"Corvane — Anna's <Desk> & Co"_s, u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s,
                                   u"2.1"_s)
                     .toUtf8());
    folder.write(u"upnp/content-directory.xml"_s, UPnP::scpd(true).toUtf8());
    folder.write(u"upnp/connection-manager.xml"_s, UPnP::scpd(false).toUtf8());

    LibraryNode root{u"0"_s, u"-1"_s, {}, u"x"_s, LibraryNode::Kind::folder, {}, {},
                     u"object.container.storageFolder"_s, {}, 1};
    LibraryNode shared{u"src-1"_s, u"0"_s, u"src-1"_s, u"Films & <Shows>"_s, LibraryNode::Kind::folder, {}, {},
                       u"object.container.storageFolder"_s, {}, {}};
    LibraryNode film{u"item-a"_s, u"src-1"_s, u"src-1"_s, u"Été \"1\".mkv"_s, LibraryNode::Kind::file,
                     4294967296LL * 3, u"video/x-matroska"_s, u"object.item.videoItem"_s,
                     u"/library/item-a/%C3%89t%C3%A9%20%221%22.mkv"_s, {}};
    LibraryNode photo{u"item-b"_s, u"src-1"_s, u"src-1"_s, u"p.jpg"_s, LibraryNode::Kind::file, 10, u"image/jpeg"_s,
                      u"object.item.imageItem.photo"_s, u"/library/item-b/p.jpg"_s, {}};
    LibraryNode live{u"live-mirror-t"_s, u"0"_s, {}, u"Screen"_s, LibraryNode::Kind::file, {}, u"video/mp2t"_s,
                     u"object.item.videoItem.videoBroadcast"_s, u"/mirror/t/live.ts"_s, {}};
    const QString didl = UPnP::didl(
        {root, shared, film, photo, live}, u"Corvane — Desk"_s, base,
        [](const LibraryNode& n) { return n.id == u"item-a" ? std::optional<double>(90061.25) : std::nullopt; },
        [&](const LibraryNode& n) {
            return n.id == u"item-a"
                ? std::optional<UPnP::Caption>({base.toString() + u"/subtitles/item-a/s.srt"_s, u"srt"_s})
                : std::nullopt;
        },
        [&](const LibraryNode& n) {
            return n.id == u"item-a" ? std::optional<QString>(base.toString() + u"/art?x=1&y=2"_s) : std::nullopt;
        });
    folder.write(u"didl.xml"_s, didl.toUtf8());

    const QJsonObject report = runGUPnP(folder.path(), port);
    ASSERT_FALSE(report.isEmpty());

    const QJsonObject device = report[u"device"].toObject();
    EXPECT_EQ(device[u"deviceType"].toString(), u"urn:schemas-upnp-org:device:MediaServer:1"_s);
    EXPECT_EQ(device[u"friendlyName"].toString(), u"Corvane — Anna's <Desk> & Co"_s);
    EXPECT_EQ(device[u"manufacturer"].toString(), u"Vossik Software, Inc."_s);
    EXPECT_EQ(device[u"modelName"].toString(), u"Corvane"_s);
    EXPECT_EQ(device[u"modelNumber"].toString(), u"2.1"_s);
    EXPECT_EQ(device[u"udn"].toString(), u"uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s);
    EXPECT_EQ(device[u"urlBase"].toString(), base.toString() + u'/');

    const QJsonArray services = device[u"services"].toArray();
    ASSERT_EQ(services.size(), 2);
    // GUPnP lists services in its own order; find them by type.
    const bool cdFirst = services[0][u"type"].toString() == QLatin1StringView(UPnP::contentDirectoryType);
    const QJsonObject cd = services[cdFirst ? 0 : 1].toObject();
    const QJsonObject cm = services[cdFirst ? 1 : 0].toObject();
    EXPECT_EQ(cm[u"type"].toString(), QLatin1StringView(UPnP::connectionManagerType));
    EXPECT_EQ(cd[u"id"].toString(), u"urn:upnp-org:serviceId:ContentDirectory"_s);
    EXPECT_EQ(cd[u"control"].toString(), base.toString() + u"/upnp/content-directory/control"_s);
    EXPECT_EQ(cd[u"events"].toString(), base.toString() + u"/upnp/content-directory/events"_s);
    EXPECT_EQ(cm[u"scpd"].toString(), base.toString() + u"/upnp/connection-manager.xml"_s);
    ASSERT_FALSE(cd.contains(u"error")) << cd[u"error"].toString().toStdString();
    ASSERT_FALSE(cm.contains(u"error")) << cm[u"error"].toString().toStdString();

    QStringList cdActions;
    for (const QJsonValue& action : cd[u"actions"].toArray())
        cdActions += action[u"name"].toString();
    EXPECT_THAT(cdActions, testing::UnorderedElementsAre(u"GetSearchCapabilities"_s, u"GetSortCapabilities"_s,
                                                         u"GetSystemUpdateID"_s, u"Browse"_s));
    for (const QJsonValue& action : cd[u"actions"].toArray()) {
        if (action[u"name"].toString() == u"Browse") {
            const QJsonArray arguments = action[u"arguments"].toArray();
            ASSERT_EQ(arguments.size(), 10);
            EXPECT_EQ(arguments[0].toArray(), row({u"ObjectID"_s, u"in"_s, u"A_ARG_TYPE_ObjectID"_s}));
            EXPECT_EQ(arguments[6].toArray(), row({u"Result"_s, u"out"_s, u"A_ARG_TYPE_Result"_s}));
        }
    }
    EXPECT_EQ(cd[u"variables"].toArray().size(), 11);
    EXPECT_EQ(cm[u"actions"].toArray().size(), 3);
    EXPECT_EQ(cm[u"variables"].toArray().size(), 10);
    for (const QJsonObject& service : {cd, cm}) {
        for (const QJsonValue& variable : service[u"variables"].toArray())
            EXPECT_FALSE(variable[2].toBool()) << variable[0].toString().toStdString(); // sendEvents "no"
    }

    const QJsonArray objects = report[u"didl"][u"objects"].toArray();
    ASSERT_EQ(objects.size(), 5);
    EXPECT_EQ(objects[0][u"title"].toString(), u"Corvane — Desk"_s);
    EXPECT_EQ(objects[0][u"childCount"].toInt(), 1);
    EXPECT_EQ(objects[1][u"title"].toString(), u"Films & <Shows>"_s);
    EXPECT_EQ(objects[1][u"childCount"].toInt(), -1); // absent
    EXPECT_FALSE(objects[1][u"searchable"].toBool());
    EXPECT_TRUE(objects[1][u"restricted"].toBool());

    const QJsonObject item = objects[2].toObject();
    EXPECT_EQ(item[u"title"].toString(), u"Été \"1\".mkv"_s);
    EXPECT_EQ(item[u"class"].toString(), u"object.item.videoItem"_s);
    EXPECT_EQ(item[u"albumArt"].toString(), base.toString() + u"/art?x=1&y=2"_s);
    const QJsonObject res = item[u"resources"][0].toObject();
    EXPECT_EQ(res[u"uri"].toString(), base.toString() + u"/library/item-a/%C3%89t%C3%A9%20%221%22.mkv"_s);
    EXPECT_EQ(res[u"protocol"].toString(), u"http-get"_s);
    EXPECT_EQ(res[u"mime"].toString(), u"video/x-matroska"_s);
    EXPECT_EQ(res[u"operation"].toInt(), 1);  // byte seek
    EXPECT_EQ(res[u"conversion"].toInt(), 0); // not converted
    EXPECT_EQ(res[u"flags"].toInteger(), 0x01700000);
    EXPECT_EQ(res[u"size"].toInteger(), 4294967296LL * 3);
    EXPECT_EQ(res[u"duration"].toInteger(), 90061);

    EXPECT_EQ(objects[3][u"resources"][0][u"flags"].toInteger(), 0x00f00000);
    const QJsonObject liveRes = objects[4][u"resources"][0].toObject();
    EXPECT_EQ(liveRes[u"uri"].toString(), base.toString() + u"/mirror/t/live.ts"_s);
    EXPECT_EQ(liveRes[u"size"].toInteger(), -1);

    EXPECT_EQ(report[u"didl"][u"captions"].toArray(),
              QJsonArray{row({u"srt"_s, base.toString() + u"/subtitles/item-a/s.srt"_s})});
}
