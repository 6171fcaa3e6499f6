/*
 * Tests the Fire TV search inside one process, with hand-built XML documents and SSDP answers in
 * place of devices. The helpers build a well-formed description or answer, and most cases bend it
 * in one respect to show which rule decides. The tests follow the data through the search: XML
 * becomes fields, an answer checked against its sender becomes an `Advertisement`, and that plus a
 * fetched description becomes a `NearbyFireTV`. Resolving takes its fetch function as an argument,
 * so limits and cancellation are tested with fakes that count their calls and sleep. Anything
 * about the search itself is tested only through refused addresses, error mapping and the exact
 * message.
 */
#include "Corvane/vlc/DIALDeviceDescription.h"
#include "Corvane/vlc/FireTVDiscovery.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/server/net/NetworkIdentity.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace corvane;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace corvane {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// `NearbyFireTV`. Elsewhere it would be passed over and a failed comparison would lose this
// readable form.
void PrintTo(const NearbyFireTV& value, std::ostream* os)
{
    *os << '{' << value.id.toStdString() << ", " << value.name.toStdString() << ", " << value.address.toStdString() << '}';
}
namespace FireTVDiscovery {
// Needs the inner namespace because `Advertisement` is declared there, and lookup starts from the
// type's own namespace.
void PrintTo(const Advertisement& value, std::ostream* os)
{
    *os << '{' << value.id.toStdString() << ", " << value.address.toStdString() << ", "
        << value.location.toString().toStdString() << '}';
}
} // namespace FireTVDiscovery
} // namespace corvane

namespace {

// A description whose top-level device carries the given elements (raw XML).
QByteArray describing(const QString& deviceElements)
{
    // The elements go in unescaped, so a case can carry entities, CDATA or nested devices. The
    // literal suffix on the last piece covers all the adjacent pieces before it.
    return (u"<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            u"<specVersion><major>1</major><minor>0</minor></specVersion><device>"_s
            + deviceElements + u"</device></root>"_s)
        .toUtf8();
}

// Hands back the description even when reading failed; only `ok` tells the two apart, so a test
// that depends on the document being well formed has to pass it.
DIALDeviceDescription read(const QByteArray& document, bool* ok = nullptr)
{
    DIALDeviceDescription description;
    const bool result = description.read(document);
    if (ok)
        *ok = result;
    return description;
}

// An answer as a DIAL device sends it; `extra` lines go before the empty line.
QString answer(const QString& location, const QString& usn = u"uuid:0A1B2C3D-fire::urn:dial-multiscreen-org:service:dial:1"_s,
               const QString& extra = {})
{
    // Each line in `extra` must bring its own CRLF. With `extra` empty, the CRLF after the USN and
    // the last one together form the empty line that ends the headers.
    return u"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: "_s + location
        + u"\r\nSERVER: Linux/4.9 UPnP/1.0 TV/1.0\r\nST: urn:dial-multiscreen-org:service:dial:1\r\nUSN: "_s + usn
        + u"\r\n"_s + extra + u"\r\n"_s;
}

// The default answer is valid only when it comes from this address, because the host in LOCATION
// has to be the sender. Change the two constants together.
const QString sender = u"192.168.1.20"_s;
const QString location = u"http://192.168.1.20:8008/dd.xml"_s;

} // namespace

