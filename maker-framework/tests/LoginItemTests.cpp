/*
 * Checks the open-at-login control against real files: each test has its own configuration folder,
 * installed program and in-memory preferences. The controller reads and writes the desktop entry
 * in the autostart folder and keeps the user's choice in the preferences. The results are judged
 * from outside too, by desktop-file-validate and by systemd's autostart generator, which shows
 * whether the desktop would start the program. Tests write an entry or preferences first, then
 * build or call the controller, and then compare its status, the entry's text and the stored keys.
 */
#include "maker-framework/VossikLoginItemController.h"
#include "maker-framework/VossikMenuActions.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace vossik;
using corvane::test::TemporaryFolder;
using Status = VossikLoginItemController::Status;

namespace {

// Serves as the preferences domain, the entry's file name and part of the generated unit's name,
// so the expected paths and unit names are all built from it.
const QString identifier = QStringLiteral("com.example.Player");

// An exit code of -1 means that the program did not start, did not finish in time or crashed.
struct ProgramRun {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end and returns its exit code with standard output and error in one text,
// so that a failed check can show everything the program said. On a timeout the default result is
// returned, and the process is killed when the QProcess object is destroyed.
ProgramRun run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromUtf8(process.readAll())};
}

// A configuration folder of its own and an installed program to start, in a folder whose name
// needs the desktop entry's quoting.
class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The space in "Player Dev" makes quoting necessary in the Exec line. The link in the bin
        // folder gives the program a second path, for entries that start it by another route.
        m_program = m_folder.write(QStringLiteral("opt/Player Dev/player"), "#!/bin/sh\nexit 0\n", 0755);
        m_config = m_folder.mkdir(QStringLiteral("config"));
        m_link = m_folder.symlink(m_program, QStringLiteral("bin/player"));
    }

    // An empty program means the installed one; a test passes a path of its own to act as an
    // install whose program is missing.
    std::shared_ptr<const VossikAutostartEntry> entry(const QString& program = {}) const
    {
        return std::make_shared<VossikAutostartEntry>(identifier, QStringLiteral("Player"), program.isEmpty() ? m_program : program,
                                                      m_config);
    }

    // Each call builds a new controller on the current preferences and the same folder, as a new
    // start of the application would. A test that replaces m_preferences has to do so before this
    // call, because the controller is given the object that is set at that moment.
    std::unique_ptr<VossikLoginItemController> controller(bool allowsRegistration = true, const QString& program = {})
    {
        return std::make_unique<VossikLoginItemController>(m_preferences, QStringLiteral("Player"),
                                                           QStringLiteral("com.example.Player.Helper"), QStringLiteral("Player"),
                                                           QStringLiteral("OpenAtLogin"), allowsRegistration, entry(program));
    }

    QString entryPath(const QString& id = identifier) const { return m_config + QStringLiteral("/autostart/") + id + QStringLiteral(".desktop"); }
    // Writes an entry; "$PROGRAM" stands for the program's path, "$LINK" for a link to it.
    void writeEntry(const QByteArray& text, const QString& id = identifier) const
    {
        // The paths are put in as they are, without quoting. The texts therefore write their own
        // quotes around $PROGRAM in Exec, because its path contains a space.
        QByteArray written = text;
        written.replace("$PROGRAM", QFile::encodeName(m_program));
        written.replace("$LINK", QFile::encodeName(m_link));
        m_folder.write(QStringLiteral("config/autostart/") + id + QStringLiteral(".desktop"), written);
    }
    QByteArray entryText() const
    {
        QFile file(entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A missing key reads as false here, so tests that must tell "not set" from "set to false" ask
    // has() as well.
    bool stored(const QString& key) const { return m_preferences->boolValue(key, false); }
    bool has(const QString& key) const { return m_preferences->object(key).isValid(); }

    // The units systemd's generator makes of the autostart folder.
    QStringList generatedUnits() const
    {
        // Each run gets a new numbered folder, so units from an earlier run cannot be taken for
        // new ones. The counter is mutable because this const helper advances it, and unitText
        // uses it to find the latest run.
        const QString out = m_folder.mkdir(QStringLiteral("units-%1").arg(++m_generation));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config);
        // A folder that does not exist keeps the machine's own system-wide autostart entries out
        // of the result, so the list holds units from the test's folder alone.
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_folder.filePath(QStringLiteral("no-system-folders")));
        // The generator expects three output folders, for normal, early and late units. All three
        // are the same here, so one listing finds a unit wherever it was put.
        const ProgramRun generated = run(QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"), {out, out, out},
                                  environment);
        EXPECT_EQ(generated.exitCode, 0) << generated.output;
        return QDir(out).entryList({QStringLiteral("*.service")}, QDir::Files);
    }

    // Reads the unit from the latest generatedUnits() call, which must come first. A missing unit
    // gives an empty text, so a search in it fails.
    QString unitText() const
    {
        QFile file(m_folder.filePath(QStringLiteral("units-%1/app-%2@autostart.service").arg(m_generation).arg(identifier)));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    TemporaryFolder m_folder;
    QString m_program;
    QString m_link;
    QString m_config;
    mutable int m_generation = 0;
    std::shared_ptr<VossikPreferences> m_preferences = std::make_shared<VossikPreferences>(identifier, PreferenceDomain::InMemory{});
};

} // namespace

