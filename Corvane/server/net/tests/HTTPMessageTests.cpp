#include "Corvane/common/Error.h"
#include "Corvane/server/net/HTTPByteRange.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"
#include "Corvane/server/net/NetworkIdentity.h"
#include "Corvane/server/net/SocketEndpoint.h"
#include "Corvane/server/net/SocketSupport.h"
#include "Corvane/server/net/StreamingError.h"
#include "tests/support/QtPrinting.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <functional>

using namespace corvane;
using namespace std::chrono;

namespace {

// What the connection reader hands the parser: the bytes before the first blank line.
QByteArray headOf(const QByteArray& wire)
{
    const qsizetype end = wire.indexOf("\r\n\r\n");
    return end < 0 ? wire : wire.first(end);
}

bool parses(const QByteArray& head)
{
    try {
        HTTPRequest request(head);
        return true;
    } catch (const Failure<StreamingError>& failure) {
        EXPECT_EQ(failure.code(), StreamingError::invalidRequest);
        return false;
    }
}

std::optional<HTTPByteRange> rangeOf(const QString& value, qint64 size)
{
    try {
        return HTTPByteRange::parse(value, size);
    } catch (const Failure<StreamingError>& failure) {
        EXPECT_EQ(failure.code(), StreamingError::rangeNotSatisfiable);
        return std::nullopt;
    }
}

HTTPFormatting::Time at(qint64 secondsSince1970, qint64 nanoseconds = 0)
{
    return HTTPFormatting::Time(seconds(secondsSince1970) + std::chrono::nanoseconds(nanoseconds));
}

// Request heads as curl 7.88, ffmpeg 5.1 (Lavf 59.27) and VLC 3.0 sent them to a loopback
// listener, byte for byte; the file was 4977737 bytes long.
struct CapturedRequest {
    const char* peer;
    QByteArray wire;
    const char* method;
    const char* path;
    QMap<QString, QString> headers;
    qint64 contentLength;
    // What the "range" header resolves to against the file (-1: no range / unsatisfiable).
    qint64 rangeStart;
    qint64 rangeEnd;
};

const qint64 capturedFileSize = 4977737;

const CapturedRequest capturedRequests[] = {
    {"curl GET", "GET /movies/Film%20One.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "GET", "/movies/Film One.mp4",
     {{"host", "127.0.0.1:18931"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0, -1, -1},
    {"curl -r 100-199", "GET /media/item-42.mkv HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nRange: bytes=100-199\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "GET", "/media/item-42.mkv",
     {{"host", "127.0.0.1:18931"}, {"range", "bytes=100-199"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0, 100, 199},
    {"curl -r -500", "GET /media/a.mkv HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nRange: bytes=-500\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "GET", "/media/a.mkv",
     {{"host", "127.0.0.1:18931"}, {"range", "bytes=-500"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0,
     capturedFileSize - 500, capturedFileSize - 1},
    {"curl -I", "HEAD /media/a.mkv HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "HEAD", "/media/a.mkv",
     {{"host", "127.0.0.1:18931"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0, -1, -1},
    {"curl -0", "GET /old HTTP/1.0\r\nHost: 127.0.0.1:18931\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "GET", "/old",
     {{"host", "127.0.0.1:18931"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0, -1, -1},
    {"curl If-Range", "GET /media/b.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nRange: bytes=500-\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nIf-Range: \"16777232-4242-1048576-1700000000-5\"\r\n\r\n",
     "GET", "/media/b.mp4",
     {{"host", "127.0.0.1:18931"}, {"range", "bytes=500-"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"},
      {"if-range", "\"16777232-4242-1048576-1700000000-5\""}}, 0, 500, capturedFileSize - 1},
    {"curl SOAP POST", "POST /upnp/control/content-directory HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: 4\r\n\r\n<x/>",
     "POST", "/upnp/control/content-directory",
     {{"host", "127.0.0.1:18931"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"},
      {"content-type", "text/xml; charset=\"utf-8\""}, {"soapaction", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""},
      {"content-length", "4"}}, 4, -1, -1},
    {"curl -z --compressed", "GET /media/c.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nAccept-Encoding: deflate, gzip, br, zstd\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n",
     "GET", "/media/c.mp4",
     {{"host", "127.0.0.1:18931"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"},
      {"accept-encoding", "deflate, gzip, br, zstd"}, {"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 0, -1, -1},
    {"curl -r 0-1,5-6", "GET /media/d.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nRange: bytes=0-1,5-6\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
     "GET", "/media/d.mp4",
     {{"host", "127.0.0.1:18931"}, {"range", "bytes=0-1,5-6"}, {"user-agent", "curl/7.88.1"}, {"accept", "*/*"}}, 0, -1, -1},
    {"ffmpeg open", "GET /media/clip.mp4 HTTP/1.1\r\nUser-Agent: Lavf/59.27.100\r\nAccept: */*\r\nRange: bytes=0-\r\nConnection: close\r\nHost: 127.0.0.1:18931\r\nIcy-MetaData: 1\r\n\r\n",
     "GET", "/media/clip.mp4",
     {{"user-agent", "Lavf/59.27.100"}, {"accept", "*/*"}, {"range", "bytes=0-"}, {"connection", "close"},
      {"host", "127.0.0.1:18931"}, {"icy-metadata", "1"}}, 0, 0, capturedFileSize - 1},
    {"ffmpeg seek to the index", "GET /media/ff.mp4 HTTP/1.1\r\nUser-Agent: Lavf/59.27.100\r\nAccept: */*\r\nRange: bytes=4959769-\r\nConnection: close\r\nHost: 127.0.0.1:18931\r\nIcy-MetaData: 1\r\n\r\n",
     "GET", "/media/ff.mp4",
     {{"user-agent", "Lavf/59.27.100"}, {"accept", "*/*"}, {"range", "bytes=4959769-"}, {"connection", "close"},
      {"host", "127.0.0.1:18931"}, {"icy-metadata", "1"}}, 0, 4959769, capturedFileSize - 1},
    {"VLC open", "GET /media/vlc%20clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nAccept: */*\r\nAccept-Language: en_US\r\nUser-Agent: VLC/3.0.24 LibVLC/3.0.24\r\nRange: bytes=0-\r\n\r\n",
     "GET", "/media/vlc clip.mp4",
     {{"host", "127.0.0.1:18931"}, {"accept", "*/*"}, {"accept-language", "en_US"},
      {"user-agent", "VLC/3.0.24 LibVLC/3.0.24"}, {"range", "bytes=0-"}}, 0, 0, capturedFileSize - 1},
    {"VLC seek", "GET /media/vlc%20clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nAccept: */*\r\nAccept-Language: en_US\r\nUser-Agent: VLC/3.0.24 LibVLC/3.0.24\r\nRange: bytes=2361039-\r\n\r\n",
     "GET", "/media/vlc clip.mp4",
     {{"host", "127.0.0.1:18931"}, {"accept", "*/*"}, {"accept-language", "en_US"},
      {"user-agent", "VLC/3.0.24 LibVLC/3.0.24"}, {"range", "bytes=2361039-"}}, 0, 2361039, capturedFileSize - 1},
    {"VLC playlist with query", "GET /playlist/queue.m3u?token=ab%2Bc&x=1 HTTP/1.1\r\nHost: 127.0.0.1:18931\r\nAccept: */*\r\nAccept-Language: en_US\r\nUser-Agent: VLC/3.0.24 LibVLC/3.0.24\r\nRange: bytes=0-\r\n\r\n",
     "GET", "/playlist/queue.m3u",
     {{"host", "127.0.0.1:18931"}, {"accept", "*/*"}, {"accept-language", "en_US"},
      {"user-agent", "VLC/3.0.24 LibVLC/3.0.24"}, {"range", "bytes=0-"}}, 0, 0, capturedFileSize - 1},
};

} // namespace

TEST(HTTPRequest, ParsesWhatCurlFFmpegAndVLCSend)
{
    for (const CapturedRequest& captured : capturedRequests) {
        SCOPED_TRACE(captured.peer);
        const HTTPRequest request(headOf(captured.wire));
        EXPECT_EQ(request.method, QString::fromLatin1(captured.method));
        EXPECT_EQ(request.target, QString::fromLatin1(captured.wire.split(' ')[1]));
        EXPECT_EQ(request.path, QString::fromUtf8(captured.path));
        EXPECT_EQ(request.headers, captured.headers);
        EXPECT_EQ(request.contentLength, captured.contentLength);
        EXPECT_TRUE(request.body.isEmpty());

        const std::optional<HTTPByteRange> range =
            request.hasHeader("range") ? rangeOf(request.header("range"), capturedFileSize) : std::nullopt;
        if (captured.rangeStart < 0) {
            EXPECT_FALSE(range);
        } else {
            ASSERT_TRUE(range);
            EXPECT_EQ(*range, (HTTPByteRange{captured.rangeStart, captured.rangeEnd}));
        }
    }
}

TEST(HTTPRequest, AppliesEveryRuleOfTheHead)
{
    // Each case changes one thing in a head VLC sent.
    const QByteArray vlc = headOf(capturedRequests[11].wire);
    const QByteArray rest = vlc.mid(vlc.indexOf("\r\n"));
    const auto line = [&](const QByteArray& requestLine) { return requestLine + rest; };
    const auto withField = [&](const QByteArray& field) { return vlc + "\r\n" + field; };

    struct Case {
        const char* what;
        QByteArray head;
        bool valid;
    };
    const Case cases[] = {
        {"as captured", vlc, true},
        {"version HTTP/2.0", line("GET /media/a HTTP/2.0"), false},
        {"version in lower case", line("GET /media/a http/1.1"), false},
        {"two spaces after the method", line("GET  /media/a HTTP/1.1"), false},
        {"a space at the end of the request line", line("GET /media/a HTTP/1.1 "), false},
        {"lower-case method", line("get /media/a HTTP/1.1"), true},
        {"method with a parenthesis", line("GE(T /media/a HTTP/1.1"), false},
        {"method with a double quote", line("GE\"T /media/a HTTP/1.1"), false},
        {"every token character in the method", line("!#$%&'*+-.^_`|~09azAZ /media/a HTTP/1.1"), true},
        {"empty method", line(" /media/a HTTP/1.1"), false},
        {"asterisk target", line("OPTIONS * HTTP/1.1"), false},
        {"absolute target", line("GET http://10.0.0.2:8765/media/a HTTP/1.1"), false},
        {"escaped slashes around ..", line("GET /a%2F..%2Fb HTTP/1.1"), false},
        {".. segment", line("GET /media/../etc/passwd HTTP/1.1"), false},
        {".. at the end", line("GET /media/.. HTTP/1.1"), false},
        {"escaped ..", line("GET /media/%2E%2E/x HTTP/1.1"), false},
        {".. only in the query", line("GET /media/a?x=/../b HTTP/1.1"), true},
        {"name merely containing ..", line("GET /a/..b/c HTTP/1.1"), true},
        {". segment", line("GET /a/./b HTTP/1.1"), true},
        {"escaped NUL", line("GET /a%00b HTTP/1.1"), false},
        {"malformed escape", line("GET /a%zz HTTP/1.1"), false},
        {"cut escape", line("GET /a%2 HTTP/1.1"), false},
        {"escape that is not UTF-8", line("GET /a%C3%28 HTTP/1.1"), false},
        {"bad escape only in the query", line("GET /a?%zz HTTP/1.1"), true},
        {"raw UTF-8 in the target", line("GET /Fr\xC3\xA8re.mkv HTTP/1.1"), true},
        {"DEL in the target", line("GET /a\x7F HTTP/1.1"), false},
        {"tab in the target", line("GET /a\tb HTTP/1.1"), false},
        {"lone LF ends nothing", "GET /media/a HTTP/1.1\nHost: x", false},
        {"HTTP/1.0 without host", "GET /media/a HTTP/1.0", true},
        {"HTTP/1.1 without host", "GET /media/a HTTP/1.1", false},
        {"HTTP/1.1 with an empty host", "GET /media/a HTTP/1.1\r\nHost:   ", false},
        {"empty lines between fields", "GET /media/a HTTP/1.1\r\n\r\nHost: x\r\n", true},
        {"folded line (space)", withField(" continued"), false},
        {"folded line (tab)", withField("\tcontinued"), false},
        {"line without colon", withField("Icy-MetaData 1"), false},
        {"empty field name", withField(": 1"), false},
        {"space before the colon", withField("Icy-MetaData : 1"), false},
        {"empty value", withField("Icy-MetaData:"), true},
        {"tab inside a value", withField("X-Note: a\tb"), true},
        {"UTF-8 inside a value", withField("X-Title: Fr\xC3\xA8re"), true},
        {"CR inside a value", withField("X-Note: a\rb"), false},
        {"LF inside a value", withField("X-Note: a\nb"), false},
        {"NUL inside a value", QByteArray(withField("X-Note: a")).append('\0').append('b'), false},
        {"DEL inside a value", withField("X-Note: a\x7F"), false},
        {"escape character inside a value", withField("X-Note: a\x1B[0m"), false},
        {"a byte that is not UTF-8", withField("X-Note: \xFF"), false},
        {"overlong UTF-8", withField("X-Note: \xC0\xAF"), false},
        {"UTF-8 surrogate", withField("X-Note: \xED\xA0\x80"), false},
        {"second host", withField("Host: 10.0.0.2"), false},
        {"second range", withField("Range: bytes=5-"), false},
        {"second content-length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 4", false},
        {"transfer-encoding identity", withField("Transfer-Encoding: identity"), false},
        {"transfer-encoding chunked", withField("Transfer-Encoding: chunked"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parses(c.head), c.valid);
    }
}

TEST(HTTPRequest, JoinsListFieldsAndRefusesOtherRepeats)
{
    const HTTPRequest request(QByteArray("GET / HTTP/1.1\r\nHost: x\r\nAccept: a\r\nACCEPT:b \r\nVia: 1.1 p\r\nvia: 1.0 q"));
    EXPECT_EQ(request.header("accept"), "a, b");
    EXPECT_EQ(request.header("via"), "1.1 p, 1.0 q");
    EXPECT_EQ(HTTPRequest::listFields().size(), 13);
    for (const QString& name : HTTPRequest::listFields())
        EXPECT_TRUE(parses("GET / HTTP/1.1\r\nHost: x\r\n" + name.toLatin1() + ": 1\r\n" + name.toUpper().toLatin1() + ": 2"))
            << name.toStdString();
    EXPECT_FALSE(parses("GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\nUser-Agent: b"));
}

TEST(HTTPRequest, ChecksContentLength)
{
    const struct {
        const char* value;
        qint64 length; // -1: refused
    } cases[] = {
        {"0", 0},           {"262144", 262144}, {"262145", -1},       {" 4096\t", 4096},
        {"0004", 4},        {"+5", -1},         {"-5", -1},           {"", -1},
        {"4 5", -1},        {"0x10", -1},       {"99999999999999999999", -1}, {"9223372036854775807", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const QByteArray head = QByteArray("POST /upnp/control HTTP/1.1\r\nHost: x\r\nContent-Length:") + c.value;
        if (c.length < 0)
            EXPECT_FALSE(parses(head));
        else
            EXPECT_EQ(HTTPRequest(head).contentLength, c.length);
    }
}

TEST(HTTPRequest, EnforcesTheSizeLimits)
{
    const QByteArray start = "GET /media/a HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const QByteArray exactHead = start + QByteArray(32768 - start.size(), 'p');
    ASSERT_EQ(exactHead.size(), 32768);
    EXPECT_TRUE(parses(exactHead));
    EXPECT_FALSE(parses(exactHead + 'p'));

    const QByteArray target = '/' + QByteArray(8191, 't');
    EXPECT_TRUE(parses("GET " + target + " HTTP/1.0"));
    EXPECT_FALSE(parses("GET " + target + "t HTTP/1.0"));
}

TEST(HTTPByteRange, ResolvesOneRangeAgainstTheFileSize)
{
    const struct {
        const char* value;
        qint64 size;
        qint64 start, end; // start -1: unsatisfiable
    } cases[] = {
        {"bytes=0-499", 1000, 0, 499},
        {"bytes=500-", 1000, 500, 999},
        {"bytes=900-5000", 1000, 900, 999},
        {"bytes=-100", 1000, 900, 999},
        {"bytes=-5000", 1000, 0, 999},
        {"BYTES=1-1", 1000, 1, 1},
        {"Bytes=999-999", 1000, 999, 999},
        {"bytes=0-9223372036854775807", 1000, 0, 999},
        {"bytes=1000-", 1000, -1, -1},
        {"bytes=5-4", 1000, -1, -1},
        {"bytes=-0", 1000, -1, -1},
        {"bytes=-", 1000, -1, -1},
        {"bytes=0-1,5-6", 1000, -1, -1},
        {"bytes=0-1,", 1000, -1, -1},
        {"bytes= 0-499", 1000, -1, -1},
        {"bytes=0 -499", 1000, -1, -1},
        {"bytes=+0-499", 1000, -1, -1},
        {"bytes=0-499-", 1000, -1, -1},
        {"bytes=0", 1000, -1, -1},
        {"bytes=9223372036854775808-", 1000, -1, -1},
        {"items=0-499", 1000, -1, -1},
        {"byte\u017F=0-499", 1000, -1, -1}, // long s folds to "s" in Unicode, not here
        {"bytes=0-0", 0, -1, -1},
        {"bytes=-1", 0, -1, -1},
        {"bytes=0-", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<HTTPByteRange> range = rangeOf(QString::fromUtf8(c.value), c.size);
        if (c.start < 0) {
            EXPECT_FALSE(range);
        } else {
            ASSERT_TRUE(range);
            EXPECT_EQ(*range, (HTTPByteRange{c.start, c.end}));
            EXPECT_EQ(range->length(), c.end - c.start + 1);
        }
    }

    // The value may be 128 bytes long, not one more, however well formed.
    const QString padded = QStringLiteral("bytes=0-") + QString(120, u'0') + u'9';
    ASSERT_EQ(padded.size(), 129);
    EXPECT_FALSE(rangeOf(padded, 1000));
    EXPECT_EQ(rangeOf(padded.mid(0, 8) + padded.mid(9), 1000), (HTTPByteRange{0, 9}));
}

TEST(HTTPFormatting, WritesDatesInEnglishWhateverTheLocale)
{
    const struct {
        qint64 seconds;
        qint64 nanoseconds;
        const char* text;
    } cases[] = {
        {1700000000, 0, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1700000000, 999999999, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-1, 500000000, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {1709164800, 0, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {9214646399, 0, "Tue, 31 Dec 2261 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HTTPFormatting::date(at(c.seconds, c.nanoseconds)), QString::fromLatin1(c.text));
        EXPECT_EQ(HTTPFormatting::parseDate(QString::fromLatin1(c.text)), at(c.seconds)) << c.text;
    }
}

TEST(HTTPFormatting, ReadsOnlyTheFixedDateForm)
{
    const struct {
        const char* text;
        std::optional<qint64> seconds; // none: unreadable
    } cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
        {"Sat, 14 Nov 2023 22:13:20 GMT", 1700000000}, // the day name is not checked against the date
        {"Tuesday, 14-Nov-23 22:13:20 GMT", std::nullopt},      // RFC 850
        {"Tue Nov 14 22:13:20 2023", std::nullopt},             // asctime
        {"tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 nov 2023 22:13:20 GMT", std::nullopt},
        {"Di., 14 Nov. 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:20 +0000", std::nullopt},
        {" Tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:20 GMT ", std::nullopt},
        {"Tue, 4 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue,  4 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 23 22:13:20 GMT", std::nullopt},
        {"Tue, 31 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Tue, 00 Nov 2023 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 0000 22:13:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:60:20 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:60 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:2x GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt}, // beyond the clock's range
        {"Mon, 01 Jan 1600 00:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<HTTPFormatting::Time> parsed = HTTPFormatting::parseDate(QString::fromUtf8(c.text));
        if (!c.seconds)
            EXPECT_FALSE(parsed);
        else
            EXPECT_EQ(parsed, at(*c.seconds));
    }
}

TEST(HTTPFormatting, IfRangeMatchesTheStrongTagOrTheWholeSecond)
{
    const QString etag = QStringLiteral("\"16777232-4242-1048576-1700000000-5\"");
    const HTTPFormatting::Time modified = at(1700000000, 250000000);
    const struct {
        const char* value;
        bool matches;
    } cases[] = {
        {"\"16777232-4242-1048576-1700000000-5\"", true},
        {"W/\"16777232-4242-1048576-1700000000-5\"", false},
        {"\"16777232-4242-1048576-1700000000-5\" ", false},
        {"\"16777232-4242-1048576-1700000001-5\"", false},
        {"Tue, 14 Nov 2023 22:13:20 GMT", true}, // the file's own Last-Modified text
        {"Tue, 14 Nov 2023 22:13:21 GMT", false},
        {"Tue, 14 Nov 2023 22:13:19 GMT", false},
        {"Tuesday, 14-Nov-23 22:13:20 GMT", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPFormatting::ifRangeMatches(QString::fromLatin1(c.value), etag, modified), c.matches) << c.value;
    EXPECT_TRUE(HTTPFormatting::ifRangeMatches(HTTPFormatting::date(modified), etag, modified));
}

TEST(HTTPFormatting, WritesResponseHeadsByteForByte)
{
    const QByteArray server = NetworkIdentity::upnpServer().toUtf8();
    const HTTPFormatting::Time now = at(1700000000, 700000000);

    EXPECT_EQ(HTTPFormatting::header(206,
                                     {{"transferMode.dlna.org", "Streaming"},
                                      {"Content-Type", "video/mp4"},
                                      {"contentFeatures.dlna.org", "DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
                                      {"Content-Range", "bytes 0-499/1000"},
                                      {"Accept-Ranges", "bytes"},
                                      {"Content-Length", "500"}},
                                     now),
              "HTTP/1.1 206 Partial Content\r\n"
              "Connection: close\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
              "Server: " + server + "\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Accept-Ranges: bytes\r\n"
              "Content-Length: 500\r\n"
              "Content-Range: bytes 0-499/1000\r\n"
              "Content-Type: video/mp4\r\n"
              "contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0\r\n"
              "transferMode.dlna.org: Streaming\r\n"
              "\r\n");

    // Unknown status, names sorted by code point, values that would break the head dropped.
    EXPECT_EQ(HTTPFormatting::header(201, {{"b", "2"}, {"A", "1"}, {"a", "3"}, {"X-Split", "x\r\nInjected: 1"}, {"X-Cr", "x\ry"}}, now),
              "HTTP/1.1 201 Error\r\n"
              "Connection: close\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
              "Server: " + server + "\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "A: 1\r\na: 3\r\nb: 2\r\n\r\n");

    const QByteArray bare = HTTPFormatting::header(503, {}, now);
    EXPECT_TRUE(bare.startsWith("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"));
    EXPECT_TRUE(bare.endsWith("X-Content-Type-Options: nosniff\r\n\r\n"));

    const std::pair<int, const char*> reasons[] = {
        {200, "OK"}, {206, "Partial Content"}, {304, "Not Modified"}, {400, "Bad Request"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {412, "Precondition Failed"},
        {416, "Range Not Satisfiable"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {503, "Service Unavailable"}, {302, "Error"}, {0, "Error"},
    };
    for (const auto& [status, reason] : reasons)
        EXPECT_TRUE(HTTPFormatting::header(status, {}, now).startsWith("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n"))
            << status;

    // The current time goes into the two-argument form.
    const QByteArray current = HTTPFormatting::header(200, {});
    const qsizetype date = current.indexOf("Date: ") + 6;
    const std::optional<HTTPFormatting::Time> sent = HTTPFormatting::parseDate(QString::fromLatin1(current.mid(date, 29)));
    ASSERT_TRUE(sent);
    EXPECT_LE(std::chrono::abs(*sent - system_clock::now()), seconds(5));
}

TEST(NetworkIdentity, NamesTheProductAndTheSystem)
{
    const struct {
        QVariant value;
        const char* version;
    } versions[] = {
        {QStringLiteral("2.1"), "2.1"},
        {QStringLiteral("1.0.0-beta+5_x"), "1.0.0-beta+5_x"},
        {QString(64, u'9'), nullptr},
        {QString(65, u'9'), "unknown"},
        {QStringLiteral("2.1 beta"), "unknown"},
        {QStringLiteral("2.1\u00e9"), "unknown"},
        {QStringLiteral("2/1"), "unknown"},
        {QString(), "unknown"},
        {2, "unknown"},
        {2.1, "unknown"},
        {QVariant(), "unknown"},
    };
    for (const auto& v : versions) {
        const QString expected = v.version ? QString::fromLatin1(v.version) : v.value.toString();
        EXPECT_EQ(NetworkIdentity::bundleVersion({{QStringLiteral("CFBundleShortVersionString"), v.value}}), expected)
            << v.value.toString().toStdString();
    }
    EXPECT_EQ(NetworkIdentity::bundleVersion({}), "unknown");

    const std::pair<const char*, const char*> releases[] = {
        {"6.1.0-28-amd64", "Linux/6.1.0"},
        {"6.12.8+deb13-amd64", "Linux/6.12.8"},
        {"5.15", "Linux/5.15.0"},
        {"4.19.0", "Linux/4.19.0"},
        {"6", "Linux/6.0.0"},
        {"", "Linux/0.0.0"},
    };
    for (const auto& [release, token] : releases)
        EXPECT_EQ(NetworkIdentity::systemToken(QString::fromLatin1(release)), QString::fromLatin1(token)) << release;

    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+(\\.[0-9]+)*$")).match(NetworkIdentity::appVersion()).hasMatch());
    EXPECT_EQ(NetworkIdentity::product(), "Corvane/" + NetworkIdentity::appVersion());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Linux/[0-9]+\\.[0-9]+\\.[0-9]+ UPnP/1\\.0 Corvane/"))
                    .match(NetworkIdentity::upnpServer())
                    .hasMatch())
        << NetworkIdentity::upnpServer().toStdString();
    EXPECT_TRUE(NetworkIdentity::upnpServer().endsWith(" UPnP/1.0 " + NetworkIdentity::product()));
}

TEST(StreamingError, EveryCaseHasItsSentence)
{
    const std::pair<StreamingError, const char*> cases[] = {
        {StreamingError::cannotListenBecause(QStringLiteral("The port is in use.")), "Could not start sharing: The port is in use."},
        {StreamingError::invalidAddress, "Select an active private Wi-Fi or Ethernet address."},
        {StreamingError::notRunning, "Wait for the local media server before opening a media URL."},
        {StreamingError::invalidRequest, "The network request is invalid."},
        {StreamingError::rangeNotSatisfiable, "The requested part of the file is unavailable."},
        {StreamingError::cancelled, "Sharing was stopped."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(sentence(error), QString::fromLatin1(text));
        try {
            fail(error);
        } catch (const Failure<StreamingError>& failure) {
            EXPECT_EQ(failure.code(), error);
            EXPECT_STREQ(failure.what(), text);
        }
    }
    EXPECT_NE(StreamingError::cannotListenBecause(QStringLiteral("a")), StreamingError::cannotListenBecause(QStringLiteral("b")));
}

TEST(SocketEndpoint, MakesIPv4AndScopedIPv6Addresses)
{
    const std::optional<SocketEndpoint> v4 = SocketEndpoint::make(QStringLiteral("192.168.1.20"), 8765);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->family(), AF_INET);
    EXPECT_EQ(v4->length(), 16u);
    const auto& in = *reinterpret_cast<const sockaddr_in*>(v4->address());
    EXPECT_EQ(in.sin_port, htons(8765));
    EXPECT_EQ(SocketSupport::host(in), "192.168.1.20");

    const unsigned loopbackIndex = if_nametoindex("lo");
    ASSERT_NE(loopbackIndex, 0u);
    for (const QString& host : {QStringLiteral("fe80::1%lo"), QStringLiteral("[FE80::1%lo]"),
                                QStringLiteral("fe80::1%") + QString::number(loopbackIndex)}) {
        SCOPED_TRACE(host.toStdString());
        const std::optional<SocketEndpoint> v6 = SocketEndpoint::make(host, 1900);
        ASSERT_TRUE(v6);
        EXPECT_EQ(v6->family(), AF_INET6);
        EXPECT_EQ(v6->length(), 28u);
        const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(v6->address());
        EXPECT_EQ(in6.sin6_port, htons(1900));
        EXPECT_EQ(in6.sin6_scope_id, loopbackIndex);
        EXPECT_EQ(SocketSupport::host(in6), "fe80::1%lo");
    }

    const std::optional<SocketEndpoint> ula = SocketEndpoint::make(QStringLiteral("[fd12::5]"), 80);
    ASSERT_TRUE(ula);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(ula->address())->sin6_scope_id, 0u);
    EXPECT_EQ(SocketSupport::host(*reinterpret_cast<const sockaddr_in6*>(ula->address())), "fd12::5");

    for (const char* host : {"fe80::1%nosuchif0", "fe80::1%0", "tv.local", "", "10.0.0.256", "192.168.1.20:80", "[192.168.1.20]"})
        EXPECT_FALSE(SocketEndpoint::make(QString::fromLatin1(host), 80)) << host;

    EXPECT_FALSE(SocketSupport::address(QStringLiteral("010.0.0.1x"), 1));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.168.1.2", &mapped.sin6_addr);
    EXPECT_EQ(SocketSupport::host(mapped), "::ffff:192.168.1.2");
}
