/*
 * Checks the maker's feed for a newer release, by timer or on request, and reports through
 * callbacks and stored preferences. start() sets up a timer whose tick enters run() when a check
 * is due; check() enters it directly. run() then fetches, parses, compares and stores the outcome.
 * m_checking admits one check at a time, and m_requestGeneration tells which one owns the shared
 * state, so a check overtaken by stop() changes nothing when it resumes. Callbacks and waits can
 * end the service, which is why run() tests its guarded pointer again after them.
 */
#include "maker-framework/VossikUpdateService.h"

#include "maker-framework/Characters.h"
#include "maker-framework/PreferenceValues.h"
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/VossikXMLReader.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTimer>

#include <cmath>

namespace vossik {
namespace {

const QString conflictingFields = QStringLiteral("The software update feed has conflicting fields.");

// A field of the product's element: none gives the empty text; one without elements of its
// own gives its trimmed text; anything else conflicts.
QString field(const VossikXMLNode& product, const QString& name)
{
    const VossikXMLNode* found = nullptr;
    for (const VossikXMLNode& child : product.children) {
        if (child.name != name)
            continue;
        // A second element of the same name conflicts even if both hold the same text.
        if (found)
            throw VossikError::invalid(conflictingFields);
        found = &child;
    }
    if (!found)
        return {};
    if (!found->children.isEmpty())
        throw VossikError::invalid(conflictingFields);
    return found->text.trimmed();
}

// Seconds since 1904-01-01 in the local zone (its offset at the moment of reading).
std::optional<QDateTime> from1904(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    const QDateTime now = QDateTime::currentDateTime();
    // 2,082,844,800 is the number of seconds from 1904 to 1970. With a local offset of 3,600, a
    // stored 2,082,848,400 gives 0, the start of 1970 in UTC.
    const double unix = seconds - 2'082'844'800.0 - double(now.offsetFromUtc());
    // Keeps the milliseconds below within about 1e17, inside the range of qint64, so the
    // conversion stays defined.
    if (std::abs(unix) > 1e14)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::floor(unix * 1000.0)), QTimeZone::utc());
}