TEST_F(LoginItemTest, EnabledEntryIsValidAndStartsTheProgramUntilDisabled)
{
    auto login = controller();
    ASSERT_TRUE(login->setEnabled(true)) << login->lastError();
    EXPECT_EQ(login->lastError(), QString());

    // The validator prints warnings even when it exits with 0, so the output has to be empty as
    // well.
    const ProgramRun validated = run(QStringLiteral("desktop-file-validate"), {entryPath()});
    EXPECT_EQ(validated.exitCode, 0);
    EXPECT_EQ(validated.output, QString());

    EXPECT_EQ(generatedUnits(), QStringList{QStringLiteral("app-%1@autostart.service").arg(identifier)});
    // The generator read the program's path back through the entry's quoting.
    EXPECT_TRUE(unitText().contains(QStringLiteral("ExecStart=:\"") + m_program + QStringLiteral("\"\n"))) << unitText();

    // Disabling an entry that the controller wrote itself removes the file; an entry the user
    // wrote is switched off in place, as a later test shows.
    ASSERT_TRUE(login->setEnabled(false)) << login->lastError();
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
    EXPECT_EQ(generatedUnits(), QStringList());
}

TEST_F(LoginItemTest, ProgramPathsAreQuotedAndEscapedAsDesktopEntriesRequire)
{
    struct Case {
        const char* path;
        const char* exec; // nullptr: refused
    };
    // Escaping happens in two layers. Inside quotes a backslash goes before each dollar sign,
    // quote, backtick and backslash, and then the entry's string rules double every backslash. So
    // "$" is written with two backslashes before it, and a single backslash in the path becomes
    // four in the file. A percent sign is doubled because Exec treats it as the start of a field
    // code.
    const Case cases[] = {
        {"/usr/bin/corvane", "Exec=/usr/bin/corvane\n"},
        {"/opt/My Apps/corvane", "Exec=\"/opt/My Apps/corvane\"\n"},
        {"/opt/a$b/100%/x\"y`z", "Exec=\"/opt/a\\\\$b/100%%/x\\\\\"y\\\\`z\"\n"},
        {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\"\n"},
        {"relative/corvane", nullptr},
        {"/opt/line\nbreak", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QByteArray text;
        try {
            text = VossikAutostartEntry::entryText(identifier, QStringLiteral("Player"), QString::fromUtf8(c.path));
        } catch (const VossikAutostartError&) {
            // A refusal is right only for the rows without an expected line. After the try block
            // the opposite is asserted, so a path that should be refused but was accepted fails
            // too.
            EXPECT_EQ(c.exec, nullptr);
            continue;
        }
        ASSERT_NE(c.exec, nullptr);
        // The newline in front ties the match to the start of a line; without it "Exec=" would
        // also be found inside "TryExec=".
        EXPECT_TRUE(text.contains(QByteArray("\n") + c.exec)) << text.constData();
        // The validator requires the .desktop suffix, so the text is checked from a file with a
        // proper entry name.
        const QString written = m_folder.write(QStringLiteral("entries/") + identifier + QStringLiteral(".desktop"), text);
        const ProgramRun validated = run(QStringLiteral("desktop-file-validate"), {written});
        EXPECT_EQ(validated.exitCode, 0) << validated.output;
    }
}

TEST_F(LoginItemTest, StatusAndTextFollowTheEntryAndTheProgram)
{
    struct Case {
        const char* name;
        bool allowsRegistration;
        const char* entry; // nullptr: none
        bool programGone;
        bool folderIsAFile;
        Status status;
        const char* text;
    };
    // Exec is a command line and needs quotes around the path, while TryExec holds a plain path
    // and takes none.
    const char* ours = "[Desktop Entry]\nType=Application\nName=Player\nTryExec=$PROGRAM\nExec=\"$PROGRAM\" --quiet\n";
    const Case cases[] = {
        {"no folder", true, nullptr, false, false, Status::notRegistered, "Does not open at login"},
        {"entry", true, ours, false, false, Status::enabled, "Installed: opens at login"},
        {"hidden", true, "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\nHidden=true\n", false, false,
         Status::notRegistered, "Does not open at login"},
        {"switched off in GNOME", true, "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=/bin/true\n", false, false,
         Status::notRegistered, "Does not open at login"},
        {"hidden in another group only", true, "[Desktop Entry]\nExec=\"$PROGRAM\"\n[Desktop Action x]\nHidden=true\n", false, false,
         Status::enabled, "Installed: opens at login"},
        // An entry that starts another install does not start this program: enabling writes it anew.
        {"entry of an earlier install", true, "[Desktop Entry]\nType=Application\nName=Player\nExec=/opt/Old/player\n", false, false,
         Status::notRegistered, "Does not open at login"},
        {"entry for another program", true, "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\n", false, false,
         Status::notRegistered, "Does not open at login"},
        {"entry through a wrapper", true, "[Desktop Entry]\nType=Application\nName=Player\nExec=env QT_SCALE_FACTOR=2 $LINK\n", false,
         false, Status::enabled, "Installed: opens at login"},
        {"entry through a link to the program", true, "[Desktop Entry]\nType=Application\nName=Player\nExec=$LINK\n", false, false,
         Status::enabled, "Installed: opens at login"},
        {"TryExec of a build tree", true, "[Desktop Entry]\nType=Application\nName=Player\nTryExec=/build/player\nExec=\"$PROGRAM\"\n", false,
         false, Status::notRegistered, "Does not open at login"},
        {"program gone", true, ours, true, false, Status::notFound, "Install Player and try again."},
        {"folder is a file", true, nullptr, false, true, Status::unavailable, "Login item status is unavailable."},
        {"debug build", false, ours, false, false, Status::debugBuild,
         "Debug builds do not register at login. The installed app can open at login."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with an empty configuration folder that has no autostart folder in it,
        // so the first row sees the state of a new user and nothing remains from the row before.
        QDir(m_config).removeRecursively();
        QDir().mkpath(m_config);
        if (c.entry)
            writeEntry(c.entry);
        if (c.folderIsAFile)
            m_folder.write(QStringLiteral("config/autostart"), "not a folder");
        // For "program gone" the entry still names the installed program, but the controller is
        // told to use a path that does not exist. The missing program decides the status, even
        // though an entry is there.
        auto login = controller(c.allowsRegistration, c.programGone ? m_folder.filePath(QStringLiteral("gone/player")) : QString());
        EXPECT_EQ(login->status(), c.status);
        EXPECT_EQ(login->statusText(), QString::fromUtf8(c.text));
        // The switch counts as on for one status alone; a debug build shows as off even though a
        // valid entry exists.
        EXPECT_EQ(login->isEnabled(), c.status == Status::enabled);
        EXPECT_FALSE(login->needsApproval());
    }
}

TEST_F(LoginItemTest, ChangesKeepWhatIsAlreadyRightAndReportFailures)
{
    auto login = controller();
    // Disabling with nothing registered succeeds without making the folder.
    EXPECT_TRUE(login->setEnabled(false));
    // Checked before any entry is written, since writeEntry creates the folder itself.
    EXPECT_FALSE(QFileInfo::exists(m_config + QStringLiteral("/autostart")));

    // An entry the user switched off is switched on, its text kept; one that is on is left as it is.
    writeEntry("[Desktop Entry]\nType=Application\nName=Player\nExec=\"$PROGRAM\"\nHidden=true\n");
    ASSERT_TRUE(login->setEnabled(true));
    EXPECT_EQ(login->status(), Status::enabled);
    // The expected text is the written entry without its Hidden line: switching on takes that line
    // out and leaves the other lines and their order alone.
    EXPECT_EQ(entryText(), "[Desktop Entry]\nType=Application\nName=Player\nExec=\"" + QFile::encodeName(m_program) + "\"\n");
    writeEntry("[Desktop Entry]\nType=Application\nName=Player (mine)\nExec=\"$PROGRAM\"\n");
    ASSERT_TRUE(login->setEnabled(true));
    // The changed name would be lost if enabling wrote a new entry over one that is already on.
    EXPECT_TRUE(entryText().contains("Player (mine)"));

    // An entry of an earlier install (or a build tree) that is gone: the desktop skips it, so it
    // is not registered; enabling writes it for this program, which the desktop then starts,
    // and disabling removes such an entry too.
    const QByteArray earlier = "[Desktop Entry]\nType=Application\nName=Player\nTryExec=/opt/Old/player\nExec=/opt/Old/player\n";
    writeEntry(earlier);
    EXPECT_EQ(generatedUnits(), QStringList());
    EXPECT_EQ(login->status(), Status::notRegistered);
    EXPECT_FALSE(login->isEnabled());
    ASSERT_TRUE(login->setEnabled(true)) << login->lastError();
    EXPECT_EQ(login->status(), Status::enabled);
    // Both TryExec and Exec named the old path, and both must go: a TryExec that points to a
    // missing file would keep the desktop from starting the program.
    EXPECT_FALSE(entryText().contains("/opt/Old/player"));
    EXPECT_EQ(generatedUnits(), QStringList{QStringLiteral("app-%1@autostart.service").arg(identifier)});
    writeEntry(earlier);
    ASSERT_TRUE(login->setEnabled(false)) << login->lastError();
    EXPECT_FALSE(QFileInfo::exists(entryPath()));

    // Registration fails while the program is gone; the reason is kept until the next change.
    QFile::remove(entryPath());
    // Has its own controller for a program that does not exist, but shares the folder with the
    // first one, so the entry is removed beforehand to make its absence below meaningful.
    auto misplaced = controller(true, m_folder.filePath(QStringLiteral("gone/player")));
    EXPECT_FALSE(misplaced->setEnabled(true));
    EXPECT_NE(misplaced->lastError(), QString());
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
    // With no entry there is nothing to remove, so this succeeds even without the program, and a
    // successful change clears the earlier error.
    EXPECT_TRUE(misplaced->setEnabled(false));
    EXPECT_EQ(misplaced->lastError(), QString());

    // A debug build touches nothing and reports success.
    auto debug = controller(false);
    EXPECT_TRUE(debug->setEnabled(true));
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
}

// Entries the user wrote that start the program through something else: the desktop starts
// them, so they open at login; switching off and on keeps every line the user wrote. Only an
// entry that names another install of the program is written anew; one that starts another
// program altogether is never changed.
TEST_F(LoginItemTest, EntriesThatStartTheProgramThroughAWrapperOpenAtLoginAndKeepWhatTheUserWrote)
{
    // The program as the desktop finds it by name: in PATH.
    const QByteArray path = qgetenv("PATH");
    // The link's folder goes to the front of PATH, so the bare name "player" in the entries leads
    // to this test's program. The generator sees the same value, because it is started with a copy
    // of this process's environment.
    qputenv("PATH", QFile::encodeName(QFileInfo(m_link).path()) + ':' + path);
    // The guard restores PATH when an ASSERT leaves the test early too, so later tests do not
    // search a folder that has been deleted.
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    const QByteArray wrappers[] = {
        "[Desktop Entry]\nType=Application\nName=Player\nExec=env QT_SCALE_FACTOR=2 player\n",
        "[Desktop Entry]\nType=Application\nName=Player\nExec=sh -c \"sleep 20; exec player\"\n# mine\n",
    };
    const QString unit = QStringLiteral("app-%1@autostart.service").arg(identifier);
    for (const QByteArray& written : wrappers) {
        SCOPED_TRACE(written.constData());
        QDir(m_config).removeRecursively();
        // New preferences for each entry, set before the controller is built, so the choice stored
        // in the first round does not affect the second.
        m_preferences = std::make_shared<VossikPreferences>(identifier, PreferenceDomain::InMemory{});
        writeEntry(written);
        auto login = controller();
        EXPECT_EQ(login->status(), Status::enabled);
        EXPECT_EQ(generatedUnits(), QStringList{unit});
        // Start-up: the stored choice follows the desktop, which starts the program.
        for (const QString& key : {login->migratedKey(), login->retiredKey()})
            ASSERT_TRUE(m_preferences->set(key, true));
        // With both markers set, the migration counts as done, and start-up lets the desktop
        // decide. The stored choice is set against the entry on purpose: it must change from false
        // to true while the entry stays as written.
        ASSERT_TRUE(m_preferences->set(QStringLiteral("OpenAtLogin"), false));
        login->initialize();
        EXPECT_TRUE(stored(QStringLiteral("OpenAtLogin")));
        EXPECT_EQ(entryText(), written);
        ASSERT_TRUE(login->setEnabled(true)) << login->lastError();
        EXPECT_EQ(entryText(), written);

        // Off, as the desktops' start-up settings switch an entry off; on again as it was.
        ASSERT_TRUE(login->setEnabled(false)) << login->lastError();
        EXPECT_EQ(login->status(), Status::notRegistered);
        EXPECT_EQ(generatedUnits(), QStringList());
        // Split at the newlines, the header is piece 0, Type 1 and Name 2, so piece 3 is the Exec
        // line. It must still be there while the entry is off, or the user's wrapper could not be
        // brought back.
        EXPECT_TRUE(entryText().contains(written.split('\n').at(3))) << entryText().constData();
        ASSERT_TRUE(login->setEnabled(true)) << login->lastError();
        EXPECT_EQ(login->status(), Status::enabled);
        // Compared in full: off and on again must give back the same bytes, including the comment
        // line at the end of the second entry.
        EXPECT_EQ(entryText(), written);
        EXPECT_EQ(generatedUnits(), QStringList{unit});
    }

    auto login = controller();
    // Through a wrapper, but another install: written anew for this program.
    writeEntry("[Desktop Entry]\nType=Application\nName=Player\nExec=env QT_SCALE_FACTOR=2 /opt/Old/player\n");
    EXPECT_EQ(login->status(), Status::notRegistered);
    ASSERT_TRUE(login->setEnabled(true)) << login->lastError();
    // The new entry is exactly the standard text for this program, so the wrapper and its variable
    // are not carried over from the old install's entry.
    EXPECT_EQ(entryText(), VossikAutostartEntry::entryText(identifier, QStringLiteral("Player"), m_program));

    // Another program's entry under this name: left as it is, either way.
    const QByteArray other = "[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\n";
    writeEntry(other);
    EXPECT_EQ(login->status(), Status::notRegistered);
    // Switching on fails with a reason, since it would mean overwriting another program's entry.
    // Switching off succeeds without touching the file, because that entry does not start this
    // program.
    EXPECT_FALSE(login->setEnabled(true));
    EXPECT_NE(login->lastError(), QString());
    EXPECT_TRUE(login->setEnabled(false)) << login->lastError();
    EXPECT_EQ(entryText(), other);
}

TEST_F(LoginItemTest, AFolderTheUserCannotWriteIsUnavailableAndRefusesRegistration)
{
    // The folder belongs to root; the step runs as "nobody", who may read but not write it.
    const QString config = m_folder.mkdir(QStringLiteral("shared-config/autostart"));
    // "nobody" must be able to pass through the temporary folder to reach the configuration and
    // the program; otherwise the step would fail for a reason other than the one tested.
    ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0755), 0);
    const QString program = m_folder.write(QStringLiteral("bin/probe-target"), "#!/bin/sh\n", 0755);
    // setpriv has to be started with the right to change users, so this test needs root. The probe
    // takes the configuration home, which is the parent of the autostart folder, then the program
    // and the step.
    const ProgramRun probe = run(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                                      QStringLiteral("--clear-groups"), QStringLiteral(VOSSIK_LOGIN_ITEM_PROBE),
                                                      QFileInfo(config).path(), program, QStringLiteral("enable")});
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    // The probe prints the status number, the status text, the result and the last error, one on
    // each line. The newline at the end adds an empty fifth piece, hence "at least 4".
    const QStringList lines = probe.output.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 4) << probe.output;
    EXPECT_EQ(lines[0].toInt(), int(Status::unavailable));
    EXPECT_EQ(lines[1], QStringLiteral("Login item status is unavailable."));
    EXPECT_EQ(lines[2], QStringLiteral("0"));
    // The last error is the system's own text for "permission denied", passed on unchanged.
    EXPECT_EQ(lines[3], QString::fromLocal8Bit(std::strerror(EACCES)));
    EXPECT_EQ(QDir(config).entryList(QDir::Files), QStringList());
}

