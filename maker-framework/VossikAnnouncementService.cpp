#include "maker-framework/VossikAnnouncementService.h"

#include "maker-framework/PreferenceValues.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSystemInfo.h"

#include <QPointer>
#include <QTimer>

#include <ctime>
#include <limits>

namespace vossik {
namespace {

const QString checkFailedLine = QStringLiteral("The Vossik announcement check could not be completed.");
const QString historyTooLarge = QStringLiteral("The saved announcement history is too large to update safely.");

// A signed 64-bit decimal number: an optional sign, then ASCII digits only (no white space).
std::optional<qint64> decimalInteger(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated as a negative number, whose range is the larger one.
    qint64 value = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest)
            return std::nullopt;
        value = -value;
    }
    return value;
}

// The stored value as a list of texts, when it is one (every entry a text).
std::optional<QStringList> textList(const QVariant& stored)
{
    if (stored.typeId() != QMetaType::QVariantList && stored.typeId() != QMetaType::QStringList)
        return std::nullopt;
    QStringList entries;
    for (const QVariant& entry : stored.toList()) {
        if (entry.typeId() != QMetaType::QString)
            return std::nullopt;
        entries << entry.toString();
    }
    return entries;
}

// The stored value as the comma text (a number reads as its decimal text); empty when there
// is none.
QString storedText(const QVariant& stored)
{
    return preferenceValue::toString(stored).value_or(QString());
}

} // namespace

VossikAnnouncementService::VossikAnnouncementService(VossikProduct product, std::shared_ptr<VossikPreferences> preferences,
                                                     VossikFeedPolicy policy, std::shared_ptr<VossikHTTPTransport> transport,
                                                     MonotonicClock monotonicTime, QObject* parent)
    : QObject(parent)
    , m_product(std::move(product))
    , m_preferences(std::move(preferences))
    , m_policy(policy)
    , m_transport(transport ? std::move(transport) : std::make_shared<VossikHTTPClient>())
    , m_monotonicTime(monotonicTime ? std::move(monotonicTime) : MonotonicClock(&systemUptime))
{
    m_previouslyDisabled = checksDisabled();
}

VossikAnnouncementService::~VossikAnnouncementService()
{
    // A check still waiting for its reply is stopped; it finds the service gone and ends.
    if (m_task)
        m_task->request_stop();
}

double VossikAnnouncementService::systemUptime()
{
    // CLOCK_MONOTONIC stops while the computer is suspended, so the check interval and the
    // deferrals count waking time only.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

bool VossikAnnouncementService::channelChecks() const
{
    const QString& channel = m_product.distributionChannel();
    return channel == QLatin1String("retail") || channel == QLatin1String("development");
}

void VossikAnnouncementService::start()
{
    if (m_timer || m_starting || !channelChecks())
        return;
    m_starting = true;
    m_nextCheck = m_monotonicTime();
    m_timer = new QTimer(this);
    m_timer->setInterval(tickSeconds * 1000);
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, &VossikAnnouncementService::automaticTick);
    m_timer->start();
    automaticTick();
    m_starting = false;
}

void VossikAnnouncementService::stop()
{
    invalidateCheck();
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    m_currentAnnouncement.reset();
    callPresentationDismissed();
}

void VossikAnnouncementService::automaticTick()
{
    if (!m_timer || !checksEnabled() || m_checking || m_monotonicTime() < m_nextCheck)
        return;
    // Whatever the outcome, the next attempt waits the whole interval.
    m_nextCheck = m_monotonicTime() + checkIntervalSeconds;
    // An earlier check's handle is let go, not stopped (none can be running here).
    std::stop_source task;
    m_task = task;
    [[maybe_unused]] QCoro::Task<void> detached = check(task.get_token());
}

void VossikAnnouncementService::invalidateCheck()
{
    ++m_generation;
    if (m_task) {
        m_task->request_stop();
        m_task.reset();
    }
    m_checking = false;
}

