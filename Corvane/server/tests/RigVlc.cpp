#include "Corvane/server/tests/RigVlc.h"

#include <QRegularExpression>
#include <QStringList>

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

RigVlcConsole::RigVlcConsole(const NetRig& rig, NetHost host, const QString& home, const QStringList& options)
{
    QStringList arguments{u"-u"_s, u"nobody"_s, u"--"_s};
    if (!home.isEmpty())
        arguments << u"env"_s << u"HOME="_s + home;
    arguments << u"cvlc"_s << u"-vv"_s << u"-I"_s << u"rc"_s << u"-A"_s << u"dummy"_s << u"-V"_s << u"dummy"_s
              << u"--no-video-title-show"_s << u"-S"_s << u"upnp"_s << options;
    m_vlc = rig.start(host, u"runuser"_s, arguments);
}

RigVlcConsole::~RigVlcConsole()
{
    quit();
}

void RigVlcConsole::ask(const QByteArray& command, std::chrono::milliseconds wait)
{
    m_vlc->write(command + "\n");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        m_vlc->waitForReadyRead(100);
        console += m_vlc->readAllStandardOutput();
        log += m_vlc->readAllStandardError();
    }
}

QString RigVlcConsole::playlist(std::chrono::milliseconds wait)
{
    QByteArray answer;
    m_vlc->write("playlist\n");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!answer.contains("End of playlist") && std::chrono::steady_clock::now() < deadline) {
        m_vlc->waitForReadyRead(20);
        answer += m_vlc->readAllStandardOutput();
        log += m_vlc->readAllStandardError();
    }
    console += answer;
    return QString::fromUtf8(answer);
}

bool RigVlcConsole::playServer(const QString& friendlyName)
{
    // The server appears under the discovery's node once SSDP found it.
    const QRegularExpression serverLine(u"\\|\\s+(\\d+) - "_s + QRegularExpression::escape(friendlyName));
    QRegularExpressionMatch found;
    for (int attempt = 0; attempt < 40 && !found.hasMatch(); ++attempt) {
        console.clear();
        ask("playlist", 500ms);
        found = serverLine.match(QString::fromUtf8(console));
    }
    if (!found.hasMatch())
        return false;
    // Playing the server browses it down to its first file and plays that.
    ask("goto " + found.captured(1).toUtf8(), 1s);
    return true;
}

void RigVlcConsole::quit()
{
    if (!m_vlc || m_vlc->state() == QProcess::NotRunning)
        return;
    m_vlc->write("quit\n");
    if (!m_vlc->waitForFinished(10000)) {
        m_vlc->kill();
        m_vlc->waitForFinished(5000);
    }
}

} // namespace corvane::test
