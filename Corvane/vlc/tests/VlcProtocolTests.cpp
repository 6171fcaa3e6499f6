/*
 * Checks the rules by which text is turned into VLC requests and VLC's answers into playback
 * states, without a network or a TV. Most tests run a table of inputs through one function and
 * compare the whole result, with the largest accepted value and the first refused one side by side
 * where a limit matters. Refusals go through errorOf(), which turns a thrown failure into a
 * comparable code. The long-poll tables build their events with nowPlaying(), so that each row
 * spells out just the fields it is about.
 */
#include "Corvane/vlc/VlcProtocol.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

// Gives the code of the failure, or nothing if the call succeeds, so a missing refusal shows up as
// an ordinary mismatch. Exceptions of other types pass through and fail the test.
template <typename Function>
std::optional<VlcProtocolError> errorOf(Function function)
{
    try {
        function();
    } catch (const Failure<VlcProtocolError>& failure) {
        return failure.code();
    }
    return std::nullopt;
}

// The fields are raw JSON without the outer braces. They must not be empty, since a comma already
// precedes them.
QByteArray nowPlaying(const QByteArray& fields)
{
    return R"({"type":"now-playing",)" + fields + "}";
}

// 1500 and 60000 are milliseconds; the parsed state holds 1.5 and 60 seconds.
const QByteArray goodItem = nowPlaying(R"("uri":"http://10.0.0.2:8765/library/item-1/a.mkv","playing":true,"progress":1500,"duration":60000)");

TEST(VlcProtocolTest, KindsCapabilitiesAndStatesHaveTheirRawTexts)
{
    EXPECT_EQ(rawText(VlcKind::vega), u"vega"_s);
    EXPECT_EQ(vlcKindFromRawText(u"android"_s), VlcKind::android);
    // The lookup is case-sensitive, and unknown text gives no kind rather than a default.
    EXPECT_EQ(vlcKindFromRawText(u"Android"_s), std::nullopt);
    EXPECT_EQ(VlcCapabilities::forKind(VlcKind::android), (VlcCapabilities{true, true, true, false}));
    // Vega and an unknown kind both get the default capabilities, so nothing is offered until the
    // TV is known to support it.
    EXPECT_EQ(VlcCapabilities::forKind(VlcKind::vega), VlcCapabilities{});
    EXPECT_EQ(VlcCapabilities::forKind(std::nullopt), VlcCapabilities{});
    EXPECT_EQ(rawText(VlcConnectionState::trustRequired), u"trustRequired"_s);
    EXPECT_EQ(rawText(VlcConnectionState::pairingRequired), u"pairingRequired"_s);
    EXPECT_EQ(sentence(VlcProtocolError::unavailable),
              u"VLC is not reachable. Enable Wi-Fi sharing on your TV, then choose Reconnect."_s);
    EXPECT_EQ(sentence(VlcProtocolError::pairingRequired),
              u"VLC\u2019s saved pairing expired. Enter the current code from your TV."_s);
}

TEST(VlcProtocolTest, FormsAndCommandPaths)
{
    EXPECT_EQ(VlcProtocol::form({{u"message"_s, u"remote"_s}, {u"stringValue"_s, u"back"_s}}),
              "message=remote&stringValue=back");
    // A space becomes %20 and not a plus sign; a real plus is escaped as %2B in the next check, so
    // the two cannot be confused. Other characters are escaped byte by byte in UTF-8, which makes
    // é %C3%A9.
    EXPECT_EQ(VlcProtocol::form({{u"v"_s, u"a b&c"_s}}), "v=a%20b%26c");
    EXPECT_EQ(VlcProtocol::form({{u"code"_s, u"+=%\u00e9~"_s}}), "code=%2B%3D%25%C3%A9~");
    EXPECT_EQ(VlcProtocol::form({}), "");
    EXPECT_EQ(VlcProtocol::videoBackPath(), u"/playback-event?message=remote&stringValue=back"_s);
    EXPECT_EQ(VlcProtocol::androidCodeRequestBody(), "&");

    // Seek times are cut to whole milliseconds, so 12.3456 s gives 12345. The row with 4.35 guards
    // the conversion: that number has no exact binary form and lies slightly below 4.35, yet it
    // must give 4350 and not 4349.
    const struct {
        VlcTransportCommand command;
        QString path;
    } cases[] = {
        {VlcTransportCommand::play(), u"/playback-event?message=play"_s},
        {VlcTransportCommand::pause(), u"/playback-event?message=pause"_s},
        {VlcTransportCommand::backward10(), u"/playback-event?message=previous10"_s},
        {VlcTransportCommand::forward10(), u"/playback-event?message=next10"_s},
        {VlcTransportCommand::seekTo(12.3456), u"/playback-event?id=12345&message=set-progress"_s},
        {VlcTransportCommand::seekTo(0), u"/playback-event?id=0&message=set-progress"_s},
        {VlcTransportCommand::seekTo(4.35), u"/playback-event?id=4350&message=set-progress"_s},
        {VlcTransportCommand::seekTo(VlcProtocol::maximumSeekSeconds), u"/playback-event?id=2147483647&message=set-progress"_s},
    };
    for (const auto& [command, path] : cases)
        EXPECT_EQ(VlcProtocol::commandPath(command), path);
    // 2147483.648 s would be 2147483648 ms, one more than a signed 32-bit number can hold.
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(), std::nan(""), 2147483.648})
        EXPECT_EQ(errorOf([&] { VlcProtocol::commandPath(VlcTransportCommand::seekTo(bad)); }),
                  VlcProtocolError::invalidState)
            << bad;
}

