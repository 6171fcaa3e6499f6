// The Settings window's network interface picker in the network rig, on the real model made
// in the server host: choosing the second link's address moves sharing there (a search from
// the host on that link is answered from the new address) and saves it; of two quick choices
// only the last is applied; a choice made while an operation runs is applied when it ends.
// "Check Connection…" in Settings opens the closed main window with its sheet. The keep-awake
// switch takes and drops logind's inhibitor (python3-dbusmock) while sharing. The
// display names of a bridge and a veth made in a host, read there from sysfs.
#include "Corvane/model/AppModel.h"
#include "Corvane/platform/KeepAwake.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/settings/NetworkInterfacePicker.h"
#include "Corvane/ui/settings/SettingsWindow.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/MainWindow.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/dbusmock/DBusMockBuses.h"
#include "tests/support/netrig/NetRig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;

using test::NetHost;
using test::processEvents;
using test::waitUntil;

class SettingsWindowRigTest : public test::NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Only the rig's IPv4 addresses, so the addresses offered are known.
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
    }
    void TearDown() override
    {
        window.reset();
        if (model)
            test::run(model->shutdown());
        model.reset();
        inside.reset();
        NetRigTest::TearDown();
    }
    // The model shares from the server host and has handled the first network report.
    void start(AppModel::Environment environment = {})
    {
        inside.emplace(*rig, NetHost::server);
        model = home.makeModel(std::move(environment));
        const test::NetworkRevisions revisions(*model);
        test::run(model->startup());
        ASSERT_TRUE(model->isSharing());
        ASSERT_TRUE(waitUntil([&] { return revisions.count() >= 1 && AppModelTestAccess::networkSettled(*model); }));
    }
    void openSettings(int interfaces)
    {
        window = std::make_unique<SettingsWindow>(*model, [](const QString&) {});
        processEvents();
        picker = window->findChild<QComboBox*>(u"networkInterfacePicker"_s);
        ASSERT_TRUE(picker);
        ASSERT_EQ(picker->count(), interfaces);
    }
    // ... with the second link's host added and offered.
    void startWithSecondLink()
    {
        ASSERT_NO_FATAL_FAILURE(start());
        rig->addSecondTV();
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, u"eth2"_s});
        ASSERT_TRUE(waitUntil([&] {
            return model->interfaces().size() == 2 && model->isSharing() && AppModelTestAccess::networkSettled(*model);
        }));
        ASSERT_NO_FATAL_FAILURE(openSettings(2));
    }
    int indexOf(const QString& address) const { return picker->findData(address); }
    // The LOCATION texts of the answers to an M-SEARCH sent from the host's link.
    QStringList searchFrom(NetHost host) const
    {
        std::unique_ptr<QProcess> search = rig->start(host, u"python3"_s,
            {QStringLiteral(CORVANE_SOURCE_DIR "/Corvane/server/tests/ssdp_peer.py"), u"search"_s, u"239.255.255.250"_s,
             rig->host(host).interfaceName, u"3"_s});
        search->write("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n");
        search->waitForBytesWritten(5000);
        search->closeWriteChannel();
        EXPECT_TRUE(search->waitForFinished(20000));
        QStringList locations;
        for (const QByteArray& line : search->readAllStandardOutput().split('\n')) {
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event[u"event"_s].toString() != u"answer"_s)
                continue;
            for (const QString& header : event[u"text"_s].toString().split(u"\r\n"_s))
                if (header.startsWith(u"LOCATION:"_s, Qt::CaseInsensitive))
                    locations << header.mid(9).trimmed();
        }
        return locations;
    }

    test::ModelHome home;
    std::optional<test::NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<SettingsWindow> window;
    QComboBox* picker = nullptr;
};

const QString secondLink = u"10.203.1.1"_s;

TEST_F(SettingsWindowRigTest, ChoosingTheSecondLinkMovesSharingThereAndSavesIt)
{
    ASSERT_NO_FATAL_FAILURE(startWithSecondLink());
    EXPECT_EQ(picker->currentIndex(), indexOf(rig->server().ipv4));
    Q_EMIT picker->activated(indexOf(secondLink));
    // The choice is saved first, then sharing moves: the wait is for the move.
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<QUrl> base = model->server().advertisedBaseURL();
        return model->defaults().string(AppModel::networkAddressKey) == secondLink && model->isSharing() && !model->isBusy()
            && base && base->host() == secondLink;
    }));
    ASSERT_TRUE(model->server().advertisedBaseURL().has_value());
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), secondLink);
    const QStringList locations = searchFrom(NetHost::secondTV);
    ASSERT_FALSE(locations.isEmpty());
    EXPECT_EQ(locations.first(), u"http://10.203.1.1:8765/description.xml"_s);
}

TEST_F(SettingsWindowRigTest, OfTwoQuickChoicesOnlyTheLastIsApplied)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A second address offered (the network stays quiet: no report lists the interfaces again).
    const QString other = u"10.203.0.77"_s;
    model->setInterfaces({{rig->server().interfaceName, rig->server().ipv4}, {u"eth9"_s, other}});
    ASSERT_NO_FATAL_FAILURE(openSettings(2));
    // Each call of the model's selection change (while sharing) is one network event of its own.
    const test::NetworkRevisions revisions(*model);
    Q_EMIT picker->activated(indexOf(other));
    Q_EMIT picker->activated(indexOf(rig->server().ipv4));
    ASSERT_TRUE(waitUntil([&] {
        return model->defaults().string(AppModel::networkAddressKey) == rig->server().ipv4
            && revisions.count() >= 1 && AppModelTestAccess::networkSettled(*model);
    }));
    test::spin(std::chrono::milliseconds(500));
    EXPECT_EQ(revisions.count(), 1);
    EXPECT_TRUE(model->isSharing());
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), rig->server().ipv4);
}