VossikForm VossikAnnouncementService::query() const
{
    const QString& channel = m_product.distributionChannel();
    const auto flag = [](bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); };
    return {
        {QStringLiteral("productsku"), m_product.sku()},
        {QStringLiteral("shortversion"), m_product.version()},
        // The maker's service knows the system by the name this program runs on.
        {QStringLiteral("osname"), QStringLiteral("Linux")},
        {QStringLiteral("osversion"), VossikSystemInfo::operatingSystemVersion()},
        {QStringLiteral("activity"), QStringLiteral("0")},
        {QStringLiteral("appstore"), flag(channel == QLatin1String("appstore"))},
        {QStringLiteral("setapp"), flag(channel == QLatin1String("setapp"))},
    };
}

QCoro::Task<void> VossikAnnouncementService::check(std::stop_token stop)
{
    if (stop.stop_requested() || !channelChecks() || !checksEnabled() || m_checking)
        co_return;
    m_checking = true;
    const qint64 generation = m_generation;
    const QPointer<VossikAnnouncementService> self(this);
    // The request holds its own share of the transport: the service may go away meanwhile.
    const std::shared_ptr<VossikHTTPTransport> transport = m_transport;
    const QUrl url = VossikHTTPClient::serviceURL(QStringLiteral("/postback/checkannouncements.php"), query());
    const QString method = QStringLiteral("GET");
    const std::optional<VossikForm> noForm;
    const VossikFeedPolicy policy = m_policy;

    std::optional<VossikAnnouncement> announcement;
    bool failed = false;
    try {
        const VossikHTTPResponse response = co_await transport->request(url, method, noForm, replyLimit, stop);
        if (!self)
            co_return;
        if (!stop.stop_requested() && m_generation == generation && checksEnabled()) {
            if (response.status < 200 || response.status > 299)
                throw VossikError::service(QStringLiteral("The announcement service is unavailable."));
            announcement = parse(response.body, policy);
        }
    } catch (const VossikCancelled&) {
        // A stopped check ends quietly.
    } catch (const std::exception&) {
        failed = true;
    }
    if (!self)
        co_return;
    const bool current = !stop.stop_requested() && m_generation == generation;
    if (failed && current) {
        // The error's own sentence is neither logged nor shown.
        VossikDiagnostics::shared().record(checkFailedLine);
    }
    if (announcement && current)
        present(*announcement);
    if (self && m_generation == generation)
        m_checking = false;
}

void VossikAnnouncementService::present(const VossikAnnouncement& announcement)
{
    // One presentation at a time: a host that never answers keeps the first one current.
    if (m_currentAnnouncement || answered(announcement.identifier))
        return;
    if (m_monotonicTime() < m_deferredUntil.value(announcement.identifier, 0))
        return;
    m_currentAnnouncement = announcement;
    if (const auto callback = onAnnouncement)
        callback(announcement);
}

bool VossikAnnouncementService::answered(qint64 identifier) const
{
    return listContains(m_preferences->object(acknowledgedKey), identifier, m_policy)
        || listContains(m_preferences->object(ignoredKey), identifier, m_policy);
}

void VossikAnnouncementService::callPresentationDismissed()
{
    if (const auto callback = onPresentationDismissed)
        callback();
}

void VossikAnnouncementService::preferencesDidReload()
{
    const bool disabled = checksDisabled();
    const bool wasDisabled = m_previouslyDisabled;
    m_previouslyDisabled = disabled;
    if (!disabled && wasDisabled && m_timer) {
        m_nextCheck = m_monotonicTime();
        automaticTick();
    }
    if (disabled) {
        invalidateCheck();
        m_currentAnnouncement.reset();
        callPresentationDismissed();
    }
    if (const auto callback = onChange)
        callback();
    // A callback that changes the switch starts a reload of its own, which tells every
    // observer; this round then stops.
    const QList<QUuid> ids = m_checksObservers.keys();
    for (const QUuid& id : ids) {
        if (checksDisabled() != disabled)
            break;
        const auto observer = m_checksObservers.value(id);
        if (observer)
            observer(!disabled);
    }
}

