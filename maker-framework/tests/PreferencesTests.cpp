#include "maker-framework/PropertyList.h"
#include "maker-framework/UserDefaults.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace vossik;
using corvane::test::TemporaryFolder;

namespace {

const QString identifier = QStringLiteral("com.vossikhq.Corvane");
const QString unverifiedLine =
    QStringLiteral("A preference change could not be verified; its previous values were restored where possible.");

struct stat statOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_ino = 0;
    return info;
}

// Makes every file write beyond `bytes` fail (EFBIG) for one scope; works for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

int logLinesMentioning(const QString& text)
{
    return static_cast<int>(VossikDiagnostics::shared().text().count(text));
}

class VossikPreferencesTest : public ::testing::Test {
protected:
    QString folder() const { return m_folder.path() + QStringLiteral("/config"); }
    QString file() const { return folder() + QLatin1Char('/') + identifier + QStringLiteral(".plist"); }

    TemporaryFolder m_folder;
    VossikPreferences m_preferences{identifier, folder()};
};

} // namespace

TEST_F(VossikPreferencesTest, TypedReadsCoerceStoredValuesAndKeepTheirKinds)
{
    const QDateTime date(QDate(2026, 3, 4), QTime(17, 5, 9), QTimeZone::utc());
    ASSERT_TRUE(m_preferences.setValues({
        {QStringLiteral("YES"), QStringLiteral("YES")},
        {QStringLiteral("No"), QStringLiteral("No")},
        {QStringLiteral("Two"), QStringLiteral("2")},
        {QStringLiteral("n2"), 2},
        {QStringLiteral("n3"), 3},
        {QStringLiteral("true"), true},
        {QStringLiteral("date"), date},
        {QStringLiteral("1.5"), QStringLiteral("1.5")},
        {QStringLiteral("abc"), QStringLiteral("abc")},
        {QStringLiteral("inf"), QStringLiteral("inf")},
        {QStringLiteral("space1"), QStringLiteral(" 1")},
        {QStringLiteral("hex"), QStringLiteral("0x1p3")},
        {QStringLiteral("huge"), QStringLiteral("1e400")},
        {QStringLiteral("2.9"), 2.9},
        {QStringLiteral("-2.9"), -2.9},
        {QStringLiteral("1e19"), 1e19},
        {QStringLiteral("2^53+1"), qlonglong(9007199254740993LL)},
        {QStringLiteral("dict"), QVariantMap{{QStringLiteral("a"), 1}}},
        {QStringLiteral("data"), QByteArray("raw")},
    }));
    // Read through a second store, so the values come back from the file.
    const VossikPreferences p(identifier, folder());

    EXPECT_TRUE(p.boolValue(QStringLiteral("YES"), false));
    EXPECT_FALSE(p.boolValue(QStringLiteral("No"), true));
    EXPECT_TRUE(p.boolValue(QStringLiteral("Two"), true));
    EXPECT_FALSE(p.boolValue(QStringLiteral("Two"), false));
    EXPECT_TRUE(p.boolValue(QStringLiteral("n2"), false));
    EXPECT_FALSE(p.boolValue(QStringLiteral("date"), false));
    EXPECT_TRUE(p.boolValue(QStringLiteral("absent"), true));

    EXPECT_EQ(p.string(QStringLiteral("n3"), {}), QStringLiteral("3"));
    EXPECT_EQ(p.string(QStringLiteral("true"), {}), QStringLiteral("1"));
    EXPECT_EQ(p.string(QStringLiteral("2.9"), {}), QStringLiteral("2.9"));
    EXPECT_EQ(p.string(QStringLiteral("date"), QStringLiteral("d")), QStringLiteral("d"));

    EXPECT_EQ(p.doubleValue(QStringLiteral("1.5"), 0), 1.5);
    EXPECT_EQ(p.doubleValue(QStringLiteral("abc"), -1), -1);
    EXPECT_EQ(p.doubleValue(QStringLiteral("inf"), -1), -1);
    EXPECT_EQ(p.doubleValue(QStringLiteral("space1"), -1), -1);
    EXPECT_EQ(p.doubleValue(QStringLiteral("huge"), -1), -1);
    EXPECT_EQ(p.doubleValue(QStringLiteral("hex"), -1), 8);
    EXPECT_EQ(p.doubleValue(QStringLiteral("n2"), -1), 2);

    EXPECT_EQ(p.integer(QStringLiteral("2.9"), 0), 2);
    EXPECT_EQ(p.integer(QStringLiteral("-2.9"), 0), -2);
    EXPECT_EQ(p.integer(QStringLiteral("1e19"), 5), 5);
    EXPECT_EQ(p.integer(QStringLiteral("absent"), 7), 7);
    EXPECT_EQ(p.integer(QStringLiteral("1.5"), 0), 1);
    EXPECT_EQ(p.integer(QStringLiteral("true"), 0), 1);
    EXPECT_EQ(p.integer(QStringLiteral("2^53+1"), 0), 9007199254740993LL);

    EXPECT_EQ(p.dictionary(QStringLiteral("dict")).toMap().value(QStringLiteral("a")).toInt(), 1);
    EXPECT_FALSE(p.dictionary(QStringLiteral("data")).isValid());
    EXPECT_EQ(p.data(QStringLiteral("data")).toByteArray(), QByteArray("raw"));
    EXPECT_FALSE(p.data(QStringLiteral("abc")).isValid());

    EXPECT_EQ(p.object(QStringLiteral("date")).typeId(), QMetaType::QDateTime);
    EXPECT_EQ(p.object(QStringLiteral("date")).toDateTime(), date);
    EXPECT_EQ(p.object(QStringLiteral("true")).typeId(), QMetaType::Bool);
    EXPECT_EQ(p.object(QStringLiteral("n2")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(p.object(QStringLiteral("2.9")).typeId(), QMetaType::Double);
}

TEST_F(VossikPreferencesTest, RegisteredDefaultsServeTypedReadsOnly)
{
    m_preferences.registerDefaults({{QStringLiteral("Flag"), true}, {QStringLiteral("Count"), 3}});
    m_preferences.registerDefaults({{QStringLiteral("Count"), QStringLiteral("4")}});
    EXPECT_TRUE(m_preferences.boolValue(QStringLiteral("Flag"), false));
    EXPECT_EQ(m_preferences.integer(QStringLiteral("Count"), 0), 4);
    EXPECT_FALSE(m_preferences.object(QStringLiteral("Flag")).isValid());
    EXPECT_TRUE(m_preferences.storedValues({QStringLiteral("Flag"), QStringLiteral("Count")}).isEmpty());
    EXPECT_EQ(m_preferences.exportSettings({QStringLiteral("Flag")}), plist::toXML(QVariantMap()));

    ASSERT_TRUE(m_preferences.set(QStringLiteral("Flag"), false));
    EXPECT_FALSE(m_preferences.boolValue(QStringLiteral("Flag"), true));
}

TEST_F(VossikPreferencesTest, BatchesAreValidatedWholeAndWriteOnlyChanges)
{
    ASSERT_TRUE(m_preferences.set(QStringLiteral("Name"), QStringLiteral("first")));
    const struct stat before = statOf(file());
    ASSERT_NE(before.st_ino, 0u);

    // An unchanged value (also as another number type) writes nothing.
    ASSERT_TRUE(m_preferences.set(QStringLiteral("Name"), QStringLiteral("first")));
    ASSERT_TRUE(m_preferences.set(QStringLiteral("Count"), 1));
    const struct stat written = statOf(file());
    ASSERT_TRUE(m_preferences.set(QStringLiteral("Count"), true));
    EXPECT_EQ(statOf(file()).st_ino, written.st_ino);

    const int linesBefore = logLinesMentioning(unverifiedLine);
    const QString key1024 = QString(512, QChar(0xE9)); // two UTF-8 bytes each
    struct Case {
        QVariantMap batch;
        bool accepted;
    };
    const Case cases[] = {
        {{{QStringLiteral("Valid"), 1}, {QString(), 2}}, false},
        {{{QStringLiteral("Valid"), 1}, {key1024 + QLatin1Char('x'), 2}}, false},
        {{{QStringLiteral("Valid"), 1}, {QStringLiteral("Point"), QPoint(1, 2)}}, false},
        {{{QStringLiteral("Valid"), 1}, {QStringLiteral("Control"), QStringLiteral("a\x01")}}, false},
        {{{QStringLiteral("Valid"), 1}, {key1024, 2}}, true},
    };
    for (const Case& c : cases) {
        const struct stat current = statOf(file());
        EXPECT_EQ(m_preferences.setValues(c.batch), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(statOf(file()).st_ino, current.st_ino);
            EXPECT_FALSE(m_preferences.object(QStringLiteral("Valid")).isValid());
        }
    }
    EXPECT_EQ(m_preferences.integer(key1024, 0), 2);
    EXPECT_EQ(logLinesMentioning(unverifiedLine), linesBefore);

    // An empty text removes the key.
    ASSERT_TRUE(m_preferences.set(QStringLiteral("Name"), QString()));
    EXPECT_FALSE(m_preferences.object(QStringLiteral("Name")).isValid());
    EXPECT_FALSE(VossikPreferences(identifier, folder()).object(QStringLiteral("Name")).isValid());
}

TEST_F(VossikPreferencesTest, FilesArePrivateWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(0277)}) {
        const mode_t old = ::umask(mask);
        const QString nested = m_folder.path() + QStringLiteral("/mask%1/deeper").arg(mask);
        const bool written = VossikPreferences(identifier, nested).set(QStringLiteral("Key"), 1);
        ::umask(old);
        ASSERT_TRUE(written);
        EXPECT_EQ(statOf(m_folder.path() + QStringLiteral("/mask%1").arg(mask)).st_mode & 07777, 0700u);
        EXPECT_EQ(statOf(nested).st_mode & 07777, 0700u);
        EXPECT_EQ(statOf(nested + QLatin1Char('/') + identifier + QStringLiteral(".plist")).st_mode & 07777, 0600u);
        EXPECT_EQ(statOf(nested + QLatin1Char('/') + identifier + QStringLiteral(".plist.lock")).st_mode & 07777, 0600u);
        EXPECT_EQ(QDir(nested).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file is left";
    }
}

TEST_F(VossikPreferencesTest, AFailedFlushLeavesThePreviousValues)
{
    ASSERT_TRUE(m_preferences.setValues({{QStringLiteral("A"), QStringLiteral("old")}, {QStringLiteral("B"), 1}}));
    const int linesBefore = logLinesMentioning(unverifiedLine);
    {
        const FileSizeLimit noRoom(1);
        EXPECT_FALSE(m_preferences.setValues({{QStringLiteral("A"), QStringLiteral("new")}, {QStringLiteral("C"), 3}}));
        try {
            m_preferences.importSettings(plist::toXML(QVariantMap{{QStringLiteral("A"), QStringLiteral("imported")}}),
                                         {QStringLiteral("A")});
            ADD_FAILURE() << "import reported success";
        } catch (const VossikError& error) {
            EXPECT_EQ(error, VossikError::storage(QStringLiteral(
                                 "The settings could not be saved. Their previous values were restored where possible.")));
        }
        try {
            m_preferences.resetSettings({QStringLiteral("B")});
            ADD_FAILURE() << "reset reported success";
        } catch (const VossikError& error) {
            EXPECT_EQ(error, VossikError::storage(QStringLiteral(
                                 "The settings could not be reset. Their previous values were restored where possible.")));
        }
    }
    EXPECT_EQ(logLinesMentioning(unverifiedLine), linesBefore + 3);
    const VossikPreferences fresh(identifier, folder());
    EXPECT_EQ(fresh.string(QStringLiteral("A"), {}), QStringLiteral("old"));
    EXPECT_EQ(fresh.integer(QStringLiteral("B"), 0), 1);
    EXPECT_FALSE(fresh.object(QStringLiteral("C")).isValid());
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file is left";
}

TEST_F(VossikPreferencesTest, AReadBackMismatchPutsBackOnlyKeysStillHoldingOurValue)
{
    ASSERT_TRUE(m_preferences.setValues({{QStringLiteral("A"), QStringLiteral("a0")}, {QStringLiteral("B"), QStringLiteral("b0")}}));
    // A writer that ignores the lock changes A between our write and our read-back.
    m_preferences.domain()->setAfterWriteHook([this] {
        QFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(plist::toXML(QVariantMap{{QStringLiteral("A"), QStringLiteral("theirs")},
                                           {QStringLiteral("B"), QStringLiteral("b1")},
                                           {QStringLiteral("Other"), 9}}));
    });
    EXPECT_FALSE(m_preferences.setValues({{QStringLiteral("A"), QStringLiteral("a1")}, {QStringLiteral("B"), QStringLiteral("b1")}}));
    m_preferences.domain()->setAfterWriteHook({});

    const VossikPreferences fresh(identifier, folder());
    EXPECT_EQ(fresh.string(QStringLiteral("A"), {}), QStringLiteral("theirs")); // newer than ours: kept
    EXPECT_EQ(fresh.string(QStringLiteral("B"), {}), QStringLiteral("b0"));     // ours: put back
    EXPECT_EQ(fresh.integer(QStringLiteral("Other"), 0), 9);
}

TEST_F(VossikPreferencesTest, AnUnreadableFileFailsReadsAndIsSetAsideByTheNextWrite)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    QFile broken(file());
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<plist version=\"1.0\"><dict><key>A</key>");
    broken.close();

    EXPECT_FALSE(m_preferences.object(QStringLiteral("A")).isValid());
    EXPECT_EQ(m_preferences.integer(QStringLiteral("A"), 4), 4);
    EXPECT_FALSE(m_preferences.synchronize());
    try {
        m_preferences.storedValues({QStringLiteral("A")});
        ADD_FAILURE() << "an unreadable domain was read";
    } catch (const VossikError& error) {
        EXPECT_EQ(error, VossikError::storage(QStringLiteral("The saved privacy settings could not be read.")));
    }

    ASSERT_TRUE(m_preferences.set(QStringLiteral("A"), 1));
    EXPECT_EQ(m_preferences.integer(QStringLiteral("A"), 0), 1);
    EXPECT_TRUE(m_preferences.synchronize());
    QFile aside(file() + QStringLiteral(".unreadable"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("<plist version=\"1.0\"><dict><key>A</key>"));
}

