#pragma once

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikProduct.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vossik {

class VossikPreferences;
class VossikSecretStore;

// Small anonymous usage reports to the maker's service, sent only after the user allowed
// them: the product, its version and edition, the system's version and a random
// installation id and token kept in the Secret Service. One report loop follows the interval
// the service names (one hour to one day) and backs off after failures. Main thread only;
// views observe objectWillChange().
class VossikUsageReporting : public QObject {
    Q_OBJECT
public:
    struct Installation {
        QUuid id;
        QString token; // 64 lower-case hexadecimal digits
        friend bool operator==(const Installation&, const Installation&) = default;
    };

    // The service's answer to a report. Every member is required.
    struct Receipt {
        bool ok = false;
        qint64 schemaVersion = 0;
        QString token;
        QString attributionStatus;
        qint64 nextCheckSeconds = 0;
    };

    // Sends one report body; throws (VossikError, VossikCancelled) like the HTTPS client.
    using Post = std::function<QCoro::Task<VossikHTTPResponse>(QByteArray body, std::stop_token stop)>;
    // Seconds since 1970.
    using Clock = std::function<double()>;
    // Waits `seconds`; a stop request ends the wait with VossikCancelled.
    using Sleep = std::function<QCoro::Task<void>(double seconds, std::stop_token stop)>;

    static constexpr double firstRetrySeconds = 60;
    static constexpr double longestRetrySeconds = 21'600;
    static constexpr double shortestInterval = 3'600;
    static constexpr double longestInterval = 86'400;
    static constexpr qint64 replyLimit = 8'192;

    static inline const QString consentKey = QStringLiteral("Vossik.Activity.Consent.v1");
    static inline const QString disabledKey = QStringLiteral("Vossik.Activity.Disabled.v1");
    static inline const QString storageUnavailable = QStringLiteral("Usage reporting storage is unavailable.");

    // The product's reporting: its secret store, the maker's HTTPS client, the wall clock and
    // a precise timer; network use only over a persistent preferences store.
    VossikUsageReporting(const VossikProduct& product, std::shared_ptr<VossikPreferences> preferences,
                         QObject* parent = nullptr);
    // Every collaborator given (tests); a null secret store is "none could be made".
    VossikUsageReporting(const VossikProduct& product, std::shared_ptr<VossikPreferences> preferences,
                         std::shared_ptr<VossikSecretStore> secretStore, Post post, Clock now, bool networkEnabled,
                         Sleep sleep = {}, QObject* parent = nullptr);
    ~VossikUsageReporting() override;

    // The store of the installation record for an application identifier: service
    // "<identifier>.usage-reporting"; none for an empty or unusable identifier.
    static std::shared_ptr<VossikSecretStore> deviceStore(const QString& bundleIdentifier);
    // The stored value's truth: the numbers 0 and 1, the texts "true"/"1" and "false"/"0" in
    // any case; anything else has none.
    static std::optional<bool> boolean(const QVariant& value);

    const QString& sku() const { return m_sku; }
    const QString& channel() const { return m_channel; }
    bool networkEnabled() const { return m_networkEnabled; }
    bool running() const { return m_running; }
    void setRunning(bool running) { m_running = running; }
    bool blocked() const { return m_blocked; }
    bool recoveredConflict() const { return m_recoveredConflict; }
    bool hasLoop() const { return m_task.has_value(); }

    QString nextCheckKey() const;
    QString contextKey() const;
    QString installationKey() const;
    QString installationAccount() const { return m_sku + QStringLiteral(".installation"); }

    void start();
    void stop();
    void preferencesDidReload();
    void cancel();
    void schedule(bool force);

    // The channel is one that may report ("retail", "appstore", "setapp").
    bool isAvailable() const;
    // The user's consent as stored; off without a stored choice.
    bool isEnabled() const;
    // Saves the consent; false when it could not be saved (reporting then stays off until the
    // program ends).
    bool setEnabled(bool enabled);
    static QString disclosure();

    // The installation record, made and saved when there is none or it is unusable. Throws
    // VossikError::storage or VossikSecurityError.
    Installation installation();
    // The reply as a receipt: a JSON object whose members are matched by their snake_case
    // names or the camelCase forms of them; none when a member is missing or mistyped.
    static std::optional<Receipt> decodeReceipt(const QByteArray& body);
    // The report body for an installation.
    QByteArray reportBody(const Installation& installation) const;

Q_SIGNALS:
    // The consent or the stored settings changed; emitted once the new state is in place.
    void objectWillChange();

private:
    QCoro::Task<void> loop(QUuid owner, bool force, std::stop_token stop);
    QCoro::Task<std::optional<double>> check(QUuid owner, bool force, std::stop_token stop);
    bool current(const QUuid& owner, const std::stop_token& stop) const;

    const std::shared_ptr<VossikPreferences> m_preferences;
    const QString m_sku;
    const QString m_family;
    const QString m_version;
    const QString m_channel;
    const std::shared_ptr<VossikSecretStore> m_secretStore;
    const Post m_post;
    const Clock m_now;
    const Sleep m_sleep;
    const bool m_networkEnabled;

    bool m_running = false;
    bool m_blocked = false;
    bool m_recoveredConflict = false;
    std::optional<std::stop_source> m_task;
    QUuid m_generation;
};

} // namespace vossik
