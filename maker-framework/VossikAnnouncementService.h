#pragma once

#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikProduct.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QUuid>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QTimer;

namespace vossik {

class VossikPreferences;

// Fetches the maker's announcements twice a day, decides whether the one it receives is to
// be presented and remembers the user's answer to it. It presents nothing itself: hosts
// install onAnnouncement and onPresentationDismissed. It also owns the user's switch for the
// maker's news ("WebNoticesCheckDisabled"). Main thread only; callbacks are called
// synchronously from inside the operation that causes them, and whoever installs one
// captures its own object weakly.
class VossikAnnouncementService : public QObject {
    Q_OBJECT
public:
    // Seconds of a clock that stops while the computer sleeps.
    using MonotonicClock = std::function<double()>;

    static constexpr int tickSeconds = 60;
    static constexpr double checkIntervalSeconds = 43'200;
    static constexpr qint64 replyLimit = 1'048'576;
    static constexpr int keptAnswers = 200;                 // per list, under publicApp
    static constexpr qsizetype maximumStoredAnswers = 200'000;
    static constexpr qsizetype maximumStoredAnswerBytes = 1'048'576;

    static inline const QString checksDisabledKey = QStringLiteral("WebNoticesCheckDisabled");
    static inline const QString acknowledgedKey = QStringLiteral("WebNoticesAcknowledged");
    static inline const QString ignoredKey = QStringLiteral("WebNoticesIgnored");

    // `policy` selects the feed variant and the stored form of the answer lists (the
    // application's copy uses publicApp). Without a transport a VossikHTTPClient with its
    // default configuration is made; without a clock CLOCK_MONOTONIC is read.
    VossikAnnouncementService(VossikProduct product, std::shared_ptr<VossikPreferences> preferences,
                              VossikFeedPolicy policy, std::shared_ptr<VossikHTTPTransport> transport = {},
                              MonotonicClock monotonicTime = {}, QObject* parent = nullptr);
    ~VossikAnnouncementService() override;

    // CLOCK_MONOTONIC in seconds.
    static double systemUptime();

    std::function<void(const VossikAnnouncement&)> onAnnouncement;
    std::function<void()> onPresentationDismissed;
    std::function<void()> onChange; // the switch may have changed

    bool checking() const { return m_checking; }
    const std::optional<VossikAnnouncement>& currentAnnouncement() const { return m_currentAnnouncement; }
    const VossikProduct& product() const { return m_product; }
    const std::shared_ptr<VossikPreferences>& preferences() const { return m_preferences; }
    VossikFeedPolicy policy() const { return m_policy; }
    bool isStarted() const { return m_timer != nullptr; }

    // Starts the 60-second tick and checks at once; only for the "retail" and "development"
    // channels. A second start() while started does nothing.
    void start();
    // Drops a running check, stops the tick and withdraws the presentation (without onChange).
    void stop();
    // The tick's step (the timer calls it; tests drive it with their own clock): starts a
    // check when started, the news is on, none runs and the next check is due.
    void automaticTick();
    // Re-reads the switch: switched on while started checks at once; while off, a running
    // check is dropped and the presentation withdrawn; then onChange and the observers.
    void preferencesDidReload();

    bool canDisableChecks() const { return true; }
    bool checksDisabled() const;
    bool checksEnabled() const { return !checksDisabled(); }
    // Writes the switch (verified); false when it could not be written, and nothing else
    // happens then.
    bool setChecksEnabled(bool enabled);
    // Calls `observer` at once with checksEnabled() and again after every reload.
    QUuid addChecksObserver(std::function<void(bool)> observer);
    void removeChecksObserver(const QUuid& id);

    // Records the user's answer to the current announcement (nothing when there is none).
    // Throws VossikError::storage when a stored list is too large or the answer cannot be
    // written; the announcement then stays current.
    void dismiss(VossikAnnouncementDismissal dismissal);

    // The feed's announcement (VossikAnnouncementFeed::parse).
    static std::optional<VossikAnnouncement> parse(const QByteArray& data, VossikFeedPolicy policy);

    // The query of a check, before encoding.
    VossikForm query() const;

    // The answer lists' rules, apart for tests: whether `identifier` is in the stored value,
    // and the value to store after adding it (throws VossikError::storage beyond the caps).
    static bool listContains(const QVariant& stored, qint64 identifier, VossikFeedPolicy policy);
    static QVariant listAdding(const QVariant& stored, qint64 identifier, VossikFeedPolicy policy);

private:
    bool channelChecks() const;
    void invalidateCheck();
    QCoro::Task<void> check(std::stop_token stop);
    void present(const VossikAnnouncement& announcement);
    bool answered(qint64 identifier) const;
    void callPresentationDismissed();

    const VossikProduct m_product;
    const std::shared_ptr<VossikPreferences> m_preferences;
    const VossikFeedPolicy m_policy;
    const std::shared_ptr<VossikHTTPTransport> m_transport;
    const MonotonicClock m_monotonicTime;

    bool m_checking = false;
    std::optional<VossikAnnouncement> m_currentAnnouncement;
    QTimer* m_timer = nullptr;
    // Stops the last check the tick started, and its request with it.
    std::optional<std::stop_source> m_task;
    qint64 m_generation = 0;
    double m_nextCheck = 0;
    QHash<qint64, double> m_deferredUntil; // "Remind Later", in memory only
    bool m_previouslyDisabled = false;
    QMap<QUuid, std::function<void(bool)>> m_checksObservers;
    bool m_starting = false;
};

} // namespace vossik
