/*
 * Tests crash diagnostics from both ends. The signal tests run the crash helper as a separate
 * process, since a fatal signal would end the test program too, and then inspect its exit status,
 * output and report files. The scan tests skip the helper: they place hand-made files with fixed
 * dates in a temporary data folder and check which report is offered. Both ends meet in
 * crashReportsIn(), which opens a chosen data folder for the same product identity that the helper
 * uses. The last test covers the system description, part of which also appears in each report.
 */
#include "maker-framework/VossikCrashReports.h"
#include "maker-framework/VossikSystemInfo.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using corvane::test::TemporaryFolder;
using vossik::VossikCrashReports;
using vossik::VossikPendingCrashReport;
using vossik::VossikProduct;
using vossik::VossikSystemInfo;

extern char** environ;

namespace {

// Must equal the identifier in the crash helper's own product, because the tests find the helper's
// reports below a folder of this name.
const QString bundle = QStringLiteral("com.example.CrashHelper");

// How the helper ended and what it wrote. If it could not be started, the initial values remain
// and a test failure has already been recorded.
struct HelperRun {
    int signal = 0;   // the signal that ended it, 0 when it exited
    // Set to -1 when a signal ended the helper, so it cannot be taken for a normal exit with 0.
    int exitCode = 0;
    QString out;
    QString err;
};

// Runs the crash helper with its data folder in `folder`.
HelperRun runHelper(const TemporaryFolder& folder, const QStringList& arguments)
{
    // Owns the bytes that argv points into, so it must outlive the spawn and must not change once
    // the pointers are taken. The same holds for the environment list below.
    QByteArrayList argumentBytes{QByteArray(VOSSIK_CRASH_HELPER)};
    for (const QString& argument : arguments)
        argumentBytes << argument.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& argument : argumentBytes)
        argv.push_back(argument.data());
    // posix_spawn finds the end of both arrays by a null pointer.
    argv.push_back(nullptr);

    // The helper gets these entries alone and inherits nothing, so its reports land in the
    // temporary folder and not in the data folder of whoever runs the tests.
    QByteArrayList environment{"XDG_DATA_HOME=" + QFile::encodeName(folder.filePath(QStringLiteral("data"))),
                               "HOME=" + QFile::encodeName(folder.path()), "LC_ALL=C.UTF-8"};
    std::vector<char*> envp;
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const QByteArray outPath = QFile::encodeName(folder.filePath(QStringLiteral("helper.out")));
    const QByteArray errPath = QFile::encodeName(folder.filePath(QStringLiteral("helper.err")));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens these files as its standard output and standard error. With files instead of
    // pipes, nobody has to read while the helper runs, and the text is still there after it has
    // crashed.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why the failure text below is made
    // from the result and not from errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    HelperRun run;
    if (spawned != 0) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and the empty run handed back.
        ADD_FAILURE() << "cannot start the crash helper: " << std::strerror(spawned);
        return run;
    }
    int status = 0;
    // A signal to the test process can interrupt the wait; without the repeat, status would be
    // read before the helper has ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile out(QFile::decodeName(outPath));
    QFile err(QFile::decodeName(errPath));
    if (out.open(QIODevice::ReadOnly))
        run.out = QString::fromUtf8(out.readAll());
    if (err.open(QIODevice::ReadOnly))
        run.err = QString::fromUtf8(err.readAll());
    return run;
}

QString reportFolder(const TemporaryFolder& folder)
{
    return folder.filePath(QStringLiteral("data/") + bundle + QStringLiteral("/Crash Reports"));
}

