#pragma once

// The TV host's side of the rig benchmarks that time a server's first answer: a python3 script,
// run as `python3 -c SCRIPT ADDRESS TIMEOUT`, that polls http://ADDRESS:8765/description.xml
// every 2 ms until a 200 arrives. It prints "ready" first, then the monotonic time of that
// answer in seconds. TIMEOUT (seconds) bounds one attempt, so a request lost while a link is
// down costs at most that much.

#include <QString>

namespace corvane::bench {

inline const QString descriptionPollerScript = QStringLiteral(R"(
import http.client, sys, time
address, timeout = sys.argv[1], float(sys.argv[2])
print("ready", flush=True)
while True:
    try:
        connection = http.client.HTTPConnection(address, 8765, timeout=timeout)
        connection.request("GET", "/description.xml")
        if connection.getresponse().status == 200:
            print("%.6f" % time.monotonic(), flush=True)
            break
    except Exception:
        pass
    time.sleep(0.002)
)");

} // namespace corvane::bench