TEST_F(VossikPreferencesTest, ExportImportAndResetKeepTheirLimits)
{
    const QString protectedSelection = QStringLiteral("This selection contains protected settings.");
    const QString unsupported = QStringLiteral("This settings file contains unsupported keys.");
    const auto expectError = [](const auto& action, const VossikError& expected) {
        try {
            action();
            ADD_FAILURE() << "no error; expected " << expected.what();
        } catch (const VossikError& error) {
            EXPECT_EQ(error, expected) << error.what();
        }
    };

    ASSERT_TRUE(m_preferences.setValues({{QStringLiteral("CheckUpdatesAtStartup"), false},
                                         {QStringLiteral("ShowDebugMenu"), true},
                                         {QStringLiteral("Stamp"), QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc())},
                                         {QStringLiteral("SoftwareUpdateLastMsg"), QStringLiteral("Checked.")}}));
    EXPECT_EQ(m_preferences.exportSettings({}), plist::toXML(QVariantMap()));
    for (const QString& refused : {QStringLiteral("SoftwareUpdateLastMsg"), QStringLiteral("Vossik.Activity.Consent.v1")}) {
        expectError([&] { m_preferences.exportSettings({QStringLiteral("ShowDebugMenu"), refused}); },
                    VossikError::invalid(protectedSelection));
        expectError([&] { m_preferences.resetSettings({refused}); }, VossikError::invalid(protectedSelection));
    }

    const QSet<QString> transferable{QStringLiteral("CheckUpdatesAtStartup"), QStringLiteral("ShowDebugMenu"),
                                     QStringLiteral("Stamp"), QStringLiteral("NeverStored")};
    const QByteArray exported = m_preferences.exportSettings(transferable);
    VossikPreferences other(identifier, m_folder.path() + QStringLiteral("/other"));
    other.importSettings(exported, transferable);
    EXPECT_EQ(other.object(QStringLiteral("CheckUpdatesAtStartup")).typeId(), QMetaType::Bool);
    EXPECT_EQ(other.object(QStringLiteral("Stamp")), m_preferences.object(QStringLiteral("Stamp")));
    EXPECT_FALSE(other.object(QStringLiteral("NeverStored")).isValid());
    EXPECT_FALSE(other.object(QStringLiteral("SoftwareUpdateLastMsg")).isValid());

    // The size limit: 2,000,000 bytes pass, one more is refused before parsing.
    const QByteArray frame = plist::toXML(QVariantMap{{QStringLiteral("ShowDebugMenu"), QString()}});
    const qsizetype padding = VossikPreferences::maximumImportBytes - frame.size();
    const QByteArray atLimit = plist::toXML(QVariantMap{{QStringLiteral("ShowDebugMenu"), QString(padding, QLatin1Char('y'))}});
    ASSERT_EQ(atLimit.size(), VossikPreferences::maximumImportBytes);
    other.importSettings(atLimit, transferable);
    EXPECT_EQ(other.string(QStringLiteral("ShowDebugMenu"), {}).size(), padding);
    expectError([&] { other.importSettings(atLimit + ' ', transferable); }, VossikError::invalid(unsupported));

    const QByteArray refusedImports[] = {
        plist::toXML(QVariantList{1}),
        plist::toXML(QVariantMap{{QStringLiteral("Unlisted"), 1}}),
        plist::toXML(QVariantMap{{QStringLiteral("SoftwareUpdateLastMsg"), QStringLiteral("x")}}),
    };
    const QSet<QString> generous = transferable + QSet<QString>{QStringLiteral("SoftwareUpdateLastMsg")};
    for (const QByteArray& data : refusedImports)
        expectError([&] { other.importSettings(data, generous); }, VossikError::invalid(unsupported));
    EXPECT_THROW(other.importSettings("not a property list", transferable), PropertyListError);

    // An empty text in an imported file removes its key.
    other.importSettings(plist::toXML(QVariantMap{{QStringLiteral("ShowDebugMenu"), QString()}}), transferable);
    EXPECT_FALSE(other.object(QStringLiteral("ShowDebugMenu")).isValid());

    m_preferences.resetSettings({QStringLiteral("ShowDebugMenu"), QStringLiteral("NeverStored")});
    EXPECT_FALSE(m_preferences.object(QStringLiteral("ShowDebugMenu")).isValid());
    EXPECT_TRUE(m_preferences.object(QStringLiteral("CheckUpdatesAtStartup")).isValid());
}

