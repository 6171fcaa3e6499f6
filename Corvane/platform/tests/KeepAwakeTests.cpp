#include "Corvane/platform/KeepAwake.h"
#include "Corvane/platform/LocalNetworkAccessCheck.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/dbusmock/DBusMockBuses.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using corvane::platform::KeepAwake;
using corvane::test::DBusMockBuses;
using namespace std::chrono_literals;

namespace {

const QString reason = QStringLiteral("Sharing media with VLC on your local network");

// Runs the event loop until `done` holds, for at most 20 s.
bool eventually(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(20s);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

// Lets queued replies arrive without waiting for anything in particular.
void settle()
{
    QDeadlineTimer deadline(600ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

TEST(KeepAwake, HoldsOneIdleLockAndOnePortalSuspendLockUntilEnded)
{
    DBusMockBuses buses;
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    KeepAwake awake(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
    awake.begin();
    EXPECT_TRUE(awake.isHeld());
    ASSERT_TRUE(eventually([&] { return buses.logindInhibitors().size() == 1 && buses.portalInhibitors().size() == 1; }));
    const auto logind = buses.logindInhibitors().constFirst();
    EXPECT_EQ(logind.what, "idle");
    EXPECT_EQ(logind.who, "Corvane");
    EXPECT_EQ(logind.why, reason);
    EXPECT_EQ(logind.mode, "block");
    const auto portal = buses.portalInhibitors().constFirst();
    EXPECT_EQ(portal.what, "4") << "only the suspend flag: no logout, user-switch or idle (screen saver) lock";
    EXPECT_EQ(portal.why, reason);

    awake.begin(); // already held: never a second lock
    settle();
    EXPECT_EQ(buses.logindInhibitors().size(), 1);
    EXPECT_EQ(buses.portalInhibitors().size(), 1);

    awake.end();
    EXPECT_FALSE(awake.isHeld());
    EXPECT_TRUE(eventually([&] { return buses.logindInhibitors().isEmpty() && buses.portalInhibitors().isEmpty(); }));

    awake.begin(); // held again after an end: one lock each again
    EXPECT_TRUE(eventually([&] { return buses.logindInhibitors().size() == 1 && buses.portalInhibitors().size() == 1; }));
}

TEST(KeepAwake, LocksGrantedAfterTheEndAreGivenBack)
{
    DBusMockBuses buses;
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    {
        KeepAwake quick(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
        quick.begin();
        quick.end(); // before either reply
        // Replies on one connection arrive in order: once this later activity holds its locks,
        // the first activity's grants have been seen (and must have been given back).
        KeepAwake later(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
        later.begin();
        ASSERT_TRUE(eventually([&] { return !buses.logindInhibitors().isEmpty() && !buses.portalInhibitors().isEmpty(); }));
        later.end();
        EXPECT_TRUE(eventually([&] { return buses.logindInhibitors().isEmpty() && buses.portalInhibitors().isEmpty(); }));
    }
    {
        auto destroyed = std::make_unique<KeepAwake>(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
        destroyed->begin();
        ASSERT_TRUE(eventually([&] { return buses.logindInhibitors().size() == 1 && buses.portalInhibitors().size() == 1; }));
        destroyed.reset(); // destruction ends the activity
        auto early = std::make_unique<KeepAwake>(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
        early->begin();
        early.reset(); // gone before its grants arrive: they are given back all the same
        EXPECT_TRUE(eventually([&] { return buses.logindInhibitors().isEmpty() && buses.portalInhibitors().isEmpty(); }))
            << buses.logindInhibitors().size() << " logind, " << buses.portalInhibitors().size() << " portal";
    }
}

TEST(KeepAwake, WithoutPortalOrBusSharingGoesOn)
{
    DBusMockBuses buses(/*withPortal=*/false);
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    KeepAwake logindOnly(QStringLiteral("Corvane"), reason, buses.system(), buses.session());
    logindOnly.begin();
    ASSERT_TRUE(eventually([&] { return buses.logindInhibitors().size() == 1; }));
    logindOnly.end();
    EXPECT_TRUE(eventually([&] { return buses.logindInhibitors().isEmpty(); }));

    // No bus at all: nothing is held, nothing fails, the activity still reads as held.
    const QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/corvane-bus"), QStringLiteral("no-bus"));
    ASSERT_FALSE(none.isConnected());
    KeepAwake busless(QStringLiteral("Corvane"), reason, none, none);
    busless.begin();
    EXPECT_TRUE(busless.isHeld());
    settle();
    busless.end();
    EXPECT_FALSE(busless.isHeld());
    QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

TEST(LocalNetworkAccessCheck, NeverReportsOnLinux)
{
    corvane::platform::LocalNetworkAccessCheck check;
    int verdicts = 0;
    check.start([&](bool) { ++verdicts; });
    check.start([&](bool) { ++verdicts; }); // a restart replaces the probe
    settle();
    EXPECT_EQ(verdicts, 0);
    check.cancel();
    EXPECT_FALSE(check.isProbing());
}
