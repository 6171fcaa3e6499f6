#include "Corvane/server/net/MediaURL.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

using namespace corvane;

namespace {

std::optional<QUrl> url(const char* text)
{
    return QUrl(QString::fromUtf8(text), QUrl::StrictMode);
}

} // namespace

TEST(MediaURL, SameMediaURL)
{
    struct Case {
        const char* first;
        const char* second;
        bool same;
    };
    const Case cases[] = {
        {"http://10.0.0.2:8765/mirror/t/live.ts", "http://10.0.0.2:8765/mirror/t/live.ts", true}, // equal as URLs
        {"http://10.0.0.2:8765/a", "http://10.0.0.2:8765/a?", false},            // IPv4 only when equal
        {"HTTP://[fd00::1]:8765/a", "http://[FD00:0::1]:8765/a", true},          // scheme case, address form
        {"http://[fe80::1%25eth0]:8765/a", "http://[fe80::1]:8765/a", true},     // link-local zones ignored
        {"http://[fe80::1%25eth0]:8765/a", "http://[fe80::1%25eth1]:8765/a", true},
        {"http://[fd00::1%25eth0]:8765/a", "http://[fd00::1]:8765/a", false},    // other zones must match
        {"http://[fd00::1%25eth0]:8765/a", "http://[fd00::1%25eth0]:8765/a", true},
        {"http://[fd00::1]/a", "http://[fd00::1]:80/a", true},                   // default ports
        {"https://[fd00::1]/a", "https://[fd00::1]:443/a", true},
        {"https://[fd00::1]/a", "https://[fd00::1]:80/a", false},
        {"http://[fd00::1]/a", "https://[fd00::1]/a", false},
        {"ftp://[fe80::1%25eth0]/a", "ftp://[fe80::1]/a", false},                 // only http and https
        {"http://u@[fd00::1]/a", "http://[fd00::1]/a", false},
        {"http://@[fd00::1]/a", "http://[fd00::1]/a", false},
        {"http://[fd00::1]/a%20b", "http://[fd00::1]/a%20b", true},
        {"http://[fd00::1]/a%20b", "http://[fd00::1]/a%20c", false},
        {"http://[fd00::1]/a?x=1", "http://[fd00::1]/a", false},
        {"http://[fd00::1]/a?x=1", "http://[fd00::1]/a?x=2", false},
        {"http://[fd00::1]/a#t", "http://[fd00::1]/a", false},
        {"http://[fd00::1]/a", "http://[fd00::2]/a", false},
        {"http://tv.local/a", "http://TV.local:80/a", false},                    // names never match here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameMediaURL(url(c.first), url(c.second)), c.same) << c.first << " vs " << c.second;
        EXPECT_EQ(sameMediaURL(url(c.second), url(c.first)), c.same) << c.second << " vs " << c.first;
    }
    EXPECT_FALSE(sameMediaURL(std::nullopt, url("http://[fd00::1]/a")));
    EXPECT_FALSE(sameMediaURL(std::nullopt, std::nullopt));
}

TEST(MediaURL, BelongsToServer)
{
    const QUrl linkLocal(QStringLiteral("http://[fe80::1%25eth1]:8765"));
    const QUrl ipv4(QStringLiteral("http://10.203.0.1:8765"));
    struct Case {
        const QUrl& server;
        const char* url;
        bool strict;
        bool lenient;
    };
    const Case cases[] = {
        {linkLocal, "http://[fe80::1]:8765/library/x/a.mp4", true, true}, // the advertised form, no zone
        {linkLocal, "http://[fe80:0:0::1%25eth2]:8765/x", true, true},
        {linkLocal, "http://[fe80::2]:8765/x", false, false},
        {ipv4, "http://10.203.0.1:8765/library/x/a.mp4", true, true},
        {ipv4, "http://10.203.0.1:8765/x?start=1", false, true},
        {ipv4, "http://10.203.0.1:8765/x#t", false, true},
        {ipv4, "http://u:p@10.203.0.1:8765/x", false, false},
        {ipv4, "http://10.203.0.1:8766/x", false, false},
        {ipv4, "http://10.203.0.1/x", false, false},
        {ipv4, "https://10.203.0.1:8765/x", false, false},
        {ipv4, "http://010.203.0.1:8765/x", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(belongsToServer(*url(c.url), c.server, false), c.strict) << c.url;
        EXPECT_EQ(belongsToServer(*url(c.url), c.server, true), c.lenient) << c.url;
    }
}