// The cases separate how each field is matched, ignoring case throughout. The manufacturer counts
// by how it begins ("AMAZON.COM Services" passes, "Not Amazon" does not), while "Fire TV" or
// "FireTV" may stand anywhere in the model or friendly name. One matching field is enough, so an
// "aftka" made by Acme still passes.
TEST(DIALDeviceDescription, DecidesFireTVFromTheTopLevelDevice)
{
    const struct {
        QString elements;
        bool fireTV;
    } cases[] = {
        {u"<manufacturer>Amazon</manufacturer><modelName>Tablet</modelName><friendlyName>Den</friendlyName>"_s, true},
        {u"<manufacturer>AMAZON.COM Services</manufacturer>"_s, true},
        {u"<manufacturer>amazon</manufacturer>"_s, true},
        {u"<manufacturer>Not Amazon</manufacturer>"_s, false},
        {u"<modelName>AFTMM</modelName>"_s, true},
        {u"<modelName>aftka</modelName><manufacturer>Acme</manufacturer>"_s, true},
        {u"<modelName>Acme Fire TV Edition</modelName>"_s, true},
        {u"<modelName>FIRETV stick</modelName>"_s, true},
        {u"<friendlyName>Bedroom fire tv</friendlyName>"_s, true},
        {u"<friendlyName>Kitchen FireTV</friendlyName>"_s, true},
        {u"<friendlyName>Fire  TV</friendlyName>"_s, true}, // whitespace collapses before the test
        {u"<friendlyName>Living Room</friendlyName><modelName>Soundbar</modelName><manufacturer>Acme</manufacturer>"_s,
         false},
        {u"<friendlyName>Firetruck TV</friendlyName>"_s, false},
        // Only the top-level device counts, never an embedded one or a service.
        {u"<friendlyName>Den</friendlyName><deviceList><device><manufacturer>Amazon</manufacturer>"
         u"<friendlyName>Fire TV</friendlyName></device></deviceList>"_s,
         false},
        {u"<serviceList><service><modelName>AFT</modelName></service></serviceList>"_s, false},
        // Prefixed names are read by their local names.
        {u"<u:manufacturer xmlns:u=\"urn:x\">Amazon</u:manufacturer>"_s, true},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const DIALDeviceDescription description = read(describing(c.elements), &ok);
        // Checked beside the verdict so that an expected `false` cannot come from a document that
        // failed to parse.
        EXPECT_TRUE(ok) << c.elements;
        EXPECT_EQ(description.isFireTV(), c.fireTV) << c.elements;
    }
}

TEST(DIALDeviceDescription, KeepsFieldsOnOneLineAndBounded)
{
    // 250 + 3 + 47 = 300 characters. Cutting to 256 first leaves the 250 As, 3 spaces and 3 Bs,
    // which collapse to 250 As, one space and "BBB", 254 in all. Collapsing first would leave five
    // Bs instead, so the result shows the order of the two steps.
    const QString long300 = QString(250, u'A') + u"   "_s + QString(47, u'B');
    const struct {
        QString elements;
        const char* friendlyName; // nullptr: not stored
    } cases[] = {
        {u"<friendlyName>\n    Living\n\t  Room  \n  </friendlyName>"_s, "Living Room"},
        {u"<friendlyName>  \n \t </friendlyName>"_s, nullptr},
        {u"<friendlyName></friendlyName>"_s, nullptr},
        // Cut to 256 characters before the spaces collapse.
        {u"<friendlyName>"_s + long300 + u"</friendlyName>"_s, nullptr},
        {u"<friendlyName>Den <![CDATA[Fire & <TV>]]> 2</friendlyName>"_s, "Den Fire & <TV> 2"},
        {u"<friendlyName>Tom &amp; Jerry&#x2019;s</friendlyName>"_s, "Tom & Jerry\u2019s"},
        // A later element of the same name replaces an earlier one; an empty one does not.
        {u"<modelName>First</modelName><friendlyName>One</friendlyName><friendlyName>Two</friendlyName>"
         u"<friendlyName> </friendlyName>"_s,
         "Two"},
        // Text of a child element is not the field's text.
        {u"<friendlyName>Den<span>ignored</span></friendlyName>"_s, "Den"},
        {u"<FriendlyName>Case</FriendlyName>"_s, nullptr},
    };
    for (const auto& c : cases) {
        const DIALDeviceDescription description = read(describing(c.elements));
        // The long case also has `nullptr` in the table although its field is stored; it is
        // recognised by its text and gets its expected value here.
        const QString expected = c.friendlyName ? QString::fromUtf8(c.friendlyName)
                                                : (c.elements.contains(long300) ? QString(250, u'A') + u" BBB"_s : QString());
        EXPECT_EQ(description.field(u"friendlyName"_s), expected) << c.elements;
        // A missing field and one stored empty would compare equal above, as Qt treats a null and
        // an empty string as equal. This line proves that blank text is not stored at all.
        EXPECT_EQ(description.fields().contains(u"friendlyName"_s), !expected.isEmpty()) << c.elements;
    }
    // Two model names: the second non-empty one is kept.
    EXPECT_EQ(read(describing(u"<modelName>AFTA</modelName><modelName>AFTB</modelName>"_s)).field(u"modelName"_s),
              u"AFTB"_s);
}

