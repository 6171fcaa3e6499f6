// Building the model in a private home: what it makes, what it reads and what it writes.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"

#include "tests/support/MediaFixtures.h"

#include <QCoro/QCoroFuture>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// Builds the application model in a fresh private home and checks what construction alone does to
// stores, preferences, storage limit and server name. Each test first puts files or a bus in
// place, because the checks read most results straight after makeModel() returns. Preferences on
// disk are the state that passes from one model to the next. The naming tests also run a private
// D-Bus daemon with a mock service, so the host's real system bus plays no part.
class ModelConstructionTest : public ::testing::Test {
protected:
    ModelHome home;
};

TEST_F(ModelConstructionTest, TheStoresAreMadeWithoutReadingTheirFiles)
{
    // A bookmark file that cannot be read: made, a store reports it only when loaded.
    const QString storeFolder = home.folder().mkdir(u"home/.local/share/com.vossikhq.Corvane"_s);
    // Written before the model exists, so a constructor that read the file would have bad JSON to
    // trip over.
    home.folder().write(u"home/.local/share/com.vossikhq.Corvane/SourceBookmarks.json"_s, "{not json", 0600);
    const auto model = home.makeModel();
    for (SourceAccess* store : {&model->sourceAccess(), &model->favoriteAccess(), &model->companionAccess()}) {
        EXPECT_TRUE(store->records().isEmpty());
        EXPECT_TRUE(store->storageError().isEmpty());
    }
    EXPECT_FALSE(QFile::exists(storeFolder + u"/FavoriteBookmarks.json"_s));
    EXPECT_FALSE(model->server().isRunning());
    // Loading is asynchronous, so the error is checked only after the future has finished.
    const QFuture<void> loaded = model->sourceAccess().load();
    ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    EXPECT_FALSE(model->sourceAccess().storageError().isEmpty());

    // The initial fields.
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->statusMessage(), u"Add files or folders to begin."_s);
    EXPECT_EQ(model->preparationStatus(), u"idle"_s);
    EXPECT_TRUE(model->showTVInspector());
    EXPECT_EQ(model->sidebarSelection(), u"library"_s);
    EXPECT_TRUE(model->fireTVNetworkRevision().has_value());
    EXPECT_EQ(model->selectedAddress(), QString());
    EXPECT_FALSE(model->keepMacAwake());
}