// Hidden and system entries are included so that a leftover of any such kind counts as well. A
// missing folder gives an empty list, which the test with the blocked folder relies on.
QStringList reportFiles(const TemporaryFolder& folder)
{
    return QDir(reportFolder(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

mode_t modeOf(const QString& path)
{
    // Zeroed first, so a path that does not exist yields mode 0 and fails the comparisons. lstat
    // looks at the entry itself and does not follow a link.
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Builds the full text of a helper report. The system line is read live, which works because
// helper and test run on the same machine. Without an action the whole line is absent, not just
// its value.
QString expectedReport(const QString& signalLine, const QString& actionLine = {})
{
    return QStringLiteral("Vossik crash diagnostic\nApplication: Crash Helper 1.2 (34)\nSystem: ")
        + VossikSystemInfo::operatingSystemVersionString() + QStringLiteral("\nSignal: ") + signalLine
        + (actionLine.isEmpty() ? QString() : QStringLiteral("\nLast app action: ") + actionLine)
        + QStringLiteral("\nEnd of diagnostic\n");
}

// Shares identifier, display name, version and build with the helper's product, so that the
// reports the helper leaves behind are found from here.
VossikProduct helperProduct()
{
    return VossikProduct(bundle, QStringLiteral("Crash Helper"), {}, {}, QStringLiteral("1.2"), QStringLiteral("34"), {},
                         {}, false, std::nullopt, QStringLiteral("retail"), std::nullopt, false);
}

// Crash reports of the helper's product with the data folder `dataFolder`.
std::unique_ptr<VossikCrashReports> crashReportsIn(const QString& dataFolder)
{
    // The variable belongs to the whole process, so it is changed just for the call to create()
    // and put back before returning. The tests therefore also rely on the data folder being
    // settled during create().
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataFolder));
    auto reports = VossikCrashReports::create(helperProduct());
    qputenv("XDG_DATA_HOME", saved);
    return reports;
}

} // namespace

TEST(VossikCrashSignals, FatalSignalsLeaveOnePrivateReportAndEndTheProcessBySignal)
{
    // signal is what ended the process and signalLine what the report names. They differ in the
    // last row: the helper calls the observer for SIGFPE directly, which writes the report, and
    // then dies of SIGSEGV. A null actionLine means that the report has no action line.
    const struct {
        const char* mode;
        int signal;
        const char* signalLine;
        const char* actionLine;
    } cases[] = {
        {"null-write", SIGSEGV, "SIGSEGV", nullptr},
        // The recorded action is cut to its first 96 bytes.
        {"abort", SIGABRT, "SIGABRT",
         "Opening the test window, a text that is longer than the report keeps: everything after its first"},
        {"divide", SIGFPE, "SIGFPE", nullptr},
        {"raise-ill", SIGILL, "SIGILL", nullptr},
        // A second fatal signal in the same process finds the report in place and writes nothing.
        {"second-signal", SIGSEGV, "SIGFPE", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TemporaryFolder folder;
        const HelperRun run = runHelper(folder, {QString::fromLatin1(c.mode)});
        EXPECT_EQ(run.signal, c.signal) << run.err;
        EXPECT_EQ(run.out, QStringLiteral("started=1\n"));
        // The helper sends its system log lines to standard error as well, so an empty text shows
        // that no failure was logged.
        EXPECT_EQ(run.err, QString());

        // Folders made for the reports are private whatever the umask (the helper's is 0).
        EXPECT_EQ(modeOf(reportFolder(folder)), 0700u);
        EXPECT_EQ(modeOf(folder.filePath(QStringLiteral("data/") + bundle)), 0700u);
        const QStringList files = reportFiles(folder);
        // Ends the test here on any other count, as the lines below use files[0].
        ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' '));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.report$"))
                        .match(files[0]).hasMatch())
            << files[0];
        const QString path = reportFolder(folder) + QLatin1Char('/') + files[0];
        EXPECT_EQ(modeOf(path), 0600u);
        QFile report(path);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(report.readAll()),
                  expectedReport(QString::fromLatin1(c.signalLine), QString::fromLatin1(c.actionLine)));

        // The next run finds it, without its closing line.
        const std::optional<VossikPendingCrashReport> pending =
            crashReportsIn(folder.filePath(QStringLiteral("data")))->pendingReportForManualCheck();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->file, path);
        // The offered text lacks the closing line, so it is added again before the comparison with
        // the complete report.
        EXPECT_EQ(pending->diagnostic + QStringLiteral("\nEnd of diagnostic\n"),
                  expectedReport(QString::fromLatin1(c.signalLine), QString::fromLatin1(c.actionLine)));
    }
}

// The helper ignores SIGTRAP and sets its own SIGBUS handler before diagnostics start, and both
// must still be in place afterwards. The forked child inherits the observer, yet its abort must
// not produce a report in the parent's name.
TEST(VossikCrashSignals, IgnoredAndForeignHandlersStayAndAForkedChildWritesNothing)
{
    TemporaryFolder folder;
    const HelperRun kept = runHelper(folder, {QStringLiteral("keep-others")});
    EXPECT_EQ(kept.signal, 0);
    EXPECT_EQ(kept.exitCode, 0);
    // "alive" is printed after SIGTRAP was raised, so the signal was really still ignored.
    // second-start=0 shows that a further start with another path is turned down while the first
    // is active.
    EXPECT_EQ(kept.out, QStringLiteral("started=1\ntrap-ignored=1 foreign-kept=1 second-start=0\nalive\n"));
    EXPECT_TRUE(reportFiles(folder).isEmpty());

    TemporaryFolder forked;
    const HelperRun child = runHelper(forked, {QStringLiteral("forked-child")});
    EXPECT_EQ(child.exitCode, 0);
    // The child still has to die of SIGABRT: leaving out the report must not swallow the signal.
    EXPECT_EQ(child.out, QStringLiteral("started=1\nchild-signal=%1\n").arg(SIGABRT));
    EXPECT_TRUE(reportFiles(forked).isEmpty());
}