bool VossikAnnouncementService::checksDisabled() const
{
    return m_preferences->boolValue(checksDisabledKey, false);
}

bool VossikAnnouncementService::setChecksEnabled(bool enabled)
{
    if (!m_preferences->applyValues({{checksDisabledKey, !enabled}}))
        return false;
    preferencesDidReload();
    return true;
}

QUuid VossikAnnouncementService::addChecksObserver(std::function<void(bool)> observer)
{
    const QUuid id = QUuid::createUuid();
    m_checksObservers.insert(id, observer);
    if (observer)
        observer(checksEnabled());
    return id;
}

void VossikAnnouncementService::removeChecksObserver(const QUuid& id)
{
    m_checksObservers.remove(id);
}

void VossikAnnouncementService::dismiss(VossikAnnouncementDismissal dismissal)
{
    if (!m_currentAnnouncement)
        return;
    const qint64 identifier = m_currentAnnouncement->identifier;
    if (dismissal == VossikAnnouncementDismissal::remindLater) {
        m_deferredUntil.insert(identifier, m_monotonicTime() + checkIntervalSeconds);
    } else {
        // Both new values first: a list beyond its caps throws before anything is written.
        QVariantMap values{{acknowledgedKey, listAdding(m_preferences->object(acknowledgedKey), identifier, m_policy)}};
        if (dismissal == VossikAnnouncementDismissal::ignore)
            values.insert(ignoredKey, listAdding(m_preferences->object(ignoredKey), identifier, m_policy));
        if (!m_preferences->setValues(values))
            throw VossikError::storage(QStringLiteral("The announcement choice could not be saved. Please try again."));
    }
    m_currentAnnouncement.reset();
}

std::optional<VossikAnnouncement> VossikAnnouncementService::parse(const QByteArray& data, VossikFeedPolicy policy)
{
    return VossikAnnouncementFeed::parse(data, policy);
}

bool VossikAnnouncementService::listContains(const QVariant& stored, qint64 identifier, VossikFeedPolicy policy)
{
    if (policy == VossikFeedPolicy::publicApp) {
        if (const auto entries = textList(stored)) {
            for (const QString& entry : *entries)
                if (decimalInteger(entry) == identifier)
                    return true;
            return false;
        }
    }
    const QString text = storedText(stored);
    for (const QStringView piece : QStringView(text).split(u',', Qt::SkipEmptyParts))
        if (decimalInteger(piece.trimmed()) == identifier)
            return true;
    return false;
}

QVariant VossikAnnouncementService::listAdding(const QVariant& stored, qint64 identifier, VossikFeedPolicy policy)
{
    const QString decimal = QString::number(identifier);
    if (policy == VossikFeedPolicy::legacyDesktop) {
        const QString text = storedText(stored);
        if (text.toUtf8().size() > maximumStoredAnswerBytes)
            throw VossikError::storage(historyTooLarge);
        if (listContains(stored, identifier, policy))
            return text;
        return text.isEmpty() ? decimal : text + QLatin1Char(',') + decimal;
    }
    const std::optional<QStringList> list = textList(stored);
    QStringList entries = list ? *list : storedText(stored).split(QLatin1Char(','), Qt::SkipEmptyParts);
    qsizetype bytes = 0;
    for (const QString& entry : entries)
        bytes += entry.toUtf8().size();
    if (entries.size() > maximumStoredAnswers || bytes > maximumStoredAnswerBytes)
        throw VossikError::storage(historyTooLarge);
    if (!listContains(stored, identifier, policy))
        entries << decimal;
    if (entries.size() > keptAnswers)
        entries = entries.mid(entries.size() - keptAnswers);
    QVariantList value;
    for (const QString& entry : entries)
        value << entry;
    return value;
}

} // namespace vossik
