#pragma once

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace corvane::test {

// A TV that sends its GET and never reads, with a tiny receive window (python3 -c <script>
// <host> <port> <path>): the server's buffers fill and its writes stay blocked.
inline QString stalledReaderScript()
{
    return QStringLiteral(R"(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.connect((sys.argv[1], int(sys.argv[2])))
s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (sys.argv[3], sys.argv[1], sys.argv[2])).encode())
time.sleep(40)
)");
}

// VLC as an ordinary user in the TV host demuxes and decodes the stream at `url` for a few
// seconds (its home a folder made in `folder`).
inline void expectVLCPlays(const NetRig& rig, const QString& url, TemporaryFolder& folder)
{
    const passwd* nobody = ::getpwnam("nobody");
    const QString home = folder.mkdir(QStringLiteral("vlc-home"));
    EXPECT_EQ(::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const ProcessResult vlc = rig.run(
        NetHost::tv, QStringLiteral("runuser"),
        {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), QStringLiteral("env"),
         QStringLiteral("HOME=") + home, QStringLiteral("cvlc"), QStringLiteral("--intf"), QStringLiteral("dummy"),
         QStringLiteral("--vout"), QStringLiteral("dummy"), QStringLiteral("--aout"), QStringLiteral("dummy"),
         QStringLiteral("--no-metadata-network-access"), QStringLiteral("--run-time"), QStringLiteral("4"),
         QStringLiteral("--play-and-exit"), QStringLiteral("-vv"), url},
        60000);
    const QString log = QString::fromUtf8(vlc.standardOutput + vlc.standardError);
    EXPECT_TRUE(log.contains(QStringLiteral("using demux module \"ts\""))) << log.right(3000).toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("using video decoder module"))
                || log.contains(QStringLiteral("using decoder module \"avcodec\"")))
        << log.right(3000).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("no suitable decoder"))) << log.right(3000).toStdString();
}

} // namespace corvane::test
