// The TV picker on the real model and TV client: its search key, the staleness of results,
// the single-TV selection, the choice and connect rules with a scripted search, and then the
// real DIAL search against a responder in the rig's TV host describing the fake TV, Connect
// reaching that fake TV, and the connect rule while a TV holds the share.

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/ui/tests/DialResponder.h"
#include "Corvane/ui/tv/FireTVPicker.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <stdexcept>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;
using Destination = FireTVPicker::Destination;

const NearbyFireTV livingRoom{u"uuid:living"_s, u"Living Room"_s, u"10.0.0.5"_s};
const NearbyFireTV bedroom{u"uuid:bedroom"_s, u"Bedroom"_s, u"10.0.0.6"_s};

// A search the test finishes by hand: each run waits until the test gives its result (or an
// error), and by default ends with OperationCancelled when stopped. A run that ignores its
// stop token shows what a late result does.
class ScriptedSearch {
public:
    struct Run {
        QString address;
        std::optional<QList<NearbyFireTV>> result;
        std::optional<FireTVDiscoveryError> error;
        bool foreignFailure = false; // fails with an error that is not the search's own
        bool ignoresStop = false;
        bool ended = false;
    };

    FireTVPicker::Discover discover()
    {
        return [this](QString address, std::stop_token stop) -> QCoro::Task<QList<NearbyFireTV>> {
            auto run = std::make_shared<Run>();
            run->address = address;
            run->ignoresStop = ignoreStop;
            runs.push_back(run);
            while (!run->result && !run->error && !run->foreignFailure) {
                if (stop.stop_requested() && !run->ignoresStop) {
                    run->ended = true;
                    throw OperationCancelled();
                }
                co_await QCoro::sleepFor(5ms);
            }
            run->ended = true;
            if (run->foreignFailure)
                throw std::runtime_error("recvmsg: Bad file descriptor (fd 17)");
            if (run->error)
                throw Failure<FireTVDiscoveryError>(*run->error);
            co_return *run->result;
        };
    }
    Run& last() { return *runs.back(); }

    std::vector<std::shared_ptr<Run>> runs;
    bool ignoreStop = false;
};

class FireTVPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model = home.makeModel();
        model->setSelectedAddress(u"10.0.0.2"_s);
    }
    void TearDown() override
    {
        picker.reset();
        // A search the picker stopped ends at its next wake-up: let each end, so that none is
        // left suspended.
        for (const auto& run : search.runs) {
            if (run->ignoresStop && !run->ended)
                run->result = QList<NearbyFireTV>{};
        }
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(search.runs.begin(), search.runs.end(), [](const auto& run) { return run->ended; });
        }));
        model.reset();
    }
    VlcRemote& remote() { return model->remote(); }

    void show(bool active = true)
    {
        picker = std::make_unique<FireTVPicker>(*model, remote(), active, nullptr, search.discover());
        picker->resize(300, picker->sizeHint().height());
        picker->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
        processEvents();
    }
    // Waits until the picker applied the result of the current key.
    bool settled()
    {
        return waitUntil([&] { return picker->finished() == picker->currentSearchKey(); }, 10s);
    }
    bool searching() const
    {
        return picker->progressRow()->isVisible() && !picker->searchButton()->isEnabled()
            && !picker->statusLabel()->isVisible();
    }
    QStringList popUpTexts() const
    {
        QStringList texts;
        for (int i = 0; i < picker->popUp()->count(); ++i)
            texts << picker->popUp()->itemText(i);
        return texts;
    }
    // Chooses the pop-up row as the user does.
    void activate(int row)
    {
        picker->popUp()->setCurrentIndex(row);
        Q_EMIT picker->popUp()->activated(row);
        processEvents();
    }

    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    ScriptedSearch search;
    std::unique_ptr<FireTVPicker> picker;
};