TEST_F(LoginItemTest, StartUpMigratesOnceAndTheStoredChoiceFollowsTheDesktop)
{
    enum class Entry { none, on, earlierInstall };
    struct Case {
        const char* name;
        // An empty optional means that the key is not set at all, which is different from false: a
        // missing migrated key makes start-up treat the stored choice as the one to apply.
        std::optional<bool> pending, migrated, retired, requested;
        Entry entry;
        bool helperEntry;
        bool programGone = false;
        bool folderIsAFile = false;
        bool allowsRegistration = true;
        // expected afterwards
        Entry entryAfter = Entry::none;
        std::optional<bool> pendingAfter, migratedAfter, retiredAfter, requestedAfter;
        bool helperEntryAfter = false;
    };
    // Until the migrated key is set, the stored choice wins: "true" without an entry writes one,
    // and "false" with an entry removes it. Afterwards the desktop wins: "true" without an entry
    // becomes false. Two rows protect the choice. A failed migration leaves its pending key set
    // and writes no other key, so a later start can try again, and a missing program does not turn
    // the choice off. The helper's entry is removed only by the pending migration; once the
    // retired key is set it stays.
    const Case cases[] = {
        {"pending migration registers", true, {}, {}, {}, Entry::none, true, false, false, true,
         Entry::on, false, true, true, true, false},
        {"pending migration that fails writes nothing", true, {}, {}, {}, Entry::none, false, false, true, true,
         Entry::none, true, {}, {}, {}, false},
        {"first alignment with a choice to open", {}, {}, {}, true, Entry::none, false, false, false, true,
         Entry::on, {}, true, true, true, false},
        {"first alignment with a choice not to open", {}, {}, {}, false, Entry::on, false, false, false, true,
         Entry::none, {}, true, true, false, false},
        {"entry removed on the desktop", {}, true, true, true, Entry::none, false, false, false, true,
         Entry::none, {}, true, true, false, false},
        {"program out of place keeps the choice", {}, true, true, true, Entry::on, false, true, false, true,
         Entry::on, {}, true, true, true, false},
        {"retired helper is left alone", {}, true, true, true, Entry::on, true, false, false, true,
         Entry::on, {}, true, true, true, true},
        {"debug build touches nothing", true, {}, {}, {}, Entry::none, true, false, false, false,
         Entry::none, true, {}, {}, {}, true},
        {"entry of an earlier install is not what the desktop starts", {}, true, true, true, Entry::earlierInstall, false, false,
         false, true, Entry::earlierInstall, {}, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_config).removeRecursively();
        QDir().mkpath(m_config);
        m_preferences = std::make_shared<VossikPreferences>(identifier, PreferenceDomain::InMemory{});
        auto login = controller(c.allowsRegistration, c.programGone ? m_folder.filePath(QStringLiteral("gone/player")) : QString());
        // The key names come from the controller, so it is built first. The values are stored
        // after that but before initialize(), which is the call that reads them for the migration.
        const std::pair<QString, std::optional<bool>> before[] = {{login->migrationPendingKey(), c.pending},
                                                                  {login->migratedKey(), c.migrated},
                                                                  {login->retiredKey(), c.retired},
                                                                  {QStringLiteral("OpenAtLogin"), c.requested}};
        for (const auto& [key, value] : before) {
            if (value) {
                ASSERT_TRUE(m_preferences->set(key, *value));
            }
        }
        if (c.entry == Entry::on)
            writeEntry("[Desktop Entry]\nType=Application\nName=Player\nExec=\"$PROGRAM\"\n");
        if (c.entry == Entry::earlierInstall)
            writeEntry("[Desktop Entry]\nType=Application\nName=Player\nExec=/opt/Old/player\n");
        if (c.helperEntry)
            writeEntry("[Desktop Entry]\nType=Application\nName=Helper\nExec=/bin/true\n", QStringLiteral("com.example.Player.Helper"));
        if (c.folderIsAFile) {
            // An entry written above may have created the folder, and a file cannot take the name
            // of an existing folder, so the folder is removed first.
            QDir(m_config + QStringLiteral("/autostart")).removeRecursively();
            m_folder.write(QStringLiteral("config/autostart"), "not a folder");
        }

        login->initialize();

        // An entry of an earlier install counts as present here: start-up changes the stored
        // choice but leaves that file in place.
        EXPECT_EQ(QFileInfo(entryPath()).isFile(), c.entryAfter != Entry::none);
        EXPECT_EQ(QFileInfo(entryPath(QStringLiteral("com.example.Player.Helper"))).isFile(), c.helperEntryAfter);
        const std::pair<QString, std::optional<bool>> after[] = {{login->migrationPendingKey(), c.pendingAfter},
                                                                 {login->migratedKey(), c.migratedAfter},
                                                                 {login->retiredKey(), c.retiredAfter},
                                                                 {QStringLiteral("OpenAtLogin"), c.requestedAfter}};
        for (const auto& [key, value] : after) {
            SCOPED_TRACE(key.toStdString());
            // Checks presence apart from the value, because stored() would report a key that was
            // wrongly left unset as false.
            EXPECT_EQ(has(key), value.has_value());
            if (value) {
                EXPECT_EQ(stored(key), *value);
            }
        }
    }
}

