#include "Corvane/library/FolderChangeWatch.h"

#include <QByteArray>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/inotify.h>

namespace corvane {
namespace {

// Everything that changes a folder's entries or the contents, size, times, owner or mode of
// a file in it, and the folder itself going away.
constexpr std::uint32_t watchedEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM
                                        | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

FolderChangeWatch::Watch FolderChangeWatch::watch(const QString& key, int descriptor, dev_t device, ino_t inode)
{
    if (watching(key, device, inode))
        return Watch::already;
    forget(key);
    if (m_unavailable)
        return Watch::unavailable;
    if (!m_fd) {
        m_fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!m_fd) {
            // No instance left for this user, or no inotify at all.
            m_unavailable = true;
            return Watch::unavailable;
        }
    }
    if (m_watches.size() >= m_maximumWatches)
        forgetAll();
    if (m_maximumWatches <= 0)
        return Watch::unavailable;
    // The descriptor's own folder, through its entry in /proc: the path it was opened by may
    // name another folder by now. ENOSPC (the user's watch limit) and any other failure leave
    // the folder unwatched.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(descriptor);
    const int wd = ::inotify_add_watch(m_fd.get(), path.constData(), watchedEvents);
    if (wd < 0)
        return Watch::unavailable;
    auto existing = m_watches.find(wd);
    if (existing != m_watches.end() && (existing->device != device || existing->inode != inode)) {
        // A number reused for another folder before the old watch's end was read.
        for (const QString& stale : std::as_const(existing->keys))
            m_keys.remove(stale);
        m_watches.erase(existing);
        existing = m_watches.end();
    }
    if (existing == m_watches.end())
        existing = m_watches.insert(wd, Watched{device, inode, {}});
    existing->keys.insert(key);
    m_keys.insert(key, wd);
    return Watch::started;
}

bool FolderChangeWatch::watching(const QString& key, dev_t device, ino_t inode) const
{
    if (m_lost)
        return false;
    const auto wd = m_keys.constFind(key);
    if (wd == m_keys.constEnd())
        return false;
    const auto watch = m_watches.constFind(*wd);
    return watch != m_watches.constEnd() && watch->device == device && watch->inode == inode;
}

void FolderChangeWatch::forget(const QString& key)
{
    const auto wd = m_keys.constFind(key);
    if (wd == m_keys.constEnd())
        return;
    const int number = *wd;
    m_keys.erase(wd);
    const auto watch = m_watches.find(number);
    if (watch == m_watches.end())
        return;
    watch->keys.remove(key);
    if (watch->keys.isEmpty())
        removeWatch(number);
}

void FolderChangeWatch::forgetAll()
{
    const QList<int> numbers = m_watches.keys();
    for (const int wd : numbers)
        removeWatch(wd);
    m_keys.clear();
}

void FolderChangeWatch::removeWatch(int wd)
{
    // Its IN_IGNORED notice comes later; drain() passes over numbers it no longer knows.
    m_watches.remove(wd);
    if (m_fd)
        ::inotify_rm_watch(m_fd.get(), wd);
}

void FolderChangeWatch::drain(const std::function<void(const QString&)>& changed)
{
    if (!m_fd)
        return;
    QSet<QString> named;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // EAGAIN: nothing more is queued
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                m_lost = true;
                continue;
            }
            const auto watch = m_watches.constFind(event->wd);
            if (watch == m_watches.constEnd())
                continue;
            named.unite(watch->keys);
            if (event->mask & IN_IGNORED) {
                // The folder was deleted or its file system unmounted: the watch is gone.
                for (const QString& key : std::as_const(watch->keys))
                    m_keys.remove(key);
                m_watches.erase(watch);
            }
        }
    }
    if (m_lost) {
        // Which folders changed is unknown: every one is read afresh. The watches themselves
        // still stand, so notices from now on count again.
        m_lost = false;
        for (auto key = m_keys.constBegin(); key != m_keys.constEnd(); ++key)
            named.insert(key.key());
    }
    for (const QString& key : std::as_const(named))
        changed(key);
}

void FolderChangeWatch::loseQueuedNotices()
{
    if (!m_fd)
        return;
    alignas(inotify_event) char buffer[16384];
    while (::read(m_fd.get(), buffer, sizeof buffer) > 0) {
    }
    m_lost = true;
}

} // namespace corvane
