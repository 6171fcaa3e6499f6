/*
 * Runs a consent-gated loop that posts a small JSON usage report, then sleeps until the next one
 * is due. schedule() starts loop(), which alternates check() with a wait. check() takes the
 * identity from installation(), posts reportBody(), verifies the reply through decodeReceipt() and
 * stores the next due time. Cancelling replaces the generation and signals the stop token, so a
 * superseded loop ends at its next test. After a suspension the object may be gone or the consent
 * withdrawn, so both are tested again before members are used.
 */
#include "maker-framework/VossikUsageReporting.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikSecurity.h"
#include "maker-framework/VossikSystemInfo.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>

namespace vossik {
namespace {

constexpr std::int32_t statusNotAvailable = -25291;

const QString keyPrefix = QStringLiteral("Vossik.Activity.Swift.");

// The match is exact and case-sensitive. On another channel isAvailable() is false, which keeps
// isEnabled() false and makes setEnabled() fail without writing.
bool reportingChannel(const QString& channel)
{
    return channel == QLatin1String("retail") || channel == QLatin1String("appstore") || channel == QLatin1String("setapp");
}

// Wall time rather than a monotonic clock, because the due time is stored in the preferences and
// has to stay comparable after a restart.
double wallClock()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// A precise single-shot wait that a stop request ends at once. Stop requests come from the
// main thread, where the wait runs, so the callback may touch the timer. The wait is awaited
// as a future: the timer's own signal is private, which signal awaiters mishandle.
QCoro::Task<void> timerSleep(double seconds, std::stop_token stop)
{
    // Needed before the callback exists: for a token already stopped, the callback would run while
    // being constructed, and the timer.start() below would replace its zero delay with the full
    // wait.
    if (stop.stop_requested())
        throw VossikCancelled();
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    const QFuture<void> done = promise->future();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [promise] {
        if (!promise->future().isFinished())
            promise->finish();
    });
    // Restarting with a zero delay finishes the promise from the event loop, not inside
    // request_stop(), so cancel() completes before the waiting loop resumes. Declared after the
    // timer, the callback is unregistered before the timer is destroyed.
    const std::stop_callback onStop(stop, [&timer] { timer.start(0); });
    // The upper bound of one day gives 86,400,000 ms, which fits an int; a negative wait becomes
    // 0.
    timer.start(int(std::clamp(seconds, 0.0, 86'400.0) * 1000.0));
    co_await done;
    if (stop.stop_requested())
        throw VossikCancelled();
}

bool isLowerHex(const QString& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// A member of the reply by its snake_case name or the camelCase form it converts to.
QJsonValue member(const QJsonObject& object, const QString& snake)
{
    // The snake_case name wins when both are present. Otherwise "next_check_seconds" is looked up
    // as "nextCheckSeconds"; if that is absent too, the result is an undefined value, which fails
    // the type tests in decodeReceipt().
    if (object.contains(snake))
        return object.value(snake);
    QString camel;
    bool upper = false;
    for (QChar c : snake) {
        if (c == u'_') {
            upper = true;
            continue;
        }
        camel += upper ? c.toUpper() : c;
        upper = false;
    }
    return object.value(camel);
}

// Accepts whole numbers only: 3600 and 3600.0 pass, 3600.5 and the text "3600" do not. The limit
// of 9.0e15 lies just below 2^53, up to which a double holds every integer exactly, so the cast
// loses nothing.
std::optional<qint64> integerOf(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

} // namespace

// Requires non-null preferences. The pointer is copied, not moved, into the delegated call: the
// order in which arguments are evaluated is unspecified, and others still dereference it.
VossikUsageReporting::VossikUsageReporting(const VossikProduct& product, std::shared_ptr<VossikPreferences> preferences,
                                           QObject* parent)
    : VossikUsageReporting(product, preferences, deviceStore(preferences->bundleIdentifier()), Post{}, Clock{},
                           !preferences->domain()->isInMemory(), Sleep{}, parent)
{
}

// An empty post, clock or sleep selects the default. The default post captures its client in a
// shared pointer, so a copy of the function keeps the client alive after this object is destroyed.
VossikUsageReporting::VossikUsageReporting(const VossikProduct& product, std::shared_ptr<VossikPreferences> preferences,
                                           std::shared_ptr<VossikSecretStore> secretStore, Post post, Clock now,
                                           bool networkEnabled, Sleep sleep, QObject* parent)
    : QObject(parent)
    , m_preferences(std::move(preferences))
    , m_sku(product.sku())
    , m_family(product.family())
    , m_version(product.version())
    , m_channel(product.distributionChannel())
    , m_secretStore(std::move(secretStore))
    , m_post(post ? std::move(post) : Post([client = std::make_shared<VossikHTTPClient>()](QByteArray body, std::stop_token stop) {
        return client->postJSON(std::move(body), VossikHTTPClient::serviceURL(QStringLiteral("/postback/activity.php")),
                                replyLimit, std::move(stop));
    }))
    , m_now(now ? std::move(now) : Clock(&wallClock))
    , m_sleep(sleep ? std::move(sleep) : Sleep(&timerSleep))
    , m_networkEnabled(networkEnabled)
    , m_generation(QUuid::createUuid())
{
}

VossikUsageReporting::~VossikUsageReporting()
{
    // A loop still waiting finds the object gone and ends.
    if (m_task)
        m_task->request_stop();
}

// Failure is returned as null instead of thrown, so construction succeeds without a store;
// installation() then reports the missing storage and check() treats that as a failed attempt.
std::shared_ptr<VossikSecretStore> VossikUsageReporting::deviceStore(const QString& bundleIdentifier)
{
    if (bundleIdentifier.isEmpty())
        return nullptr;
    try {
        return std::make_shared<VossikKeychainSecretStore>(bundleIdentifier + QStringLiteral(".usage-reporting"),
                                                           VossikKeychainSecretStore::Storage::deviceOnly);
    } catch (const VossikSecurityError&) {
        return nullptr;
    }
}

// No value is distinct from false: isEnabled() reads an unclear disabled flag as disabled and an
// unclear consent as not given. For example, 1 and "TRUE" are true, while 2 and "yes" have no
// value.
std::optional<bool> VossikUsageReporting::boolean(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        // The property list keeps true and false apart from the numbers 1 and 0.
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (number == 0)
            return false;
        if (number == 1)
            return true;
        return std::nullopt;
    }
    case QMetaType::QString: {
        const QString text = value.toString().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1"))
            return true;
        if (text == QLatin1String("false") || text == QLatin1String("0"))
            return false;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// These keys contain the SKU, so products sharing a preferences store keep separate schedules and
// identities; consentKey and disabledKey do not contain it.
QString VossikUsageReporting::nextCheckKey() const
{
    return keyPrefix + m_sku + QStringLiteral(".NextCheck");
}

QString VossikUsageReporting::contextKey() const
{
    return keyPrefix + m_sku + QStringLiteral(".Context");
}

QString VossikUsageReporting::installationKey() const
{
    return keyPrefix + m_sku + QStringLiteral(".Installation.v1");
}

// Repeated calls do nothing, so a second loop is not started. m_running stays set even if
// schedule() declines for lack of consent, which lets a later setEnabled(true) begin reporting.
void VossikUsageReporting::start()
{
    if (m_running)
        return;
    m_running = true;
    schedule(false);
}

void VossikUsageReporting::stop()
{
    m_running = false;
    cancel();
}

// The old loop ends first because the reloaded settings may hold another consent, due time or
// installation. The new loop is not forced, so it respects a due time that is still valid.
void VossikUsageReporting::preferencesDidReload()
{
    cancel();
    Q_EMIT objectWillChange();
    schedule(false);
}

// The new generation disowns a loop that is in the middle of a request, while the stop request
// wakes one that is sleeping. A caller that wants reporting to continue must call schedule()
// afterwards.
void VossikUsageReporting::cancel()
{
    m_generation = QUuid::createUuid();
    if (m_task) {
        m_task->request_stop();
        m_task.reset();
    }
}

bool VossikUsageReporting::isAvailable() const
{
    return reportingChannel(m_channel);
}

// Both keys must agree: a disabled flag that is true or unreadable wins over consent, and a false
// one alone is not consent. Consent 1 with disabled 0 gives true; consent 1 with disabled "maybe"
// gives false. Unreadable preferences also count as off.
bool VossikUsageReporting::isEnabled() const
{
    if (!isAvailable() || m_blocked)
        return false;
    QVariantMap stored;
    try {
        stored = m_preferences->storedValues({consentKey, disabledKey});
    } catch (const VossikError&) {
        return false;
    }
    // Reports go out only after the user allowed them, on every channel.
    if (!stored.contains(consentKey) && !stored.contains(disabledKey))
        return false;
    if (stored.contains(disabledKey)) {
        const auto disabled = boolean(stored.value(disabledKey));
        if (!disabled || *disabled)
            return false;
    }
    return boolean(stored.value(consentKey)).value_or(false);
}

// Reporting is blocked while the two opposite flags are written and stays blocked if saving fails,
// so an older stored consent cannot take effect again. A later successful save lifts the block.
// Enabling forces a report at once, whatever due time is stored.
bool VossikUsageReporting::setEnabled(bool enabled)
{
    cancel();
    m_blocked = true;
    bool saved = false;
    if (isAvailable())
        saved = m_preferences->setValues({{consentKey, enabled}, {disabledKey, !enabled}});
    m_blocked = !saved;
    Q_EMIT objectWillChange();
    if (enabled && saved)
        schedule(true);
    return saved;
}

QString VossikUsageReporting::disclosure()
{
    return QStringLiteral("Reports include a random installation ID, the app and system versions, and the edition."
                          " Documents, locations, and passwords are excluded.");
}

void VossikUsageReporting::schedule(bool force)
{
    if (!m_running || !m_networkEnabled || !isEnabled() || m_version.isEmpty())
        return;
    // Every caller cancelled the earlier loop first; its handle is replaced.
    std::stop_source task;
    // Stored before loop() is called, because a QCoro task starts running immediately and reaches
    // its first suspension inside that call. Dropping the returned task does not end the
    // coroutine; the stop source is the handle for that.
    m_task = task;
    [[maybe_unused]] QCoro::Task<void> detached = loop(m_generation, force, task.get_token());
}

// The generation identifies the loop that counts, and m_running also covers setRunning(false),
// which does not cancel. Callers resuming from a suspension must first make sure the object still
// exists.
bool VossikUsageReporting::current(const QUuid& owner, const std::stop_token& stop) const
{
    return m_running && m_generation == owner && !stop.stop_requested();
}

// The result of check() steers the loop: no value ends it, a positive number is the wait in
// seconds, and 0 means a failed attempt that waits for the current backoff.
QCoro::Task<void> VossikUsageReporting::loop(QUuid owner, bool force, std::stop_token stop)
{
    const QPointer<VossikUsageReporting> self(this);
    // Copied so that the function outlives this object if it is destroyed during the wait.
    const Sleep sleep = m_sleep;
    double retry = firstRetrySeconds;
    bool first = force;
    while (true) {
        if (stop.stop_requested() || !self)
            co_return;
        const std::optional<double> next = co_await check(owner, first, stop);
        // The force applies to the first attempt only; later ones follow the stored due time.
        first = false;
        if (!self || !next)
            co_return;
        const double wait = *next > 0 ? *next : retry;
        try {
            co_await sleep(wait, stop);
        } catch (const VossikCancelled&) {
            co_return;
        }
        if (stop.stop_requested())
            co_return;
        // Failures in a row wait 60, 120, 240 seconds and so on up to 15,360, then 21,600 each
        // time, since 30,720 would exceed the limit. A success resets the backoff to 60.
        retry = *next > 0 ? firstRetrySeconds : std::min(2 * retry, longestRetrySeconds);
    }
}

QCoro::Task<std::optional<double>> VossikUsageReporting::check(QUuid owner, bool force, std::stop_token stop)
{
    if (!current(owner, stop) || !isEnabled())
        co_return std::nullopt;
    const QPointer<VossikUsageReporting> self(this);
    // After a failure: try again later while this loop is still the one that counts.
    const auto retryLater = [&]() -> std::optional<double> {
        // The object's existence is tested first because the other two calls read its members.
        if (self && current(owner, stop) && isEnabled())
            return 0.0;
        return std::nullopt;
    };

    const QString context = m_version;
    const double nextCheck = m_preferences->doubleValue(nextCheckKey(), 0);
    const double now = m_now();
    // The stored context is the version last reported, so an updated application reports without
    // waiting for the old due time.
    if (!force && m_preferences->object(contextKey()) == QVariant(context)) {
        const double remaining = nextCheck - now;
        // With a due time of 1,000,000 and a clock at 998,000, the remaining 2,000 seconds are
        // returned and nothing is sent. More than a day remaining cannot come from a stored
        // interval unless the clock moved back, so the report is then due now.
        if (remaining >= 1 && remaining <= longestInterval)
            co_return remaining;
    }

    Installation installed;
    VossikHTTPResponse response;
    try {
        installed = installation();
        const QByteArray body = reportBody(installed);
        // The local copy keeps the function and what it captured alive if this object is destroyed
        // while the request is pending.
        const Post post = m_post;
        response = co_await post(body, stop);
    } catch (const VossikCancelled&) {
        co_return std::nullopt;
    } catch (const std::exception&) {
        // Failed attempts are silent; nothing of the record or the reply is logged.
        co_return retryLater();
    }
    // The user may have withdrawn consent, or another loop may have taken over, while the request
    // was pending; its reply is then dropped without touching the preferences.
    if (!self || !current(owner, stop) || !isEnabled())
        co_return std::nullopt;

    const QString reportedID = installed.id.toString(QUuid::WithoutBraces).toLower();
    try {
        const QVariant stored = m_preferences->storedValues({installationKey()}).value(installationKey());
        // The installation may have been replaced or removed during the request. A reply for the
        // old one must not set the schedule, so the attempt counts as failed.
        if (stored.typeId() != QMetaType::QString || stored.toString() != reportedID)
            co_return 0.0;
    } catch (const VossikError&) {
        co_return retryLater();
    }

    if (response.status == 409) {
        const QJsonDocument reply = QJsonDocument::fromJson(response.body);
        // Only the first such conflict discards the identity. Later ones just back off, so a
        // service that keeps answering 409 cannot cause one new installation after another.
        if (!m_recoveredConflict && reply.isObject()
            && reply.object().value(QStringLiteral("error")) == QJsonValue(QStringLiteral("installation_conflict"))) {
            // Once per run: the next attempt makes a new installation record.
            m_recoveredConflict = true;
            m_preferences->applyValues({{installationKey(), QVariant()}});
        }
        co_return 0.0;
    }
    if (response.status < 200 || response.status > 299)
        co_return 0.0;

    const std::optional<Receipt> receipt = decodeReceipt(response.body);
    if (!receipt)
        co_return retryLater();
    const QString& status = receipt->attributionStatus;
    // The echoed token ties the receipt to the installation that was reported. A well-formed reply
    // with another token, schema or status counts as a failed attempt and leaves the stored
    // schedule alone.
    const bool accepted = receipt->ok && receipt->schemaVersion == 1 && receipt->token == installed.token
        && (status == QLatin1String("anonymous") || status == QLatin1String("unmatched")
            || status == QLatin1String("entitlement_matched"));
    if (!accepted)
        co_return 0.0;
    // A requested 10 seconds becomes 3,600 and 172,800 becomes 86,400. The upper bound matches the
    // range test at the top of check(), which would otherwise reject the stored due time.
    const double interval = double(std::clamp<qint64>(receipt->nextCheckSeconds, qint64(shortestInterval), qint64(longestInterval)));
    // The clock is read again because the request took time. Context and due time are saved
    // together, as check() relies on the pair.
    m_preferences->setValues({{contextKey(), context}, {nextCheckKey(), m_now() + interval}});
    co_return interval;
}

// The record lives in two places: id and token in the secret store, and the id again in the
// preferences. It is reused only when both agree; a missing or damaged half leads to a new record.
VossikUsageReporting::Installation VossikUsageReporting::installation()
{
    if (!m_secretStore)
        throw VossikError::storage(storageUnavailable);
    const QString key = installationKey();
    const QString account = installationAccount();
    // Throws on every path, so the code after the handlers below runs only when the store worked.
    // A read error therefore does not replace an existing identity; only an absent or invalid
    // secret does.
    const auto unavailable = [](const VossikSecurityError& error) {
        // No Secret Service on the session bus: the record cannot be kept anywhere.
        if (error.kind() == VossikSecurityError::Kind::operation && error.status() == statusNotAvailable)
            throw VossikError::storage(storageUnavailable);
        throw error;
    };

    const QVariant stored = m_preferences->storedValues({key}).value(key);
    if (stored.typeId() == QMetaType::QString) {
        std::optional<QByteArray> secret;
        try {
            secret = m_secretStore->read(account);
        } catch (const VossikSecurityError& error) {
            unavailable(error);
        }
        if (secret) {
            const QJsonDocument document = QJsonDocument::fromJson(*secret);
            const QJsonObject object = document.object();
            const QUuid id = QUuid::fromString(object.value(QStringLiteral("id")).toString());
            const QString token = object.value(QStringLiteral("token")).toString();
            // The secret holds the id in upper case and the preferences in lower case, so it is
            // lowered before the comparison. The token must have the form made below: 32 random
            // bytes give 64 lower-case digits.
            if (document.isObject() && !id.isNull() && id.toString(QUuid::WithoutBraces).toLower() == stored.toString()
                && token.size() == 64 && isLowerHex(token))
                return {id, token};
        }
    }

    const QByteArray random = VossikSecureRandom::bytes(32);
    const Installation made{QUuid::createUuid(), QString::fromLatin1(random.toHex())};
    const QByteArray encoded = QJsonDocument(QJsonObject{
                                                 {QStringLiteral("id"), made.id.toString(QUuid::WithoutBraces).toUpper()},
                                                 {QStringLiteral("token"), made.token},
                                             })
                                   .toJson(QJsonDocument::Compact);
    std::optional<QByteArray> readBack;
    try {
        // The old item goes first: one that another program stored under the same service and
        // account (secret-tool) would otherwise stay beside ours and might be read back instead.
        m_secretStore->remove(account);
        m_secretStore->write(encoded, account);
        readBack = m_secretStore->read(account);
    } catch (const VossikSecurityError& error) {
        unavailable(error);
    }
    // An absent read-back also differs from the encoded record. The id goes into the preferences
    // last, after the secret is proven readable, so a failure before that cannot leave a new id
    // there without its token.
    if (readBack != encoded
        || !m_preferences->applyValues({{key, made.id.toString(QUuid::WithoutBraces).toLower()}}))
        throw VossikError::storage(QStringLiteral("The installation could not be saved."));
    return made;
}

// Every field is required and typed; anything else is not a receipt.
std::optional<VossikUsageReporting::Receipt> VossikUsageReporting::decodeReceipt(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue ok = member(object, QStringLiteral("ok"));
    const auto schema = integerOf(member(object, QStringLiteral("schema_version")));
    const QJsonValue token = member(object, QStringLiteral("token"));
    const QJsonValue status = member(object, QStringLiteral("attribution_status"));
    const auto next = integerOf(member(object, QStringLiteral("next_check_seconds")));
    if (!ok.isBool() || !schema || !token.isString() || !status.isString() || !next)
        return std::nullopt;
    return Receipt{ok.toBool(), *schema, token.toString(), status.toString(), *next};
}


// The id is sent in the same lower-case form that the preferences hold. The schema_version sent
// here is the one check() demands back in the receipt.
QByteArray VossikUsageReporting::reportBody(const Installation& installation) const
{
    return QJsonDocument(QJsonObject{
                             {QStringLiteral("schema_version"), 1},
                             {QStringLiteral("installation_id"), installation.id.toString(QUuid::WithoutBraces).toLower()},
                             {QStringLiteral("token"), installation.token},
                             {QStringLiteral("product_sku"), m_sku},
                             {QStringLiteral("product_family"), m_family},
                             {QStringLiteral("app_version"), m_version},
                             {QStringLiteral("channel"), m_channel},
                             // The maker's service knows this system by the name it runs.
                             {QStringLiteral("platform"), QStringLiteral("linux")},
                             {QStringLiteral("platform_version"), VossikSystemInfo::operatingSystemVersion()},
                         })
        .toJson(QJsonDocument::Compact);
}

} // namespace vossik