TEST(VossikCrashSignals, HeaderOf640BytesLeavesDiagnosticsOffWithOneSystemLogLine)
{
    TemporaryFolder longest;
    // The helper pads its display name until the header has exactly this many bytes; 639 is the
    // longest that is accepted.
    const HelperRun accepted = runHelper(longest, {QStringLiteral("header"), QStringLiteral("639")});
    EXPECT_EQ(accepted.signal, SIGABRT);
    EXPECT_EQ(accepted.out, QStringLiteral("started=1\n"));
    EXPECT_EQ(accepted.err, QString());
    const QStringList files = reportFiles(longest);
    ASSERT_EQ(files.size(), 1);
    QFile report(reportFolder(longest) + QLatin1Char('/') + files[0]);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    // That makes 674 bytes. A full action line would add 18 + 96, giving 788, still within the
    // 1,024 bytes that the scan below accepts.
    EXPECT_EQ(text.size(), 639 + 16 + 19); // header, "\nSignal: SIGABRT", closing line
    EXPECT_TRUE(text.endsWith("\nSignal: SIGABRT\nEnd of diagnostic\n"));

    TemporaryFolder tooLong;
    const HelperRun refused = runHelper(tooLong, {QStringLiteral("header"), QStringLiteral("640")});
    // Without an observer the signal keeps its default effect, so the process ends the same way
    // but leaves no report.
    EXPECT_EQ(refused.signal, SIGABRT);
    EXPECT_EQ(refused.out, QStringLiteral("started=0\n"));
    EXPECT_TRUE(refused.err.contains(QStringLiteral("Crash diagnostics could not install a fatal-signal observer.")))
        << refused.err;
    // One line end means one log line, so the failure is not reported twice.
    EXPECT_EQ(refused.err.count(QLatin1Char('\n')), 1) << refused.err;
    EXPECT_TRUE(reportFiles(tooLong).isEmpty());

    // A file where the product's folder belongs: the folder line, and no observer.
    TemporaryFolder blocked;
    blocked.write(QStringLiteral("data/") + bundle, "in the way");
    const HelperRun unprepared = runHelper(blocked, {QStringLiteral("raise-ill")});
    EXPECT_EQ(unprepared.signal, SIGILL);
    // started=0 and not "no data folder" shows that create() succeeds even here; the obstacle is
    // met in start().
    EXPECT_EQ(unprepared.out, QStringLiteral("started=0\n"));
    EXPECT_TRUE(unprepared.err.contains(QStringLiteral("The local crash-report folder could not be prepared.")))
        << unprepared.err;
    EXPECT_FALSE(unprepared.err.contains(QStringLiteral("observer")));
}

