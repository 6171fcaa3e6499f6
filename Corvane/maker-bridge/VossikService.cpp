/*
 * Connects the maker framework's services with fields that the program's windows can observe. The
 * constructor builds the services around one product and one set of preferences, copies their
 * current state into the fields and then installs callbacks. From there, service events come in
 * through the callbacks and leave through publish() as signals, while user actions go out to the
 * services. m_updates and m_announcements are plain pointers into services that m_actions holds,
 * so they must not be used once it is gone. The recommendation service may be absent, and each use
 * of it checks for that.
 */
#include "Corvane/maker-bridge/VossikService.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/VossikUsageReporting.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace corvane {
namespace {

using namespace vossik;

VossikProduct productOf(const VossikConfiguration& configuration)
{
    return VossikProduct(configuration.bundleIdentifier, QStringLiteral("Corvane"), QStringLiteral("Corvane"),
                         QStringLiteral("corvane"), configuration.version, QString(), configuration.helpURL,
                         VossikHTTPClient::serviceURL(QStringLiteral("/products/corvane/")), false, std::nullopt,
                         configuration.distributionChannel, configuration.appStoreIdentifier, true);
}

// The façade with its services, all reaching the maker through one client.
std::unique_ptr<VossikMenuActions> makeActions(const VossikProduct& product, const std::shared_ptr<VossikPreferences>& preferences,
                                               const VossikService::Environment& environment)
{
    // An empty function tests as false, and the client is then made with its own defaults.
    auto client = environment.httpConfiguration ? std::make_shared<VossikHTTPClient>(environment.httpConfiguration)
                                                : std::make_shared<VossikHTTPClient>();
    VossikMenuActions::Options options;
    options.updates = std::make_shared<VossikUpdateService>(product, preferences, VossikFeedPolicy::publicApp, client,
                                                            environment.monotonicTime);
    options.announcements = std::make_shared<VossikAnnouncementService>(product, preferences, VossikFeedPolicy::publicApp,
                                                                        client, environment.monotonicTime);
    // The lambda holds its own share of the client, so the client stays alive for as long as the
    // reporting service keeps this function.
    VossikUsageReporting::Post post = [client](QByteArray body, std::stop_token stop) {
        return client->postJSON(std::move(body), VossikHTTPClient::serviceURL(QStringLiteral("/postback/activity.php")),
                                VossikUsageReporting::replyLimit, std::move(stop));
    };
    // The last argument is false when the preferences live in memory only. The preferences are
    // dereferenced here, so they must not be null.
    options.usageReporting = std::make_shared<VossikUsageReporting>(
        product, preferences, VossikUsageReporting::deviceStore(product.bundleIdentifier()), std::move(post),
        VossikUsageReporting::Clock{}, !preferences->domain()->isInMemory());
    return std::make_unique<VossikMenuActions>(product, preferences, true, nullptr, std::move(options));
}

} // namespace

// The argument of value_or() is evaluated even when the environment brings a configuration, so
// shared() is made here at the latest. Its document folder is settled then, which is why the
// application object should exist before this one.
VossikService::VossikService(Environment environment, QObject* parent)
    : QObject(parent),
      m_configuration(environment.configuration.value_or(VossikConfiguration::shared())),
      m_recommendationRoot(environment.recommendationRoot.isEmpty() ? VossikRecommendationResources::root()
                                                                    : environment.recommendationRoot)
{
    const VossikProduct product = productOf(m_configuration);
    m_preferences = environment.preferences ? environment.preferences
                                            : std::make_shared<VossikPreferences>(m_configuration.bundleIdentifier);
    // The comparison is exact: "retail" and "development" qualify, while "appstore", "Retail" or
    // an empty channel do not. The result decides whether update checks reach the service and
    // whether the hide action does anything.
    m_supportsRetailServices = m_configuration.distributionChannel == VossikConfiguration::retailChannel
        || m_configuration.distributionChannel == VossikConfiguration::developmentChannel;

    m_actions = makeActions(product, m_preferences, environment);
    // Borrowed pointers: m_actions keeps both services alive and is not replaced after this point.
    // It has to be built before the recommendations too, since they take its announcement service.
    m_updates = m_actions->updates().get();
    m_announcements = m_actions->announcements().get();

    // A catalog or service that fails with a VossikError costs only the recommendations. The
    // pointer stays null, the failure is recorded, and the rest of the bridge works on. Other
    // exceptions leave the constructor.
    try {
        QList<VossikRecommendation> catalog = environment.recommendationRoot.isEmpty()
            ? VossikRecommendationCatalog::recommendationsExcluding(product)
            : VossikRecommendationCatalog(environment.recommendationRoot).recommendations(product);
        m_recommendations = std::make_shared<VossikRecommendationService>(product, std::move(catalog), m_preferences,
                                                                          m_actions->announcements(), environment.monotonicTime);
    } catch (const VossikError&) {
        m_recommendations.reset();
        VossikDiagnostics::shared().record(recommendationsUnavailable);
    }

    // Initial values: their effects do not run.
    m_showVossikNews = m_announcements->checksEnabled();
    m_lastChecked = m_updates->lastCheck();
    m_statusMessage = m_updates->lastMessage();
    // Comes after the fields are filled, because the recommendation observer runs during this call
    // and publishes at once. It also has to follow makeActions(), as it replaces callbacks the
    // menu actions installed.
    installCallbacks();
}

