#pragma once

// VLC as a TV runs it: cvlc as an ordinary user in a host of the network rig, with its UPnP
// discovery, driven through its console.

#include "tests/support/netrig/NetRig.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace corvane::test {

class RigVlcConsole {
public:
    // Starts cvlc as "nobody" in the host; `home` becomes its HOME when given; `options` go
    // after the console's own.
    RigVlcConsole(const NetRig& rig, NetHost host, const QString& home = {}, const QStringList& options = {});
    ~RigVlcConsole();
    RigVlcConsole(const RigVlcConsole&) = delete;
    RigVlcConsole& operator=(const RigVlcConsole&) = delete;

    // Sends one console command and collects what VLC prints for `wait`.
    void ask(const QByteArray& command, std::chrono::milliseconds wait);
    // Asks for the playlist and returns it once VLC has printed all of it (a long one takes a
    // while), or what came within `wait`.
    QString playlist(std::chrono::milliseconds wait = std::chrono::seconds(30));
    // Waits until the discovery lists the server of that friendly name, then plays it; false
    // when it was never listed (`console` then holds the last playlist).
    bool playServer(const QString& friendlyName);
    // Ends VLC and waits for it; later calls do nothing.
    void quit();

    QByteArray console; // the console's answers
    QByteArray log;     // VLC's verbose log

private:
    std::unique_ptr<QProcess> m_vlc;
};

} // namespace corvane::test