namespace {

// The names differ in their first character, so A sorts before B and B before C. The cases with
// equal dates depend on that order.
const QString uuidA = QStringLiteral("0A6B1C2D-0000-4000-8000-00000000000A");
const QString uuidB = QStringLiteral("1B6B1C2D-0000-4000-8000-00000000000B");
const QString uuidC = QStringLiteral("2C6B1C2D-0000-4000-8000-00000000000C");

QByteArray validReport(qsizetype size = 0)
{
    QByteArray text = "Vossik crash diagnostic\nApplication: A 1 (1)\nSystem: S\nSignal: SIGSEGV\nEnd of diagnostic\n";
    // The padding lengthens the system line, so the report keeps all its lines at any size. The
    // plain text has 89 bytes; for 1,024 another 935 are inserted. A size of 89 or less changes
    // nothing.
    if (size > text.size())
        text.insert(text.indexOf("\nSignal"), QByteArray(size - text.size(), 'x'));
    return text;
}

struct ScanFile {
    enum Kind { file, link, folder };
    QString name;
    // For a link this is the target, and for a folder it is not used.
    QByteArray content;
    int age = 0; // seconds before a fixed time; equal ages give equal dates
    Kind kind = file;
};

// A failed ASSERT leaves just this function; the calling test records the failure and goes on.
void place(const QString& folder, const ScanFile& entry)
{
    const QString path = folder + QLatin1Char('/') + entry.name;
    const QByteArray encoded = QFile::encodeName(path);
    switch (entry.kind) {
    // The braces matter: they close the file, and so write out its data, before the date is set
    // below. A later write would replace that date with the current time.
    case ScanFile::file: {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(entry.content);
        break;
    }
    case ScanFile::link:
        // The target is a bare file name, which the system resolves within the folder of the link.
        ASSERT_EQ(::symlink(entry.content.constData(), encoded.constData()), 0);
        break;
    case ScanFile::folder:
        ASSERT_EQ(::mkdir(encoded.constData(), 0700), 0);
        break;
    }
    const timespec when[2] = {{1'700'000'000 - entry.age, 0}, {1'700'000'000 - entry.age, 0}};
    // Dates the link itself. Following it would change the date of the target, and with it the
    // order that the case is about.
    ASSERT_EQ(::utimensat(AT_FDCWD, encoded.constData(), when, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

// Most cases put an unusable entry in front of an older valid report, which must be offered
// instead. In the signal case A and C have equal dates, A sorts first but names no SIG signal, and
// so C is offered before the older B. In the marker case the two newer reports are already dealt
// with, which leaves the oldest.
TEST(VossikCrashReports, ScanOffersTheNewestValidReportWithoutAMarker)
{
    const QString a = uuidA + QStringLiteral(".report");
    const QString b = uuidB + QStringLiteral(".report");
    const QString c = uuidC + QStringLiteral(".report");
    const struct {
        const char* title;
        std::vector<ScanFile> files;
        QString offered; // empty: none
    } cases[] = {
        {"newest first", {{a, validReport(), 20}, {b, validReport(), 10}}, b},
        {"empty file", {{a, {}, 0}, {b, validReport(), 10}}, b},
        {"1,024 bytes are kept", {{a, validReport(1024), 0}, {b, validReport(), 10}}, a},
        {"1,025 bytes are too many", {{a, validReport(1025), 0}, {b, validReport(), 10}}, b},
        {"name not a UUID", {{QStringLiteral("not-a-uuid.report"), validReport(), 0}, {b, validReport(), 10}}, b},
        {"other extension", {{uuidA + QStringLiteral(".txt"), validReport(), 0}, {b, validReport(), 10}}, b},
        {"link to a valid report", {{b, validReport(), 10}, {a, QFile::encodeName(b), 0, ScanFile::link}}, b},
        {"folder", {{a, {}, 0, ScanFile::folder}}, {}},
        {"markers",
         {{a, validReport(), 0}, {a + QStringLiteral(".dismissed"), "Dismissed\n", 0},
          {b, validReport(), 5}, {b + QStringLiteral(".submitted"), "Submitted\n", 5},
          {c, validReport(), 10}},
         c},
        {"no signal line, the next in order",
         {{a, QByteArray(validReport()).replace("Signal: SIG", "Signal: unknown "), 0},
          {c, validReport(), 0}, {b, validReport(), 10}},
         c},
        {"partial report", {{a, validReport().chopped(5), 0}, {b, validReport(), 10}}, b},
        {"not UTF-8", {{a, QByteArray(validReport()).replace("A 1", "\xff\xfe"), 0}, {b, validReport(), 10}}, b},
        {"equal dates: the name that sorts first", {{c, validReport(), 3}, {b, validReport(), 3}}, b},
        {"nothing valid", {{a, "Vossik crash diagnostic\n", 0}}, {}},
        {"empty folder", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TemporaryFolder data;
        auto reports = crashReportsIn(data.path());
        ASSERT_TRUE(reports);
        // Made by hand because these reports are never started, and create() alone does not make
        // the folder.
        const QString folder = data.mkdir(bundle + QStringLiteral("/Crash Reports"));
        EXPECT_EQ(reports->directory(), folder);
        for (const ScanFile& file : c.files)
            place(folder, file);
        std::optional<VossikPendingCrashReport> offered;
        // The manual check throws when the folder cannot be listed, so this also shows that odd
        // entries or an empty folder do not count as such a failure.
        EXPECT_NO_THROW(offered = reports->pendingReportForManualCheck());
        EXPECT_EQ(offered ? QFileInfo(offered->file).fileName() : QString(), c.offered);
    }
}

TEST(VossikCrashReports, MarkersKeepAReportFromBeingOfferedAgain)
{
    TemporaryFolder data;
    auto reports = crashReportsIn(data.path());
    ASSERT_TRUE(reports);
    // Never started: no folder to list.
    EXPECT_THROW(reports->pendingReportForManualCheck(), std::system_error);
    // The same missing folder that makes the manual check throw is simply no report here.
    EXPECT_EQ(reports->pendingReport(), std::nullopt);

    const QString folder = data.mkdir(bundle + QStringLiteral("/Crash Reports"));
    // Equal in content but ten seconds apart, so A is offered first and B once A has its marker.
    place(folder, {uuidA + QStringLiteral(".report"), validReport(), 0});
    place(folder, {uuidB + QStringLiteral(".report"), validReport(), 10});

    const auto newest = reports->pendingReport();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->date, QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    // Nineteen bytes are the closing line together with the line ends before and after it.
    EXPECT_EQ(newest->diagnostic, QString::fromUtf8(validReport().chopped(19)));
    newest->dismiss();
    // The same object scans the folder again on each call, so the new marker takes effect at once.
    const auto older = reports->pendingReport();
    ASSERT_TRUE(older);
    EXPECT_EQ(QFileInfo(older->file).fileName(), uuidB + QStringLiteral(".report"));
    older->markSubmitted();
    EXPECT_EQ(reports->pendingReport(), std::nullopt);

    // A marker is named after the whole report file, extension included, with its own suffix
    // added.
    for (const auto& [name, content] : {std::pair{uuidA + QStringLiteral(".report.dismissed"), QByteArray("Dismissed\n")},
                                        std::pair{uuidB + QStringLiteral(".report.submitted"), QByteArray("Submitted\n")}}) {
        QFile marker(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly)) << name;
        EXPECT_EQ(marker.readAll(), content);
        EXPECT_EQ(modeOf(marker.fileName()), 0600u);
    }
    // The reports themselves stay as they were.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 4);

    // A marker that cannot be written is the caller's error to show.
    const VossikPendingCrashReport gone{data.filePath(QStringLiteral("missing/") + uuidC + QStringLiteral(".report")), {}, {}};
    // The report's folder does not exist, and dismiss() does not create it but throws.
    EXPECT_THROW(gone.dismiss(), std::system_error);
}

TEST(VossikSystemInfo, DisplayTextAndKernelVersion)
{
    // PRETTY_NAME is used although NAME comes first. Single quotes keep inner double quotes, and
    // within double quotes a backslash before a quote or dollar sign is dropped.
    EXPECT_EQ(VossikSystemInfo::prettyName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(VossikSystemInfo::prettyName("PRETTY_NAME='Single \"quoted\"'\n"), QStringLiteral("Single \"quoted\""));
    EXPECT_EQ(VossikSystemInfo::prettyName("PRETTY_NAME=\"Escaped \\\"name\\\" \\$HOME\"\n"),
              QStringLiteral("Escaped \"name\" $HOME"));
    EXPECT_EQ(VossikSystemInfo::prettyName("PRETTY_NAME=Plain\n"), QStringLiteral("Plain"));
    // An empty PRETTY_NAME counts as missing and does not fall back to NAME.
    EXPECT_EQ(VossikSystemInfo::prettyName("PRETTY_NAME=\"\"\nNAME=x\n"), QStringLiteral("Linux"));
    EXPECT_EQ(VossikSystemInfo::prettyName({}), QStringLiteral("Linux"));

    EXPECT_EQ(VossikSystemInfo::versionText(QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("6.1.0-18-amd64")),
              QStringLiteral("Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"));
    // Without a kernel release the ", kernel" part is left out too.
    EXPECT_EQ(VossikSystemInfo::versionText(QStringLiteral("Linux"), {}), QStringLiteral("Linux"));

    const struct {
        const char* release;
        const char* version;
    } versions[] = {{"6.1.0-18-amd64", "6.1.0"}, {"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
                    {"6.8-rc1", "6.8.0"}, {"4", "4.0.0"}, {"", "0.0.0"}, {"custom", "0.0.0"}};
    for (const auto& v : versions)
        EXPECT_EQ(VossikSystemInfo::kernelVersion(QString::fromLatin1(v.release)), QString::fromLatin1(v.version)) << v.release;
    // From here on the values come from the running machine, so just their form or a lower limit
    // can be checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(VossikSystemInfo::operatingSystemVersion()).hasMatch());
    EXPECT_GE(VossikSystemInfo::processorCount(), 1);
    EXPECT_GT(VossikSystemInfo::physicalMemoryBytes(), 0u);
}
