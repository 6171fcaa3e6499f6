#pragma once

// The program's home for a benchmark that runs the application model: settings, bookmarks and
// caches inside a scratch folder, no session bus (so no Secret Service), and a system bus
// address that names nothing (the computer's name then comes from the host name).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <utility>

namespace corvane::bench {

inline void usePrivateHome(const QTemporaryDir& scratch)
{
    for (const auto& [name, relative] : {std::pair("HOME", "home"), std::pair("XDG_CONFIG_HOME", "home/.config"),
                                         std::pair("XDG_DATA_HOME", "home/.local/share"),
                                         std::pair("XDG_CACHE_HOME", "home/.cache")}) {
        const QString path = scratch.filePath(QString::fromLatin1(relative));
        QDir().mkpath(path);
        qputenv(name, QFile::encodeName(path));
    }
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(scratch.filePath(QStringLiteral("no-bus"))));
}

} // namespace corvane::bench
