#include "tests/support/fake-tv/FakeTV.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

using namespace std::chrono_literals;

namespace corvane::test {
namespace {

// One request and its answer on a fresh connection to the control socket.
std::optional<QByteArray> exchange(const QString& path, const QByteArray& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = path.toUtf8();
    std::memcpy(address.sun_path, encoded.constData(), std::min<size_t>(encoded.size(), sizeof address.sun_path - 1));
    timeval timeout{90, 0}; // longer than the fake TV gives a busy VLC to answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const QByteArray out = line + '\n';
    if (::send(fd, out.constData(), out.size(), MSG_NOSIGNAL) != out.size()) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray answer;
    char buffer[65536];
    while (!answer.endsWith('\n')) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, got);
    }
    ::close(fd);
    if (!answer.endsWith('\n'))
        return std::nullopt;
    return answer;
}

} // namespace

FakeTV::FakeTV(const NetRig& rig, const QString& folder, Mode mode, Player player)
    : m_control(folder + QStringLiteral("/fake-tv.sock"))
    , m_host(rig.tv().ipv4)
    , m_certificate(TVCertificate::make(folder, QStringLiteral("fake-tv")))
{
    QStringList arguments{QStringLiteral(CORVANE_SOURCE_DIR "/tests/support/fake-tv/fake_tv.py"), QStringLiteral("--cert"),
                          m_certificate.certificate, QStringLiteral("--key"), m_certificate.key, QStringLiteral("--control"),
                          m_control, QStringLiteral("--mode"),
                          mode == Mode::vega ? QStringLiteral("vega") : QStringLiteral("android")};
    if (player == Player::realVLC) {
        m_vlcHome = folder + QStringLiteral("/vlc-home");
        arguments << QStringLiteral("--vlc") << m_vlcHome;
    }
    m_process = rig.start(NetHost::tv, QStringLiteral("/usr/bin/python3"), arguments);
    // VLC takes a few seconds to start on a loaded machine.
    QDeadlineTimer deadline(player == Player::realVLC ? 60s : 20s);
    while (!exchange(m_control, R"({"cmd":"state"})") && !deadline.hasExpired())
        QThread::msleep(50);
    if (!exchange(m_control, R"({"cmd":"state"})"))
        throw std::runtime_error("the fake TV did not start: " + m_process->readAllStandardError().toStdString());
}

FakeTV::~FakeTV()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QString FakeTV::httpsOrigin() const
{
    return QStringLiteral("https://") + m_host + QStringLiteral(":8443");
}

QString FakeTV::httpOrigin() const
{
    return QStringLiteral("http://") + m_host + QStringLiteral(":8080");
}

QJsonObject FakeTV::command(const QJsonObject& command) const
{
    const auto answer = exchange(m_control, QJsonDocument(command).toJson(QJsonDocument::Compact));
    if (!answer)
        throw std::runtime_error("the fake TV's control channel did not answer");
    const QJsonObject object = QJsonDocument::fromJson(*answer).object();
    if (object.contains(QStringLiteral("error")))
        throw std::runtime_error("the fake TV failed: " + object.value(QStringLiteral("error")).toString().toStdString());
    return object;
}

void FakeTV::set(const QJsonObject& values) const
{
    command({{QStringLiteral("cmd"), QStringLiteral("set")}, {QStringLiteral("values"), values}});
}

void FakeTV::expireSessions() const
{
    command({{QStringLiteral("cmd"), QStringLiteral("expireSessions")}});
}

void FakeTV::addSession(const QString& token) const
{
    command({{QStringLiteral("cmd"), QStringLiteral("addSession")}, {QStringLiteral("token"), token}});
}

void FakeTV::queueMessage(const QJsonObject& message) const
{
    command({{QStringLiteral("cmd"), QStringLiteral("queue")}, {QStringLiteral("message"), message}});
}

void FakeTV::inject(const QString& path, const QJsonObject& rule) const
{
    command({{QStringLiteral("cmd"), QStringLiteral("inject")}, {QStringLiteral("path"), path},
             {QStringLiteral("rule"), rule.isEmpty() ? QJsonValue() : QJsonValue(rule)}});
}

void FakeTV::clearLog() const
{
    command({{QStringLiteral("cmd"), QStringLiteral("clearLog")}});
}

QStringList FakeTV::playedURLs() const
{
    QStringList urls;
    for (const QJsonValue& entry : requests(QStringLiteral("/play"))) {
        const QUrl request(QStringLiteral("http://tv") + entry[QStringLiteral("path")].toString());
        urls << QUrlQuery(request).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    }
    return urls;
}

QString FakeTV::shownCode() const
{
    return state().value(QStringLiteral("code")).toString();
}

QJsonArray FakeTV::requests(const QString& prefix) const
{
    QJsonArray matching;
    for (const QJsonValue& entry : log())
        if (entry.toObject().value(QStringLiteral("path")).toString().startsWith(prefix))
            matching.append(entry);
    return matching;
}

QString FakeTV::vlcLog() const
{
    if (m_vlcHome.isEmpty())
        return {};
    QFile file(m_vlcHome + QStringLiteral("/vlc.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QStringList FakeTV::violations() const
{
    QStringList list;
    for (const QJsonValue& v : state().value(QStringLiteral("violations")).toArray())
        list.append(v.toString());
    return list;
}

} // namespace corvane::test