// The callbacks are emptied while the members still exist. A QPointer turns null only in QObject's
// own destructor, after this class's members are gone, so the guard alone would not cover the time
// between. A running check may also hold the update service beyond this object.
VossikService::~VossikService()
{
    // The services are the façade's; nothing they report from now on reaches this object.
    m_updates->onChange = {};
    m_updates->onResult = {};
    m_announcements->onAnnouncement = {};
    m_announcements->onPresentationDismissed = {};
    m_announcements->onChange = {};
}

void VossikService::installCallbacks()
{
    // The lambdas test this guarded pointer, not a bare "this", because the services are shared
    // and can outlive the bridge.
    const QPointer<VossikService> self(this);
    m_updates->onChange = [self] {
        if (self)
            self->refreshUpdateState();
    };
    // The update is stored before the message, so a slot that reacts to the new message already
    // reads the matching update. The settings are refreshed last, when both are in place.
    m_updates->onResult = [self](const std::optional<VossikUpdate>& update, const QString& message, bool) {
        if (!self)
            return;
        self->setAvailableUpdate(update);
        self->setStatusMessage(message);
        self->m_actions->refreshSettings();
    };
    m_announcements->onAnnouncement = [self](const VossikAnnouncement& announcement) {
        if (self)
            self->setNotice(VossikPublicNotice(announcement));
    };
    m_announcements->onPresentationDismissed = [self] {
        if (self)
            self->setNotice(std::nullopt);
    };
    m_announcements->onChange = [self] {
        if (self)
            self->refreshPromotionState();
    };
    if (m_recommendations) {
        // Called at once with the current recommendation; kept for the life of the process.
        m_recommendations->addObserver([self](const std::optional<VossikRecommendation>& recommendation) {
            if (self)
                self->setRecommendedProduct(recommendation);
        });
    }
}

// ---- Fields -------------------------------------------------------------------------------

void VossikService::setShowVossikNews(bool value)
{
    // The field changes and its signals go out before the choice is saved, so observers see the
    // new value even if saving then fails.
    m_showVossikNews = value;
    Q_EMIT showVossikNewsChanged();
    Q_EMIT changed();
    // With the flag set, the value has just been read from the announcement service. Writing it
    // back would be pointless and would lead into refreshPromotionState() again.
    if (m_syncingPromotionState)
        return;
    // A failed save leaves a message, and the refresh at the end brings the field back to what the
    // service holds. If the user writes false but the service still reports true, the field goes
    // to false and then back to true.
    if (!m_announcements->setChecksEnabled(value))
        setStatusMessage(newsPreferenceFailure);
    // Follows the write, so that the recommendation service is told to reload only after the new
    // choice has been handed over.
    if (m_recommendations)
        m_recommendations->preferencesDidReload();
    refreshPromotionState();
}

template <typename T>
void VossikService::publish(T& field, T value, void (VossikService::*signal)())
{
    // Storing comes first, so a directly connected slot reads the new value through the getter.
    // Nothing is compared: writing an equal value emits both signals as well.
    field = std::move(value);
    Q_EMIT(this->*signal)();
    Q_EMIT changed();
}

void VossikService::setIsChecking(bool value)
{
    publish(m_isChecking, value, &VossikService::isCheckingChanged);
}

void VossikService::setStatusMessage(QString value)
{
    publish(m_statusMessage, std::move(value), &VossikService::statusMessageChanged);
}

void VossikService::setNotice(std::optional<VossikPublicNotice> value)
{
    publish(m_notice, std::move(value), &VossikService::noticeChanged);
}

void VossikService::setRecommendedProduct(std::optional<VossikRecommendation> value)
{
    publish(m_recommendedProduct, std::move(value), &VossikService::recommendedProductChanged);
}

void VossikService::setAvailableUpdate(std::optional<VossikUpdate> value)
{
    publish(m_availableUpdate, std::move(value), &VossikService::availableUpdateChanged);
}

void VossikService::setLastChecked(std::optional<QDateTime> value)
{
    publish(m_lastChecked, std::move(value), &VossikService::lastCheckedChanged);
}

// ---- Life cycle ---------------------------------------------------------------------------

void VossikService::start()
{
    if (m_started)
        return;
    // Set before the services start, so a call to start() that arrives from within them returns at
    // once.
    m_started = true;
    m_actions->start();
    if (m_recommendations)
        m_recommendations->start();
    refreshPromotionState();
}

void VossikService::stop()
{
    // Clearing the flag lets start() run again. The observable fields keep their last values, and
    // stopping without a start is not filtered out here.
    m_started = false;
    m_actions->stop();
    if (m_recommendations)
        m_recommendations->stop();
}

