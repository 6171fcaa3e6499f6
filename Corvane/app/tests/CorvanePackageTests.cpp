// The Debian package as a user meets it: made by cpack from this build, installed with
// `apt-get install ./corvane_*.deb`, `corvane` started by name from PATH on an X display (inside
// the network rig's server host, so its media server talks to no real network), brought back
// through the freedesktop activation interface its desktop entry promises, an open-at-login
// entry for the installed program that systemd's generator accepts, and `dpkg -r` taking away
// every file the package placed. It installs into /usr, so it runs alone (RUN_SERIAL) and holds
// a machine-wide lock against the same test of another build tree.
#include "maker-framework/VossikLoginItemController.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/netrig/NetRig.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane::test {
namespace {

const QString packageName = QStringLiteral("corvane");
const QString installedProgram = QStringLiteral("/usr/bin/corvane");
const QString desktopEntry = QStringLiteral("/usr/share/applications/com.vossikhq.Corvane.desktop");

ProcessResult runIn(const QString& folder, const QString& program, const QStringList& arguments, int timeoutMs = 300000)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProcessResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

QString packageStatus()
{
    return QString::fromUtf8(runProcess(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${db:Status-Status}"), packageName})
                                 .standardOutput);
}

// dpkg refuses while another dpkg runs (an apt run of someone else's); try again for a while.
ProcessResult removePackage()
{
    ProcessResult removed;
    const QDeadlineTimer deadline(std::chrono::minutes(3));
    do {
        removed = runIn(QDir::rootPath(), QStringLiteral("dpkg"), {QStringLiteral("-r"), packageName});
        if (removed.ok() || !removed.standardError.contains("lock"))
            break;
        QThread::msleep(1000);
    } while (!deadline.hasExpired());
    return removed;
}

class CorvanePackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing a package needs root";
        if (const QString reason = NetRig::unavailableReason(); !reason.isEmpty())
            GTEST_SKIP() << reason.toStdString();
        // One such test at a time on this machine, whichever build tree it comes from.
        m_lock = ::open("/run/lock/corvane-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_lock, 0);
        ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
        if (packageStatus() == QLatin1String("installed"))
            GTEST_SKIP() << "a corvane package is installed on this machine; this test does not replace it";
    }

    void TearDown() override
    {
        if (m_installed && packageStatus() == QLatin1String("installed"))
            removePackage();
        if (m_lock >= 0)
            ::close(m_lock);
    }

    TemporaryFolder m_folder;
    int m_lock = -1;
    bool m_installed = false;
};

} // namespace

