// The parts of SSDP discovery that need no network: search matching, the wire texts, the
// searcher limits and the warnings after alive announcements.
#include "Corvane/server/SSDPDiscovery.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/StreamingError.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <cerrno>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString uuid = u"6f9619ff-8b86-d011-b42d-00cf4fc964ff"_s;

QStringList fiveTargets()
{
    return SSDPDiscovery(uuid, u"Corvane — Desk"_s).targets();
}

QByteArray search(const QByteArray& headers)
{
    return "M-SEARCH * HTTP/1.1\r\n" + headers + "\r\n";
}

} // namespace

TEST(SSDPMessages, TargetsAndUniqueServiceNames)
{
    const SSDPDiscovery discovery(uuid, u"ignored"_s);
    EXPECT_EQ(discovery.targets(),
              (QStringList{u"upnp:rootdevice"_s, u"uuid:"_s + uuid, u"urn:schemas-upnp-org:device:MediaServer:1"_s,
                           u"urn:schemas-upnp-org:service:ContentDirectory:1"_s,
                           u"urn:schemas-upnp-org:service:ConnectionManager:1"_s}));
    EXPECT_EQ(discovery.usn(u"upnp:rootdevice"_s), u"uuid:"_s + uuid + u"::upnp:rootdevice"_s);
    EXPECT_EQ(discovery.usn(u"uuid:"_s + uuid), u"uuid:"_s + uuid);
    EXPECT_EQ(discovery.usn(u"urn:schemas-upnp-org:service:ContentDirectory:1"_s),
              u"uuid:"_s + uuid + u"::urn:schemas-upnp-org:service:ContentDirectory:1"_s);
}

