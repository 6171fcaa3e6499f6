#pragma once

#include "maker-framework/VossikProduct.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace vossik {

class VossikAnnouncementService;
class VossikUpdateService;

// Everything the framework's settings pane shows about updates and the maker's news, read at
// one moment.
struct VossikSettingsSnapshot {
    enum class UpdateProvider { vossik, appStore, external };

    UpdateProvider provider = UpdateProvider::vossik;
    QString productName;
    QString version;
    bool checking = false;
    bool automaticUpdates = true;
    std::optional<QDateTime> lastCheck;
    QString updateMessage;
    bool showsAnnouncements = false;
    bool announcementsEnabled = false;
    bool permitsRecommendations = false;

    // Reads the product and both services; nothing else.
    static VossikSettingsSnapshot make(const VossikProduct& product, const VossikUpdateService& updates,
                                       const VossikAnnouncementService& announcements);

    friend bool operator==(const VossikSettingsSnapshot&, const VossikSettingsSnapshot&) = default;
};

// The host program's choices for the settings pane.
struct VossikSettingsConfiguration {
    QString privacySummary;            // empty: no "Privacy Details"
    bool showsRecommendations = false; // the news switch also names recommendations

    friend bool operator==(const VossikSettingsConfiguration&, const VossikSettingsConfiguration&) = default;
};

// The one settings model of a VossikMenuActions, shared by every pane built from it: the
// snapshot the panes show and the two switches, each written through its service and checked.
// Main thread only.
class VossikSettingsModel : public QObject {
    Q_OBJECT
public:
    static inline const QString updateSaveFailure = QStringLiteral("The update preference could not be saved. Please try again.");
    static inline const QString announcementSaveFailure =
        QStringLiteral("The announcement preference could not be saved. Please try again.");

    VossikSettingsModel(VossikProduct product, std::shared_ptr<VossikUpdateService> updates,
                        std::shared_ptr<VossikAnnouncementService> announcements, QObject* parent = nullptr);

    const VossikSettingsSnapshot& snapshot() const { return m_snapshot; }
    const std::optional<QString>& preferenceError() const { return m_preferenceError; }
    const VossikProduct& product() const { return m_product; }

    // Publishes a new snapshot only when it differs from the shown one.
    void refresh();
    void setAutomaticUpdates(bool enabled);
    void setAnnouncements(bool enabled);

Q_SIGNALS:
    // Emitted at every assignment of the snapshot or the error (an equal error too), once the
    // new value is in place.
    void objectWillChange();

private:
    bool channelAllowsSwitches() const;
    void setPreferenceError(std::optional<QString> error);

    VossikSettingsSnapshot m_snapshot;
    std::optional<QString> m_preferenceError;
    const VossikProduct m_product;
    const std::shared_ptr<VossikUpdateService> m_updates;
    const std::shared_ptr<VossikAnnouncementService> m_announcements;
};

} // namespace vossik
