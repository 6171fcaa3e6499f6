/*
 * Describes the running system from os-release, uname and sysconf, with a fallback where a source
 * gives nothing. The kernel release feeds two results: the display text joins it to the
 * distribution's name, and the numeric version cuts it down to three numbers. The system values
 * are read again at each call.
 */
#include "maker-framework/VossikSystemInfo.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/utsname.h>
#include <unistd.h>

namespace vossik {
namespace {

QString kernelRelease()
{
    struct utsname names {};
    return ::uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
}

QByteArray readOSRelease()
{
    // The os-release manual: /etc/os-release first, /usr/lib/os-release when it is missing.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        // The first file that opens decides, even if it holds no usable name; prettyName() then
        // falls back to "Linux". At most 64 KiB are read.
        if (file.open(QIODevice::ReadOnly))
            return file.read(64 * 1024);
    }
    return {};
}

// One value of an os-release assignment: shell-like quoting with backslash escapes.
QString unquote(const QByteArray& raw)
{
    QByteArray value;
    // Holds the quote character that is open, or 0 outside quotes. In double quotes or none, a
    // backslash makes the next byte literal, so "Foo \"X\"" gives Foo "X"; in single quotes it is
    // an ordinary byte, as it is at the end of the input.
    char quote = 0;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            value += raw[++i];
        } else {
            value += c;
        }
    }
    return QString::fromUtf8(value);
}

} // namespace

QString VossikSystemInfo::prettyName(const QByteArray& osRelease)
{
    for (const QByteArray& line : osRelease.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("PRETTY_NAME=")) {
            // 12 is the length of "PRETTY_NAME=". An empty value does not end the search, so a
            // later assignment can still supply the name.
            const QString name = unquote(trimmed.mid(12)).simplified();
            if (!name.isEmpty())
                return name;
        }
    }
    return QStringLiteral("Linux");
}

QString VossikSystemInfo::versionText(const QString& prettyName, const QString& kernelRelease)
{
    if (kernelRelease.isEmpty())
        return prettyName;
    return prettyName + QStringLiteral(", kernel ") + kernelRelease;
}

QString VossikSystemInfo::kernelVersion(const QString& kernelRelease)
{
    static const QRegularExpression leading(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = leading.match(kernelRelease);
    QStringList parts;
    for (int i = 1; i <= 3; ++i) {
        const QString part = match.hasMatch() ? match.captured(i) : QString();
        // "6.8-rc1" matches 6 and 8 and becomes "6.8.0"; a text without leading digits becomes
        // "0.0.0". Passing through a number drops leading zeros.
        parts << (part.isEmpty() ? QStringLiteral("0") : QString::number(part.toULongLong()));
    }
    return parts.join(QLatin1Char('.'));
}

QString VossikSystemInfo::operatingSystemVersionString()
{
    return versionText(prettyName(readOSRelease()), kernelRelease());
}

QString VossikSystemInfo::operatingSystemVersion()
{
    return kernelVersion(kernelRelease());
}

int VossikSystemInfo::processorCount()
{
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 on failure, so callers get at least 1.
    return count > 0 ? static_cast<int>(count) : 1;
}

quint64 VossikSystemInfo::physicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Both factors are widened first, because the product can exceed a 32-bit long: 1,048,576
    // pages of 4,096 bytes are 4,294,967,296. A result of 0 means the size is unknown.
    return static_cast<quint64>(pages) * static_cast<quint64>(pageSize);
}

} // namespace vossik