TEST_F(CorvanePackage, InstallsStartsFromPathAndRemovesEverythingItPlaced)
{
    // The package, made from this build.
    const ProcessResult made = runIn(m_folder.path(), QStringLiteral(CORVANE_CPACK),
                                     {QStringLiteral("--config"), QStringLiteral(CORVANE_CPACK_CONFIG), QStringLiteral("-B"), m_folder.path()});
    ASSERT_TRUE(made.ok()) << made.standardOutput.toStdString() << made.standardError.toStdString();
    const QStringList debs = QDir(m_folder.path()).entryList({QStringLiteral("corvane_*.deb")}, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << made.standardOutput.toStdString();
    const QString deb = debs.constFirst();

    // Debian's own checks find no error in it (its copyright file among them), and its long
    // description is lines a package manager can show as they are.
    const ProcessResult checked = runIn(m_folder.path(), QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), deb});
    EXPECT_TRUE(checked.ok()) << checked.standardOutput.toStdString() << checked.standardError.toStdString();
    const QString description = QString::fromUtf8(
        runIn(m_folder.path(), QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Description")}).standardOutput);
    EXPECT_GT(description.count(QLatin1Char('\n')), 2) << description.toStdString();
    for (const QString& line : description.split(QLatin1Char('\n')))
        EXPECT_LE(line.size(), 80) << line.toStdString();

    // Its dependencies: the libraries the program links and the runtime section of the package
    // list, none of the build's or the tests' packages.
    const QString depends = QString::fromUtf8(
        runIn(m_folder.path(), QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Depends")}).standardOutput);
    for (const char* needed : {"ffmpeg", "libqt6svg6", "libqt6widgets6", "libqt6dbus6", "libcurl4", "libsecret-1-0", "libpulse0"})
        EXPECT_TRUE(depends.contains(QRegularExpression(QStringLiteral("(^|, )%1( |,|$)").arg(QLatin1String(needed))))) << needed << " in " << depends.toStdString();
    for (const char* notNeeded : {"-dev", "xvfb", "googletest", "cmake", "chromium", "vlc"})
        EXPECT_FALSE(depends.contains(QLatin1String(notNeeded))) << notNeeded << " in " << depends.toStdString();

    // What it places, and which of those paths were there before (shared folders such as /usr/bin).
    const QString listing = QString::fromUtf8(
        runIn(m_folder.path(), QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb}).standardOutput);
    QStringList placed;
    for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString path = line.section(QLatin1Char(' '), -1);
        if (path.startsWith(QLatin1Char('.')))
            path.remove(0, 1);
        if (path.endsWith(QLatin1Char('/')) && path.size() > 1)
            path.chop(1);
        if (path.size() > 1)
            placed << path;
    }
    ASSERT_TRUE(placed.contains(installedProgram)) << listing.toStdString();
    ASSERT_TRUE(placed.contains(desktopEntry));
    QStringList new_;
    for (const QString& path : placed)
        if (!QFileInfo::exists(path))
            new_ << path;

    const ProcessResult installed = runIn(m_folder.path(), QStringLiteral("apt-get"),
                                          {QStringLiteral("install"), QStringLiteral("-y"), QStringLiteral("--no-install-recommends"),
                                           QStringLiteral("-o"), QStringLiteral("DPkg::Lock::Timeout=300"), QStringLiteral("./") + deb});
    m_installed = true;
    ASSERT_TRUE(installed.ok()) << installed.standardOutput.toStdString() << installed.standardError.toStdString();
    ASSERT_EQ(packageStatus(), QStringLiteral("installed"));
    for (const QString& path : placed)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    const ProcessResult validated = runProcess(QStringLiteral("desktop-file-validate"), {desktopEntry});
    EXPECT_TRUE(validated.ok() && validated.standardOutput.isEmpty()) << validated.standardOutput.toStdString();

    {
        // `corvane` by name, as a launcher or a terminal starts it, on a private display.
        NetRig rig;
        XvfbSession session;
        ASSERT_TRUE(session.isUp()) << session.error().toStdString();
        QProcess* corvane = session.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"),
                                                                 rig.server().namespaceName, QStringLiteral("corvane")});
        const std::optional<quint32> window = session.waitForWindow(QStringLiteral("^Corvane$"));
        ASSERT_TRUE(window.has_value()) << corvane->readAllStandardError().toStdString();
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(corvane->processId())).symLinkTarget(), installedProgram);
        session.saveScreenshot(QStringLiteral("CorvanePackage.installed-main-window"));

        // The window class the desktop entry names, so the desktop ties the window to the entry.
        const XvfbSession::Result wmClass = session.run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(*window),
                                                                                  QStringLiteral("WM_CLASS")});
        EXPECT_TRUE(wmClass.standardOutput.contains("\"Corvane\"\n")) << wmClass.standardOutput.toStdString();
        // The window carries the icon the package installed in the hicolor theme.
        const XvfbSession::Result icon = session.run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(*window),
                                                                               QStringLiteral("_NET_WM_ICON")});
        EXPECT_TRUE(icon.standardOutput.startsWith("_NET_WM_ICON(CARDINAL) = ")) << icon.standardOutput.left(200).toStdString();
        QFile entry(desktopEntry);
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        const QByteArray entryText = entry.readAll();
        EXPECT_TRUE(entryText.contains("\nStartupWMClass=Corvane\n"));
        EXPECT_TRUE(entryText.contains("\nDBusActivatable=true\n"));

        // The bus knows the installed service behind the entry's name, and a launcher's call on
        // it brings a closed window back.
        const XvfbSession::Result activatable = session.run(
            QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
                                      QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                                      QStringLiteral("org.freedesktop.DBus.ListActivatableNames")});
        EXPECT_TRUE(activatable.standardOutput.contains("'com.vossikhq.Corvane'")) << activatable.standardOutput.toStdString();
        // Closed as a person closes it: the window manager's Alt+F4 on the active window.
        QString seen;
        ASSERT_TRUE(session.activate(*window, &seen)) << seen.toStdString();
        session.xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("alt+F4")});
        const QDeadlineTimer closing(std::chrono::seconds(20));
        while (!session.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Corvane$")})
                    .standardOutput.trimmed().isEmpty()
               && !closing.hasExpired())
            QThread::msleep(100);
        if (closing.hasExpired()) {
            session.saveScreenshot(QStringLiteral("CorvanePackage.close-missed"));
            FAIL() << "the main window " << window.value() << " did not close: " << session.describeFocus(QStringLiteral("^Corvane$")).toStdString()
                   << "; the program " << (corvane->state() == QProcess::Running ? "runs" : "ended") << ", printing "
                   << corvane->readAllStandardError().right(2000).toStdString();
        }
        const XvfbSession::Result activated = session.run(
            QStringLiteral("gdbus"), {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("com.vossikhq.Corvane"),
                                      QStringLiteral("--object-path"), QStringLiteral("/com/vossikhq/Corvane"), QStringLiteral("--method"),
                                      QStringLiteral("org.freedesktop.Application.Activate"), QStringLiteral("{}")});
        EXPECT_TRUE(activated.ok()) << activated.standardError.toStdString();
        EXPECT_TRUE(session.waitForWindow(QStringLiteral("^Corvane$")).has_value());

        ::kill(pid_t(corvane->processId()), SIGTERM);
        EXPECT_TRUE(corvane->waitForFinished(30000));
        EXPECT_EQ(corvane->exitCode(), 0);
    }

    // Open at login, as the installed program would set it: the entry starts the installed
    // program, and systemd's generator makes a unit of it.
    {
        const QString config = m_folder.mkdir(QStringLiteral("config"));
        auto preferences = std::make_shared<vossik::VossikPreferences>(QStringLiteral("com.vossikhq.Corvane"), vossik::PreferenceDomain::InMemory{});
        vossik::VossikLoginItemController login(
            preferences, QStringLiteral("Corvane"), std::nullopt, QStringLiteral("Corvane"), QStringLiteral("OpenAtLogin"), true,
            std::make_shared<vossik::VossikAutostartEntry>(QStringLiteral("com.vossikhq.Corvane"), QStringLiteral("Corvane"), installedProgram, config));
        ASSERT_TRUE(login.setEnabled(true)) << login.lastError().toStdString();
        const QString units = m_folder.mkdir(QStringLiteral("units"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_folder.filePath(QStringLiteral("none")));
        const ProcessResult generated = runProcess(QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"),
                                                   {units, units, units}, 60000, environment);
        EXPECT_TRUE(generated.ok()) << generated.standardError.toStdString();
        QFile unit(units + QStringLiteral("/app-com.vossikhq.Corvane@autostart.service"));
        ASSERT_TRUE(unit.open(QIODevice::ReadOnly)) << generated.standardError.toStdString();
        EXPECT_TRUE(unit.readAll().contains("\nExecStart=:/usr/bin/corvane\n"));
    }

    const ProcessResult removed = removePackage();
    EXPECT_TRUE(removed.ok()) << removed.standardError.toStdString();
    EXPECT_NE(packageStatus(), QStringLiteral("installed"));
    for (const QString& path : new_)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString() << " is left behind";
}

