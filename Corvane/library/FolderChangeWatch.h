#pragma once

#include "Corvane/common/UniqueFd.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>

#include <sys/types.h>

namespace corvane {

// Change notices (inotify) for the folders whose listings the library keeps, so that the
// statuses of their files read once may stand while nothing in the folder has changed.
//
// A folder is watched through its open descriptor, so the watch is on the folder that was
// checked, never on whatever its path names later. The kernel queues a notice during the
// system call that changes an entry, its contents or its attributes, before that call
// returns; so every change finished before drain() is seen by it. Nothing reads the
// descriptor in between: drain() reads whatever is queued, without blocking, on the
// caller's thread. Not thread-safe: the library's lock guards it.
class FolderChangeWatch {
public:
    static constexpr int defaultMaximumWatches = 512;

    FolderChangeWatch() = default;
    FolderChangeWatch(const FolderChangeWatch&) = delete;
    FolderChangeWatch& operator=(const FolderChangeWatch&) = delete;

    enum class Watch { already, started, unavailable };
    // Watches the folder open at `descriptor` (device and inode as its status gives them) for
    // `key`. `already`: watched without a break since an earlier call, so no change since then
    // went unreported. `started`: watched from now on (statuses read before are not covered).
    // `unavailable`: no notices to be had (no inotify instance, the user's watch limit), so its
    // files are read every time. At this object's own limit every watch is dropped first, as
    // the library's caches are emptied rather than trimmed.
    Watch watch(const QString& key, int descriptor, dev_t device, ino_t inode);
    // Whether `key` is watched on this folder, and no notice for it was lost.
    bool watching(const QString& key, dev_t device, ino_t inode) const;
    void forget(const QString& key);
    void forgetAll();

    // Reads every queued notice and calls `changed` once for every key named by one (after a
    // lost notice, for every key). A folder whose watch ended (deleted, unmounted) is no longer
    // watched afterwards.
    void drain(const std::function<void(const QString&)>& changed);

    // The descriptor that becomes readable when notices are queued (for a socket notifier that
    // calls drain()); -1 before the first watch, or when no notices are to be had.
    int notificationDescriptor() const { return m_fd.get(); }

    // For tests: the most watches this object holds at once.
    void setMaximumWatches(int maximum)
    {
        m_maximumWatches = maximum;
        if (m_watches.size() > maximum)
            forgetAll();
    }
    // For tests: as if the kernel's queue overflowed now, the queued notices are dropped and
    // the next drain() reports every key.
    void loseQueuedNotices();

private:
    struct Watched {
        dev_t device = 0;
        ino_t inode = 0;
        QSet<QString> keys;
    };

    void removeWatch(int wd);

    UniqueFd m_fd;
    bool m_unavailable = false; // inotify_init1 failed: never tried again
    bool m_lost = false;        // notices were lost: report every key at the next drain
    int m_maximumWatches = defaultMaximumWatches;
    QHash<int, Watched> m_watches; // watch descriptor -> folder and its keys
    QHash<QString, int> m_keys;  // key -> watch descriptor
};

} // namespace corvane
