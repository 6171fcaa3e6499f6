#pragma once

#include "maker-framework/VossikProduct.h"

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

namespace vossik {

// A crash report found on disk that was neither sent nor dismissed.
struct VossikPendingCrashReport {
    QString file;       // the report's path
    QDateTime date;     // its content-modification time
    QString diagnostic; // its text without the closing "\nEnd of diagnostic\n"

    // Each writes its ten-byte marker beside the report (atomically, 0600), after which the
    // report is never offered again; the report itself stays. Throw std::system_error.
    void dismiss() const;
    void markSubmitted() const;

    friend bool operator==(const VossikPendingCrashReport&, const VossikPendingCrashReport&) = default;
};

// Crash diagnostics of one product: after a fatal signal the process leaves a short report
// in "$XDG_DATA_HOME/<bundle identifier>/Crash Reports", which a later run offers to send
// when the user checks for crash reports. Nothing is sent or looked up by itself.
class VossikCrashReports {
public:
    static constexpr const char* folderPreparationFailure = "The local crash-report folder could not be prepared.";
    static constexpr const char* observerFailure = "Crash diagnostics could not install a fatal-signal observer.";

    // Nothing when the user has no data folder ($XDG_DATA_HOME is not absolute and there is
    // no home folder). Creates nothing on disk.
    static std::unique_ptr<VossikCrashReports> create(const VossikProduct& product);

    const QString& directory() const { return m_directory; }
    bool started() const { return m_started; }

    // Prepares the folder (0700) and installs the observer once; failures go to the system
    // log and leave crash diagnostics off (a later call tries again).
    void start();

    // The newest valid report without a marker. Throws std::system_error when the folder
    // cannot be listed; any problem with a single file passes that file over.
    std::optional<VossikPendingCrashReport> pendingReportForManualCheck() const;
    // The same with every failure taken as "none".
    std::optional<VossikPendingCrashReport> pendingReport() const;

    // Names the application's last action in a later report: only string literals, which
    // live for the whole process.
    template <std::size_t N>
    static void recordAction(const char (&text)[N]) { recordActionText(text); }
    static void recordAction(char) = delete;

    // "Vossik crash diagnostic\nApplication: <name> <version> (<build>)\nSystem: <system>"
    static QByteArray reportHeader(const VossikProduct& product);

private:
    VossikCrashReports(VossikProduct product, QString directory);
    static void recordActionText(const char* text);

    VossikProduct m_product;
    QString m_directory;
    bool m_started = false;
};

} // namespace vossik