TEST_F(LoginItemTest, ReloadAppliesTheChoiceAndTheSettingsOpenTheAutostartFolder)
{
    auto login = controller();
    // The migrated key is not set yet, so the reloaded choice is applied to the desktop: the entry
    // is written and the key is then recorded.
    ASSERT_TRUE(m_preferences->set(QStringLiteral("OpenAtLogin"), true));
    login->reconcileAfterPreferencesReload();
    EXPECT_EQ(login->status(), Status::enabled);
    EXPECT_TRUE(stored(login->migratedKey()));

    // Stands in for the desktop: it keeps each address it is asked to open and reports success, so
    // no file manager is started.
    struct Recorder : VossikWorkspace {
        bool open(const QUrl& url) override
        {
            opened.append(url);
            return true;
        }
        QList<QUrl> opened;
    };
    EXPECT_FALSE(login->openSystemSettings()); // no workspace
    auto workspace = std::make_shared<Recorder>();
    login->setWorkspace(workspace);
    // The folder is removed first to show that opening the settings creates it again; otherwise
    // the desktop would be sent to a folder that does not exist.
    QDir(m_config).removeRecursively();
    EXPECT_TRUE(login->openSystemSettings());
    EXPECT_EQ(workspace->opened, QList<QUrl>{QUrl::fromLocalFile(m_config + QStringLiteral("/autostart"))});
    EXPECT_TRUE(QFileInfo(m_config + QStringLiteral("/autostart")).isDir());
}