TEST_F(VossikPreferencesTest, InMemoryStoreNeverTouchesTheDisk)
{
    VossikPreferences memory(identifier, PreferenceDomain::InMemory{{{QStringLiteral("Start"), 5}}});
    EXPECT_EQ(memory.integer(QStringLiteral("Start"), 0), 5);
    EXPECT_TRUE(memory.set(QStringLiteral("Added"), QStringLiteral("x")));
    EXPECT_EQ(memory.storedValues({QStringLiteral("Added"), QStringLiteral("Missing")}).size(), 1);
    EXPECT_TRUE(memory.synchronize());
    EXPECT_FALSE(memory.set(QStringLiteral("Bad"), QPoint()));
    EXPECT_TRUE(memory.domain()->filePath().isEmpty());
}

TEST_F(VossikPreferencesTest, TheApplicationsUserDefaultsShareTheDomain)
{
    UserDefaults defaults(m_preferences.domain());
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    ASSERT_TRUE(defaults.setValues({{QStringLiteral("KeepMacAwake"), true},
                                    {QStringLiteral("NetworkAddress"), QString()},
                                    {QStringLiteral("PreparedStorageLimitGiB"), 50},
                                    {QStringLiteral("PlaybackQueue"), QByteArray("{\"version\":1}")},
                                    {QStringLiteral("CompanionFolders"), QVariantList{QStringLiteral("a")}},
                                    {QStringLiteral("When"), when}}));
    ASSERT_TRUE(m_preferences.set(QStringLiteral("ShowDebugMenu"), true));

    const UserDefaults reader(identifier, folder());
    EXPECT_TRUE(reader.boolValue(QStringLiteral("KeepMacAwake")));
    EXPECT_TRUE(reader.object(QStringLiteral("NetworkAddress")).isValid()) << "an empty text is kept";
    EXPECT_EQ(reader.integer(QStringLiteral("PreparedStorageLimitGiB"), 20), 50);
    EXPECT_EQ(reader.data(QStringLiteral("PlaybackQueue")), QByteArray("{\"version\":1}"));
    EXPECT_EQ(reader.array(QStringLiteral("CompanionFolders")), QVariantList{QStringLiteral("a")});
    EXPECT_EQ(reader.date(QStringLiteral("When")), when);
    EXPECT_FALSE(reader.date(QStringLiteral("KeepMacAwake")).has_value());
    EXPECT_TRUE(reader.boolValue(QStringLiteral("ShowDebugMenu")));
    EXPECT_TRUE(m_preferences.boolValue(QStringLiteral("KeepMacAwake"), false));

    ASSERT_TRUE(defaults.remove(QStringLiteral("KeepMacAwake")));
    EXPECT_FALSE(reader.object(QStringLiteral("KeepMacAwake")).isValid());
    EXPECT_FALSE(defaults.set(QString(), 1));
}

