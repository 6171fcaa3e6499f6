/*
 * Gathers what a settings screen shows into one snapshot value and carries the user's two switches
 * to the update and announcement services. Each setter writes through its service, records whether
 * the save worked, and then calls refresh(), which rebuilds the snapshot and signals only when it
 * differs. The distribution channel decides whether the switches may write at all.
 */
#include "maker-framework/VossikSettingsModel.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikUpdateService.h"

namespace vossik {
namespace {

bool updatingChannel(const QString& channel)
{
    return channel == QLatin1String("retail") || channel == QLatin1String("development");
}

} // namespace

VossikSettingsSnapshot VossikSettingsSnapshot::make(const VossikProduct& product, const VossikUpdateService& updates,
                                                    const VossikAnnouncementService& announcements)
{
    const QString& channel = product.distributionChannel();
    VossikSettingsSnapshot snapshot;
    // The comparison is exact, so any other channel name, an empty one included, counts as
    // external.
    snapshot.provider = channel == QLatin1String("appstore") ? UpdateProvider::appStore
        : updatingChannel(channel)                           ? UpdateProvider::vossik
                                                             : UpdateProvider::external;
    snapshot.productName = product.displayName();
    snapshot.version = product.version();
    snapshot.checking = updates.checking();
    snapshot.automaticUpdates = updates.preferences()->boolValue(VossikUpdateService::automaticChecksKey, true);
    snapshot.lastCheck = updates.lastCheck();
    snapshot.updateMessage = updates.lastMessage();
    snapshot.showsAnnouncements = updatingChannel(channel);
    // Copied whatever the channel is, so it can be true while showsAnnouncements is false.
    snapshot.announcementsEnabled = announcements.checksEnabled();
    snapshot.permitsRecommendations = product.permitsExternalProductRecommendations();
    return snapshot;
}

VossikSettingsModel::VossikSettingsModel(VossikProduct product, std::shared_ptr<VossikUpdateService> updates,
                                         std::shared_ptr<VossikAnnouncementService> announcements, QObject* parent)
    : QObject(parent)
    , m_product(std::move(product))
    , m_updates(std::move(updates))
    , m_announcements(std::move(announcements))
{
    // Uses the members, since the parameters have been moved from. Both services must be non-null
    // here.
    m_snapshot = VossikSettingsSnapshot::make(m_product, *m_updates, *m_announcements);
}

bool VossikSettingsModel::channelAllowsSwitches() const
{
    return updatingChannel(m_product.distributionChannel());
}

void VossikSettingsModel::refresh()
{
    VossikSettingsSnapshot fresh = VossikSettingsSnapshot::make(m_product, *m_updates, *m_announcements);
    if (fresh == m_snapshot)
        return;
    // Stored before the signal, so a slot that reads the snapshot sees the new values.
    m_snapshot = std::move(fresh);
    Q_EMIT objectWillChange();
}

void VossikSettingsModel::setPreferenceError(std::optional<QString> error)
{
    m_preferenceError = std::move(error);
    Q_EMIT objectWillChange();
}

void VossikSettingsModel::setAutomaticUpdates(bool enabled)
{
    // On other channels nothing is written and an earlier error stays as it was.
    if (channelAllowsSwitches()) {
        m_updates->setAutomaticChecksEnabled(enabled);
        // Saved only when the store now gives back what was written.
        const bool stored = m_updates->preferences()->boolValue(VossikUpdateService::automaticChecksKey, true);
        setPreferenceError(stored == enabled ? std::nullopt : std::optional(updateSaveFailure));
    }
    // Runs after a failed save as well, so the snapshot shows the value really in force rather
    // than the one requested.
    refresh();
}

void VossikSettingsModel::setAnnouncements(bool enabled)
{
    if (channelAllowsSwitches()) {
        // Here the service itself reports whether the value was saved, so nothing is read back.
        const bool saved = m_announcements->setChecksEnabled(enabled);
        setPreferenceError(saved ? std::nullopt : std::optional(announcementSaveFailure));
    }
    refresh();
}

} // namespace vossik