TEST(VlcProtocolTest, LongPollAnswers)
{
    const VlcPlaybackState item{QUrl(u"http://10.0.0.2:8765/library/item-1/a.mkv"_s), 1.5, 60, true};
    // Events are applied in order and the last word on playback wins: an item followed by an empty
    // queue is stopped, the reverse is playing. A false shouldShow means stopped before the uri is
    // even looked at, so the 7 there does no harm. A duration of -1 becomes 0, and 864000000 ms is
    // accepted as 864000 s. Unknown events, a queue that still has entries and a forbidden value
    // that is not a boolean change nothing.
    const struct {
        QByteArray body;
        VlcPlaybackPacket packet;
    } parsed[] = {
        {"[]", {}},
        {"[" + goodItem + "]", {item, std::nullopt}},
        {"[{},{\"x\":1}," + goodItem + "]", {item, std::nullopt}},
        {"[" + nowPlaying(R"("shouldShow":false,"uri":7)") + "]", {VlcPlaybackStopped{}, std::nullopt}},
        {"[" + nowPlaying(R"("uri":"http://h/a","playing":false,"progress":864000000,"duration":-1)") + "]",
         {VlcPlaybackState{QUrl(u"http://h/a"_s), 864000, 0, false}, std::nullopt}},
        {"[" + goodItem + R"(,{"type":"play-queue","medias":[]}])", {VlcPlaybackStopped{}, std::nullopt}},
        {R"([{"type":"play-queue","medias":[]},)" + goodItem + "]", {item, std::nullopt}},
        {R"([{"type":"play-queue","medias":[{"id":1}]},{"type":"player-status","playing":true}])", {}},
        {R"([{"type":"playback-control-forbidden","forbidden":"yes"}])", {}},
        {R"([{"type":"playback-control-forbidden","forbidden":true},{"type":"playback-control-forbidden","forbidden":false}])",
         {VlcPlaybackUnchanged{}, false}},
    };
    for (const auto& [body, packet] : parsed)
        EXPECT_EQ(VlcProtocol::playbackPacket(body), packet) << body.toStdString();
    // The shorter call returns just the item, and nothing when the answer brings no news.
    EXPECT_EQ(VlcProtocol::playbackState("[" + goodItem + "]"), item);
    EXPECT_EQ(VlcProtocol::playbackState("[]"), std::nullopt);

    // Each of these 257 events is valid by itself, so the refusal below can only come from their
    // number.
    QByteArray many = "[";
    for (int i = 0; i < 257; ++i)
        many += (i ? "," : "") + goodItem;
    many += "]";
    // Each row breaks one rule. Numbers do not pass for booleans or the reverse, progress must be
    // whole, not negative and at most 864000000, and the address needs a scheme and no blanks; the
    // \t is a JSON escape that becomes a real tab. 1'048'577 bytes is one over 1 MiB. In the last
    // row a valid event comes first, yet the bad one after it makes the whole answer fail.
    const QByteArray refused[] = {
        R"({"type":"now-playing"})",
        "[1]",
        many,
        QByteArray(1'048'577, ' '),
        "[" + nowPlaying(R"("shouldShow":1,"uri":"http://h/a","playing":true,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a","playing":true,"progress":-1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a","playing":true,"progress":1500.5,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a","playing":true,"progress":864000001,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a","playing":1,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a b","playing":true,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a\tb","playing":true,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"/no/scheme","playing":true,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"","playing":true,"progress":1,"duration":1)") + "]",
        "[" + nowPlaying(R"("uri":"http://h/a","playing":true,"progress":true,"duration":1)") + "]",
        R"([{"type":"playback-control-forbidden","forbidden":true},)" + nowPlaying(R"("uri":"x")") + "]",
    };
    for (const QByteArray& body : refused)
        EXPECT_EQ(errorOf([&] { VlcProtocol::playbackPacket(body); }), VlcProtocolError::invalidState)
            << body.left(120).toStdString();
    // Text that is not JSON at all is reported by the parser's own exception type, so callers have
    // two kinds of failure to handle.
    EXPECT_THROW(VlcProtocol::playbackPacket("[{"), VlcJSONError);
}

TEST(VlcProtocolTest, TypedAddressesBecomeInterfaceURLs)
{
    // A port is filled in only when asked for and none was typed: 8080 for http, 8443 for https.
    // Blanks around the text are dropped, the scheme is lowercased, and a bare IPv6 address gets
    // its brackets and its shortest form.
    const struct {
        QString typed;
        bool defaultPorts;
        QString url;
    } accepted[] = {
        {u"  192.168.1.20 \n"_s, true, u"http://192.168.1.20:8080"_s},
        {u"192.168.1.20"_s, false, u"http://192.168.1.20"_s},
        {u"https://192.168.1.20"_s, true, u"https://192.168.1.20:8443"_s},
        {u"HTTPS://10.1.2.3:9443/x?y=1"_s, true, u"https://10.1.2.3:9443/x?y=1"_s},
        {u"172.16.0.5:8081"_s, true, u"http://172.16.0.5:8081"_s},
        {u"fd00::1"_s, true, u"http://[fd00::1]:8080"_s},
        {u"[fd00:0:0::1]"_s, false, u"http://[fd00::1]"_s},
    };
    for (const auto& [typed, defaultPorts, url] : accepted)
        EXPECT_EQ(VlcProtocol::localURL(typed, defaultPorts).toString(), url) << typed.toStdString();

    // Loopback and public addresses, host names, user names, fragments and other schemes are all
    // refused, even with a valid port. A colon with no number after it is an error and does not
    // fall back to the default port.
    const QString refused[] = {
        u"127.0.0.1"_s,
        u"8.8.8.8"_s,
        u"http://user@192.168.1.20"_s,
        u"http://user:pw@192.168.1.20"_s,
        u"ftp://192.168.1.20"_s,
        u"192.168.1.20:0"_s,
        u"192.168.1.20:"_s,
        u"http://192.168.1.20:/"_s,
        u"192.168.1.20:65536"_s,
        u"http://192.168.1.20/#top"_s,
        u"::1"_s,
        u"tv.local"_s,
        u""_s,
        QString(4097, u'1'),
    };
    for (const QString& typed : refused)
        EXPECT_EQ(errorOf([&] { VlcProtocol::localURL(typed, true); }), VlcProtocolError::invalidAddress)
            << typed.left(60).toStdString();
}

TEST(VlcProtocolTest, MediaURLsAndPairingCodes)
{
    const auto same = [](const QString& a, const QString& b) { return VlcProtocol::sameMediaURL(QUrl(a), QUrl(b)); };
    // A zone such as %en0 names an interface of one machine, so two devices can write the same
    // link-local address with different zones. It is ignored for fe80 addresses but still counts
    // for fd00 ones. The long and short spellings of the address are equal.
    EXPECT_TRUE(same(u"http://[fe80::1%25en0]:8765/a"_s, u"http://[fe80:0:0:0:0:0:0:1%25en1]:8765/a"_s));
    EXPECT_FALSE(same(u"http://[fd00::1%25en0]:8765/a"_s, u"http://[fd00::1%25en1]:8765/a"_s));
    // Ports are compared as written, so an explicit 80 differs from no port even for http.
    EXPECT_FALSE(same(u"http://10.0.0.2/a"_s, u"http://10.0.0.2:80/a"_s));
    EXPECT_FALSE(same(u"http://[fd00::1]/a"_s, u"https://[fd00::1]/a"_s));
    EXPECT_FALSE(VlcProtocol::sameMediaURL(std::nullopt, QUrl(u"http://h/a"_s)));

    // Surrounding blanks are ignored. Vega refuses five digits and takes six, while Android and an
    // unknown kind already take four.
    EXPECT_TRUE(VlcProtocol::validPairingCode(u"123456\n"_s, VlcKind::vega));
    EXPECT_FALSE(VlcProtocol::validPairingCode(u"12345"_s, VlcKind::vega));
    EXPECT_TRUE(VlcProtocol::validPairingCode(u"1234"_s, VlcKind::android));
    EXPECT_TRUE(VlcProtocol::validPairingCode(u"1234"_s, std::nullopt));
    EXPECT_TRUE(VlcProtocol::validPairingCode(u"12345678"_s, std::nullopt));
    EXPECT_FALSE(VlcProtocol::validPairingCode(u"123456789"_s, VlcKind::android));
    EXPECT_FALSE(VlcProtocol::validPairingCode(u"12a4"_s, VlcKind::android));
    // These are full-width digits, which Unicode also classes as digits. A test with
    // QChar::isDigit() would let them through; only ASCII 0 to 9 may count.
    for (auto kind : {std::optional<VlcKind>(VlcKind::vega), std::optional<VlcKind>(VlcKind::android), std::optional<VlcKind>()})
        EXPECT_FALSE(VlcProtocol::validPairingCode(u"\uff11\uff12\uff13\uff14"_s, kind));

    EXPECT_TRUE(VlcProtocol::isPrivateIPv4(u"10.0.0.1"_s));
    EXPECT_FALSE(VlcProtocol::isPrivateIPv4(u"127.0.0.1"_s));
}

} // namespace
} // namespace corvane