void VossikService::refreshUpdateState()
{
    setIsChecking(m_updates->checking());
    // A new check withdraws the earlier offer while it runs. This method only ever removes an
    // update; the onResult callback is what sets one.
    if (m_updates->checking())
        setAvailableUpdate(std::nullopt);
    setLastChecked(m_updates->lastCheck());
    setStatusMessage(m_updates->lastMessage());
    // A found update arrives only through the result.
    if (!m_updates->availableUpdate())
        setAvailableUpdate(std::nullopt);
    m_actions->refreshSettings();
}

void VossikService::refreshPromotionState()
{
    // The flag must surround the write below. If the service says false and the field is true,
    // setShowVossikNews(false) publishes the change and returns at the flag, without saving
    // anything.
    m_syncingPromotionState = true;
    const bool enabled = m_announcements->checksEnabled();
    if (enabled != m_showVossikNews)
        setShowVossikNews(enabled);
    m_syncingPromotionState = false;
    // With news switched off no notice may stay on show, so it is cleared on each such refresh,
    // also when the field already agreed.
    if (!enabled)
        setNotice(std::nullopt);
    m_actions->refreshSettings();
}

void VossikService::hideNewsAndRecommendations()
{
    if (m_supportsRetailServices)
        setShowVossikNews(false);
}

// ---- Operations ---------------------------------------------------------------------------

QCoro::Task<void> VossikService::checkForUpdates(bool manual)
{
    // This case must come first: "appstore" is not a retail channel either, and would otherwise
    // get the provider's message. The page opens only for a manual check, so a background check
    // never brings up a browser.
    if (m_configuration.isAppStore) {
        setStatusMessage(appStoreUpdates);
        if (manual)
            open(m_configuration.appStoreUpdatesURL);
        co_return;
    }
    if (!m_supportsRetailServices) {
        setStatusMessage(providerUpdates);
        co_return;
    }
    // An automatic check that the user has switched off ends silently and leaves the status
    // message alone. A manual one goes on regardless of that setting.
    if (!manual && !m_updates->automaticChecksEnabled())
        co_return;
    // The service is the façade's, which lives as long as this object; a share of it keeps
    // the check's object alive should this one go meanwhile.
    const std::shared_ptr<VossikUpdateService> updates = m_actions->updates();
    // Nothing after the wait touches this object, which may be gone by then. Results arrive
    // through the onChange and onResult callbacks, not from here.
    co_await updates->check(manual);
}

void VossikService::ignoreUpdate(const QString& version)
{
    m_updates->ignore(version, true);
    // Only an exact match is dropped: ignoring "1.2.0" while "1.3.0" is on offer leaves the offer
    // standing.
    if (m_availableUpdate && m_availableUpdate->version == version)
        setAvailableUpdate(std::nullopt);
}

void VossikService::open(const QUrl& url)
{
    // No workspace and a refused address end in the same message. On success the status message
    // stays as it was.
    const std::shared_ptr<VossikWorkspace>& workspace = m_actions->workspace();
    if (!workspace || !workspace->open(url))
        setStatusMessage(pageFailure);
}

void VossikService::openBundledDocument(const QString& name, const QUrl& fallback, const QString& extension)
{
    // The name "history" with the extension "html" becomes "history.html" in the document folder.
    // A missing file or a folder of that name leads to the fallback address.
    const QFileInfo document(QDir(m_configuration.documentFolder).filePath(name + QLatin1Char('.') + extension));
    open(document.isFile() ? QUrl::fromLocalFile(document.absoluteFilePath()) : fallback);
}

void VossikService::openSupport()
{
    open(m_configuration.supportURL);
}

void VossikService::openWebsite()
{
    open(m_configuration.website);
}

void VossikService::openAccount()
{
    open(m_configuration.accountURL);
}

void VossikService::openPrivacyPolicy()
{
    open(m_configuration.privacyPolicyURL);
}

void VossikService::showFFmpegSource()
{
    open(m_configuration.ffmpegSourceURL);
}

QString VossikService::systemVersion()
{
    return VossikSystemInfo::operatingSystemVersion();
}

QString VossikService::noticeSelectionExplanation() const
{
    // The version and the App Store answer come from the configuration that also describes the
    // product to the services. The list of what is sent is written out by hand, so a change to the
    // request needs a matching change here.
    return QStringLiteral("This notice comes from Vossik. The request contains:\nProduct: ") + QStringLiteral("Corvane")
        + QStringLiteral("\nApp version: ") + m_configuration.version + QStringLiteral("\nSystem: Linux ") + systemVersion()
        + QStringLiteral("\nApp Store copy: ") + (m_configuration.isAppStore ? QStringLiteral("Yes") : QStringLiteral("No"))
        + QStringLiteral("\n\nNo media, filenames, playback history, account or device identifier is included. Vossik also "
                         "receives the connection\u2019s IP address.");
}

} // namespace corvane