// "YYYY-MM-DD[T ]hh:mm:ss[Z|±hh:mm]", read digit by digit (never through the locale); no zone
// means the local one.
std::optional<QDateTime> fromText(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2}):([0-9]{2}):([0-9]{2})(Z|([+-])([0-9]{2}):([0-9]{2}))?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    // The pattern fixes only the number of digits, so a month 13 or an hour 25 is refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (match.captured(7).isEmpty()) {
        const QDateTime local(date, time, Qt::LocalTime);
        return local.isValid() ? std::optional(local.toUTC()) : std::nullopt;
    }
    int offset = 0;
    if (match.captured(7) != QLatin1String("Z")) {
        if (number(9) > 23 || number(10) > 59)
            return std::nullopt;
        // "-05:30" gives (5 * 3600 + 30 * 60) * -1 = -19800, so 12:00:00 at that offset becomes
        // 17:30:00 UTC.
        offset = (number(9) * 3600 + number(10) * 60) * (match.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

} // namespace

// A null transport or an empty clock is replaced by the real client or the system's uptime. The
// preferences have no such default and must not be null, since the constructor already reads from
// them.
VossikUpdateService::VossikUpdateService(VossikProduct product, std::shared_ptr<VossikPreferences> preferences,
                                         VossikFeedPolicy policy, std::shared_ptr<VossikHTTPTransport> transport,
                                         MonotonicClock monotonicTime, QObject* parent)
    : QObject(parent)
    , m_product(std::move(product))
    , m_preferences(std::move(preferences))
    , m_policy(policy)
    , m_transport(transport ? std::move(transport) : std::make_shared<VossikHTTPClient>())
    , m_monotonicTime(monotonicTime ? std::move(monotonicTime) : MonotonicClock(&VossikAnnouncementService::systemUptime))
{
    // Brings back the text of the last finished check, so there is a message to show before this
    // run has checked anything.
    m_lastMessage = m_preferences->string(lastMessageKey, QStringLiteral("Not checked."));
}

VossikUpdateService::~VossikUpdateService()
{
    // A check still waiting finds the service gone and ends.
    if (m_task)
        m_task->request_stop();
    // A check begun through check() has no m_task, so its request is stopped through this source
    // alone.
    if (m_request)
        m_request->request_stop();
}

// On other channels start() sets up no timer and run() returns at once, without a message or a
// result.
bool VossikUpdateService::channelChecks() const
{
    const QString& channel = m_product.distributionChannel();
    return channel == QLatin1String("retail") || channel == QLatin1String("development");
}

bool VossikUpdateService::automaticChecksEnabled() const
{
    return m_preferences->boolValue(automaticChecksKey, true);
}

// The timer is left alone: automaticTick() reads the preference each time, so switching on takes
// effect at a later tick without another start().
void VossikUpdateService::setAutomaticChecksEnabled(bool enabled)
{
    m_preferences->applyValues({{automaticChecksKey, enabled}}); // a failed write is not reported
    callChange();
}

std::optional<QDateTime> VossikUpdateService::lastCheck() const
{
    return lastCheckDate(m_preferences->object(lastCheckKey));
}

// Reads each form a stored time may have: a date, a number of seconds since 1904, or a text
// holding either. A Bool is named so that it is not taken for a number.
std::optional<QDateTime> VossikUpdateService::lastCheckDate(const QVariant& stored)
{
    switch (stored.typeId()) {
    case QMetaType::QDateTime:
        return stored.toDateTime();
    case QMetaType::Bool:
        return std::nullopt;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return from1904(stored.toDouble());
    case QMetaType::QString: {
        const QString text = stored.toString().trimmed();
        // The date form is tried first, and only a text that does not match it is read as a
        // number.
        if (auto date = fromText(text))
            return date;
        if (const auto number = preferenceValue::toDouble(text))
            return from1904(*number);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

void VossikUpdateService::start()
{
    if (m_timer || !channelChecks())
        return;
    // The check is due at once unless the public policy finds an earlier one. If a third of the
    // interval has passed since then, two thirds remain; if more than the whole has passed, max()
    // gives no wait. A last check that lies in the future is disregarded.
    m_nextAutomaticCheck = m_monotonicTime();
    if (m_policy == VossikFeedPolicy::publicApp) {
        if (const auto last = lastCheck()) {
            const double elapsed = double(last->msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
            if (elapsed >= 0)
                m_nextAutomaticCheck += std::max(checkIntervalSeconds - elapsed, 0.0);
        }
    }
    m_timer = new QTimer(this);
    m_timer->setInterval(tickSeconds * 1000);
    m_timer->setTimerType(Qt::CoarseTimer);
    connect(m_timer, &QTimer::timeout, this, &VossikUpdateService::automaticTick);
    m_timer->start();
    // The first tick comes at once instead of one interval later. m_timer must be set by now,
    // because automaticTick() does nothing without it.
    automaticTick();
}

void VossikUpdateService::stop()
{
    // Raised before any stop is requested, because request_stop() runs its callbacks at once and a
    // check resumed from there must already find itself overtaken.
    ++m_requestGeneration;
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    if (m_task) {
        m_task->request_stop();
        m_task.reset();
    }
    if (m_request) {
        m_request->request_stop();
        m_request.reset();
    }
    // The overtaken check no longer matches the generation and skips its own clean-up, so the flag
    // has to be cleared and announced here.
    if (m_checking) {
        m_checking = false;
        callChange();
    }
}

void VossikUpdateService::automaticTick()
{
    if (!m_timer || !automaticChecksEnabled() || m_checking || m_nextAutomaticCheck > m_monotonicTime())
        return;
    // A manual check does not move this; whatever the outcome, the next one follows a day later.
    m_nextAutomaticCheck = m_monotonicTime() + checkIntervalSeconds;
    std::stop_source task;
    // The copy shares its stop state with the local source, so stop() and the destructor can reach
    // this check after the function has returned.
    m_task = task;
    // QCoro starts the task at the call, and the coroutine goes on after this task object is
    // dropped.
    [[maybe_unused]] QCoro::Task<void> detached = run(task.get_token(), false, {});
}

QCoro::Task<void> VossikUpdateService::check(bool manual, std::function<void()> showProgress)
{
    // The empty token never asks for a stop, so such a check is ended only through m_request and
    // the generation.
    return run({}, manual, std::move(showProgress));
}

QCoro::Task<void> VossikUpdateService::run(std::stop_token task, bool manual, std::function<void()> showProgress)
{
    if (task.stop_requested() || !channelChecks())
        co_return;
    if (!manual && !automaticChecksEnabled())
        co_return;
    // No second request is sent. A manual call only marks the running check, which then reports
    // its result even if it began automatically.
    if (m_checking) {
        // The running check delivers the result.
        if (manual)
            m_manualResultRequested = true;
        if (showProgress)
            showProgress();
        co_return;
    }
    const qint64 generation = ++m_requestGeneration;
    m_checking = true;
    m_manualResultRequested = manual;
    if (showProgress)
        showProgress();
    const QPointer<VossikUpdateService> self(this);
    callChange();
    // The change callback may have destroyed the service, and no member may be touched after that.
    if (!self)
        co_return;

    std::optional<VossikUpdate> found;
    std::optional<QString> succeeded;  // the success text
    std::optional<QString> failure;    // the failure text
    // The same callback may also have called stop(), in which case no request is sent.
    if (!task.stop_requested() && m_requestGeneration == generation) {
        std::stop_source request;
        m_request = request;
        // Stopping the automatic check's task stops its request too.
        const std::stop_callback link(task, [request]() mutable { request.request_stop(); });
        // What is needed during and after the wait is copied into the coroutine's frame, because
        // the service may be destroyed while the request is running.
        const std::shared_ptr<VossikHTTPTransport> transport = m_transport;
        const QUrl url = VossikHTTPClient::serviceURL(QStringLiteral("/postback/versioncheck.php"), query());
        const QString method = QStringLiteral("GET");
        const std::optional<VossikForm> noForm;
        const QString family = m_product.family();
        const QString installed = m_product.version();
        const VossikFeedPolicy policy = m_policy;
        const std::stop_token requestToken = request.get_token();
        bool cancelled = false;
        try {
            const VossikHTTPResponse response = co_await transport->request(url, method, noForm, replyLimit, requestToken);
            if (!self)
                co_return;
            // A reply that arrives after stop() is dropped before it is parsed, so it leaves
            // neither a message nor a diagnostic record.
            if (task.stop_requested() || m_requestGeneration != generation) {
                cancelled = true;
            } else {
                if (response.status < 200 || response.status > 299) {
                    VossikDiagnostics::shared().record(
                        QStringLiteral("Software update service returned HTTP %1.").arg(response.status));
                    throw VossikError::service(QStringLiteral("The software update service is unavailable. Please try again."));
                }
                const VossikUpdate update = parse(response.body, family, policy);
                // The feed's version stands on the left: 2.0.5 in the feed against an installed
                // 2.1.0 is less, so this copy is the newer one.
                const auto order = compare(policy, update.version, installed);
                if (!order)
                    throw VossikError::invalid(
                        QStringLiteral("The application version could not be compared with the update feed."));
                if (*order == std::strong_ordering::less) {
                    succeeded = QStringLiteral("This copy is newer than the version posted on our site.");
                } else if (*order == std::strong_ordering::equal) {
                    // The system requirements are not tested on this path; a release that needs a
                    // newer system is still reported, and the receiver can ask
                    // systemRequirementsMet().
                    succeeded = QStringLiteral("No new software updates were available.");
                } else if (!update.downloadURL) {
                    throw VossikError::service(
                        QStringLiteral("Version %1 is listed, but its Linux installer has not been published. Please check "
                                       "again later.")
                            .arg(update.version));
                } else {
                    found = update;
                    succeeded = QStringLiteral("An update to version %1 is available.").arg(update.version);
                }
            }
        } catch (const VossikCancelled&) {
            // A cancelled request leaves both texts unset, so neither the message nor the stored
            // time changes.
            cancelled = true;
        } catch (const VossikError& error) {
            failure = error.errorDescription();
        } catch (const std::exception&) {
            failure = QStringLiteral("The software update check could not be completed.");
        }
        // Tested again because an exception from the wait skips the test inside the try block.
        if (!self)
            co_return;
        if (task.stop_requested() || m_requestGeneration != generation)
            cancelled = true;
        if (!cancelled && succeeded) {
            // Also clears an update found earlier when this check finds none. finish() has to come
            // before callResult(), which passes on the message stored there.
            m_availableUpdate = found;
            finish(*succeeded, true);
            // Read after the wait and not taken from the parameter, because a manual call may have
            // joined meanwhile.
            const bool wanted = m_manualResultRequested;
            // An automatic check reports only an update that is not ignored and stays silent when
            // there is none. A manual one reports either way, ignored versions included.
            if (found ? (wanted || !isIgnored(found->version)) : wanted)
                callResult(found, wanted);
        } else if (!cancelled && failure) {
            m_availableUpdate.reset();
            finish(*failure, false);
            VossikDiagnostics::shared().record(QStringLiteral("The software update check could not be completed."));
            if (m_manualResultRequested)
                callResult(std::nullopt, true);
        }
    }
    // Only the check that still owns the generation clears the state. After stop() a newer check
    // may be running, and its m_request and flag must stay.
    if (self && m_requestGeneration == generation) {
        m_checking = false;
        m_request.reset();
        callChange();
    }
}

void VossikUpdateService::finish(const QString& text, bool succeeded)
{
    m_lastMessage = characters::first(text, maximumMessageCharacters);
    // Under the public policy a failure leaves the stored time alone, so start() goes on counting
    // from the last success. The older policy stores the time after failures too, as UTC text that
    // fromText() can read back.
    if (m_policy == VossikFeedPolicy::publicApp) {
        if (succeeded)
            m_preferences->set(lastCheckKey, QDateTime::currentDateTimeUtc());
    } else {
        m_preferences->set(lastCheckKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    }
    m_preferences->set(lastMessageKey, m_lastMessage); // failed writes are ignored
}

void VossikUpdateService::callChange()
{
    // The copy keeps the function alive while it runs, even if it replaces onChange or destroys
    // the service.
    if (const auto callback = onChange)
        callback();
}

void VossikUpdateService::callResult(const std::optional<VossikUpdate>& update, bool manual)
{
    if (const auto callback = onResult)
        callback(update, m_lastMessage, manual);
}

void VossikUpdateService::ignore(const QString& version, bool ignored)
{
    if (ignored) {
        m_preferences->applyValues({{ignoredVersionKey, version}});
    } else if (m_preferences->string(ignoredVersionKey, {}) == version) {
        m_preferences->applyValues({{ignoredVersionKey, QVariant()}});
    }
}

bool VossikUpdateService::isIgnored(const QString& version) const
{
    return m_preferences->string(ignoredVersionKey, QString()) == version;
}

VossikForm VossikUpdateService::query() const
{
    // The system version sent is the kernel's three numbers, not the distribution's name that
    // support forms carry.
    return query(m_policy, m_product.sku(), m_product.version(), VossikSystemInfo::operatingSystemVersion());
}

VossikForm VossikUpdateService::query(VossikFeedPolicy, const QString& sku, const QString& version, const QString& systemVersion)
{
    // The maker's service knows the system by the name this program runs on, under both policies.
    return {
        {QStringLiteral("activity"), QStringLiteral("0")},
        {QStringLiteral("appversion"), version},
        {QStringLiteral("fullappname"), sku},
        {QStringLiteral("sysplatform"), QStringLiteral("Linux")},
        {QStringLiteral("sysversion"), systemVersion},
        {QStringLiteral("type"), QStringLiteral("normal")},
    };
}

VossikUpdate VossikUpdateService::parse(const QByteArray& data, const QString& family, VossikFeedPolicy policy)
{
    const bool publicApp = policy == VossikFeedPolicy::publicApp;
    const VossikXMLNode root = VossikXMLReader::parse(data, replyLimit, false,
                                                      publicApp ? QSet<QString>{QStringLiteral("releasenotes")} : QSet<QString>{});
    const VossikXMLNode* product = nullptr;
    int count = 0;
    for (const VossikXMLNode& child : root.children) {
        if (child.name == family) {
            product = &child;
            ++count;
        }
    }
    // None and several matches are both refused, since picking one of several could offer the
    // wrong release.
    if (count != 1)
        throw VossikError::service(QStringLiteral("This product was not found unambiguously in the software update feed."));

    VossikUpdate update;
    update.comparisonPolicy = policy;
    update.version = field(*product, QStringLiteral("version"));
    // A missing version element gives an empty text, which neither policy can read, so it is
    // refused here as well.
    if (!versionComponents(policy, update.version))
        throw VossikError::invalid(QStringLiteral("The update version is invalid."));
    const QString requirementsVersion = field(*product, QStringLiteral("requirements_mac_sysvers"));
    const QString minimumVersion = field(*product, QStringLiteral("minimumSystemVersion"));
    // Both fields are read before the choice, so a duplicate in either one is an error even if the
    // other is used.
    update.minimumSystemVersion = requirementsVersion.isEmpty() ? minimumVersion : requirementsVersion;
    if (!update.minimumSystemVersion.isEmpty() && !versionComponents(policy, update.minimumSystemVersion))
        throw VossikError::invalid(QStringLiteral("The update system requirements are invalid."));
    const QString path = field(*product, QStringLiteral("macpath"));
    const QUrl url(path, QUrl::StrictMode);
    if (!path.isEmpty() && url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty()
        && url.userName().isEmpty() && url.password().isEmpty()
        && (!publicApp || VossikAnnouncementContent::trustedURL(path)))
        update.downloadURL = url;
    // A missing address is allowed under both policies, and run() then reports a newer version as
    // listed without an installer. An address that fails the tests is an error only under the
    // public policy; the older one treats it as missing.
    if (publicApp && !path.isEmpty() && !update.downloadURL)
        throw VossikError::invalid(QStringLiteral("The update feed did not contain a trusted download address."));
    update.releaseNotesHTML = field(*product, QStringLiteral("releasenotes"));
    update.requirements = field(*product, QStringLiteral("requirements_mac"));
    return update;
}

} // namespace vossik
