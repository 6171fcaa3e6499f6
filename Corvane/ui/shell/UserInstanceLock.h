#pragma once

// One Corvane per user, whatever the desktop session: the running program holds an exclusive
// lock on "<XDG config>/com.vossikhq.Corvane.instance.lock" (0600) for its whole life. The
// session-bus name alone cannot see a Corvane of the same user under another login (another
// bus), which would serve the same library under the same server UUID a second time. The lock
// goes with the process, however it ends.

#include <QString>

namespace corvane::ui {

class UserInstanceLock {
public:
    enum class Outcome {
        held,          // this process holds the lock
        heldElsewhere, // another Corvane of this user runs
        unavailable,   // the lock file could not be opened: the program runs without it
    };

    UserInstanceLock() = default;
    ~UserInstanceLock();
    UserInstanceLock(const UserInstanceLock&) = delete;
    UserInstanceLock& operator=(const UserInstanceLock&) = delete;

    // The lock file of the user's configuration folder.
    static QString defaultPath();
    // Takes the lock at `path` without waiting.
    Outcome acquire(const QString& path = defaultPath());

    // What the second start says before it exits with 1.
    static const QString alreadyRunningText;

private:
    int m_fd = -1;
};

} // namespace corvane::ui