TEST(SSDPMessages, SearchMatching)
{
    const QStringList targets = fiveTargets();
    const QByteArray good = "HOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n";
    const struct {
        const char* what;
        QByteArray datagram;
        std::optional<QStringList> expected;
    } cases[] = {
        {"all", search(good + "ST: ssdp:all\r\n"), targets},
        {"root device", search(good + "ST: upnp:rootdevice\r\n"), QStringList{u"upnp:rootdevice"_s}},
        {"device uuid", search(good + "ST: uuid:" + uuid.toUtf8() + "\r\n"), QStringList{u"uuid:"_s + uuid}},
        {"service", search(good + "ST: urn:schemas-upnp-org:service:ConnectionManager:1\r\n"),
         QStringList{u"urn:schemas-upnp-org:service:ConnectionManager:1"_s}},
        {"lower-case names, odd spacing, MAN in capitals, no HOST",
         search("man:\t\"SSDP:DISCOVER\" \r\nmx:120\r\nst:   ssdp:all\t\r\n"), targets},
        {"MX with a plus sign", search("MAN: \"ssdp:discover\"\r\nMX: +1\r\nST: ssdp:all\r\n"), targets},
        {"target differs in case", search(good + "ST: UPNP:rootdevice\r\n"), std::nullopt},
        {"unknown target", search(good + "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"), std::nullopt},
        {"MX 0", search("MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n"), std::nullopt},
        {"MX 121", search("MAN: \"ssdp:discover\"\r\nMX: 121\r\nST: ssdp:all\r\n"), std::nullopt},
        {"MX not a number", search("MAN: \"ssdp:discover\"\r\nMX: 1s\r\nST: ssdp:all\r\n"), std::nullopt},
        {"no MX", search("MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n"), std::nullopt},
        {"no ST", search(good), std::nullopt},
        {"MAN unquoted", search("MAN: ssdp:discover\r\nMX: 1\r\nST: ssdp:all\r\n"), std::nullopt},
        {"no MAN", search("MX: 1\r\nST: ssdp:all\r\n"), std::nullopt},
        {"space before colon", search("MAN : \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n"), std::nullopt},
        {"line without colon", search(good + "ST: ssdp:all\r\nGARBAGE\r\n"), std::nullopt},
        {"repeated header", search(good + "ST: ssdp:all\r\nst: ssdp:all\r\n"), std::nullopt},
        {"NOTIFY", "NOTIFY * HTTP/1.1\r\n" + good + "ST: ssdp:all\r\n\r\n", std::nullopt},
        {"lower-case request line", "m-search * HTTP/1.1\r\n" + good + "ST: ssdp:all\r\n\r\n", std::nullopt},
        {"bare line feeds", "M-SEARCH * HTTP/1.1\nMAN: \"ssdp:discover\"\nMX: 1\nST: ssdp:all\n\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSDPDiscovery::searchTargets(c.datagram, targets), c.expected) << c.what;

    // Size: a search padded to 8191 bytes is read, one of 8192 is not.
    const QByteArray padded = "M-SEARCH * HTTP/1.1\r\n" + good + "ST: ssdp:all\r\nX-PAD: ";
    const QByteArray end = "\r\n\r\n";
    const QByteArray fits = padded + QByteArray(8191 - padded.size() - end.size(), 'x') + end;
    ASSERT_EQ(fits.size(), 8191);
    EXPECT_EQ(SSDPDiscovery::searchTargets(fits, targets), targets);
    const QByteArray tooLong = padded + QByteArray(8192 - padded.size() - end.size(), 'x') + end;
    EXPECT_EQ(SSDPDiscovery::searchTargets(tooLong, targets), std::nullopt);
}

TEST(SSDPMessages, WireTextsAreByteExact)
{
    const QUrl location(u"http://192.168.1.20:8765/description.xml"_s);
    const QString server = u"Linux/6.1.0 UPnP/1.0 Corvane/2.1"_s;
    EXPECT_EQ(SSDPDiscovery::notifyMessage(u"239.255.255.250:1900"_s, u"upnp:rootdevice"_s,
                                           u"uuid:x::upnp:rootdevice"_s, true, location, server),
              QByteArray("NOTIFY * HTTP/1.1\r\n"
                         "HOST: 239.255.255.250:1900\r\n"
                         "NT: upnp:rootdevice\r\n"
                         "NTS: ssdp:alive\r\n"
                         "USN: uuid:x::upnp:rootdevice\r\n"
                         "CACHE-CONTROL: max-age=120\r\n"
                         "LOCATION: http://192.168.1.20:8765/description.xml\r\n"
                         "SERVER: Linux/6.1.0 UPnP/1.0 Corvane/2.1\r\n"
                         "\r\n"));
    EXPECT_EQ(SSDPDiscovery::notifyMessage(u"[ff02::c]:1900"_s, u"uuid:x"_s, u"uuid:x"_s, false, location, server),
              QByteArray("NOTIFY * HTTP/1.1\r\n"
                         "HOST: [ff02::c]:1900\r\n"
                         "NT: uuid:x\r\n"
                         "NTS: ssdp:byebye\r\n"
                         "USN: uuid:x\r\n"
                         "\r\n"));
    EXPECT_EQ(SSDPDiscovery::searchResponse(QUrl(u"http://[fe80::1]:8765/description.xml"_s), server,
                                            u"upnp:rootdevice"_s, u"uuid:x::upnp:rootdevice"_s),
              QByteArray("HTTP/1.1 200 OK\r\n"
                         "CACHE-CONTROL: max-age=120\r\n"
                         "EXT:\r\n"
                         "LOCATION: http://[fe80::1]:8765/description.xml\r\n"
                         "SERVER: Linux/6.1.0 UPnP/1.0 Corvane/2.1\r\n"
                         "ST: upnp:rootdevice\r\n"
                         "USN: uuid:x::upnp:rootdevice\r\n"
                         "\r\n"));
}

TEST(SSDPMessages, SearcherLimits)
{
    SSDPSearcherLimits limits;
    // A repeat within 0.1 s is ignored; after it, answered again.
    EXPECT_TRUE(limits.admit(u"a"_s, 100.0));
    EXPECT_FALSE(limits.admit(u"a"_s, 100.05));
    EXPECT_TRUE(limits.admit(u"a"_s, 100.11));

    // 256 searchers within a second fill the table; a new one waits until old keys are 1 s old.
    limits.clear();
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(limits.admit(QString::number(i), 200.0 + i * 0.001));
    EXPECT_FALSE(limits.admit(u"new"_s, 200.5));
    EXPECT_EQ(limits.size(), 256u);
    EXPECT_FALSE(limits.admit(u"new"_s, 200.999)); // key 0 is 0.999 s old: kept
    EXPECT_TRUE(limits.admit(u"new"_s, 201.0005)); // key 0 reached 1 s and is forgotten
    EXPECT_EQ(limits.size(), 256u);
    // A refused key is not remembered, and a known key's repeat check comes first.
    EXPECT_FALSE(limits.admit(u"new"_s, 201.05));
    EXPECT_TRUE(limits.admit(u"new"_s, 202.5));
    EXPECT_EQ(limits.size(), 1u);
}

TEST(SSDPMessages, WarningsAfterAliveAnnouncements)
{
    using Change = std::optional<std::optional<QString>>;
    const QString blocked = u"The system blocked local discovery. Check the computer’s firewall settings."_s;
    const struct {
        int error;
        std::optional<QString> warning;
    } cases[] = {
        {EPERM, blocked},
        {EACCES, blocked},
        {EINTR, std::nullopt},
        {EAGAIN, std::nullopt},
        {ENOBUFS, std::nullopt},
        // The system's text stays English under the German locale the tests run in.
        {ENETUNREACH, u"Multicast discovery could not send (Network is unreachable). Check Connection can test the VLC address separately."_s},
        {EADDRNOTAVAIL, u"Multicast discovery could not send (Cannot assign requested address). Check Connection can test the VLC address separately."_s},
        {EMSGSIZE, u"Discovery could not send (Message too long). Retry discovery or check the network."_s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SSDPDiscovery::sendWarning(c.error), c.warning) << c.error;

    EXPECT_EQ(SSDPDiscovery::warningAfterAlive({0, 0, 0, 0, 0}), Change(std::optional<QString>()));
    EXPECT_EQ(SSDPDiscovery::warningAfterAlive({ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS, ENOBUFS}), Change());
    EXPECT_EQ(SSDPDiscovery::warningAfterAlive({0, ENOBUFS, 0, 0, 0}), Change());
    EXPECT_EQ(SSDPDiscovery::warningAfterAlive({ENOBUFS, EPERM, EHOSTUNREACH, 0, 0}),
              Change(std::optional<QString>(blocked)));
}

TEST(SSDPDiscovery, RefusesAddressesThatAreNotLocal)
{
    SSDPDiscovery discovery(uuid, u"Desk"_s);
    for (const QString& address : {u"127.0.0.1"_s, u"8.8.8.8"_s, u"::1"_s, u"ff02::1"_s, u"not an address"_s}) {
        try {
            discovery.start(address, 8765, QUrl(u"http://192.168.1.2:8765/description.xml"_s));
            ADD_FAILURE() << address.toStdString();
        } catch (const Failure<StreamingError>& failure) {
            EXPECT_EQ(failure.code().kind, StreamingError::invalidAddress) << address.toStdString();
        }
        EXPECT_EQ(discovery.errorMessage(),
                  u"Local discovery could not start. "_s + sentence(StreamingError(StreamingError::invalidAddress)));
    }
    discovery.stop();
    EXPECT_EQ(discovery.errorMessage(), std::nullopt);
}
