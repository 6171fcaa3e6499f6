/*
 * Prepares crash reporting for a product and later finds the reports it left behind. start() makes
 * the folder and hands a fresh file path and a ready-made header to the signal layer, whose
 * handler writes the file if a fatal signal arrives. In a later run pendingReportForManualCheck()
 * lists the folder, drops reports that have a marker file, and returns the newest one whose text
 * is complete. Dismissing or submitting a report adds such a marker beside it, so the folder
 * itself is the record of what was handled.
 */
#include "maker-framework/VossikCrashReports.h"

#include "maker-framework/PrivateFiles.h"
#include "maker-framework/VossikCrashSignals.h"
#include "maker-framework/VossikSystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vossik {
namespace {

// Equals the handler's buffer size. Its longest report is 639 header bytes, 9 + 7 for the signal,
// 18 + 96 for the last action and 19 for the end, 788 in all.
constexpr qint64 maximumReportBytes = 1024;
// Both texts must match what is written: the start is the first line of reportHeader(), the end is
// the handler's last append. A change on one side alone makes every new report fail the check.
const QByteArray reportStart = "Vossik crash diagnostic\n";
const QByteArray reportEnd = "\nEnd of diagnostic\n";

// The default argument reads errno at the call, so call this straight after the failing function,
// or pass a saved value when something ran in between.
[[noreturn]] void throwErrno(const char* what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
QString dataFolder()
{
    const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
    if (configured.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(configured);
    const QString home = qEnvironmentVariable("HOME");
    // Without an absolute HOME the result is empty, which create() turns into a null pointer.
    if (!home.startsWith(QLatin1Char('/')))
        return {};
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

bool isUUIDText(const QByteArray& text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit is undefined for negative values, which a plain char can hold
        // for bytes above 0x7f.
        if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool existsAt(int folderFd, const QByteArray& name)
{
    struct stat info {};
    // Links are not followed, so a marker that is a dangling symlink still counts as present.
    return ::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The report's text when it is a regular file of 1 to 1,024 bytes in UTF-8; otherwise none.
std::optional<QString> readReport(int folderFd, const QByteArray& name)
{
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO. The type is
    // then checked on the open descriptor, because the name may have been replaced since it was
    // listed.
    files::FileDescriptor fd(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The spare byte reveals an oversized file: one of 1,025 bytes or more fills the buffer and is
    // refused below, without trusting the size from stat.
    char buffer[maximumReportBytes + 1];
    qsizetype used = 0;
    while (used < qsizetype(sizeof buffer)) {
        const ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - static_cast<size_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += n;
    }
    if (used > maximumReportBytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy proxy and the conversion to QString does the work, so hasError() is
    // meaningful only after this line.
    QString text = decoder.decode(QByteArrayView(buffer, used));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct Candidate {
    QByteArray name;
    QDateTime date;
    // date is cut to milliseconds, so reports within the same millisecond could not be ordered by
    // it.
    qint64 sortTime; // nanoseconds, for an exact order
};

void writeMarker(const QString& reportFile, const char* extension, const QByteArray& content)
{
    const QFileInfo report(reportFile);
    files::FileDescriptor folder(
        ::open(QFile::encodeName(report.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throwErrno("open crash-report folder");
    // Gives names such as <UUID>.report.dismissed, which the listing looks for. They do not end in
    // ".report", so a marker is not taken for a report.
    files::writeFileAtomicallyAt(folder.get(), QFile::encodeName(report.fileName()) + '.' + extension, content, 0600);
}

} // namespace

void VossikPendingCrashReport::dismiss() const
{
    writeMarker(file, "dismissed", QByteArrayLiteral("Dismissed\n"));
}

void VossikPendingCrashReport::markSubmitted() const
{
    writeMarker(file, "submitted", QByteArrayLiteral("Submitted\n"));
}

std::unique_ptr<VossikCrashReports> VossikCrashReports::create(const VossikProduct& product)
{
    const QString data = dataFolder();
    if (data.isEmpty())
        return nullptr;
    const QString directory = data + QLatin1Char('/') + product.bundleIdentifier() + QStringLiteral("/Crash Reports");
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<VossikCrashReports>(new VossikCrashReports(product, directory));
}

VossikCrashReports::VossikCrashReports(VossikProduct product, QString directory)
    : m_product(std::move(product)), m_directory(std::move(directory))
{
}

// Ends without a newline because the handler appends "\nSignal: " directly. The signal layer
// refuses a header of 640 bytes or more, so long product texts would leave diagnostics off.
QByteArray VossikCrashReports::reportHeader(const VossikProduct& product)
{
    const QString header = QStringLiteral("Vossik crash diagnostic\nApplication: ") + product.displayName()
        + QLatin1Char(' ') + product.version() + QStringLiteral(" (") + product.buildNumber()
        + QStringLiteral(")\nSystem: ") + VossikSystemInfo::operatingSystemVersionString();
    return header.toUtf8();
}

void VossikCrashReports::start()
{
    if (m_started)
        return;
    try {
        files::openFolderMakingIt(m_directory);
    } catch (const std::system_error&) {
        ::syslog(LOG_ERR, "%s", folderPreparationFailure);
        return;
    }
    // Only the name is chosen here; the handler creates the file, and with O_EXCL, so the name
    // must be new in each run. Its form has to satisfy isUUIDText().
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".report");
    const QByteArray path = QFile::encodeName(m_directory + QLatin1Char('/') + name);
    const QByteArray header = reportHeader(m_product);
    // An embedded NUL would cut the text short in the signal layer; refuse it instead.
    const int observed = path.contains('\0') || header.contains('\0') ? 0
                                                                       : vossik_crash_start(path.constData(), header.constData());
    // The result is the number of signals now observed; one is enough. The signal layer takes a
    // path once per process, so start() on a second object gets 0 and logs the failure.
    m_started = observed > 0;
    if (!m_started)
        ::syslog(LOG_ERR, "%s", observerFailure);
}

std::optional<VossikPendingCrashReport> VossikCrashReports::pendingReportForManualCheck() const
{
    files::FileDescriptor folder(
        ::open(QFile::encodeName(m_directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        throwErrno("open crash-report folder");
    // closedir() also closes the descriptor it was given, and folder is still needed for
    // readReport() below, hence the duplicate.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr)
        throwErrno("list crash-report folder");
    std::vector<Candidate> candidates;
    while (true) {
        errno = 0; // readdir's end and its failure differ only in errno
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        const QByteArray name(entry->d_name);
        if (name.startsWith('.') || !name.endsWith(".report"))
            continue;
        // 7 is the length of ".report".
        if (!isUUIDText(name.chopped(7)))
            continue;
        if (existsAt(folder.get(), name + ".submitted") || existsAt(folder.get(), name + ".dismissed"))
            continue;
        struct stat info {};
        if (::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(info.st_mode) || info.st_size < 1 || info.st_size > maximumReportBytes)
            continue;
        // For example, 1700000000 s and 123456789 ns give 1700000000123456789, and the date gets
        // 1700000000123 ms. The cast makes the multiplication 64-bit.
        const qint64 nanoseconds = qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        candidates.push_back({name, QDateTime::fromMSecsSinceEpoch(nanoseconds / 1'000'000, Qt::UTC), nanoseconds});
    }
    // Saved at once, as closedir() may change errno.
    const int listError = errno;
    ::closedir(listing);
    if (listError != 0)
        throwErrno("list crash-report folder", listError);

    // Newest first; equal times fall back to the name, so the choice does not depend on the order
    // readdir returns.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.sortTime != b.sortTime)
            return a.sortTime > b.sortTime;
        return a.name < b.name;
    });
    for (const Candidate& candidate : candidates) {
        const std::optional<QString> text = readReport(folder.get(), candidate.name);
        // The closing line proves the handler finished writing, and "SIG" rejects a report whose
        // signal was "unknown". A failing file gives way to the next older one.
        if (!text || !text->startsWith(QLatin1String(reportStart)) || !text->endsWith(QLatin1String(reportEnd))
            || !text->contains(QLatin1String("\nSignal: SIG")))
            continue;
        // The end text is plain ASCII, so its byte count equals the number of characters to cut.
        return VossikPendingCrashReport{m_directory + QLatin1Char('/') + QFile::decodeName(candidate.name), candidate.date,
                                        text->chopped(reportEnd.size())};
    }
    return std::nullopt;
}

std::optional<VossikPendingCrashReport> VossikCrashReports::pendingReport() const
{
    try {
        return pendingReportForManualCheck();
    } catch (...) {
        return std::nullopt;
    }
}

void VossikCrashReports::recordActionText(const char* text)
{
    // Passes on the pointer itself, which the handler reads at crash time; a later call replaces
    // the earlier one.
    vossik_crash_last_action(text);
}

} // namespace vossik