TEST_F(FireTVPickerTest, OneTVFoundIsSelectedAndAStaleListIsNeverOffered)
{
    show();
    ASSERT_EQ(search.runs.size(), 1u);
    EXPECT_EQ(search.last().address, u"10.0.0.2"_s);
    EXPECT_TRUE(searching());
    EXPECT_FALSE(picker->connectButton()->isEnabled());
    EXPECT_TRUE(picker->hintLabel()->isVisible());

    search.last().result = QList{livingRoom};
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->destination(), Destination::nearby(livingRoom.id));
    EXPECT_EQ(popUpTexts(), (QStringList{u"Choose a Fire TV…"_s, u"Living Room — 10.0.0.5"_s, QString(),
                                         u"Enter Address Manually…"_s}));
    EXPECT_EQ(picker->popUp()->currentIndex(), 1);
    EXPECT_TRUE(picker->searchButton()->isEnabled());
    EXPECT_FALSE(picker->progressRow()->isVisible());
    EXPECT_FALSE(picker->statusLabel()->isVisible());
    EXPECT_TRUE(picker->connectButton()->isEnabled());
    EXPECT_EQ(picker->address(), livingRoom.address);
    // Selected, not connected: the client was not told anything.
    EXPECT_TRUE(remote().address().isEmpty());

    // A new search: the old list is not offered while it runs.
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    processEvents();
    ASSERT_EQ(search.runs.size(), 2u);
    EXPECT_TRUE(searching());
    EXPECT_TRUE(picker->currentDevices().isEmpty());
    EXPECT_EQ(picker->displayedDestination(), Destination::choose());
    EXPECT_EQ(picker->popUp()->count(), 3);
    EXPECT_FALSE(picker->connectButton()->isEnabled());

    // The chosen TV is still there among two: the choice is kept.
    search.last().result = QList{bedroom, livingRoom};
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->destination(), Destination::nearby(livingRoom.id));
    EXPECT_EQ(picker->popUp()->currentIndex(), 2);

    // The chosen TV is gone and another single TV was found: back to "Choose a Fire TV…",
    // and the other TV is not selected in the same step.
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    processEvents();
    search.last().result = QList{bedroom};
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->destination(), Destination::choose());
    EXPECT_EQ(picker->popUp()->currentIndex(), 0);
    EXPECT_FALSE(picker->connectButton()->isEnabled());

    // Nothing found: the hint to wake the TV.
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    processEvents();
    search.last().result = QList<NearbyFireTV>{};
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_TRUE(picker->statusLabel()->isVisible());
    EXPECT_EQ(picker->statusLabel()->text(), FireTVPicker::noneFoundText);
}

TEST_F(FireTVPickerTest, NothingIsSelectedWhileVLCAsksForACode)
{
    VlcRemoteTestAccess::setPairingRequired(remote(), true);
    show();
    EXPECT_FALSE(picker->hintLabel()->isVisible());
    search.last().result = QList{livingRoom};
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->destination(), Destination::choose());
    EXPECT_EQ(picker->popUp()->count(), 4);
    // Choosing the TV now drops the pending pairing prompt.
    activate(1);
    EXPECT_EQ(picker->destination(), Destination::nearby(livingRoom.id));
    EXPECT_FALSE(remote().pairingRequired());
    EXPECT_EQ(remote().address(), livingRoom.address);
}

TEST_F(FireTVPickerTest, AResultForAnOlderKeyIsDropped)
{
    // Runs that ignore their stop token still deliver their result: it must not show.
    search.ignoreStop = true;
    show();
    ASSERT_EQ(search.runs.size(), 1u);
    ScriptedSearch::Run& first = search.last();

    // The result arrives in the same turn as the network change, before the picker renders.
    first.result = QList{livingRoom};
    model->setFireTVNetworkRevision(QUuid::createUuid());
    ASSERT_TRUE(waitUntil([&] { return first.ended && search.runs.size() == 2; }));
    processEvents();
    EXPECT_TRUE(searching());
    EXPECT_EQ(picker->finished(), std::nullopt);
    EXPECT_EQ(picker->destination(), Destination::choose());

    // A renewed revision while the second run is under way: its result is dropped too.
    ScriptedSearch::Run& second = search.last();
    model->setFireTVNetworkRevision(QUuid::createUuid());
    processEvents();
    ASSERT_EQ(search.runs.size(), 3u);
    second.result = QList{bedroom};
    ASSERT_TRUE(waitUntil([&] { return second.ended; }));
    processEvents();
    EXPECT_EQ(picker->finished(), std::nullopt);
    EXPECT_TRUE(searching());

    search.last().result = QList{livingRoom, bedroom};
    ASSERT_TRUE(settled());
    EXPECT_EQ(picker->currentDevices(), (QList{livingRoom, bedroom}));
}

