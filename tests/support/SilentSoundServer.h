#pragma once

// A sound server that takes every connection and never answers: a path socket that listens, and
// a thread that accepts and holds each connection until the object goes. This process's
// PULSE_SERVER points at it while it lives.

#include "tests/support/TemporaryFolder.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::test {

class SilentSoundServer {
public:
    SilentSoundServer() : m_kept(qgetenv("PULSE_SERVER")), m_hadServer(qEnvironmentVariableIsSet("PULSE_SERVER"))
    {
        const QByteArray path = (m_folder.path() + QStringLiteral("/native")).toLocal8Bit();
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (m_listener < 0 || size_t(path.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0)
            return;
        ::pipe2(m_wake, O_CLOEXEC);
        m_thread = std::thread([this] { acceptAll(); });
        qputenv("PULSE_SERVER", "unix:" + path);
    }
    ~SilentSoundServer()
    {
        if (m_hadServer)
            qputenv("PULSE_SERVER", m_kept);
        else
            qunsetenv("PULSE_SERVER");
        if (m_wake[1] >= 0)
            ::close(m_wake[1]);
        if (m_thread.joinable())
            m_thread.join();
        for (const int connection : m_connections)
            ::close(connection);
        if (m_wake[0] >= 0)
            ::close(m_wake[0]);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    SilentSoundServer(const SilentSoundServer&) = delete;
    SilentSoundServer& operator=(const SilentSoundServer&) = delete;

    bool listening() const { return m_thread.joinable(); }

private:
    void acceptAll()
    {
        while (true) {
            pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                return;
            if (waits[1].revents)
                return; // the object goes
            if (waits[0].revents & POLLIN) {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0)
                    m_connections.push_back(connection); // held, never read, never answered
            }
        }
    }

    TemporaryFolder m_folder;
    const QByteArray m_kept;
    const bool m_hadServer;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::vector<int> m_connections;
    std::thread m_thread;
};

} // namespace corvane::test
