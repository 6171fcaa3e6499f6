/*
 * Shows one catalog record at a time and tells observers when it changes. Starting, stopping,
 * dismissing, switching the news and the timer's tick each change some state and then call
 * refresh(), which decides from that state whether a record is shown and whether rotation runs.
 * Nothing is shown before start(). Observers may call back into the service, so state is stored
 * before they are called, and generation ids mark work that has been overtaken.
 */
#include "maker-framework/VossikRecommendationService.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <cmath>

namespace vossik {

VossikRecommendationService::VossikRecommendationService(const VossikProduct& product, QList<VossikRecommendation> catalog,
                                                         std::shared_ptr<VossikPreferences> preferences,
                                                         std::shared_ptr<VossikAnnouncementService> announcements,
                                                         MonotonicClock monotonicTime, QObject* parent)
    : QObject(parent)
    , m_allowsRecommendations(product.permitsExternalProductRecommendations())
    , m_preferences(std::move(preferences))
    , m_announcements(std::move(announcements))
    , m_catalog(std::move(catalog))
    , m_monotonicTime(monotonicTime ? std::move(monotonicTime) : MonotonicClock(&VossikAnnouncementService::systemUptime))
    , m_lifecycleGeneration(QUuid::createUuid())
    , m_rotationGeneration(QUuid::createUuid())
{
    QSet<QString> ids;
    for (const VossikRecommendation& recommendation : m_catalog)
        ids.insert(recommendation.id());
    // The set drops repeated ids, so a set smaller than the list means a duplicate. m_catalog is
    // const, so both rules hold from here on.
    if (m_catalog.size() > VossikRecommendationCatalog::maximumEntries || ids.size() != m_catalog.size())
        throw VossikError::invalid(QStringLiteral("The recommendation catalog is too large or contains duplicate items."));
    if (!m_catalog.isEmpty()) {
        // Truncated toward zero; negative, unreadable or huge values count as 0.
        const double saved = std::trunc(m_preferences->doubleValue(nextRecommendationKey, 0));
        // NaN fails the comparison, and the upper bound keeps the cast inside qint64. The
        // remainder then fits a catalog that has shrunk: a saved 7 with 3 records selects index 1.
        const qint64 index = saved >= 0 && saved < 9.2e18 ? qint64(saved) : 0;
        m_selectedIndex = qsizetype(index % m_catalog.size());
    }
}

VossikRecommendationService::~VossikRecommendationService()
{
    if (m_checksObserver && m_announcements)
        m_announcements->removeChecksObserver(*m_checksObserver);
}

bool VossikRecommendationService::newsSwitchedOff() const
{
    return m_preferences->boolValue(VossikAnnouncementService::checksDisabledKey, false);
}

void VossikRecommendationService::start()
{
    if (!m_allowsRecommendations || m_started)
        return;
    m_started = true;
    // Registering below can reach an observer that calls stop(), or stop() and then start(). Both
    // renew this id, which the check after registration notices.
    m_lifecycleGeneration = QUuid::createUuid();
    const QUuid generation = m_lifecycleGeneration;
    if (m_announcements) {
        const QPointer<VossikRecommendationService> self(this);
        // The announcement service calls this at once and after every reload of the switch.
        const QUuid id = m_announcements->addChecksObserver([self](bool) {
            if (self)
                self->refresh();
        });
        // A stop() made during registration could not remove the observer, because its id was not
        // stored yet, so it is removed here.
        if (!m_started || m_lifecycleGeneration != generation) {
            m_announcements->removeChecksObserver(id);
            return;
        }
        m_checksObserver = id;
    }
    refresh();
}

void VossikRecommendationService::stop()
{
    // With the flag cleared, refresh() below arrives at no record. The selected index and its
    // saved mark stay, so a later start() shows the same record without saving again.
    m_started = false;
    m_lifecycleGeneration = QUuid::createUuid();
    if (m_checksObserver && m_announcements)
        m_announcements->removeChecksObserver(*m_checksObserver);
    m_checksObserver.reset();
    cancelRotation();
    refresh();
}

QUuid VossikRecommendationService::addObserver(Observer observer)
{
    const QUuid id = QUuid::createUuid();
    m_observers.insert(id, observer);
    if (observer)
        observer(m_currentRecommendation);
    return id;
}

void VossikRecommendationService::removeObserver(const QUuid& id)
{
    m_observers.remove(id);
}

bool VossikRecommendationService::dismissForSession()
{
    // Nothing clears this flag, so stop() and start() do not bring recommendations back for this
    // object.
    m_dismissedThisSession = true;
    refresh();
    return true;
}

bool VossikRecommendationService::isEnabled() const
{
    return m_allowsRecommendations && !newsSwitchedOff();
}

bool VossikRecommendationService::setEnabled(bool enabled)
{
    if (!m_allowsRecommendations)
        return false;
    // The key holds the opposite sense, so enabling writes false. After a failed write nobody is
    // notified.
    if (!m_preferences->applyValues({{VossikAnnouncementService::checksDisabledKey, !enabled}}))
        return false;
    if (m_announcements)
        m_announcements->preferencesDidReload();
    refresh();
    return true;
}

void VossikRecommendationService::preferencesDidReload()
{
    refresh();
}

void VossikRecommendationService::refresh()
{
    std::optional<VossikRecommendation> shown;
    if (m_started && m_allowsRecommendations && !newsSwitchedOff() && !m_dismissedThisSession && !m_catalog.isEmpty())
        shown = m_catalog[m_selectedIndex];

    if (shown && !m_advancedForSelection) {
        // Saved once per shown record, so the next launch continues the cycle.
        m_advancedForSelection = true;
        // With 3 records, showing index 2 saves 0. The mark is set before the write, so a failed
        // save is not repeated by every refresh.
        if (!m_preferences->applyValues({{nextRecommendationKey, qint64((m_selectedIndex + 1) % m_catalog.size())}}))
            VossikDiagnostics::shared().record(QStringLiteral("The next local recommendation could not be saved."));
    }
    if (shown && m_catalog.size() > 1)
        startRotation();
    else
        cancelRotation();

    // The current record starts out empty, so without m_refreshed a first result of no record
    // would look unchanged and never be announced.
    if (m_refreshed && shown == m_currentRecommendation)
        return;
    m_refreshed = true;
    m_currentRecommendation = shown;
    // The loop runs over a copy, because an observer may add or remove entries while it is called.
    const auto observers = m_observers;
    for (const Observer& observer : observers) {
        // An observer that refreshed the service has told everybody the newer value already.
        if (m_currentRecommendation != shown)
            return;
        if (observer)
            observer(shown);
    }
}

void VossikRecommendationService::startRotation()
{
    // A running rotation keeps its deadline, so frequent refreshes do not postpone the next
    // record.
    if (m_rotationTimer)
        return;
    m_rotationDeadline = m_monotonicTime() + rotationSeconds;
    m_rotationTimer = new QTimer(this);
    m_rotationTimer->setInterval(int(rotationSeconds * 1000));
    // A precise timer: the deadline, not the timer, decides when the record moves on.
    m_rotationTimer->setTimerType(Qt::PreciseTimer);
    const QPointer<VossikRecommendationService> self(this);
    const QUuid generation = m_rotationGeneration;
    connect(m_rotationTimer, &QTimer::timeout, this, [self, generation] {
        // The tick runs on its own turn of the event loop; a cancelled rotation ignores it.
        QMetaObject::invokeMethod(
            self,
            [self, generation] {
                if (self && self->m_rotationGeneration == generation)
                    self->automaticTick();
            },
            Qt::QueuedConnection);
    });
    m_rotationTimer->start();
}

void VossikRecommendationService::cancelRotation()
{
    // Ticks already queued carry the old id and are ignored.
    m_rotationGeneration = QUuid::createUuid();
    if (m_rotationTimer) {
        m_rotationTimer->stop();
        m_rotationTimer->deleteLater();
        m_rotationTimer = nullptr;
    }
    m_rotationDeadline.reset();
}

void VossikRecommendationService::automaticTick()
{
    if (!m_started || !m_allowsRecommendations || newsSwitchedOff() || !m_currentRecommendation || m_catalog.size() < 2
        || !m_rotationDeadline || m_monotonicTime() < *m_rotationDeadline)
        return;
    m_selectedIndex = (m_selectedIndex + 1) % m_catalog.size();
    // Clearing the mark makes refresh() save the index that follows the new one.
    m_advancedForSelection = false;
    // Counted from now, not from the old deadline: a tick at 95 for a deadline of 30 sets 125, and
    // missed turns are not made up.
    m_rotationDeadline = m_monotonicTime() + rotationSeconds;
    refresh();
}

} // namespace vossik