TEST_F(ModelConstructionTest, TheServerIdentityIsWrittenOnceAndReused)
{
    QString first;
    {
        // The inner scope destroys the first model before the file is read, so the second can only
        // match through what was saved.
        const auto model = home.makeModel();
        first = model->server().uuid();
        EXPECT_FALSE(QUuid::fromString(first).isNull());
        // 36 characters are 32 hex digits and 4 hyphens. The length rules out the braced form,
        // which QUuid::fromString would also accept.
        EXPECT_EQ(first.size(), 36);
    }
    QFile file(home.preferencesFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_TRUE(stored.contains("<key>MediaServerUUID</key>"));
    EXPECT_TRUE(stored.contains(first.toUtf8()));
    file.close();

    const auto again = home.makeModel();
    EXPECT_EQ(again->server().uuid(), first);
}

TEST_F(ModelConstructionTest, TheSavedSettingsAreReadByKind)
{
    // The byte count is the GiB figure times 2^30: 20 * 1073741824 = 21474836480.
    struct Case {
        const char* name;
        std::optional<QString> stored; // the plist value element, none: the key is absent
        int giB;
        qint64 bytes;
    };
    // 50 is itself a valid choice, as the next test shows, so the text and real rows fall back to
    // 20 because of their plist type, not their value.
    const Case cases[] = {
        {"absent", std::nullopt, 20, 21474836480},
        {"an integer outside the choices", u"<integer>7</integer>"_s, 20, 21474836480},
        {"the text 50", u"<string>50</string>"_s, 20, 21474836480},
        {"a real 50", u"<real>50</real>"_s, 20, 21474836480},
        {"200", u"<integer>200</integer>"_s, 200, 214748364800},
        {"5", u"<integer>5</integer>"_s, 5, 5368709120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These two keys accompany every case, to show that a rejected limit leaves the other
        // settings readable.
        QList<std::pair<QString, QString>> entries = {{u"KeepMacAwake"_s, u"<true/>"_s},
                                                      {u"NetworkAddress"_s, u"<string>10.0.0.7</string>"_s}};
        if (c.stored)
            entries.append({u"PreparedStorageLimitGiB"_s, *c.stored});
        home.writePreferences(entries);
        const auto model = home.makeModel();
        EXPECT_EQ(model->preparedStorageLimitGiB(), c.giB);
        EXPECT_EQ(model->preparation().storage().limitBytes, c.bytes);
        EXPECT_TRUE(model->keepMacAwake());
        EXPECT_EQ(model->selectedAddress(), u"10.0.0.7"_s);
        // Reading the settings writes none of them back.
        EXPECT_EQ(model->defaults().object(u"PreparedStorageLimitGiB"_s).isValid(), c.stored.has_value());
    }
}

TEST_F(ModelConstructionTest, ChoosingAStorageLimitSavesItAndPublishesTheTrimmedState)
{
    const auto model = home.makeModel();
    model->setPreparedStorageLimitGiB(50);
    model->setPreparedStorageLimitGiB(5);
    EXPECT_EQ(model->preparedStorageLimitGiB(), 5);
    // The first choice's answer comes after the second choice and is dropped.
    ASSERT_TRUE(waitUntil([&] { return model->preparedStorage() && model->preparedStorage()->limitBytes == (5LL << 30); }));
    // Leaves time for a late answer to the 50 GiB choice to arrive. Without the wait, the next
    // check could pass before a stale answer overwrote the state.
    spin(200ms);
    EXPECT_EQ(model->preparedStorage()->limitBytes, 5LL << 30);
    EXPECT_EQ(model->defaults().object(u"PreparedStorageLimitGiB"_s), QVariant(qint64(5)));
    EXPECT_EQ(model->preparation().storage().limitBytes, 5LL << 30);
}

// A system bus of the test's own with hostnamed's stand-in from python3-dbusmock on it.
class FakeHostnamed {
public:
    // waitForStarted() confirms only that each process launched, not that the bus listens or the
    // mock owns its name; setPrettyHostname() covers that gap by retrying.
    explicit FakeHostnamed(const ModelHome& home) : m_address(home.systemBusAddress())
    {
        // --nofork keeps the daemon as this QProcess's own child, so the destructor can stop it.
        // --address replaces the listening address from the session configuration.
        m_bus.start(u"dbus-daemon"_s, {u"--session"_s, u"--nofork"_s, u"--nopidfile"_s, u"--address="_s + m_address});
        if (!m_bus.waitForStarted())
            throw std::runtime_error("dbus-daemon did not start");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set for the child only: dbusmock's --system then connects to the private bus instead of
        // the machine's.
        environment.insert(u"DBUS_SYSTEM_BUS_ADDRESS"_s, m_address);
        m_mock.setProcessEnvironment(environment);
        m_mock.start(u"/usr/bin/python3"_s, {u"-m"_s, u"dbusmock"_s, u"--system"_s, u"org.freedesktop.hostname1"_s,
                                             u"/org/freedesktop/hostname1"_s, u"org.freedesktop.hostname1"_s});
        if (!m_mock.waitForStarted())
            throw std::runtime_error("dbusmock did not start");
    }
    ~FakeHostnamed()
    {
        // The mock goes first, while its bus is still up. Each process gets 5 s to end by itself
        // before it is killed.
        for (QProcess* process : {&m_mock, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Publishes PrettyHostname (once the mock has its name on the bus).
    bool setPrettyHostname(const QString& name)
    {
        // The bus and the mock start in the background: try until both answer.
        const QString connection = u"fake-hostnamed-control"_s;
        bool done = false;
        // The pauses alone allow about 10 s (200 * 50 ms); time spent in calls comes on top.
        for (int attempt = 0; attempt < 200 && !done; ++attempt) {
            {
                // The inner block releases this handle before the connection is dropped by name
                // below.
                QDBusConnection bus = QDBusConnection::connectToBus(m_address, connection);
                QDBusMessage call = QDBusMessage::createMethodCall(
                    u"org.freedesktop.hostname1"_s, u"/org/freedesktop/hostname1"_s, u"org.freedesktop.DBus.Mock"_s,
                    u"AddProperty"_s);
                // QDBusVariant makes the value travel as a D-Bus variant, which AddProperty
                // expects, rather than as a plain string.
                call << u"org.freedesktop.hostname1"_s << u"PrettyHostname"_s << QVariant::fromValue(QDBusVariant(name));
                // An error reply, such as the one for a name nobody owns yet, counts as a failed
                // attempt.
                done = bus.isConnected() && bus.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
            }
            // Qt keeps connections by name, so without this the next attempt would get the same
            // failed connection back.
            QDBusConnection::disconnectFromBus(connection);
            if (!done)
                QThread::msleep(50);
        }
        return done;
    }

private:
    QString m_address;
    QProcess m_bus;
    QProcess m_mock;
};

TEST_F(ModelConstructionTest, TheServerIsNamedAfterTheComputer)
{
    EXPECT_EQ(AppModel::friendlyName({}), u"Corvane \u2014 Computer"_s);
    EXPECT_EQ(AppModel::friendlyName(u"Studio"_s), u"Corvane \u2014 Studio"_s);

    // No hostnamed on the bus: the host name.
    {
        // Runs before the fake starts, since both use the home's bus address.
        const auto model = home.makeModel();
        EXPECT_EQ(model->server().name(), AppModel::friendlyName(QSysInfo::machineHostName()));
    }
    FakeHostnamed hostnamed(home);
    // The property must be published before the model is built, as the server name is checked
    // right after construction.
    ASSERT_TRUE(hostnamed.setPrettyHostname(u"Anna\u2019s Laptop"_s));
    const auto model = home.makeModel();
    EXPECT_EQ(model->server().name(), u"Corvane \u2014 Anna\u2019s Laptop"_s);
}

TEST_F(ModelConstructionTest, AnEmptyPrettyNameFallsBackToTheHostName)
{
    FakeHostnamed hostnamed(home);
    // A null QString is sent as an empty D-Bus string, so here the service answers with an empty
    // name, unlike the case where no service is present.
    ASSERT_TRUE(hostnamed.setPrettyHostname(QString()));
    const auto model = home.makeModel();
    EXPECT_EQ(model->server().name(), AppModel::friendlyName(QSysInfo::machineHostName()));
}

} // namespace
} // namespace corvane::test
