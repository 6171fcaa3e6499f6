/*
 * Points the process environment at a small shell script that stands in for the browser, and reads
 * back what the script was given. The constructor notes the old value of a variable before
 * replacing it and the destructor puts the values back, so an instance must be alive when the link
 * is opened. The script writes to a log in the temporary folder, and waitForOpened() polls that
 * log through opened().
 */
#pragma once

// A browser for window tests that records what it is asked to open.

#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace vossik::test {

// A browser that writes each address it is given as a line of a file: xdg-open runs it
// through BROWSER, with every desktop's own handlers hidden.
class RecordingBrowser {
public:
    RecordingBrowser()
    {
        const QString script = m_folder.path() + QStringLiteral("/browser.sh");
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        // Appending keeps earlier addresses: two runs leave two lines, which opened() returns as
        // two entries.
        file.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log().toUtf8() + "'\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
            const QString empty = m_folder.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(empty);
            remember(name, empty.toUtf8());
        }
        remember("BROWSER", script.toUtf8());
        remember("XDG_CURRENT_DESKTOP", {});
        remember("DESKTOP_SESSION", {});
    }
    ~RecordingBrowser()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }

    QString log() const { return m_folder.path() + QStringLiteral("/opened.txt"); }
    QStringList opened() const
    {
        QFile file(log());
        // The log does not exist until the script has first run, so a failed open counts as
        // nothing opened yet.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool waitForOpened(qsizetype count) const
    {
        return corvane::test::waitUntil([&] { return opened().size() >= count; }, std::chrono::seconds(30));
    }

private:
    void remember(const char* name, const QByteArray& value)
    {
        // An unset variable is saved as nullopt and an empty one as an empty value, so that the
        // destructor can tell them apart.
        m_saved.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    corvane::test::TemporaryFolder m_folder;
    std::vector<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

} // namespace vossik::test