TEST_F(FireTVPickerTest, OfflineInactiveAndFailedSearches)
{
    // No network revision: no search, the offline text at once, the button disabled.
    model->setFireTVNetworkRevision(std::nullopt);
    show();
    EXPECT_TRUE(search.runs.empty());
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->statusLabel()->text(), FireTVPicker::offlineText);
    EXPECT_EQ(FireTVPicker::offlineText,
              u"Connect the computer to the same network as your TV, or enter its VLC address manually."_s);
    EXPECT_FALSE(picker->searchButton()->isEnabled());

    // The network comes back with an empty selected address: the same.
    model->setSelectedAddress(QString());
    model->setFireTVNetworkRevision(QUuid::createUuid());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(search.runs.empty());

    // A failing search shows its sentence.
    model->setSelectedAddress(u"10.0.0.2"_s);
    processEvents();
    ASSERT_EQ(search.runs.size(), 1u);
    search.last().error = FireTVDiscoveryError::permissionDenied;
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->statusLabel()->text(), sentence(FireTVDiscoveryError::permissionDenied));
    EXPECT_TRUE(picker->currentDevices().isEmpty());
    // Any other failure shows the sentence for a network that could not be searched, never
    // its diagnostic text.
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    processEvents();
    ASSERT_EQ(search.runs.size(), 2u);
    search.last().foreignFailure = true;
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->statusLabel()->text(), sentence(FireTVDiscoveryError::networkUnavailable));

    // An inactive picker searches for nothing and connects nothing; it waits.
    picker.reset();
    search.runs.clear();
    show(false);
    processEvents();
    EXPECT_TRUE(search.runs.empty());
    EXPECT_TRUE(searching());
    activate(2); // "Enter Address Manually…", below the separator
    EXPECT_EQ(picker->destination(), Destination::manual());
    QTest::keyClicks(picker->addressField(), u"10.0.0.9"_s);
    processEvents();
    EXPECT_FALSE(picker->progressRow()->isVisible());
    EXPECT_FALSE(picker->connectButton()->isEnabled());
}

TEST_F(FireTVPickerTest, ManualAddressFocusPrefillAndTheBusyClient)
{
    show();
    search.last().result = QList<NearbyFireTV>{};
    ASSERT_TRUE(settled());

    activate(2); // "Enter Address Manually…", below the separator
    ASSERT_EQ(picker->destination(), Destination::manual());
    EXPECT_TRUE(picker->addressField()->isVisible());
    EXPECT_TRUE(picker->addressFocused());
    EXPECT_FALSE(picker->statusLabel()->isVisible());
    EXPECT_FALSE(picker->connectButton()->isEnabled());

    // Every keystroke reaches the client as typed; Connect uses the trimmed address.
    QTest::keyClicks(picker->addressField(), u"  10.0.0.9 "_s);
    processEvents();
    EXPECT_EQ(picker->manualAddress(), u"  10.0.0.9 "_s);
    EXPECT_EQ(remote().address(), u"  10.0.0.9 "_s);
    EXPECT_EQ(picker->address(), u"10.0.0.9"_s);
    EXPECT_TRUE(picker->connectButton()->isEnabled());

    // Mirroring starting with no receiver known: Connect is disabled for every address.
    model->setMirrorStarting(true);
    processEvents();
    EXPECT_FALSE(picker->connectButton()->isEnabled());
    model->setMirrorStarting(false);

    // A busy client: the pop-up and the field are disabled and a choice is refused.
    VlcRemoteTestAccess::setBusy(remote(), true);
    processEvents();
    EXPECT_FALSE(picker->popUp()->isEnabled());
    EXPECT_FALSE(picker->addressField()->isEnabled());
    EXPECT_FALSE(picker->connectButton()->isEnabled());
    picker->choose(Destination::choose());
    EXPECT_EQ(picker->destination(), Destination::manual());
    VlcRemoteTestAccess::setBusy(remote(), false);
    processEvents();

    activate(0);
    EXPECT_EQ(picker->destination(), Destination::choose());
    EXPECT_FALSE(picker->addressFocused());
    EXPECT_TRUE(remote().address().isEmpty());

    // Shown again while the client holds an address and no pairing: the field, prefilled.
    remote().editAddress(u"10.0.0.7"_s);
    picker.reset();
    show();
    EXPECT_EQ(picker->destination(), Destination::manual());
    EXPECT_EQ(picker->addressField()->text(), u"10.0.0.7"_s);
    EXPECT_FALSE(picker->addressFocused());
}

