#include "maker-framework/VossikLoginItemController.h"

#include "maker-framework/PrivateFiles.h"
#include "maker-framework/VossikMenuActions.h"

#include <QUrl>

#include <system_error>

namespace vossik {

using State = VossikAutostartEntry::State;

VossikLoginItemController::VossikLoginItemController(std::shared_ptr<VossikPreferences> preferences, QString displayName,
                                                     std::optional<QString> legacyHelperIdentifier, QString migrationPrefix,
                                                     QString requestedPreferenceKey, bool allowsRegistration,
                                                     std::shared_ptr<const VossikAutostartEntry> entry)
    : m_preferences(std::move(preferences)), m_displayName(std::move(displayName)),
      m_helperIdentifier(std::move(legacyHelperIdentifier)), m_migrationPrefix(std::move(migrationPrefix)),
      m_allowsRegistration(allowsRegistration), m_requestedPreferenceKey(std::move(requestedPreferenceKey)),
      m_entry(std::move(entry))
{
    if (!m_entry)
        m_entry = std::make_shared<VossikAutostartEntry>(m_preferences->bundleIdentifier(), m_displayName);
}

QString VossikLoginItemController::migrationPendingKey() const
{
    return m_migrationPrefix + QStringLiteral("MontereyLoginMigrationPending");
}

QString VossikLoginItemController::migratedKey() const
{
    return m_migrationPrefix + QStringLiteral("ModernLoginItemMigrated");
}

QString VossikLoginItemController::retiredKey() const
{
    return m_migrationPrefix + QStringLiteral("MontereyLoginRetired");
}

VossikLoginItemController::Status VossikLoginItemController::status() const
{
    if (!m_allowsRegistration)
        return Status::debugBuild;
    switch (state()) {
    case State::notRegistered:
    case State::stale:   // enabling writes it anew for this program
    case State::foreign: // an entry the user wrote for another program, left as it is
        return Status::notRegistered;
    case State::enabled:
        return Status::enabled;
    case State::notFound:
        return Status::notFound;
    case State::unavailable:
        break;
    }
    return Status::unavailable;
}

bool VossikLoginItemController::isEnabled() const
{
    return m_allowsRegistration && state() == State::enabled;
}

bool VossikLoginItemController::needsApproval() const
{
    return false;
}

QString VossikLoginItemController::statusText() const
{
    switch (status()) {
    case Status::debugBuild:
        return QStringLiteral("Debug builds do not register at login. The installed app can open at login.");
    case Status::notRegistered:
        return QStringLiteral("Does not open at login");
    case Status::enabled:
        return QStringLiteral("Installed: opens at login");
    case Status::needsApproval:
        return QStringLiteral("Registered: needs approval in Login Items");
    case Status::notFound:
        // There is no Applications folder to move the program into: it has to be installed.
        return QStringLiteral("Install ") + m_displayName + QStringLiteral(" and try again.");
    case Status::unavailable:
        break;
    }
    return QStringLiteral("Login item status is unavailable.");
}

bool VossikLoginItemController::setEnabled(bool enabled)
{
    m_lastError.clear();
    if (!m_allowsRegistration)
        return true;
    try {
        if (enabled && state() != State::enabled)
            m_entry->add();
        else if (!enabled && state() != State::notRegistered)
            m_entry->remove();
    } catch (const VossikAutostartError& error) {
        // Another writer may have made the change meanwhile.
        const bool reached = enabled ? state() == State::enabled : state() == State::notRegistered;
        if (!reached) {
            m_lastError = error.description();
            return false;
        }
    }
    retireLegacyHelper();
    return true;
}

void VossikLoginItemController::retireLegacyHelper()
{
    if (!m_helperIdentifier || m_preferences->boolValue(retiredKey(), false))
        return;
    try {
        m_entry->remove(*m_helperIdentifier);
    } catch (const VossikAutostartError&) {
        return; // tried again with the next change or start
    }
    write(retiredKey(), true);
}

void VossikLoginItemController::write(const QString& key, bool value)
{
    m_preferences->applyValues({{key, value}});
}

void VossikLoginItemController::initialize()
{
    if (!m_allowsRegistration)
        return;
    if (m_preferences->boolValue(migrationPendingKey(), false)) {
        if (!setEnabled(true))
            return;
        write(migrationPendingKey(), false);
        write(migratedKey(), true);
    }
    if (!m_preferences->boolValue(migratedKey(), false)) {
        if (!setEnabled(m_preferences->boolValue(m_requestedPreferenceKey, false)))
            return;
        write(migratedKey(), true);
    }
    retireLegacyHelper();
    // The stored choice follows what the desktop reports (the user may have removed the entry
    // in the desktop's start-up settings), but not while the program is merely out of place or
    // the folder cannot be read: the user's choice stays for when it can be honoured again.
    const Status now = status();
    if (now != Status::unavailable && now != Status::notFound)
        write(m_requestedPreferenceKey, isEnabled());
    m_preferences->synchronize();
}

void VossikLoginItemController::reconcileAfterPreferencesReload()
{
    if (setEnabled(m_preferences->boolValue(m_requestedPreferenceKey, false)))
        write(migratedKey(), true);
}

bool VossikLoginItemController::openSystemSettings() const
{
    if (!m_workspace)
        return false;
    try {
        files::openFolderMakingIt(m_entry->folderPath());
    } catch (const std::system_error&) {
        return false;
    }
    return m_workspace->open(QUrl::fromLocalFile(m_entry->folderPath()));
}

} // namespace vossik
