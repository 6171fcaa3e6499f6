#pragma once

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikUpdate.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QTimer;

namespace vossik {

class VossikPreferences;

// Asks the maker's update feed whether a newer release is posted: about once a day of
// waking time while started, and whenever the user asks. Keeps the last result text and the
// found update, remembers the time of the last check and the version the user ignores, and
// reports through onChange and onResult. Main thread only; callbacks are called
// synchronously, in the order onChange (start), onResult, onChange (end).
class VossikUpdateService : public QObject {
    Q_OBJECT
public:
    using MonotonicClock = std::function<double()>;

    static constexpr int tickSeconds = 60;
    static constexpr double checkIntervalSeconds = 86'400;
    static constexpr qint64 replyLimit = 4'194'304;
    static constexpr int maximumMessageCharacters = 2'000;

    static inline const QString automaticChecksKey = QStringLiteral("CheckUpdatesAtStartup");
    static inline const QString lastCheckKey = QStringLiteral("SoftwareUpdateLastCheck");
    static inline const QString lastMessageKey = QStringLiteral("SoftwareUpdateLastMsg");
    static inline const QString ignoredVersionKey = QStringLiteral("SoftwareUpdateIgnoreVersion");

    // publicApp is the application's policy. Without a transport a VossikHTTPClient is made;
    // without a clock CLOCK_MONOTONIC is read.
    VossikUpdateService(VossikProduct product, std::shared_ptr<VossikPreferences> preferences, VossikFeedPolicy policy,
                        std::shared_ptr<VossikHTTPTransport> transport = {}, MonotonicClock monotonicTime = {},
                        QObject* parent = nullptr);
    ~VossikUpdateService() override;

    std::function<void()> onChange;
    // The found update (or none), the result text, and whether the user asked for the check.
    std::function<void(const std::optional<VossikUpdate>&, const QString&, bool)> onResult;

    bool checking() const { return m_checking; }
    const QString& lastMessage() const { return m_lastMessage; }
    const std::optional<VossikUpdate>& availableUpdate() const { return m_availableUpdate; }
    const VossikProduct& product() const { return m_product; }
    const std::shared_ptr<VossikPreferences>& preferences() const { return m_preferences; }
    VossikFeedPolicy policy() const { return m_policy; }
    qint64 requestGeneration() const { return m_requestGeneration; }
    bool isStarted() const { return m_timer != nullptr; }
    // When the next automatic check is due, on the service's clock.
    double nextAutomaticCheck() const { return m_nextAutomaticCheck; }

    // "CheckUpdatesAtStartup" (default true); setting it writes the key, then onChange.
    bool automaticChecksEnabled() const;
    void setAutomaticChecksEnabled(bool enabled);
    // The time of the last check that counts, from "SoftwareUpdateLastCheck".
    std::optional<QDateTime> lastCheck() const;
    // The stored value's date by the rules of the key (a date; a number of seconds since
    // 1904 in the local zone; an ISO-like text; a text holding such a number).
    static std::optional<QDateTime> lastCheckDate(const QVariant& stored);

    void start();
    void stop();
    // The timer's step (tests drive it with their own clock).
    void automaticTick();

    // One check; a check already running is joined (a manual request makes it present its
    // result). `showProgress` is called once the check is under way.
    QCoro::Task<void> check(bool manual, std::function<void()> showProgress = {});

    void ignore(const QString& version, bool ignored);
    bool isIgnored(const QString& version) const;

    // The reply of the update feed for the product family. Throws VossikError.
    static VossikUpdate parse(const QByteArray& data, const QString& family, VossikFeedPolicy policy);
    // The query of a check, before encoding.
    VossikForm query() const;
    static VossikForm query(VossikFeedPolicy policy, const QString& sku, const QString& version, const QString& systemVersion);

private:
    bool channelChecks() const;
    QCoro::Task<void> run(std::stop_token stop, bool manual, std::function<void()> showProgress);
    void finish(const QString& text, bool succeeded);
    void callChange();
    void callResult(const std::optional<VossikUpdate>& update, bool manual);

    const VossikProduct m_product;
    const std::shared_ptr<VossikPreferences> m_preferences;
    const VossikFeedPolicy m_policy;
    const std::shared_ptr<VossikHTTPTransport> m_transport;
    const MonotonicClock m_monotonicTime;

    bool m_checking = false;
    QString m_lastMessage;
    std::optional<VossikUpdate> m_availableUpdate;
    QTimer* m_timer = nullptr;
    std::optional<std::stop_source> m_task;    // the last automatic check
    std::optional<std::stop_source> m_request; // the running check's request
    qint64 m_requestGeneration = 0;
    bool m_manualResultRequested = false;
    double m_nextAutomaticCheck = 0;
};

} // namespace vossik
