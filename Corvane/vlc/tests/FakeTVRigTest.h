#pragma once

// A rig test with the fake TV in the TV host, the Secret Service on a private bus, user
// defaults in a temporary folder, and a TV client run on a thread inside the server host. The
// fake's violations fail the test in TearDown.

#include "Corvane/vlc/tests/RigClient.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "maker-framework/UserDefaults.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace corvane::test {

// Sessions the fake TV is told to accept (addSession), in each interface's form.
inline constexpr auto androidToken = "0123456789abcdef0123456789abcdef";
inline constexpr auto vegaToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// What the user reads when VLC's answer is not JSON at all.
inline const QString unreadableData = QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format.");

inline const QStringList keychainItem{QStringLiteral("service"), VlcRemote::keychainService, QStringLiteral("account"),
                                      VlcRemote::keychainAccount};

class FakeTVRigTest : public NetRigTest {
protected:
    using ClockOffset = std::chrono::steady_clock::duration;

    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        if (const QString why = SecretServiceSession::start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        SecretServiceSession::secretTool(QStringList{QStringLiteral("clear")} + keychainItem);
    }

    void TearDown() override
    {
        if (tv) {
            EXPECT_EQ(tv->violations(), QStringList());
        }
        tv.reset();
        NetRigTest::TearDown();
    }

    // Runs `body(remote, clock)` to its end with a client made and used on a thread inside the
    // server host, and returns what it returned. `clock` is added to the monotonic time the
    // client reads.
    template <typename Body>
    auto withRemote(Body body)
    {
        return runInsideThread(*rig, NetHost::server, [&]() {
            return [](vossik::UserDefaults* defaults, Body& body,
                      bool readInBackground) -> decltype(body(std::declval<VlcRemote&>(), std::declval<ClockOffset&>())) {
                auto offset = std::make_shared<ClockOffset>(0);
                VlcRemote::Dependencies dependencies{defaults, {}, {}, [offset] { return std::chrono::steady_clock::now() + *offset; }};
                dependencies.readSavedPairingInBackground = readInBackground;
                VlcRemote remote(dependencies);
                co_return co_await body(remote, *offset);
            }(&defaults, body, readSavedPairingInBackground);
        });
    }

    // The client reads the saved pairing on its own thread, as the program's does.
    bool readSavedPairingInBackground = false;
    TemporaryFolder folder;
    vossik::UserDefaults defaults{QStringLiteral("com.vossikhq.Corvane"), folder.path()};
    std::unique_ptr<FakeTV> tv;
};

} // namespace corvane::test