// `cmake --install` into a prefix of the user's choosing (no root needed): every file lands
// under it and the desktop entry and bus service start the program there.
TEST(CorvaneInstall, PlacesTheProgramItsDocumentsEntryServiceAndIconsUnderThePrefix)
{
    TemporaryFolder folder;
    const QString prefix = folder.filePath(QStringLiteral("My Programs"));
    const ProcessResult installed = runIn(folder.path(), QStringLiteral(CORVANE_CMAKE),
                                          {QStringLiteral("--install"), QStringLiteral(CORVANE_BUILD_TREE), QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(installed.ok()) << installed.standardOutput.toStdString() << installed.standardError.toStdString();
    QStringList expected{QStringLiteral("bin/corvane"), QStringLiteral("share/applications/com.vossikhq.Corvane.desktop"),
                         QStringLiteral("share/dbus-1/services/com.vossikhq.Corvane.service"),
                         QStringLiteral("share/icons/hicolor/scalable/apps/com.vossikhq.Corvane.svg"),
                         // Beside the program, where it looks for them first.
                         QStringLiteral("share/corvane/Help.html"), QStringLiteral("share/corvane/versionhistory.html"),
                         QStringLiteral("share/corvane/ThirdPartyNotices.txt"),
                         // Beside every Debian package's.
                         QStringLiteral("share/doc/corvane/copyright"), QStringLiteral("share/doc/corvane/changelog.gz")};
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/com.vossikhq.Corvane.png").arg(size);
    for (const QString& file : expected) {
        SCOPED_TRACE(file.toStdString());
        ASSERT_TRUE(QFileInfo(prefix + QLatin1Char('/') + file).isFile());
        if (file.endsWith(QLatin1String(".png"))) {
            const int size = file.section(QLatin1Char('/'), 3, 3).section(QLatin1Char('x'), 0, 0).toInt();
            EXPECT_EQ(QImage(prefix + QLatin1Char('/') + file).size(), QSize(size, size));
        }
    }
    const QString entryPath = prefix + QStringLiteral("/share/applications/com.vossikhq.Corvane.desktop");
    const ProcessResult validated = runProcess(QStringLiteral("desktop-file-validate"), {entryPath});
    EXPECT_TRUE(validated.ok() && validated.standardOutput.isEmpty()) << validated.standardOutput.toStdString();
    QFile entry(entryPath);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString entryText = QString::fromUtf8(entry.readAll());
    // A path with a space is quoted, as the freedesktop Desktop Entry format asks of Exec.
    EXPECT_TRUE(entryText.contains(QStringLiteral("\nExec=\"") + prefix + QStringLiteral("/bin/corvane\"\n"))) << entryText.toStdString();
    EXPECT_TRUE(entryText.contains(QStringLiteral("\nName=Corvane\n")));
    QFile service(prefix + QStringLiteral("/share/dbus-1/services/com.vossikhq.Corvane.service"));
    ASSERT_TRUE(service.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(service.readAll()),
              QStringLiteral("[D-BUS Service]\nName=com.vossikhq.Corvane\nExec=\"") + prefix + QStringLiteral("/bin/corvane\"\n"));
}

// The third-party notices name every library the program loads, by the Debian source package
// each comes from, so a library added to the build without its notice fails here; and every Qt
// module it is linked with by name, also those whose code the program holds without loading
// their library (templates, as of Qt Concurrent).
TEST(CorvaneNotices, NameEveryLibraryTheProgramLinks)
{
    QFile file(QStringLiteral(CORVANE_BUILD_TREE "/share/corvane/ThirdPartyNotices.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString notices = QString::fromUtf8(file.readAll());
    // The heading each source package is named under.
    const QMap<QString, QString> headings{
        {QStringLiteral("qt6-base"), QStringLiteral("Qt 6")},      {QStringLiteral("qt6-svg"), QStringLiteral("Qt 6")},
        {QStringLiteral("qcoro"), QStringLiteral("QCoro")},        {QStringLiteral("ffmpeg"), QStringLiteral("FFmpeg")},
        {QStringLiteral("curl"), QStringLiteral("libcurl")},       {QStringLiteral("openssl"), QStringLiteral("OpenSSL")},
        {QStringLiteral("icu"), QStringLiteral("ICU")},            {QStringLiteral("libxcb"), QStringLiteral("libxcb")},
        {QStringLiteral("pulseaudio"), QStringLiteral("PulseAudio")}, {QStringLiteral("simdjson"), QStringLiteral("simdjson")},
        {QStringLiteral("libsecret"), QStringLiteral("libsecret")}, {QStringLiteral("glib2.0"), QStringLiteral("libsecret and GLib")},
        {QStringLiteral("pipewire"), QStringLiteral("PipeWire")}, {QStringLiteral("libglvnd"), QStringLiteral("libglvnd")},
    };
    // The C and C++ runtime every program links: glibc, and the compiler's runtime of whichever
    // GCC built it ("gcc-12", "gcc-14").
    const QRegularExpression runtime(QStringLiteral("^(glibc|gcc-\\d+)$"));

    const QString program = QStringLiteral(CORVANE_PROGRAM);
    const ProcessResult dynamic = runProcess(QStringLiteral("readelf"), {QStringLiteral("--dynamic"), program});
    ASSERT_TRUE(dynamic.ok()) << dynamic.standardError.toStdString();
    const ProcessResult resolved = runProcess(QStringLiteral("ldd"), {program});
    ASSERT_TRUE(resolved.ok()) << resolved.standardError.toStdString();
    const QString loaded = QString::fromUtf8(resolved.standardOutput);

    const QRegularExpression needed(QStringLiteral("\\(NEEDED\\)\\s+Shared library: \\[(\\S+)\\]"));
    QStringList libraries;
    for (auto match = needed.globalMatch(QString::fromUtf8(dynamic.standardOutput)); match.hasNext();)
        libraries << match.next().captured(1);
    ASSERT_TRUE(libraries.contains(QStringLiteral("libQt6Core.so.6"))) << dynamic.standardOutput.toStdString();
    for (const QString& library : libraries) {
        SCOPED_TRACE(library.toStdString());
        // "name => path (address)", or for the dynamic loader "path (address)".
        const QString path = QRegularExpression(QStringLiteral("(?m)^\\s*(?:%1 => )?(/\\S*/%1) ").arg(QRegularExpression::escape(library)))
                                 .match(loaded)
                                 .captured(1);
        ASSERT_FALSE(path.isEmpty()) << loaded.toStdString();
        // dpkg knows a file by the path its package gave it, under /lib or /usr/lib.
        ProcessResult owner = runProcess(QStringLiteral("dpkg-query"), {QStringLiteral("--search"), path});
        for (const QString& other : {QString(path).replace(QRegularExpression(QStringLiteral("^/usr/lib")), QStringLiteral("/lib")),
                                     QString(path).replace(QRegularExpression(QStringLiteral("^/lib")), QStringLiteral("/usr/lib"))})
            if (!owner.ok())
                owner = runProcess(QStringLiteral("dpkg-query"), {QStringLiteral("--search"), other});
        ASSERT_TRUE(owner.ok()) << path.toStdString() << " belongs to no package";
        // "package:arch: path"
        const QString line = QString::fromUtf8(owner.standardOutput).section(QLatin1Char('\n'), 0, 0);
        const QString package = line.left(line.indexOf(QLatin1String(": ")));
        const ProcessResult source =
            runProcess(QStringLiteral("dpkg-query"), {QStringLiteral("--show"), QStringLiteral("--showformat=${source:Package}"), package});
        ASSERT_TRUE(source.ok()) << package.toStdString();
        const QString sourcePackage = QString::fromUtf8(source.standardOutput).trimmed();
        if (runtime.match(sourcePackage).hasMatch())
            continue;
        ASSERT_TRUE(headings.contains(sourcePackage)) << "from " << sourcePackage.toStdString() << ": give it a notice and a heading here";
        EXPECT_TRUE(notices.contains(QRegularExpression(QStringLiteral("(?m)^%1\\b").arg(QRegularExpression::escape(headings[sourcePackage])))))
            << headings[sourcePackage].toStdString();
    }

    // The Qt modules of the program's link graph, as the build wrote them, and those it loads.
    QFile linked(QStringLiteral(CORVANE_LINKED_QT_MODULES));
    ASSERT_TRUE(linked.open(QIODevice::ReadOnly)) << linked.fileName().toStdString();
    QStringList linkedModules = QString::fromUtf8(linked.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_TRUE(linkedModules.contains(QStringLiteral("Core"))) << linkedModules.join(u' ').toStdString();
    ASSERT_TRUE(linkedModules.contains(QStringLiteral("Widgets"))) << linkedModules.join(u' ').toStdString();
    for (auto match = QRegularExpression(QStringLiteral("libQt6(\\w+)\\.so")).globalMatch(libraries.join(u' ')); match.hasNext();)
        linkedModules << match.next().captured(1);
    const QString modules = QRegularExpression(QStringLiteral("(?m)^Qt 6 \\((.*)\\)$")).match(notices).captured(1);
    for (const QString& module : linkedModules)
        EXPECT_TRUE(modules.split(QStringLiteral(", ")).contains(module)) << module.toStdString() << " in " << modules.toStdString();
}

} // namespace corvane::test
