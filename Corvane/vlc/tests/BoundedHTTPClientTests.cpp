// The bounded HTTPS client against real TLS servers in the TV host of the rig: a small Python
// server (HTTP 8080, HTTPS 8443, certificate read per connection, every request logged) and
// nginx, both with certificates made by openssl for the test.

#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/RigClient.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-tv/TVCertificate.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvane::test {
namespace {

class BoundedHTTPClientRigTest : public NetRigTest {
protected:
    void SetUp() override
    {
        NetRigTest::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it uses the rig.
        if (IsSkipped())
            return;
        certificate = TVCertificate::make(folder.path(), u"tv"_s);
        logPath = folder.filePath(u"requests.log"_s);
        server = rig->start(NetHost::tv, u"/usr/bin/python3"_s,
                            {QStringLiteral(VLC_TESTS_DIR "/tls_test_server.py"), u"--cert"_s, certificate.certificate,
                             u"--key"_s, certificate.key, u"--log"_s, logPath});
        // The server is ready only once it has written READY to its log, so the log is polled for
        // up to 20 seconds. Without the wait the first request of a test could fail just because
        // the port is not open yet.
        QDeadlineTimer deadline(20s);
        while (!log().contains(u"READY"_s) && !deadline.hasExpired())
            QThread::msleep(50);
        ASSERT_TRUE(log().contains(u"READY"_s)) << "the TLS test server did not start";
    }

