// The network recovery monitor's filter over scripted path reports: equal reports, a loss at
// once, an available network only after it stayed the same for the debounce time, and nothing
// after a stop. The kernel's reports are not followed here (the rig tests do that).

#include "Corvane/model/NetworkRecoveryMonitor.h"

#include "Corvane/model/tests/ModelTesting.h"

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Event = NetworkRecoveryMonitor::Event;

struct Report {
    bool available;
    QString signature;
    std::chrono::milliseconds after; // the time the loop runs after this report
};

struct Case {
    const char* name;
    QList<Report> reports;
    QList<Event> expected;
};

TEST(NetworkRecoveryMonitor, FiltersPathReports)
{
    const QString a = u"true:eth1:1:10.0.0.1:eth1:10.0.0.2"_s;
    const QString b = u"true:eth1:1:10.0.0.1:eth1:10.0.0.3"_s;
    const QString none = u"false:::"_s;
    const Case cases[] = {
        {"a first report is new and confirmed after the debounce", {{true, a, 900ms}}, {Event::networkAvailable}},
        {"equal reports give one event", {{true, a, 700ms}, {true, a, 700ms}}, {Event::networkAvailable}},
        {"a loss within the debounce gives only the loss", {{true, a, 100ms}, {false, none, 900ms}},
         {Event::networkUnavailable}},
        {"loss, return and a change within the debounce: the loss, then one available",
         {{false, none, 50ms}, {true, a, 200ms}, {true, b, 900ms}},
         {Event::networkUnavailable, Event::networkAvailable}},
        {"a flap back to the same network is still new", {{true, a, 700ms}, {false, none, 50ms}, {true, a, 900ms}},
         {Event::networkAvailable, Event::networkUnavailable, Event::networkAvailable}},
        {"two losses in a row with equal signatures give one", {{false, none, 50ms}, {false, none, 50ms}},
         {Event::networkUnavailable}},
    };
    ModelHome home; // no system bus: sleep is not followed
    for (const Case& c : cases) {
        NetworkRecoveryMonitor monitor(QDBusConnection::systemBus(), false);
        QList<Event> seen;
        monitor.start([&](Event event) { seen.append(event); });
        for (const Report& report : c.reports) {
            monitor.receiveNetwork(report.available, report.signature);
            spin(report.after);
        }
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(NetworkRecoveryMonitor, NothingArrivesAfterStopOrFromAReplacedStart)
{
    ModelHome home;
    NetworkRecoveryMonitor monitor(QDBusConnection::systemBus(), false);
    QList<Event> first, second;
    monitor.start([&](Event event) { first.append(event); });
    monitor.receiveNetwork(true, u"true:eth1:1::eth1:10.0.0.2"_s);
    monitor.stop(); // the pending confirmation falls away
    spin(900ms);
    EXPECT_TRUE(first.isEmpty());

    monitor.start([&](Event event) { first.append(event); });
    monitor.receiveNetwork(true, u"true:eth1:1::eth1:10.0.0.2"_s);
    monitor.start([&](Event event) { second.append(event); }); // replaces the callback and forgets the signature
    spin(900ms);
    EXPECT_TRUE(first.isEmpty());
    monitor.receiveNetwork(true, u"true:eth1:1::eth1:10.0.0.2"_s);
    spin(900ms);
    EXPECT_EQ(second, QList<Event>{Event::networkAvailable});
}

// The callback may stop or restart the monitor on every path: what it captured lives until it
// returns. The capture's end is noted outside the callback, so nothing freed is read.
bool captureEnded = false;
bool captureEndedInsideCallback = false;

struct Capture {
    ~Capture() { captureEnded = true; }
};

TEST(NetworkRecoveryMonitor, TheCallbackMayStopOrRestartTheMonitorOnEveryPath)
{
    ModelHome home;
    const QString a = u"true:eth1:1::eth1:10.0.0.2"_s;
    const QString none = u"false:::"_s;
    for (const bool restart : {false, true}) {
        for (const bool available : {false, true}) {
            SCOPED_TRACE(testing::Message() << (restart ? "restart" : "stop") << (available ? " available" : " lost"));
            NetworkRecoveryMonitor monitor(QDBusConnection::systemBus(), false);
            captureEnded = captureEndedInsideCallback = false;
            int calls = 0;
            monitor.start([&calls, &monitor, restart, capture = std::make_shared<Capture>()](Event) {
                ++calls;
                if (restart)
                    monitor.start([](Event) {});
                else
                    monitor.stop();
                captureEndedInsideCallback = captureEnded;
            });
            monitor.receiveNetwork(available, available ? a : none);
            spin(available ? 900ms : 50ms);
            EXPECT_EQ(calls, 1);
            EXPECT_FALSE(captureEndedInsideCallback);
            EXPECT_TRUE(captureEnded);
            EXPECT_EQ(monitor.isRunning(), restart);
        }
    }
}

TEST(NetworkRecoveryMonitor, TheSignatureSortsEachFieldAndKeepsEmptyOnes)
{
    EXPECT_EQ(NetworkRecoveryMonitor::signature(true, {u"wlan0:3"_s, u"eth0:2"_s}, {},
                                                {{u"wlan0"_s, u"192.168.1.5"_s}, {u"eth0"_s, u"10.0.0.4"_s}}),
              u"true:eth0:2,wlan0:3::eth0:10.0.0.4,wlan0:192.168.1.5"_s);
    EXPECT_EQ(NetworkRecoveryMonitor::signature(false, {}, {}, {}), u"false:::"_s);
}

} // namespace
} // namespace corvane::test
