#pragma once

#include "Corvane/common/UniqueFd.h"

#include <QDBusConnection>
#include <QString>

#include <functional>

namespace corvane::platform {

// Asks logind for an inhibitor lock ("idle", "sleep", ...; "block" or "delay") without
// blocking the caller. `granted` runs on the caller's thread with our own duplicate of the
// lock's descriptor (closing it ends the lock), or with an empty one when logind refused. The
// reply is followed by an object of its own, so a grant that arrives after the asker is gone
// still reaches `granted`, which then closes it.
void requestLogindInhibitor(const QDBusConnection& system, const QString& what, const QString& who,
                            const QString& why, const QString& mode, std::function<void(UniqueFd)> granted);

} // namespace corvane::platform
