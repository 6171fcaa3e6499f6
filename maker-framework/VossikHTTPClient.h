#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include "maker-framework/CurlTransfer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vossik {

// The reply to one request: every HTTP status comes back; the caller judges it.
struct VossikHTTPResponse {
    int status = 0;
    QByteArray body; // the whole body, at most the request's limit
};

using VossikForm = QMap<QString, QString>;

// The one request operation of the framework's web services. Awaited on the caller's
// thread (which must run a Qt event loop); a stop request on `stop` ends it with
// VossikCancelled. Failures are thrown as VossikError::service.
class VossikHTTPTransport {
public:
    virtual ~VossikHTTPTransport() = default;
    virtual QCoro::Task<VossikHTTPResponse> request(QUrl url, QString method, std::optional<VossikForm> form,
                                                    qint64 limit, std::stop_token stop = {}) = 0;
};

// How one request is made. The time-outs are upper bounds: longer values are cut to the
// defaults. Tests point the maker's host at a local service through `connectTo` and trust
// their own certificate authority through `certificateAuthorities`.
struct VossikHTTPConfiguration {
    static constexpr std::chrono::milliseconds defaultRequestTimeout{30'000};
    static constexpr std::chrono::milliseconds defaultResourceTimeout{35'000};

    std::chrono::milliseconds requestTimeout = defaultRequestTimeout;   // longest silence
    std::chrono::milliseconds resourceTimeout = defaultResourceTimeout; // whole transfer
    QString certificateAuthorities;  // a PEM file; empty: the system's store
    QStringList connectTo;           // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries
    bool useEnvironmentProxy = true; // the desktop's https_proxy / no_proxy settings
};

// The only way the framework talks to the maker's web services: HTTPS to the maker's host
// on port 443, one fresh connection per request with no cache, cookies or credentials, no
// redirects followed, and a hard cap on the reply size. Each request runs on a worker
// thread of this client; destroying the client cancels what is still running and waits.
class VossikHTTPClient : public VossikHTTPTransport {
public:
    VossikHTTPClient();
    // `makeConfiguration` is called once per request.
    explicit VossikHTTPClient(std::function<VossikHTTPConfiguration()> makeConfiguration);
    ~VossikHTTPClient() override;
    VossikHTTPClient(const VossikHTTPClient&) = delete;
    VossikHTTPClient& operator=(const VossikHTTPClient&) = delete;

    // The maker's host (a build setting): a host name, no scheme, no port.
    static QString serviceHost();
    // https://<host><path>[?<form-encoded query>]; a path no URL can be made of stops the
    // program (callers pass fixed paths).
    static QUrl serviceURL(const QString& path, const VossikForm& query = {});
    // Keys in code-point order, each key and value as UTF-8 with every byte outside
    // A-Z a-z 0-9 - . _ ~ written as %XX; pairs joined by "&".
    static QString formString(const VossikForm& form);
    // With a form: the form as body, Content-Type application/x-www-form-urlencoded;
    // without one: no body and no Content-Type, whatever the method.
    static VossikHTTPRequest makeRequest(const QUrl& url, const QString& method, const std::optional<VossikForm>& form);

    QCoro::Task<VossikHTTPResponse> request(QUrl url, QString method, std::optional<VossikForm> form, qint64 limit,
                                            std::stop_token stop = {}) override;
    QCoro::Task<VossikHTTPResponse> postJSON(QByteArray json, QUrl url, qint64 limit, std::stop_token stop = {});

private:
    QCoro::Task<VossikHTTPResponse> perform(VossikHTTPRequest request, qint64 limit, std::stop_token stop);

    std::function<VossikHTTPConfiguration()> m_makeConfiguration;
    std::unique_ptr<CurlWorkers> m_workers;
};

} // namespace vossik
