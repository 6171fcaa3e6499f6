#pragma once

// curl run inside a host of the network rig, its answer taken apart.

#include "tests/support/netrig/NetRig.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvane::test {

// One curl run: curl's exit code (52 or 56: the server closed the connection without a
// response, quietly or with a reset because the request was left unread; 18: fewer body bytes
// than announced), the status, the head (each line ending in CR LF) and the body, as text and
// as the bytes that came.
struct CurlResult {
    int exitCode = -1;
    int status = 0;
    QString head;
    QString body;
    QByteArray bytes;
};

// Runs `curl -s -g -i --max-time <seconds> <arguments>` in the host.
CurlResult curlFrom(const NetRig& rig, NetHost from, const QStringList& arguments, int maxSeconds = 10);

} // namespace corvane::test
