#pragma once

// The TV host's side of the rig benchmarks that time a server's first answer: a python3 script,
// run as `python3 -c SCRIPT ADDRESS TIMEOUT`, that polls http://ADDRESS:8765/description.xml
// every 2 ms until a 200 arrives. It prints "ready" first, then the monotonic time of that
// answer in seconds. TIMEOUT (seconds) bounds one attempt, so a request lost while a link is
// down costs at most that much.

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

#include <algorithm>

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

// Waits until the script has printed its "ready" line and consumes it. A wait for any output
// is not enough: under load that wait can end before the line is whole (or time out), and the
// "ready" read later would then be taken for the answer.
inline bool waitForPollerReady(QProcess& poller)
{
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        while (poller.canReadLine()) {
            if (poller.readLine().trimmed() == "ready")
                return true;
        }
        if (poller.state() == QProcess::NotRunning)
            return false;
        poller.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return false;
}

} // namespace corvane::bench