TEST_F(SettingsWindowRigTest, AChoiceDuringAnOperationIsAppliedWhenItEnds)
{
    ASSERT_NO_FATAL_FAILURE(startWithSecondLink());
    ASSERT_TRUE(model->beginOperation());
    Q_EMIT picker->activated(indexOf(secondLink));
    processEvents();
    // Shown at once; sharing stays where it was while the operation runs.
    EXPECT_EQ(picker->currentIndex(), indexOf(secondLink));
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), rig->server().ipv4);
    EXPECT_NE(model->defaults().string(AppModel::networkAddressKey), secondLink);
    model->endOperation(false);
    // The choice is saved first, then sharing moves: the wait is for the move.
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<QUrl> base = model->server().advertisedBaseURL();
        return model->defaults().string(AppModel::networkAddressKey) == secondLink && model->isSharing() && !model->isBusy()
            && base && base->host() == secondLink;
    }));
    EXPECT_EQ(model->server().advertisedBaseURL()->host(), secondLink);
}

TEST_F(SettingsWindowRigTest, TheKeepAwakeSwitchTakesAndDropsTheSleepLockWhileSharing)
{
    test::DBusMockBuses buses;
    if (!buses.failure().isEmpty())
        GTEST_SKIP() << buses.failure().toStdString();
    AppModel::Environment environment;
    environment.makeKeepAwake = [&](const QString& reason) {
        return std::make_unique<platform::KeepAwake>(u"Corvane"_s, reason, buses.system(), buses.session());
    };
    ASSERT_NO_FATAL_FAILURE(start(std::move(environment)));
    ASSERT_NO_FATAL_FAILURE(openSettings(1));
    auto* keepAwake = window->findChild<QCheckBox*>(u"keepAwakeSwitch"_s);
    ASSERT_TRUE(keepAwake);
    const auto held = [&] { return buses.logindInhibitors().size(); };
    EXPECT_EQ(held(), 0);
    keepAwake->click();
    EXPECT_TRUE(waitUntil([&] { return held() == 1; }));
    EXPECT_EQ(buses.logindInhibitors().value(0).what, u"idle"_s);
    keepAwake->click();
    EXPECT_TRUE(waitUntil([&] { return held() == 0; }));
    EXPECT_FALSE(model->defaults().boolValue(AppModel::keepAwakeKey, true));
}

TEST_F(SettingsWindowRigTest, CheckConnectionOpensTheMainWindowWithItsSheet)
{
    // The application, its model made in the server host and started; the main window then
    // closed, and only Settings open.
    inside.emplace(*rig, NetHost::server);
    auto app = std::make_unique<CorvaneApp>(home.makeModel());
    app->openWindow(u"main"_s);
    ASSERT_TRUE(waitUntil([&] { return app->model().isSharing() && !app->model().isBusy(); }));
    app->mainWindow()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    processEvents();
    app->openWindow(u"settings"_s);
    ASSERT_TRUE(app->settingsWindow());
    EXPECT_FALSE(app->mainWindow());
    auto* check = app->settingsWindow()->findChild<QPushButton*>(u"checkConnectionButton"_s);
    ASSERT_TRUE(check);
    check->click();
    ASSERT_TRUE(app->mainWindow());
    EXPECT_TRUE(app->mainWindow()->isVisible());
    ASSERT_TRUE(waitUntil([&] {
        auto* sheet = app->mainWindow()->findChild<QDialog*>(u"connectionCheckSheet"_s);
        return sheet && sheet->isVisible();
    }));
    EXPECT_TRUE(waitUntil([&] { return !app->model().checkingConnection(); }, std::chrono::seconds(60)));
    test::run(app->model().shutdown());
    app.reset();
}

TEST_F(SettingsWindowRigTest, ABridgeAndAVethReadAsTheirKinds)
{
    // In the server host: a bridge whose name says nothing of its kind, and a veth pair.
    rig->ip(NetHost::server, {u"link"_s, u"add"_s, u"lan-br"_s, u"type"_s, u"bridge"_s});
    rig->addLinkPair(NetHost::server, u"veth-a"_s, u"veth-b"_s);
    const test::ProcessResult titles =
        rig->run(NetHost::server, QStringLiteral(CORVANE_INTERFACE_NAMES), {u"lan-br"_s, u"10.9.0.1"_s, u"veth-a"_s, u"10.9.1.1"_s});
    ASSERT_TRUE(titles.ok()) << titles.standardError.toStdString();
    EXPECT_EQ(QString::fromUtf8(titles.standardOutput).trimmed().split(u'\n'),
              (QStringList{u"Network Bridge (lan-br) \u2014 10.9.0.1"_s, u"Network Adapter (veth-a) \u2014 10.9.1.1"_s}));
}

} // namespace
} // namespace corvane::ui