TEST(DIALDeviceDescription, AbortsBeyondThirtyTwoLevelsAndOnBadXML)
{
    // Builds `depth` elements, one inside the other, with the outermost counted as level one.
    const auto nested = [](int depth) {
        QByteArray text;
        for (int i = 0; i < depth; ++i)
            text += "<e>";
        for (int i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    bool ok = false;
    // Thirty-two levels is the last accepted depth. The document has no device at all and still
    // succeeds, so the result speaks of the XML and not of whether a device was found.
    read(nested(32), &ok);
    EXPECT_TRUE(ok);
    read(nested(33), &ok);
    EXPECT_FALSE(ok);
    // Three ways to be broken follow: a closing tag that does not match, an entity nobody
    // declared, and a document without a root element. Each read overwrites `ok`, so the order of
    // these checks does not matter.
    read("<root><device><friendlyName>Den</device></root>", &ok);
    EXPECT_FALSE(ok);
    read("<root><device><friendlyName>&custom;</friendlyName></device></root>", &ok);
    EXPECT_FALSE(ok);
    read("", &ok);
    EXPECT_FALSE(ok);
}

TEST(FireTVDiscovery, ValidatesAnswers)
{
    // Follows the identifier in a USN. The kept id is "uuid:" plus the identifier, so 155 letters
    // make the longest accepted id, 5 + 155 = 160 bytes.
    const QString dialUSN = u"::urn:dial-multiscreen-org:service:dial:1"_s;
    // Limits are tested from both sides. `location` has 31 characters, so the longest accepted
    // LOCATION is 31 + 1 for "?" + 2016 letters = 2048. The 8191-byte answer is cut inside its X
    // header and so has no empty line, yet it is valid: the end of the text ends the headers too.
    const struct {
        // Printed on failure in place of the answer, which can run to thousands of characters.
        const char* what;
        QString text;
        QString from;
        bool valid;
    } cases[] = {
        {"a plain answer", answer(location), sender, true},
        {"status in lower case with a reason", answer(location).replace(u"HTTP/1.1 200 OK"_s, u"http/1.1 200 ok"_s), sender,
         true},
        {"nothing after 200", answer(location).replace(u"HTTP/1.1 200 OK"_s, u"HTTP/1.1 200"_s), sender, false},
        {"status 404", answer(location).replace(u"200 OK"_s, u"404 Not Found"_s), sender, false},
        {"HTTP/1.0", answer(location).replace(u"HTTP/1.1"_s, u"HTTP/1.0"_s), sender, false},
        {"a line without colon", answer(location, u"uuid:abcdef"_s + dialUSN, u"BROKEN\r\n"_s), sender, false},
        {"ST twice", answer(location, u"uuid:abcdef"_s + dialUSN, u"st: urn:dial-multiscreen-org:service:dial:1\r\n"_s),
         sender, false},
        {"a space before the colon is another name",
         answer(location, u"uuid:abcdef"_s + dialUSN, u"ST : something\r\n"_s), sender, true},
        {"anything after the empty line is ignored", answer(location) + u"junk without colon\r\n"_s, sender, true},
        {"ST of another service", answer(location).replace(u"ST: urn:dial"_s, u"ST: urn:other"_s), sender, false},
        {"ST in capitals", answer(location).replace(u"ST: urn:dial-multiscreen-org:service:dial:1"_s,
                                                     u"ST: URN:DIAL-MULTISCREEN-ORG:SERVICE:DIAL:1"_s),
         sender, true},
        {"values trimmed of tabs", answer(u"\t"_s + location + u" \t"_s), sender, true},
        {"USN without uuid:", answer(location, u"abcdefgh"_s + dialUSN), sender, false},
        {"USN of another service", answer(location, u"uuid:abcdefgh::upnp:rootdevice"_s), sender, false},
        {"USN without identifier", answer(location, u"uuid:"_s + dialUSN), sender, false},
        {"identifier of 1 byte (id of 6)", answer(location, u"uuid:x"_s + dialUSN), sender, true},
        {"identifier with a space", answer(location, u"uuid:ab cdef"_s + dialUSN), sender, false},
        {"identifier with non-ASCII", answer(location, u"uuid:ab\u00e9cdef"_s + dialUSN), sender, false},
        {"id of 160 bytes", answer(location, u"uuid:"_s + QString(155, u'a') + dialUSN), sender, true},
        {"id of 161 bytes", answer(location, u"uuid:"_s + QString(156, u'a') + dialUSN), sender, false},
        {"no LOCATION", answer(location).replace(u"LOCATION"_s, u"X-LOCATION"_s), sender, false},
        {"LOCATION on another host", answer(u"http://192.168.1.21:8008/dd.xml"_s), sender, false},
        {"LOCATION with a host name", answer(u"http://tv.local:8008/dd.xml"_s), sender, false},
        {"LOCATION with ftp", answer(u"ftp://192.168.1.20/dd.xml"_s), sender, false},
        {"LOCATION with https", answer(u"HTTPS://192.168.1.20/dd.xml"_s), sender, true},
        {"LOCATION with a user", answer(u"http://tv@192.168.1.20/dd.xml"_s), sender, false},
        {"LOCATION with a password", answer(u"http://:pw@192.168.1.20/dd.xml"_s), sender, false},
        {"LOCATION with a fragment", answer(u"http://192.168.1.20/dd.xml#x"_s), sender, false},
        {"LOCATION with port 0", answer(u"http://192.168.1.20:0/dd.xml"_s), sender, false},
        {"LOCATION with port 65536", answer(u"http://192.168.1.20:65536/dd.xml"_s), sender, false},
        {"LOCATION with port 65535", answer(u"http://192.168.1.20:65535/dd.xml"_s), sender, true},
        {"LOCATION of 2049 bytes", answer(location + u"?"_s + QString(2049 - location.size() - 1, u'a')), sender, false},
        {"LOCATION of 2048 bytes", answer(location + u"?"_s + QString(2048 - location.size() - 1, u'a')), sender, true},
        {"LOCATION that is no URL", answer(u"http://192.168.1.20/a b"_s), sender, false},
        {"a public sender", answer(u"http://8.8.8.8/dd.xml"_s), u"8.8.8.8"_s, false},
        {"a loopback sender", answer(u"http://127.0.0.1/dd.xml"_s), u"127.0.0.1"_s, false},
        {"an answer of 8192 bytes", answer(location, u"uuid:abcdef"_s + dialUSN, u"X: "_s + QString(8192, u'a') + u"\r\n"_s)
                                        .left(8192),
         sender, false},
        {"an answer of 8191 bytes", answer(location, u"uuid:abcdef"_s + dialUSN, u"X: "_s + QString(8192, u'a') + u"\r\n"_s)
                                        .left(8191),
         sender, true},
    };
    for (const auto& c : cases) {
        // A refused answer gives an empty optional without a reason, so a case shows that it was
        // refused but not by which rule. Keep every other part of a new case valid.
        const auto result = FireTVDiscovery::advertisement(c.text, c.from);
        EXPECT_EQ(result.has_value(), c.valid) << c.what;
    }

    const auto plain = FireTVDiscovery::advertisement(answer(location), sender);
    ASSERT_TRUE(plain);
    // The id is the USN without its service suffix and in lower case:
    // "uuid:0A1B2C3D-fire::urn:..." becomes "uuid:0a1b2c3d-fire". Devices that differ only in the
    // case of their USN therefore share an id.
    EXPECT_EQ(*plain, (FireTVDiscovery::Advertisement{u"uuid:0a1b2c3d-fire"_s, sender, QUrl(location)}));
}

TEST(FireTVDiscovery, FetchesALinkLocalDescriptionThroughTheSendersZone)
{
    // "lo" exists everywhere, so the zone names a real interface.
    const QString linkLocal = u"fe80::2%lo"_s;
    // The LOCATION has no zone and spells the address differently, so a comparison of the plain
    // texts would refuse it. Both sides have to be brought to one form, in which FE80::0002 is
    // fe80::2.
    const auto result = FireTVDiscovery::advertisement(answer(u"http://[FE80::0002]:8008/dd.xml"_s), linkLocal);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->address, linkLocal);
    // The zone comes from the sender, since a link-local address alone does not say which
    // interface to use. Inside a URL its percent sign is itself encoded, so "%lo" appears as
    // "%25lo", while `host()` returns it decoded.
    EXPECT_EQ(result->location.toString(QUrl::FullyEncoded), u"http://[fe80::2%25lo]:8008/dd.xml"_s);
    EXPECT_EQ(result->location.host(), u"fe80::2%lo"_s);
    // The same address with another zone in the LOCATION still names the sender.
    EXPECT_TRUE(FireTVDiscovery::advertisement(answer(u"http://[fe80::2%25eth9]/dd.xml"_s), linkLocal));
    // Ignoring the zone does not loosen the rest: another link-local address is still a foreign
    // host.
    EXPECT_FALSE(FireTVDiscovery::advertisement(answer(u"http://[fe80::3]/dd.xml"_s), linkLocal));
    // An IPv4 LOCATION never matches an IPv6 sender.
    EXPECT_FALSE(FireTVDiscovery::advertisement(answer(u"http://192.168.1.20/dd.xml"_s), linkLocal));
}

TEST(FireTVDiscovery, ReadsDevicesFromDescriptions)
{
    const FireTVDiscovery::Advertisement from{u"uuid:abcdef"_s, sender, QUrl(location)};
    // Returns only the name, which is what the cases vary, and checks on the way that id and
    // address come from the advertisement and not from the document.
    const auto deviceNamed = [&](const QByteArray& description) -> std::optional<QString> {
        const auto device = FireTVDiscovery::device(description, from);
        if (device) {
            EXPECT_EQ(device->id, from.id);
            EXPECT_EQ(device->address, from.address);
        }
        return device ? std::optional(device->name) : std::nullopt;
    };
    // The name falls back in steps: the friendly name, then the model name, then the fixed "Fire
    // TV". A description that does not look like a Fire TV gives no device, even with a friendly
    // name.
    EXPECT_EQ(deviceNamed(describing(u"<friendlyName>Den</friendlyName><modelName>AFTMM</modelName>"_s)), u"Den"_s);
    EXPECT_EQ(deviceNamed(describing(u"<modelName>AFTMM</modelName>"_s)), u"AFTMM"_s);
    EXPECT_EQ(deviceNamed(describing(u"<manufacturer>Amazon</manufacturer>"_s)), u"Fire TV"_s);
    EXPECT_EQ(deviceNamed(describing(u"<friendlyName>Speaker</friendlyName>"_s)), std::nullopt);

    // Size: 65,536 bytes are read, one more is not.
    const QByteArray head = describing(u"<manufacturer>Amazon</manufacturer>"_s);
    // XML allows white space after the root element, so the padded document stays well formed and
    // only its size can make the difference.
    const auto padded = [&](qsizetype size) { return head + QByteArray(size - head.size(), ' '); };
    EXPECT_EQ(deviceNamed(padded(65536)), u"Fire TV"_s);
    EXPECT_EQ(deviceNamed(padded(65537)), std::nullopt);

    // Declarations, zero bytes, broken UTF-8 and broken XML give no device.
    EXPECT_EQ(deviceNamed("<!doctype root>" + head.mid(head.indexOf("<root"))), std::nullopt);
    // The declaration stands inside a comment, where a parser would pass over it. It is refused
    // all the same, so the check looks at the raw text, and without regard to case.
    EXPECT_EQ(deviceNamed(head + "<!-- <!Entity x 'y'> -->"), std::nullopt);
    EXPECT_EQ(deviceNamed(head + '\0'), std::nullopt);
    // The byte 0xFF never occurs in UTF-8. The manufacturer would still begin with "Amazon", so
    // only the encoding can be the cause.
    EXPECT_EQ(deviceNamed(QByteArray(head).replace("Amazon", "Amazon\xff")), std::nullopt);
    // Cuts "ot>" from the closing root tag. The device element is already complete by then, but a
    // document broken at its very end still gives nothing.
    EXPECT_EQ(deviceNamed(head.left(head.size() - 3)), std::nullopt);
}

TEST(FireTVDiscovery, SortsNamesNaturallyThenByAddress)
{
    QList<NearbyFireTV> devices{
        {u"uuid:a"_s, u"TV 10"_s, u"10.0.0.1"_s},   {u"uuid:b"_s, u"tv 2"_s, u"10.0.0.2"_s},
        {u"uuid:c"_s, u"Den"_s, u"10.0.0.9"_s},     {u"uuid:d"_s, u"den"_s, u"10.0.0.10"_s},
        {u"uuid:f"_s, u"Zebra"_s, u"10.0.0.4"_s},
    };
    FireTVDiscovery::sort(devices);
    QStringList order;
    for (const NearbyFireTV& device : devices)
        order += device.name + u'@' + device.address;
    EXPECT_EQ(order, (QStringList{u"den@10.0.0.10"_s, u"Den@10.0.0.9"_s, u"tv 2@10.0.0.2"_s, u"TV 10@10.0.0.1"_s,
                                  u"Zebra@10.0.0.4"_s}));
}

TEST(FireTVDiscovery, ResolvesAtMostFourAtATimeAndDropsWhatCannotBeRead)
{
    QList<FireTVDiscovery::Advertisement> advertisements;
    for (int i = 0; i < 10; ++i) {
        const QString host = u"192.168.1."_s + QString::number(10 + i);
        // The index is also the URL's path, which is how the fake fetch below knows which device
        // it is asked for.
        advertisements.append({u"uuid:device-"_s + QString::number(i), host, QUrl(u"http://"_s + host + u"/"_s + QString::number(i))});
    }
    // Atomic because the fetches run on several threads at once.
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> calls = 0;
    const FireTVDiscovery::DescriptionFetch describe = [&](const QUrl& url, std::stop_token) -> std::optional<QByteArray> {
        const int now = ++running;
        // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`,
        // so the loop ends either when this thread has stored its value or when another has stored
        // one at least as large.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++calls;
        // The path "/7" gives 7. The delay below is 20 ms times (index * 7) % 5, so indexes 0 to 4
        // sleep 0, 40, 80, 20 and 60 ms.
        const int index = url.path().mid(1).toInt();
        // Finish in an order unlike the order of starting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * ((index * 7) % 5)));
        // Must come before the switch, since index 3 leaves by an exception and would otherwise
        // count as running for good.
        --running;
        switch (index) {
        case 3:
            // An ordinary exception costs only this one device; `OperationCancelled`, tested
            // further down, ends the whole resolving.
            throw std::runtime_error("connection refused");
        case 4:
            return std::nullopt; // a status other than 200
        case 5:
            return describing(u"<friendlyName>Speaker</friendlyName>"_s);
        default:
            return describing(u"<manufacturer>Amazon</manufacturer><friendlyName>TV "_s + QString::number(index)
                              + u"</friendlyName>"_s);
        }
    };
    const QList<NearbyFireTV> devices = FireTVDiscovery::resolve(advertisements, describe, {});
    EXPECT_EQ(calls, 10);
    EXPECT_LE(most, 4);
    // The upper bound is the limit itself. This lower one shows that fetches overlap at all,
    // without demanding that a loaded machine ever reaches four.
    EXPECT_GE(most, 2);
    QStringList names;
    for (const NearbyFireTV& device : devices)
        names += device.name;
    // Indexes 3, 4 and 5 are gone for three different reasons: an exception, no document, and a
    // device that is not a Fire TV. The rest keep the order of the advertisements although they
    // finished in another.
    EXPECT_EQ(names, (QStringList{u"TV 0"_s, u"TV 1"_s, u"TV 2"_s, u"TV 6"_s, u"TV 7"_s, u"TV 8"_s, u"TV 9"_s}));
    EXPECT_TRUE(FireTVDiscovery::resolve({}, describe, {}).isEmpty());
}

TEST(FireTVDiscovery, StoppingEndsResolvingAsCancelled)
{
    // Eight advertisements, twice the limit, so four are still waiting when the stop comes. They
    // may share one address because the fake ignores its URL.
    QList<FireTVDiscovery::Advertisement> advertisements;
    for (int i = 0; i < 8; ++i)
        advertisements.append({u"uuid:device-"_s + QString::number(i), sender, QUrl(location)});
    std::atomic<int> calls = 0;
    // Returns only once the token it was given is stopped, so the test can end only if `resolve`
    // passes the caller's stop on to fetches already running.
    const FireTVDiscovery::DescriptionFetch hang = [&](const QUrl&, std::stop_token stop) -> std::optional<QByteArray> {
        ++calls;
        while (!stop.stop_requested())
            std::this_thread::sleep_for(5ms);
        throw OperationCancelled();
    };
    // Declared before `stopper`, as is `calls`, because the thread uses both. Locals are destroyed
    // in reverse order, and `std::jthread` joins in its destructor, so the thread has ended before
    // they go.
    std::stop_source source;
    // Stop once the four fetches are running (however slowly the machine starts them), and a
    // little after, so a fifth started in error would be counted.
    std::jthread stopper([&] {
        // If four fetches never start, the stop is still requested after this time, and the test
        // fails on the count instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // Blocks this thread until every running fetch has ended, which is why the stop has to come
    // from another one.
    EXPECT_THROW(FireTVDiscovery::resolve(advertisements, hang, source.get_token()), OperationCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Four exactly: the waiting advertisements were neither started early nor picked up once the
    // running fetches had ended.
    EXPECT_EQ(calls, 4);
}

TEST(FireTVDiscovery, SearchMessageIsExact)
{
    // The caller gives the host with its brackets, and the function adds the port. The user agent
    // is taken from `NetworkIdentity`, so a new version there does not break this test.
    EXPECT_EQ(FireTVDiscovery::searchMessage(u"[ff02::c]"_s),
              "M-SEARCH * HTTP/1.1\r\nHOST: [ff02::c]:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
              "ST: urn:dial-multiscreen-org:service:dial:1\r\nUSER-AGENT: "
                  + NetworkIdentity::upnpServer().toUtf8() + "\r\n\r\n");
}

TEST(FireTVDiscovery, RefusesAddressesItCannotSearchFrom)
{
    // Only the search's own failure is caught; any other exception escapes and fails the test. An
    // address wrongly accepted would end as `std::nullopt`, which matches no error code.
    const auto errorFor = [](const QString& address) -> std::optional<FireTVDiscoveryError> {
        try {
            // The empty braces make a `std::stop_token` without a source, which can never be
            // stopped, so cancellation plays no part here.
            FireTVDiscovery::advertisements(address, {});
        } catch (const Failure<FireTVDiscoveryError>& failure) {
            return failure.code();
        }
        return std::nullopt;
    };
    // Not local, loopback, not numeric, not an address of this computer, link-local without zone.
    for (const char* address : {"8.8.8.8", "127.0.0.1", "::1", "tv.local", "", "10.254.253.252", "fe80::1234:5678"})
        EXPECT_EQ(errorFor(QString::fromUtf8(address)), FireTVDiscoveryError::networkUnavailable) << address;

    // Linux can report EPERM for a datagram that a local firewall rule drops, so these two codes
    // lead to the advice about the firewall.
    EXPECT_EQ(FireTVDiscovery::errorForSystemError(EPERM), FireTVDiscoveryError::permissionDenied);
    EXPECT_EQ(FireTVDiscovery::errorForSystemError(EACCES), FireTVDiscoveryError::permissionDenied);
    // Everything else tried here falls to the general error, even EMFILE and ENOBUFS, which
    // concern this computer's resources and not the network.
    for (const int error : {EADDRNOTAVAIL, ENETUNREACH, EINVAL, ENODEV, EMFILE, ENOBUFS})
        EXPECT_EQ(FireTVDiscovery::errorForSystemError(error), FireTVDiscoveryError::networkUnavailable) << error;
}

TEST(FireTVDiscovery, ErrorSentences)
{
    // These sentences are shown to the user and compared letter for letter, including the
    // typographic apostrophe U+2019, so a change of wording has to be made here as well.
    EXPECT_EQ(sentence(FireTVDiscoveryError::networkUnavailable),
              u"Couldn\u2019t search this network. Check the network selected in Corvane Settings."_s);
    EXPECT_EQ(sentence(FireTVDiscoveryError::permissionDenied),
              u"Allow Corvane through this computer\u2019s firewall, then search again."_s);
    EXPECT_EQ(sentence(FireTVDiscoveryError::vlcUnavailable),
              u"Enable Remote Access or Wi-Fi sharing in VLC on this TV. If VLC shows a different port, choose Enter "
              u"Address Manually."_s);
}