    // Reads the whole file afresh on each call. A file that does not exist yet gives an empty
    // text, which lets SetUp poll before the server has created it.
    QString log() const
    {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The scheme alone picks the port: https goes to 8443, anything else to 8080. The text is
    // parsed as a whole, so a path such as "/sized?n=1000" keeps its query.
    QUrl tvURL(const QString& scheme, const QString& path) const
    {
        return QUrl(scheme + u"://"_s + rig->tv().ipv4 + (scheme == u"https" ? u":8443"_s : u":8080"_s) + path);
    }

    // Runs one request from the rig's server host and waits for its outcome. Tests that need two
    // requests to share a client, or a stop token, call runInside themselves.
    RequestOutcome request(QUrl url, CertificatePolicy policy, qint64 limit = 65536, std::chrono::milliseconds timeout = 5s,
                           QString method = u"GET"_s, std::optional<QByteArray> body = std::nullopt,
                           QList<QPair<QString, QString>> headers = {})
    {
        return runInside(*rig, NetHost::server, [=](BoundedHTTPClient& client) {
            return outcomeOf(client.request(url, method, body, headers, policy, limit, timeout));
        });
    }

    TemporaryFolder folder;
    TVCertificate certificate;
    QString logPath;
    // Declared last, so it is destroyed first: the server process ends before the folder with its
    // certificate and log goes away.
    std::unique_ptr<QProcess> server;
};

TEST_F(BoundedHTTPClientRigTest, FingerprintIsOpenSSLsAndAChangedCertificateIsRefusedBeforeTheRequest)
{
    // Inspecting accepts the self-signed certificate and reports its fingerprint, which must equal
    // the one worked out when the certificate was made. The pinned request below then relies on
    // that same text.
    const RequestOutcome inspected = request(tvURL(u"https"_s, u"/hello"_s), CertificatePolicy::inspectVLC());
    ASSERT_TRUE(inspected.response) << log().toStdString();
    EXPECT_EQ(inspected.response->status, 200);
    EXPECT_EQ(inspected.response->certificateFingerprint, certificate.fingerprint);

    const RequestOutcome pinned = request(tvURL(u"https"_s, u"/pinned"_s), CertificatePolicy::pinnedVLC(certificate.fingerprint));
    ASSERT_TRUE(pinned.response);
    EXPECT_EQ(pinned.response->text(), u"hello"_s);
    EXPECT_EQ(pinned.response->certificateFingerprint, certificate.fingerprint);

    // The right certificate pinned in upper case is a different text.
    const RequestOutcome upper = request(tvURL(u"https"_s, u"/upper"_s), CertificatePolicy::pinnedVLC(certificate.fingerprint.toUpper()));
    EXPECT_EQ(upper.clientError, HTTPClientError::certificateChanged);

    // A self-signed certificate is not trusted by the system's store.
    const RequestOutcome system = request(tvURL(u"https"_s, u"/system"_s), CertificatePolicy::system());
    EXPECT_EQ(system.transportError, HTTPTransportError::secureConnectionFailed);

    // The TV makes a new certificate: the pinned request never reaches the server, even with
    // credentials in its body.
    TVCertificate::make(folder.path(), u"replacement"_s).installAt(certificate);
    // The fixture's fingerprint still belongs to the first certificate, while the server, which
    // reads its files for each connection, already shows the replacement. So this pin must fail
    // without a restart of the server.
    const RequestOutcome changed = request(tvURL(u"https"_s, u"/after-change"_s),
                                           CertificatePolicy::pinnedVLC(certificate.fingerprint), 65536, 5s, u"POST"_s,
                                           QByteArray("code=1234"));
    EXPECT_EQ(changed.clientError, HTTPClientError::certificateChanged);
    // The server notes a refused handshake after the client has already given up on it.
    QDeadlineTimer noted(20s);
    // Three handshakes are refused: the upper-case pin, the system policy and the request after
    // the change. Waiting for all three notes before taking the log keeps the checks below from
    // reading it too early.
    while (log().count(u"TLS-REFUSED"_s) < 3 && !noted.hasExpired())
        QThread::msleep(50);
    const QString seen = log();
    EXPECT_TRUE(seen.contains(u"GET /pinned"_s));
    EXPECT_FALSE(seen.contains(u"/upper"_s));
    EXPECT_FALSE(seen.contains(u"/system"_s));
    EXPECT_FALSE(seen.contains(u"/after-change"_s));
    EXPECT_GE(seen.count(u"TLS-REFUSED"_s), 3) << seen.toStdString();

    // Over link-local IPv6 with a zone, the same pin holds for the new certificate.
    const QString linkLocal = rig->tv().linkLocal.section(u'%', 0, 0);
    // The zone is cut from the address and added again as "%25eth1", since a percent sign must
    // itself be encoded in a URL. The brackets keep the colons of the address apart from the port.
    const RequestOutcome overIPv6 = runInside(*rig, NetHost::server, [&](BoundedHTTPClient& client) {
        return outcomeOf(client.request(QUrl(u"https://["_s + linkLocal + u"%25eth1]:8443/v6"_s), u"GET"_s, std::nullopt, {},
                                        CertificatePolicy::inspectVLC(), 4096, 5s));
    });
    ASSERT_TRUE(overIPv6.response);
    // This request inspects instead of pinning, so it is answered whatever certificate is shown. A
    // fingerprint unlike the first one proves that the replacement is being served.
    EXPECT_NE(overIPv6.response->certificateFingerprint, certificate.fingerprint);
}

TEST_F(BoundedHTTPClientRigTest, SizeLimitsHold)
{
    const auto policy = CertificatePolicy::inspectVLC();
    // Each limit is tried at its edge: 1000 bytes fit a limit of 1000 and 1001 do not, both when
    // the length is announced and when it is found only by counting.
    const struct {
        QString path;
        QString method;
        qint64 limit;
        bool fits;
    } cases[] = {
        {u"/sized?n=1001"_s, u"GET"_s, 1000, false},   // announced: refused before the body
        {u"/sized?n=1000"_s, u"GET"_s, 1000, true},
        {u"/unsized?n=1000"_s, u"GET"_s, 1000, true},  // counted as it comes
        {u"/unsized?n=1001"_s, u"GET"_s, 1000, false},
        {u"/unsized?n=3000000"_s, u"GET"_s, 1000, false},
        {u"/sized?n=99999999"_s, u"HEAD"_s, 10, true}, // a HEAD answer has no body to count
        {u"/sized?n=1"_s, u"GET"_s, 0, true},          // a limit of 0 is 1
        {u"/sized?n=2"_s, u"GET"_s, 0, false},
    };
    for (const auto& [path, method, limit, fits] : cases) {
        const RequestOutcome outcome = request(tvURL(u"https"_s, path), policy, limit, 5s, method);
        if (fits) {
            ASSERT_TRUE(outcome.response) << path.toStdString();
            // The lower bound of 1 mirrors the client's rule that a limit of 0 counts as 1;
            // without it the one-byte answer to a limit of 0 would fail here.
            EXPECT_LE(outcome.response->data.size(), std::max<qint64>(limit, 1));
        } else {
            EXPECT_EQ(outcome.clientError, HTTPClientError::tooLarge) << path.toStdString();
        }
    }
}

TEST_F(BoundedHTTPClientRigTest, TimeOutsAndCancellationEndRequests)
{
    QElapsedTimer clock;
    clock.start();
    // The server would hold this answer for 20 seconds, so an end after the 1 second limit can
    // only come from the client. The stalled request below repeats this over plain HTTP, and the
    // 15 second bound covers both together, still less than one full server delay.
    const RequestOutcome slow = request(tvURL(u"https"_s, u"/slow?s=20"_s), CertificatePolicy::inspectVLC(), 4096, 1s);
    EXPECT_EQ(slow.transportError, HTTPTransportError::timedOut);
    const RequestOutcome stalled = request(tvURL(u"http"_s, u"/stall?s=20"_s), CertificatePolicy::system(), 4096, 1s);
    EXPECT_EQ(stalled.transportError, HTTPTransportError::timedOut);
    EXPECT_LT(clock.elapsed(), 15000);

    // Nothing listens on this port: refused at once.
    const RequestOutcome refused = request(QUrl(u"http://"_s + rig->tv().ipv4 + u":9/"_s), CertificatePolicy::system());
    EXPECT_EQ(refused.transportError, HTTPTransportError::cannotConnect);

    clock.restart();
    const RequestOutcome cancelled = runInside(*rig, NetHost::server, [&](BoundedHTTPClient& client) -> QCoro::Task<RequestOutcome> {
        std::stop_source stop;
        QTimer::singleShot(300ms, [&] { stop.request_stop(); });
        // The 30 second limit is far beyond the 5 seconds allowed below, so a quick end can only
        // come from the stop requested after 300 ms, not from a time-out.
        co_return co_await outcomeOf(client.request(tvURL(u"https"_s, u"/slow?s=20"_s), u"GET"_s, std::nullopt, {},
                                                    CertificatePolicy::inspectVLC(), 4096, 30s, stop.get_token()));
    });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(BoundedHTTPClientRigTest, RedirectsAreAnswersAndCookiesStayPut)
{
    const RequestOutcome redirect = request(tvURL(u"https"_s, u"/redirect"_s), CertificatePolicy::inspectVLC());
    ASSERT_TRUE(redirect.response);
    EXPECT_EQ(redirect.response->status, 302);
    // Asked for in upper case on purpose: header names are matched without regard to case. The
    // redirect is handed back as it came, and the log check at the end of the test shows that
    // "/target" was never fetched.
    EXPECT_EQ(redirect.response->header(u"LOCATION"_s), u"/target"_s);

    const RequestOutcome cookie = request(tvURL(u"https"_s, u"/set-cookie"_s), CertificatePolicy::inspectVLC());
    ASSERT_TRUE(cookie.response);
    for (const QString& name : {u"Set-Cookie"_s, u"set-cookie"_s, u"SET-COOKIE"_s})
        EXPECT_EQ(cookie.response->header(name), u"user_session=secret; Path=/"_s);
    EXPECT_EQ(cookie.response->header(u"x-mixed-case"_s), u"v"_s);
    // The body is the two bytes FF FE, which no UTF-8 text can contain. The text is then empty,
    // while the raw data stays complete.
    EXPECT_EQ(cookie.response->text(), QString()); // not UTF-8
    EXPECT_EQ(cookie.response->data, QByteArray("\xff\xfe"));

    // A field on several lines keeps every line: the session cookie of the first is not lost.
    const RequestOutcome two = request(tvURL(u"https"_s, u"/two-cookies"_s), CertificatePolicy::inspectVLC());
    ASSERT_TRUE(two.response);
    const QString cookies = two.response->header(u"Set-Cookie"_s).value_or(QString());
    // Set-Cookie lines are joined by a line break, other repeated fields by a comma, as "x-twice"
    // shows below. A comma could not separate cookies, because the Expires date has one of its own
    // after "Wed".
    EXPECT_EQ(cookies, u"user_session=secret; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT\nlang=en; Path=/"_s);
    EXPECT_EQ(VlcRemote::cookieValue(cookies, u"user_session"_s), u"secret"_s);
    EXPECT_EQ(VlcRemote::cookieValue(cookies, u"lang"_s), u"en"_s);
    EXPECT_EQ(two.response->header(u"x-twice"_s), u"a, b"_s);

    // Both requests through one client: the cookie set on the HTTPS port never reaches HTTP.
    const RequestOutcome echoed = runInside(*rig, NetHost::server, [&](BoundedHTTPClient& client) -> QCoro::Task<RequestOutcome> {
        // Only the cookie this answer sets matters, so its outcome is dropped. Cookies are not
        // bound to a port, so a client that stored them would send this one to port 8080 of the
        // same host.
        co_await outcomeOf(client.request(tvURL(u"https"_s, u"/set-cookie"_s), u"GET"_s, std::nullopt, {},
                                          CertificatePolicy::inspectVLC(), 4096, 5s));
        co_return co_await outcomeOf(client.request(tvURL(u"http"_s, u"/echo"_s), u"GET"_s, std::nullopt, {},
                                                    CertificatePolicy::system(), 4096, 5s));
    });
    ASSERT_TRUE(echoed.response);
    const QJsonObject sent = QJsonDocument::fromJson(echoed.response->data).object();
    EXPECT_FALSE(sent.contains(u"cookie"_s));
    EXPECT_EQ(sent.value(u"connection"_s).toString(), u"close"_s);
    EXPECT_TRUE(sent.value(u"user-agent"_s).toString().startsWith(u"Corvane/"_s));
    // Plain HTTP has no certificate, so there is no fingerprint to report.
    EXPECT_FALSE(echoed.response->certificateFingerprint);

    const QString seen = log();
    EXPECT_FALSE(seen.contains(u"/target"_s));
    EXPECT_FALSE(seen.contains(u"cookie=user_session"_s));
}

TEST_F(BoundedHTTPClientRigTest, CredentialsTravelOnlyEncryptedToAVerifiedServer)
{
    using Headers = QList<QPair<QString, QString>>;
    const auto fingerprint = certificate.fingerprint;
    // Over plain HTTP a cookie, a proxy authorization in any letter case or a body is refused, and
    // so are a body or an authorization under inspection, which does not verify the server. A pin
    // over HTTP is refused even with nothing secret to send. The last three rows go out:
    // credentials under a matching pin, and two requests that carry none.
    const struct {
        QString scheme;
        CertificatePolicy policy;
        std::optional<QByteArray> body;
        Headers headers;
        bool sent;
    } cases[] = {
        {u"http"_s, CertificatePolicy::system(), std::nullopt, {{u"Cookie"_s, u"user_session=x"_s}}, false},
        {u"http"_s, CertificatePolicy::system(), std::nullopt, {{u"PROXY-Authorization"_s, u"x"_s}}, false},
        {u"http"_s, CertificatePolicy::system(), QByteArray("&"), {}, false},
        {u"https"_s, CertificatePolicy::inspectVLC(), QByteArray("&"), {}, false},
        {u"https"_s, CertificatePolicy::inspectVLC(), std::nullopt, {{u"Authorization"_s, u"x"_s}}, false},
        {u"http"_s, CertificatePolicy::pinnedVLC(fingerprint), std::nullopt, {}, false},
        {u"https"_s, CertificatePolicy::pinnedVLC(fingerprint), QByteArray("code=1"), {{u"Cookie"_s, u"a=b"_s}}, true},
        {u"http"_s, CertificatePolicy::inspectVLC(), std::nullopt, {}, true},
        {u"http"_s, CertificatePolicy::system(), std::nullopt, {}, true},
    };
    int index = 0;
    for (const auto& [scheme, policy, body, headers, sent] : cases) {
        // Each case has a path of its own, "/credentials-1" and so on, so a request logged for an
        // earlier case cannot be taken for this one.
        const QString path = u"/credentials-"_s + QString::number(++index);
        const RequestOutcome outcome = request(tvURL(scheme, path), policy, 4096, 5s,
                                               body ? u"POST"_s : u"GET"_s, body, headers);
        EXPECT_EQ(outcome.response.has_value(), sent) << index;
        if (!sent) {
            EXPECT_EQ(outcome.clientError, HTTPClientError::insecureCredentials) << index;
        }
        // The log must agree with the outcome: a refused request leaves no trace on the server, so
        // the refusal came before anything was sent.
        EXPECT_EQ(log().contains(path), sent) << index;
    }
    // These two ask the rule directly, without a connection. A user name in the URL counts as a
    // credential, and the system policy allows a cookie over https, which the self-signed rig
    // server could not show.
    EXPECT_FALSE(BoundedHTTPClient::allowsSending(QUrl(u"http://user@10.0.0.2/"_s), false, {}, CertificatePolicy::system()));
    EXPECT_TRUE(BoundedHTTPClient::allowsSending(QUrl(u"https://10.0.0.2/"_s), false, {{u"Cookie"_s, u"x"_s}},
                                                 CertificatePolicy::system()));
}

TEST_F(BoundedHTTPClientRigTest, AgainstNginx)
{
    // A second certificate, so that the fixture's own fingerprint can serve below as a wrong pin.
    const TVCertificate nginxCertificate = TVCertificate::make(folder.path(), u"nginx"_s);
    folder.write(u"www/file.bin"_s, QByteArray(5000, 'n'));
    // With "daemon off" nginx stays the process that was started, so terminating it at the end
    // reaches it. The three values are filled in by one call, so a percent sign inside a path is
    // not taken for another placeholder.
    const QString configuration = folder.write(u"nginx.conf"_s, QStringLiteral(R"(
user root;
worker_processes 1;
daemon off;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 64; }
http {
  access_log %1/access.log;
  client_body_temp_path %1/tmp;
  server {
    listen 9443 ssl;
    ssl_certificate %2;
    ssl_certificate_key %3;
    root %1/www;
    location = /moved { return 302 /file.bin; }
    location = /cookie { add_header Set-Cookie "user_session=n; Path=/"; return 200 "ok"; }
  }
  server {
    listen 9080;
    root %1/www;
    location = /echo-cookie { return 200 "cookie=[$http_cookie]"; }
  }
}
)").arg(folder.path(), nginxCertificate.certificate, nginxCertificate.key).toUtf8());
    folder.mkdir(u"tmp"_s);
    auto nginx = rig->start(NetHost::tv, u"/usr/sbin/nginx"_s, {u"-c"_s, configuration, u"-p"_s, folder.path()});
    const QUrl base(u"https://"_s + rig->tv().ipv4 + u":9443"_s);
    RequestOutcome first;
    // Retries while nginx is still starting. Attempts made before it listens never reach its
    // access log, so they do not disturb the count of requests at the end.
    for (int attempt = 0; attempt < 50 && !first.response; ++attempt) {
        first = request(base.resolved(QUrl(u"/file.bin"_s)), CertificatePolicy::pinnedVLC(nginxCertificate.fingerprint));
        if (!first.response)
            QThread::msleep(100);
    }
    ASSERT_TRUE(first.response) << "nginx did not answer";
    EXPECT_EQ(first.response->data.size(), 5000);
    EXPECT_EQ(first.response->certificateFingerprint, nginxCertificate.fingerprint);

    // One byte less than the 5000 of the file. nginx still receives and logs this request, unlike
    // the one with the wrong pin that follows.
    EXPECT_EQ(request(base.resolved(QUrl(u"/file.bin"_s)), CertificatePolicy::inspectVLC(), 4999).clientError,
              HTTPClientError::tooLarge);
    EXPECT_EQ(request(base.resolved(QUrl(u"/file.bin"_s)), CertificatePolicy::pinnedVLC(certificate.fingerprint)).clientError,
              HTTPClientError::certificateChanged);
    const RequestOutcome moved = request(base.resolved(QUrl(u"/moved"_s)), CertificatePolicy::inspectVLC());
    ASSERT_TRUE(moved.response);
    EXPECT_EQ(moved.response->status, 302);
    // Only the end is compared, because nginx turns the short target into a full URL with scheme,
    // host and port.
    EXPECT_TRUE(moved.response->header(u"location"_s)->endsWith(u"/file.bin"_s));

    const RequestOutcome echoed = runInside(*rig, NetHost::server, [&](BoundedHTTPClient& client) -> QCoro::Task<RequestOutcome> {
        co_await outcomeOf(client.request(base.resolved(QUrl(u"/cookie"_s)), u"GET"_s, std::nullopt, {},
                                          CertificatePolicy::inspectVLC(), 4096, 5s));
        co_return co_await outcomeOf(client.request(QUrl(u"http://"_s + rig->tv().ipv4 + u":9080/echo-cookie"_s), u"GET"_s,
                                                    std::nullopt, {}, CertificatePolicy::system(), 4096, 5s));
    });
    ASSERT_TRUE(echoed.response);
    // Empty brackets mean that no Cookie header arrived, although the same client had just been
    // given a cookie by the other port.
    EXPECT_EQ(echoed.response->text(), u"cookie=[]"_s);

    QFile access(folder.filePath(u"access.log"_s));
    ASSERT_TRUE(access.open(QIODevice::ReadOnly));
    const QByteArray requests = access.readAll();
    // The two are the first successful download and the one cut off by the 4999 byte limit.
    EXPECT_EQ(requests.count("GET /file.bin"), 2) << requests.toStdString(); // not the pinned mismatch, not the redirect
    nginx->terminate();
    nginx->waitForFinished(5000);
}

} // namespace
} // namespace corvane::test
