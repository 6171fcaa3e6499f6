#pragma once

// The one fake TV for every test of the TV client: VLC's Remote Access (or, in vega mode,
// Wi-Fi sharing) served by tests/support/fake-tv/fake_tv.py inside the TV host of the network
// rig, on HTTP 8080 and HTTPS 8443 with a certificate made for the test, and driven through a
// control channel on a Unix socket (reachable from any namespace).

#include "tests/support/fake-tv/TVCertificate.h"
#include "tests/support/netrig/NetRig.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace corvane::test {

class FakeTV {
public:
    enum class Mode { android, vega };
    // `simulated`: the player is a dictionary the test sets (set({"player": ...})).
    // `realVLC`: URLs go to cvlc, run in the TV host as "nobody" with its home in
    // `folder`/vlc-home; the long poll reports VLC's own state and position.
    enum class Player { simulated, realVLC };

    // Makes the certificate in `folder` and starts the fake in the TV host; throws
    // std::runtime_error when it does not come up.
    FakeTV(const NetRig& rig, const QString& folder, Mode mode = Mode::android, Player player = Player::simulated);
    ~FakeTV();
    FakeTV(const FakeTV&) = delete;
    FakeTV& operator=(const FakeTV&) = delete;

    const TVCertificate& certificate() const { return m_certificate; }
    // The certificate the fake presents from its next connection on.
    void replaceCertificate(const TVCertificate& replacement) const { replacement.installAt(m_certificate); }
    QString host() const { return m_host; }                // the TV's IPv4 address
    QString httpsOrigin() const;                            // https://<host>:8443
    QString httpOrigin() const;                             // http://<host>:8080

    // One control command: {"cmd": ..., ...}; every answer carries the fake's state: "code"
    // (the code or PIN shown on the TV, null when none is valid), "challenge", "sessions",
    // "log" (every request: time, port, method, path, headers, body; refused handshakes),
    // "violations", "closes" (held long polls the client closed, with their time), "played",
    // "player" and "now" (the fake's monotonic clock, the same clock as steady_clock here).
    QJsonObject command(const QJsonObject& command) const;
    QJsonObject state() const { return command({{QStringLiteral("cmd"), QStringLiteral("state")}}); }
    // Sets state keys: mode, generation ("old"/"new"), codeDigits, codeLifetime, longPollHold,
    // controlForbidden, foreground, player (a now-playing object or null), pin, away (true:
    // every connection is closed unanswered and logged as {"time", "port", "away"}).
    void set(const QJsonObject& values) const;
    void expireSessions() const;
    // Remote Access switched off in VLC's settings: both ports refuse connections and the
    // connections being answered are closed. Switched on again, it answers as before: VLC keeps
    // its certificate and its signed-in sessions on disk (expireSessions() forgets them).
    void stopServer() const { command({{QStringLiteral("cmd"), QStringLiteral("stopServer")}}); }
    void startServer() const { command({{QStringLiteral("cmd"), QStringLiteral("startServer")}}); }
    // Shows a new code now, before the client asks: its next "/code" without a challenge
    // gets this code's challenge (command "newCode"). Returns the code.
    QString showNewCode() const { return command({{QStringLiteral("cmd"), QStringLiteral("newCode")}}).value(QStringLiteral("code")).toString(); }
    // Accepts `token` as a signed-in session (a cookie value, or a Wi-Fi sharing session).
    void addSession(const QString& token) const;
    void queueMessage(const QJsonObject& message) const;
    // Answers `path` with {"status", "body" (or "bodyHex", bytes in hex), "headers", "delay"};
    // an empty rule removes it.
    void inject(const QString& path, const QJsonObject& rule) const;
    void clearLog() const;
    // Kills the real VLC at once (SIGKILL); the simulated player takes over.
    void killPlayer() const { command({{QStringLiteral("cmd"), QStringLiteral("killPlayer")}}); }

    QString shownCode() const;
    QJsonArray log() const { return state().value(QStringLiteral("log")).toArray(); }
    // Requests whose path begins with `prefix`.
    QJsonArray requests(const QString& prefix) const;
    // The addresses VLC was asked to play (the `path` of each /play), in order.
    QStringList playedURLs() const;
    QStringList violations() const;
    // The player's now-playing fields ("uri", "playing", "progress" and "duration" in ms), or
    // an empty object when nothing shows.
    QJsonObject player() const { return state().value(QStringLiteral("player")).toObject(); }
    // VLC's own log in the real-VLC mode (empty otherwise), for failure messages.
    QString vlcLog() const;

private:
    QString m_control;
    QString m_vlcHome;
    QString m_host;
    TVCertificate m_certificate;
    std::unique_ptr<QProcess> m_process;
};

} // namespace corvane::test
