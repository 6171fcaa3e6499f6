#pragma once

// The model in the network rig as Play on TV meets it: the model's server in the server host
// sharing a folder of media fixtures, the fake TV in the TV host, and a block that holds the
// model's file-work queue so a lookup queued after it waits.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/tests/MediaServerTesting.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/netrig/NetRig.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

inline constexpr char token[] = "0123456789abcdef0123456789abcdef";
inline constexpr char otherToken[] = "fedcba9876543210fedcba9876543210";

// The pasteboard as a script: what the model did to it, in order.
class ScriptedPasteboard final : public Pasteboard {
public:
    void clearContents() override { calls << u"clear"_s; }
    void setString(const QString& text) override { calls << u"set "_s + text; }
    QStringList calls;
};

// The DIDL-Lite answer (escaped, as in the SOAP body) of a Browse that curl makes from the TV host.
inline QString browseFromTV(NetRig& rig, AppModel& model, const QString& objectID)
{
    const QString envelope =
        u"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>%1</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
        "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>"_s
            .arg(objectID);
    const QUrl control = model.server().runningURL()->resolved(QUrl(u"/upnp/content-directory/control"_s));
    std::unique_ptr<QProcess> curl = rig.start(
        NetHost::tv, u"curl"_s,
        {u"-s"_s, u"-H"_s, u"SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""_s, u"-H"_s,
         u"Content-Type: text/xml; charset=\"utf-8\""_s, u"--data-binary"_s, envelope, control.toString()});
    EXPECT_TRUE(curl->waitForFinished(60000));
    EXPECT_EQ(curl->exitCode(), 0);
    return QString::fromUtf8(curl->readAllStandardOutput());
}

// Small TCP receive buffers in one host while the returned guard lives, so that a rate-limited
// reader cannot already hold a whole test file in its socket buffers when the server cuts it.
[[nodiscard]] inline auto smallReceiveBuffers(NetRig& rig, NetHost host)
{
    const QString saved =
        QString::fromLatin1(rig.run(host, u"sysctl"_s, {u"-n"_s, u"net.ipv4.tcp_rmem"_s}).standardOutput.simplified());
    EXPECT_FALSE(saved.isEmpty());
    EXPECT_TRUE(rig.run(host, u"sysctl"_s, {u"-w"_s, u"net.ipv4.tcp_rmem=4096 16384 65536"_s}).ok());
    return qScopeGuard([&rig, host, saved] {
        if (!saved.isEmpty())
            rig.run(host, u"sysctl"_s, {u"-w"_s, u"net.ipv4.tcp_rmem="_s + saved});
    });
}

class ModelPlaybackRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        // Only the rig's IPv4 address, so the address sharing picks is known.
        rig->ip(NetHost::server, {u"-6"_s, u"address"_s, u"flush"_s, u"dev"_s, rig->server().interfaceName});
        // The test's thread stays in the server host: the model's queues, its server and the
        // TV client's request workers all start there.
        inside.emplace(*rig, NetHost::server);
        model = home.makeModel(environment);
        const QFuture<void> loaded = model->sourceAccess().load();
        ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    }
    void TearDown() override
    {
        if (tv) {
            if (HasFailure())
                std::cerr << tv->vlcLog().right(4000).toStdString();
            EXPECT_EQ(tv->violations(), QStringList());
        }
        if (model && model->isSharing())
            run(model->shutdown());
        model.reset();
        tv.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    // The bookmark files and the saved values read, as start-up does.
    void loadSubtitleState()
    {
        run(model->loadBookmarkFiles());
        model->loadPlaybackPreferences();
        model->loadCompanionFolders();
    }
    void startTV(FakeTV::Player player = FakeTV::Player::simulated)
    {
        tv = std::make_unique<FakeTV>(*rig, tvFolder.path(), FakeTV::Mode::android, player);
        tv->addSession(QString::fromLatin1(token));
        tv->set({{u"longPollHold"_s, 0.0}});
    }
    // Paired and connected to the fake TV, as after a successful connect.
    void pair(const char* sessionToken = token)
    {
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(tv->httpsOrigin()), tv->certificate().fingerprint,
                                                                     VlcKind::android, QString::fromLatin1(sessionToken)});
        VlcRemoteTestAccess::setConnectionState(model->remote(), VlcConnectionState::connected);
    }

    // VLC busy with a user operation: a reconnect the TV answers slowly, until endVLCBusy().
    void makeVLCBusy()
    {
        tv->inject(u"/longpolling"_s, {{u"delay"_s, 3.0}});
        reconnecting = model->remote().reconnect();
        ASSERT_TRUE(model->remote().isBusy());
    }
    void endVLCBusy()
    {
        run(std::move(*reconnecting));
        reconnecting.reset();
        tv->inject(u"/longpolling"_s, {});
    }

    // A saved source folder "Movies" with the given files and a folder "Extras", shared and
    // shown in the browser.
    void shareMovies(const QList<std::pair<QString, MediaFixture>>& files, double seconds = 30)
    {
        const QString folder = home.folder().mkdir(u"Movies"_s);
        for (const auto& [name, kind] : files)
            makeMediaFixture(kind, folder + u'/' + name, {.seconds = seconds, .width = 160, .height = 90});
        home.folder().mkdir(u"Movies/Extras"_s);
        const QFuture<QList<SourceBookmark>> added = model->sourceAccess().add({QUrl::fromLocalFile(folder)}, false);
        ASSERT_TRUE(waitUntil([&] { return added.isFinished(); }));
        sourceID = added.result().constFirst().id;
        run(model->startSharing());
        ASSERT_TRUE(model->isSharing());
        run(AppModelTestAccess::restoreLibrary(*model));
        model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
        run(AppModelTestAccess::loadRows(*model));
        // Every file and folder in it, also those a test put there before.
        ASSERT_EQ(model->rows().size(), QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    }
    QString idOf(const QString& name) const { return MediaLibrary::itemID(sourceID, {name}); }
    void select(const QString& name) { model->setSelectedIDs({idOf(name)}); }

    // The URLs the fake TV was asked to play, in order.
    QStringList playedURLs() const { return tv->playedURLs(); }
    QString libraryPath(const QString& name) const { return u"/library/"_s + idOf(name) + u'/' + name; }
    // While sharing runs.
    QString libraryURL(const QString& name) const
    {
        return model->server().advertisedBaseURL().value().toString() + libraryPath(name);
    }
    QSet<QString> pinned() { return MediaPreparationTestAccess::pinnedIDs(model->preparation()); }
    // Adds files of "Movies" to the queue one add at a time, in the order given.
    void queue(const QStringList& names)
    {
        for (const QString& name : names) {
            model->setFolders({FolderLocation{sourceID, sourceID, u"Movies"_s}});
            run(AppModelTestAccess::loadRows(*model));
            select(name);
            run(model->addSelectionToQueue());
        }
        ASSERT_GE(model->queueRows().size(), names.size());
    }
    // The items cvlc shows, in order, until it has shown `count` (or two minutes passed).
    QStringList itemsCVLCPlays(qsizetype count) const
    {
        QStringList seen;
        waitUntil([&] {
            const QString uri = tv->player()[u"uri"_s].toString();
            if (!uri.isEmpty() && !uri.endsWith(u".m3u"_s) && (seen.isEmpty() || seen.constLast() != uri))
                seen.append(uri);
            return seen.size() >= count;
        }, 120s);
        return seen;
    }
    // The playlist the TV was last sent, as the TV host reads it.
    QString lastPlaylist() const
    {
        const ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s, {u"-sSf"_s, playedURLs().value(playedURLs().size() - 1)});
        EXPECT_TRUE(fetched.ok()) << fetched.standardError.toStdString();
        return QString::fromUtf8(fetched.standardOutput);
    }

    ModelHome home;
    // What the model is made with; a test's fixture may fill it in its constructor.
    AppModel::Environment environment;
    TemporaryFolder tvFolder;
    std::optional<NetRig::ScopedHost> inside;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<FakeTV> tv;
    QString sourceID;
    std::optional<QCoro::Task<void>> reconnecting;
};

} // namespace corvane::test
