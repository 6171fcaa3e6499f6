#pragma once

#include <QString>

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

} // namespace corvane::test
