#pragma once

// The program's one bridge into the maker framework. The model makes it once, right after the
// TV client, and keeps it for the life of the process; the main window and the other windows
// observe it. It describes the program to the framework, builds the framework's menu actions
// (which own the update and announcement services) and the recommendation service, and takes
// over the five presentation callbacks the menu actions installed: announcements, updates and
// recommendations reach the user through this object's fields and the program's own views,
// never through the framework's announcement or update windows. Main thread only.

#include "Corvane/maker-bridge/VossikConfiguration.h"

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/VossikRecommendation.h"
#include "maker-framework/VossikUpdate.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace vossik {
class VossikAnnouncementService;
class VossikMenuActions;
class VossikPreferences;
class VossikRecommendationService;
class VossikUpdateService;
} // namespace vossik

namespace corvane {

class VossikService : public QObject {
    Q_OBJECT
public:
    // What the bridge takes from its surroundings; every member has the product's default.
    struct Environment {
        // The program's description; none: VossikConfiguration::shared().
        std::optional<VossikConfiguration> configuration;
        // The framework's preferences; none: the preference domain of the bundle identifier.
        std::shared_ptr<vossik::VossikPreferences> preferences;
        // How each request to the maker's services is made (tests: their host and authority);
        // empty: the client's defaults.
        std::function<vossik::VossikHTTPConfiguration()> httpConfiguration;
        // Seconds of a clock that stops while the computer sleeps, for the services' timers;
        // empty: CLOCK_MONOTONIC.
        std::function<double()> monotonicTime;
        // The resource root of the recommendation catalog and its pictures; empty: the
        // framework's compiled-in resources.
        QString recommendationRoot;
    };

    static inline const QString pageFailure = QStringLiteral("The requested page could not be opened. Please try again.");
    static inline const QString newsPreferenceFailure =
        QStringLiteral("The Vossik news preference could not be saved. Please try again.");
    static inline const QString appStoreUpdates = QStringLiteral("Updates are managed by the Mac App Store.");
    static inline const QString providerUpdates = QStringLiteral("Updates for this distribution are managed by its provider.");
    static inline const QString recommendationsUnavailable =
        QStringLiteral("The bundled Vossik product recommendations are unavailable.");

    explicit VossikService(Environment environment = {}, QObject* parent = nullptr);
    ~VossikService() override;

    // ---- Observable fields ----------------------------------------------------------------

    bool showVossikNews() const { return m_showVossikNews; }
    bool isChecking() const { return m_isChecking; }
    const QString& statusMessage() const { return m_statusMessage; }
    const std::optional<vossik::VossikPublicNotice>& notice() const { return m_notice; }
    const std::optional<vossik::VossikRecommendation>& recommendedProduct() const { return m_recommendedProduct; }
    const std::optional<vossik::VossikUpdate>& availableUpdate() const { return m_availableUpdate; }
    const std::optional<QDateTime>& lastChecked() const { return m_lastChecked; }

    // Writes the user's choice; its effects run on every write, also of the value it has.
    void setShowVossikNews(bool value);
    void setStatusMessage(QString value);
    // The Software Update window clears it when it closes.
    void setAvailableUpdate(std::optional<vossik::VossikUpdate> value);

    // ---- Stored fields --------------------------------------------------------------------

    const VossikConfiguration& configuration() const { return m_configuration; }
    bool supportsRetailServices() const { return m_supportsRetailServices; }
    vossik::VossikMenuActions& actions() const { return *m_actions; }
    vossik::VossikUpdateService& updates() const { return *m_updates; }
    vossik::VossikAnnouncementService& announcements() const { return *m_announcements; }
    // None when the catalog could not be read or the service not made.
    vossik::VossikRecommendationService* recommendations() const { return m_recommendations.get(); }
    // Where the recommendations' pictures are looked up.
    const QString& recommendationRoot() const { return m_recommendationRoot; }
    bool started() const { return m_started; }

    // ---- Operations -----------------------------------------------------------------------

    // Starts the framework once; later calls do nothing until stop().
    void start();
    void stop();
    // An update check under the channel's rules; returns when it has finished.
    QCoro::Task<void> checkForUpdates(bool manual);
    // Records the version as ignored and drops an available update of exactly that version.
    void ignoreUpdate(const QString& version);
    // Opens "<name>.<extension>" of the installed documents, else the fallback address.
    void openBundledDocument(const QString& name, const QUrl& fallback, const QString& extension);
    void openSupport();
    void openWebsite();
    void openAccount();
    void openPrivacyPolicy();
    void showFFmpegSource();
    // The hide action of the notice card, the banner and the options menu: switches maker news
    // and recommendations off on the channels that offer them, and does nothing on others.
    void hideNewsAndRecommendations();

    // What a notice request sends, as the promotion options explain it.
    QString noticeSelectionExplanation() const;
    // The running system's version: the kernel's major.minor.patch.
    static QString systemVersion();

Q_SIGNALS:
    void showVossikNewsChanged();
    void isCheckingChanged();
    void statusMessageChanged();
    void noticeChanged();
    void recommendedProductChanged();
    void availableUpdateChanged();
    void lastCheckedChanged();
    // After each of the above.
    void changed();

private:
    void setIsChecking(bool value);
    // Stores `value` in `field`, then emits `signal` and `changed`.
    template <typename T>
    void publish(T& field, T value, void (VossikService::*signal)());
    void setNotice(std::optional<vossik::VossikPublicNotice> value);
    void setRecommendedProduct(std::optional<vossik::VossikRecommendation> value);
    void setLastChecked(std::optional<QDateTime> value);
    void installCallbacks();
    void refreshUpdateState();
    void refreshPromotionState();
    void open(const QUrl& url);

    const VossikConfiguration m_configuration;
    const QString m_recommendationRoot;
    bool m_showVossikNews = false;
    bool m_isChecking = false;
    QString m_statusMessage;
    std::optional<vossik::VossikPublicNotice> m_notice;
    std::optional<vossik::VossikRecommendation> m_recommendedProduct;
    std::optional<vossik::VossikUpdate> m_availableUpdate;
    std::optional<QDateTime> m_lastChecked;
    bool m_supportsRetailServices = false;
    bool m_started = false;
    bool m_syncingPromotionState = false;
    std::shared_ptr<vossik::VossikPreferences> m_preferences;
    std::unique_ptr<vossik::VossikMenuActions> m_actions;
    vossik::VossikUpdateService* m_updates = nullptr;
    vossik::VossikAnnouncementService* m_announcements = nullptr;
    std::shared_ptr<vossik::VossikRecommendationService> m_recommendations;
};

} // namespace corvane