TEST(FireTVPickerText, NamesCannotHideTheAddress)
{
    EXPECT_EQ(FireTVPicker::itemText({u"uuid:x"_s, u"TV\u202e5.0.0.01"_s, u"10.0.0.5"_s}), u"TV5.0.0.01 — 10.0.0.5"_s);
    EXPECT_EQ(FireTVPicker::itemText({u"uuid:x"_s, u"Den\u0007\u2067TV"_s, u"fe80::2%eth0"_s}), u"DenTV — fe80::2%eth0"_s);
}

// ---- In the rig ---------------------------------------------------------------------------

// The model in the server host from the model's rig tests, searching from the host's address.
class FireTVPickerRigTest : public test::ModelPlaybackRigTest {
protected:
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        model->setSelectedAddress(rig->server().ipv4);
    }
    void TearDown() override
    {
        picker.reset();
        dial.stop();
        // A test may start the server by itself, without sharing.
        if (model)
            test::runFileWork(*model, [server = &model->server()] { server->stop(); });
        ModelPlaybackRigTest::TearDown();
    }

    // The fake TV and, in the same host, a DIAL responder whose description names it.
    void startTVWithResponder()
    {
        startTV();
        dial.start(*rig, u"Living Room"_s);
    }

    void show()
    {
        picker = std::make_unique<FireTVPicker>(*model, model->remote(), true);
        picker->resize(300, picker->sizeHint().height());
        picker->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
        processEvents();
    }
    bool settled()
    {
        return waitUntil([&] { return picker->finished() == picker->currentSearchKey(); }, 60s);
    }

    test::DialResponder dial;
    std::unique_ptr<FireTVPicker> picker;
};

TEST_F(FireTVPickerRigTest, FindsTheTVSelectsItAndConnectsOnlyOnConnect)
{
    startTVWithResponder();
    ASSERT_FALSE(HasFailure());
    show();
    EXPECT_TRUE(picker->progressRow()->isVisible());
    EXPECT_FALSE(picker->searchButton()->isEnabled());

    // The network changes while the first search runs: that search's result is never applied,
    // the search for the new revision's is.
    const FireTVPicker::Search first = picker->currentSearchKey();
    const QUuid renewed = QUuid::createUuid();
    model->setFireTVNetworkRevision(renewed);
    processEvents();
    EXPECT_TRUE(picker->progressRow()->isVisible());
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_NE(picker->finished(), first);
    EXPECT_EQ(picker->finished()->network, renewed);
    ASSERT_EQ(picker->currentDevices().size(), 1) << picker->searchError().value_or(QString()).toStdString();
    const NearbyFireTV found = picker->currentDevices().constFirst();
    EXPECT_EQ(found.name, u"Living Room"_s);
    EXPECT_EQ(found.address, rig->tv().ipv4);
    EXPECT_EQ(picker->destination(), Destination::nearby(found.id));
    EXPECT_EQ(picker->popUp()->currentText(), u"Living Room — "_s + rig->tv().ipv4);
    EXPECT_TRUE(picker->searchButton()->isEnabled());
    EXPECT_TRUE(picker->connectButton()->isEnabled());
    // Found and selected, but nothing was sent to the TV.
    test::spin(300ms);
    EXPECT_TRUE(tv->log().isEmpty()) << QJsonDocument(tv->log()).toJson().toStdString();

    QTest::mouseClick(picker->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !tv->log().isEmpty(); }, 30s));
    ASSERT_TRUE(waitUntil([&] { return !model->remote().isBusy(); }, 30s));
    // A TV that is not the saved one asks to be trusted.
    EXPECT_TRUE(model->remote().trustRequest().has_value());

    // The responder is gone: the next search finds nothing and the choice returns.
    dial.stop();
    model->remote().cancelTrust();
    processEvents();
    ASSERT_TRUE(picker->searchButton()->isEnabled());
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    processEvents();
    EXPECT_TRUE(picker->progressRow()->isVisible());
    ASSERT_TRUE(settled());
    processEvents();
    EXPECT_EQ(picker->statusLabel()->text(), FireTVPicker::noneFoundText);
    EXPECT_EQ(picker->destination(), Destination::choose());
    EXPECT_FALSE(picker->connectButton()->isEnabled());
}

