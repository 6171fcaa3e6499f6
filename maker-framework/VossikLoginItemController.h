#pragma once

// The framework's open-at-login control: registers the running program as a login item (an
// XDG autostart entry, VossikAutostartEntry), reports one of six statuses with a sentence for a
// settings pane, keeps the user's requested choice in a boolean preference, and migrates once
// from the older arrangement in which a separate login helper had an entry of its own.

#include "maker-framework/VossikAutostart.h"
#include "maker-framework/VossikPreferences.h"

#include <QString>

#include <memory>
#include <optional>

namespace vossik {

class VossikWorkspace;

class VossikLoginItemController {
public:
    enum class Status { notRegistered, enabled, needsApproval, notFound, unavailable, debugBuild };

    // `entry` empty: the autostart entry of the preferences' identifier for the running program.
    VossikLoginItemController(std::shared_ptr<VossikPreferences> preferences, QString displayName,
                              std::optional<QString> legacyHelperIdentifier, QString migrationPrefix,
                              QString requestedPreferenceKey, bool allowsRegistration,
                              std::shared_ptr<const VossikAutostartEntry> entry = {});

    Status status() const;
    bool isEnabled() const;
    // Desktop autostart has no approval step: always false.
    bool needsApproval() const;
    QString statusText() const;
    // The system's description of the last failed change; empty after a success.
    const QString& lastError() const { return m_lastError; }

    // The start-up reconciliation: pending migration, first alignment with the stored choice,
    // the legacy helper's retirement, and the stored choice following what the desktop has.
    void initialize();
    // True on success (also when nothing had to change); false with lastError() set.
    bool setEnabled(bool enabled);
    // After the host reloaded or imported preferences: applies the requested choice again.
    void reconcileAfterPreferencesReload();
    // Opens the autostart folder (made first when missing) through the workspace; false when
    // there is none or it could not open the folder.
    bool openSystemSettings() const;
    void setWorkspace(std::shared_ptr<VossikWorkspace> workspace) { m_workspace = std::move(workspace); }

    // The preference keys, each the migration prefix followed by a fixed text.
    QString migrationPendingKey() const;
    QString migratedKey() const;
    QString retiredKey() const;

private:
    VossikAutostartEntry::State state() const { return m_entry->state(); }
    void retireLegacyHelper();
    void write(const QString& key, bool value);

    std::shared_ptr<VossikPreferences> m_preferences;
    QString m_displayName;
    std::optional<QString> m_helperIdentifier;
    QString m_migrationPrefix;
    bool m_allowsRegistration;
    QString m_requestedPreferenceKey;
    QString m_lastError;
    std::shared_ptr<const VossikAutostartEntry> m_entry;
    std::shared_ptr<VossikWorkspace> m_workspace;
};

} // namespace vossik