TEST_F(VossikPreferencesTest, WritersInTwoProcessesNeverLoseEachOthersKeys)
{
    constexpr int perWriter = 120;
    QList<QProcess*> writers;
    for (const QString& prefix : {QStringLiteral("A"), QStringLiteral("B")}) {
        auto* process = new QProcess;
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QStringLiteral(VOSSIK_PREFERENCE_WRITER),
                       {folder(), identifier, prefix, QString::number(perWriter)});
        writers.append(process);
    }
    int failures = 0;
    for (int n = 0; n < perWriter; ++n)
        failures += m_preferences.setValues({{QStringLiteral("C%1").arg(n), n}, {QStringLiteral("LastWriter"), QStringLiteral("C")}}) ? 0 : 1;
    EXPECT_EQ(failures, 0);
    for (QProcess* process : writers) {
        EXPECT_TRUE(process->waitForFinished(60'000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
        delete process;
    }

    const auto all = VossikPreferences(identifier, folder()).domain()->allValues();
    ASSERT_TRUE(all.has_value());
    for (const QString& prefix : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
        for (int n = 0; n < perWriter; ++n)
            ASSERT_EQ(all->value(prefix + QString::number(n)).toInt(), n) << (prefix + QString::number(n)).toStdString();
    EXPECT_EQ(all->size(), 3 * perWriter + 1);
}

TEST(VossikPreferenceDomain, LivesInTheXdgConfigFolderUnderAPlainName)
{
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/somewhere/config/");
    EXPECT_EQ(PreferenceDomain(identifier).filePath(), QStringLiteral("/somewhere/config/com.vossikhq.Corvane.plist"));
    qputenv("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(PreferenceDomain::defaultFolder(), QDir::homePath() + QStringLiteral("/.config"));
    hadConfig ? qputenv("XDG_CONFIG_HOME", oldConfig) : qunsetenv("XDG_CONFIG_HOME");

    for (const char* bad : {"", ".hidden", "a/b", "..", "com.vossikhq.Corvane\n"})
        EXPECT_THROW(PreferenceDomain(QString::fromLatin1(bad), QStringLiteral("/tmp")), std::invalid_argument) << bad;
}
