#pragma once

// What the framework says about the computer it runs on: the operating system's text for
// display (in reports and support forms), the kernel's version for the maker's services, and
// the processor count and memory size that a support request may carry.

#include <QString>

namespace vossik {

class VossikSystemInfo {
public:
    // "<PRETTY_NAME of os-release>, kernel <release>", for example
    // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64". Without an os-release file
    // the name is "Linux"; without a kernel release the second part is left out.
    static QString operatingSystemVersionString();
    // The kernel's version as major.minor.patch ("6.1.0"); missing parts are 0.
    static QString operatingSystemVersion();
    static int processorCount();
    static quint64 physicalMemoryBytes();

    // The parts of the above, apart for tests.
    static QString prettyName(const QByteArray& osRelease);
    static QString versionText(const QString& prettyName, const QString& kernelRelease);
    static QString kernelVersion(const QString& kernelRelease);
};

} // namespace vossik
