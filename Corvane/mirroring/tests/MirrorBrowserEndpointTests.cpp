/*
 * Checks the browser pages as text, then the framed live stream byte by byte over a loopback
 * connection. The page test needs no server and compares the strings BrowserMirrorPlayer builds.
 * The framing test publishes a session whose stream already holds a fragment, claims it by
 * fetching the watch page, and then opens a raw socket to the stream. Fragments appended to the
 * stream object come out of that socket, each behind a 4-byte big-endian length.
 */
#include "Corvane/mirroring/BrowserMirrorPlayer.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

TEST(BrowserMirrorPlayerTest, JoinPagesDifferOnlyInTheirParagraph)
{
    const QString first = BrowserMirrorPlayer::joinPage(false);
    const QString retry = BrowserMirrorPlayer::joinPage(true);
    const QString ask = u"<p>Enter the eight-digit code shown on your computer.</p>"_s;
    const QString check =
        u"<p>Check the code on your computer. If another TV claimed this broadcast, start a new one on the computer.</p>"_s;
    ASSERT_TRUE(first.contains(ask));
    ASSERT_TRUE(retry.contains(check));
    // Swapping the one paragraph has to give the retry page exactly, so a difference anywhere else
    // in the markup fails here.
    EXPECT_EQ(QString(first).replace(ask, check), retry);
    for (const QString& piece : {u"<title>Join Corvane</title>"_s, u"<form method=\"get\" action=\"/watch\">"_s,
                                 u"pattern=\"[0-9]{8}\" minlength=\"8\" maxlength=\"8\" required"_s,
                                 u"inputmode=\"numeric\""_s, u"<button type=\"submit\">Join</button>"_s})
        EXPECT_TRUE(first.contains(piece)) << piece;
    EXPECT_FALSE(first.contains(u"Mac"_s));

    const QString live = BrowserMirrorPlayer::livePage(u"tok-en"_s);
    for (const QString& piece : {u"<title>Corvane \u00b7 Live screen</title>"_s,
                                 u"<video id=\"screen\" playsinline data-playlist=\"/screen/tok-en/index.m3u8\">"_s,
                                 u"<p id=\"message\" role=\"status\">Your computer screen is ready.</p>"_s,
                                 u"<button id=\"watch\" autofocus>Watch live</button>"_s,
                                 u"<script src=\"/screen/tok-en/player.js\"></script>"_s})
        EXPECT_TRUE(live.contains(piece)) << piece;
    EXPECT_FALSE(BrowserMirrorPlayer::playerScript().contains("Mac"));
    EXPECT_TRUE(BrowserMirrorPlayer::playerScript().contains("X-Corvane-Next-Sequence"));
}

// Reads at least `count` bytes (or until the peer closes or 5 s pass).
QByteArray readAtLeast(int fd, qsizetype count)
{
    QByteArray bytes;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd watched {fd, POLLIN, 0};
        // The 100 ms limit brings the loop back to its deadline; without it a silent peer would
        // hold recv for good.
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative value an error; the caller then gets what came
        // so far, which may be less than `count`.
        if (got <= 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

TEST(MirrorBrowserEndpointTest, AThousandByteFragmentIsFramedWithItsLength)
{
    test::LoopbackServer loopback;
    loopback.server->setLiveScreenEndpoints(std::make_shared<MirrorScreenEndpoints>());
    const auto session = MirrorSession::create(u"Test"_s, std::nullopt, false, true);
    const auto stream = session->browser();
    ASSERT_TRUE(stream->appendInitialization("init"));
    ASSERT_TRUE(stream->appendSegment(QByteArray(1000, 'a'), 0.5));
    ASSERT_TRUE(loopback.server->publishLiveMirror(session));
    ASSERT_EQ(loopback.get(u"/watch/"_s + stream->code()).status, 200);

    const UniqueFd connection = test::connectTo(u"127.0.0.1"_s, loopback.port());
    const QByteArray request = test::requestText(u"GET"_s, u"/screen/"_s + session->token() + u"/stream"_s,
                                                 u"127.0.0.1"_s, loopback.port());
    // MSG_NOSIGNAL turns a connection already closed into a failed send; a SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(connection.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
    // This read may bring the head alone or part of the first frame too, so the body's start is
    // searched for and the rest counted from there.
    QByteArray received = readAtLeast(connection.get(), 1);
    const qsizetype bodyStart = received.indexOf("\r\n\r\n");
    ASSERT_GT(bodyStart, 0);
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(received.contains("Content-Type: application/octet-stream\r\n"));
    ASSERT_TRUE(stream->appendSegment(QByteArray(300, 'b'), 0.5));
    // After the 4 bytes of the blank line come 1004 bytes of first frame and 304 of second, 1308
    // in all, less what has already arrived.
    received += readAtLeast(connection.get(), bodyStart + 4 + 1008 + 300 - received.size());
    const QByteArray body = received.mid(bodyStart + 4);
    ASSERT_GE(body.size(), 1308);
    // 0x3E8 is 1000 and 0x12C below is 300: the length counts the fragment without its own 4
    // bytes.
    EXPECT_EQ(body.first(4), QByteArray::fromHex("000003E8"));
    EXPECT_EQ(body.mid(4, 1000), QByteArray(1000, 'a'));
    EXPECT_EQ(body.mid(1004, 4), QByteArray::fromHex("0000012C"));
    EXPECT_EQ(body.mid(1008, 300), QByteArray(300, 'b'));
}

} // namespace
} // namespace corvane
