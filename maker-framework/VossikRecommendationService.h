#pragma once

#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikRecommendation.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace vossik {

class VossikAnnouncementService;
class VossikPreferences;

// Which of the maker's other products is recommended now: one at a time, the next every 30
// seconds while one is shown, the next index remembered across launches, nothing while the
// maker's news is switched off ("WebNoticesCheckDisabled", shared with the announcement
// service) or recommendations were dismissed for the session. Main thread only.
class VossikRecommendationService : public QObject {
    Q_OBJECT
public:
    using MonotonicClock = std::function<double()>;
    using Observer = std::function<void(const std::optional<VossikRecommendation>&)>;

    static constexpr double rotationSeconds = 30;
    static inline const QString nextRecommendationKey = QStringLiteral("VossikNextRecommendation");

    // Throws VossikError::invalid for more than 64 recommendations or a repeated id. Without a
    // clock CLOCK_MONOTONIC is read.
    VossikRecommendationService(const VossikProduct& product, QList<VossikRecommendation> catalog,
                                std::shared_ptr<VossikPreferences> preferences,
                                std::shared_ptr<VossikAnnouncementService> announcements, MonotonicClock monotonicTime = {},
                                QObject* parent = nullptr);
    ~VossikRecommendationService() override;

    const std::optional<VossikRecommendation>& currentRecommendation() const { return m_currentRecommendation; }
    bool allowsRecommendations() const { return m_allowsRecommendations; }
    const std::shared_ptr<VossikPreferences>& preferences() const { return m_preferences; }
    const std::shared_ptr<VossikAnnouncementService>& announcements() const { return m_announcements; }
    qsizetype selectedIndex() const { return m_selectedIndex; }
    bool isStarted() const { return m_started; }
    bool isRotating() const { return m_rotationTimer != nullptr; }
    std::optional<double> rotationDeadline() const { return m_rotationDeadline; }
    qsizetype observerCount() const { return m_observers.size(); }

    void start();
    void stop();
    QUuid addObserver(Observer observer);
    void removeObserver(const QUuid& id);
    bool dismissForSession();
    bool isEnabled() const;
    bool setEnabled(bool enabled);
    void preferencesDidReload();
    // The rotation timer's step (tests drive it with their own clock).
    void automaticTick();

private:
    bool newsSwitchedOff() const;
    void refresh();
    void startRotation();
    void cancelRotation();

    std::optional<VossikRecommendation> m_currentRecommendation;
    const bool m_allowsRecommendations;
    const std::shared_ptr<VossikPreferences> m_preferences;
    const std::shared_ptr<VossikAnnouncementService> m_announcements;
    const QList<VossikRecommendation> m_catalog;
    const MonotonicClock m_monotonicTime;
    qsizetype m_selectedIndex = 0;
    bool m_started = false;
    QUuid m_lifecycleGeneration;
    bool m_dismissedThisSession = false;
    bool m_advancedForSelection = false;
    std::optional<QUuid> m_checksObserver;
    QMap<QUuid, Observer> m_observers;
    QTimer* m_rotationTimer = nullptr;
    std::optional<double> m_rotationDeadline;
    QUuid m_rotationGeneration;
    bool m_refreshed = false;
};

} // namespace vossik
