#pragma once

// The product's media server for the TV client's rig tests: the test launcher runs it in the
// server host over one folder, and the folder's playlist gives each file's URL as the server
// hands it out, so VLC on the TV host fetches the same URLs a user's send would give it.

#include "tests/support/MediaFixtures.h"
#include "tests/support/netrig/NetRig.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace corvane::test {

class RigMediaServer {
public:
    RigMediaServer(const NetRig& rig, const QString& folder)
    {
        using namespace std::chrono_literals;
        m_process = rig.start(NetHost::server, QStringLiteral(CORVANE_SERVER_LAUNCHER),
                              {QStringLiteral("--address"), rig.server().ipv4, QStringLiteral("--port"), QStringLiteral("0"),
                               QStringLiteral("--no-discovery"), QStringLiteral("--folder-playlist"), folder});
        QString playlist;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (playlist.isEmpty() && std::chrono::steady_clock::now() < deadline) {
            while (m_process->canReadLine()) {
                const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
                if (line.startsWith(QStringLiteral("folder-playlist ")))
                    playlist = line.mid(16);
            }
            if (playlist.isEmpty() && !m_process->waitForReadyRead(200) && m_process->state() == QProcess::NotRunning)
                break;
        }
        if (playlist.isEmpty())
            throw std::runtime_error("the media server did not start: " + m_process->readAllStandardError().toStdString());
        // The playlist as the TV reads it: one URL a line after its #EXTINF line.
        const ProcessResult fetched = rig.run(NetHost::tv, QStringLiteral("curl"), {QStringLiteral("-sf"), playlist});
        if (!fetched.ok())
            throw std::runtime_error("the folder playlist could not be read");
        for (const QByteArray& raw : fetched.standardOutput.split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.isEmpty() || line.startsWith(u'#'))
                continue;
            const QUrl url(line);
            m_urls.insert(url.fileName(), url);
        }
    }

    ~RigMediaServer()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000))
                m_process->kill();
        }
    }

    RigMediaServer(const RigMediaServer&) = delete;
    RigMediaServer& operator=(const RigMediaServer&) = delete;

    // The server's URL of a shared file, by its name.
    QUrl url(const QString& fileName) const
    {
        if (!m_urls.contains(fileName))
            throw std::runtime_error("the media server does not list " + fileName.toStdString());
        return m_urls.value(fileName);
    }

private:
    std::unique_ptr<QProcess> m_process;
    QMap<QString, QUrl> m_urls;
};

} // namespace corvane::test