TEST_F(FireTVPickerRigTest, WhileATVHoldsTheShareOnlyThatHostMayBeConnected)
{
    rig->addSecondTV();
    const QString shared = home.folder().mkdir(u"Shared"_s);
    {
        QFile file(shared + u"/clip.mp4"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(64 * 1024, 'x'));
    }
    MediaLibrary& library = model->library();
    library.add(QUrl::fromLocalFile(shared), u"root"_s);
    library.browse(u"root"_s, 0, 0, false, {});
    const QString id = MediaLibrary::itemID(u"root"_s, {u"clip.mp4"_s});
    test::runFileWork(*model, [server = &model->server(), address = rig->server().ipv4] { server->start(address); });
    ASSERT_TRUE(waitUntil([&] { return model->server().isRunning(); }));

    model->setFireTVNetworkRevision(std::nullopt); // no search needed here
    show();
    picker->popUp()->setCurrentIndex(picker->popUp()->count() - 1);
    Q_EMIT picker->popUp()->activated(picker->popUp()->count() - 1);
    processEvents();
    ASSERT_EQ(picker->destination(), Destination::manual());

    const QString tvHost = rig->tv().ipv4;
    const QString otherHost = rig->secondTV().ipv4;
    const auto connectable = [&](const QString& text) {
        picker->addressField()->clear();
        QTest::keyClicks(picker->addressField(), text);
        processEvents();
        return picker->connectButton()->isEnabled();
    };
    // No TV holds the share: any address may be tried.
    EXPECT_TRUE(connectable(otherHost));

    // The TV host streams a file and so holds the share.
    const test::ProcessResult streamed = rig->run(test::NetHost::tv, u"curl"_s,
        {u"-sSf"_s, u"-o"_s, u"/dev/null"_s, model->server().mediaURL(id).toString()});
    ASSERT_TRUE(streamed.ok()) << streamed.standardError.toStdString();
    ASSERT_EQ(model->server().currentReceiverAddress(), tvHost);

    const struct {
        QString address;
        bool allowed;
    } cases[] = {
        {tvHost, true},
        {tvHost + u":8080"_s, true},
        {u"https://"_s + tvHost + u":9443"_s, true},
        {u"http://"_s + tvHost, true},
        {otherHost, false},
        {otherHost + u":8080"_s, false},
        {u"ftp://"_s + tvHost, false},
        {u"not an address"_s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connectable(c.address), c.allowed) << c.address.toStdString();

    // Connect for another host does nothing, even from the field's Return.
    connectable(otherHost);
    QTest::keyClick(picker->addressField(), Qt::Key_Return);
    test::spin(200ms);
    EXPECT_FALSE(model->remote().isBusy());
    EXPECT_EQ(model->remote().connectionState(), VlcConnectionState::unpaired);
}

} // namespace
} // namespace corvane::ui
