/*
 * Keeps one folder under watch and turns its change notices into a single delayed signal. Setting
 * a folder opens it and registers it with the change watch, whose descriptor wakes drain(). A
 * notice for the current path restarts the settle timer, and its timeout emits changed().
 */
#include "Corvane/model/LevelWatch.h"

#include "Corvane/common/UniqueFd.h"

#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

LevelWatch::LevelWatch(QObject* parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &LevelWatch::changed);
}

LevelWatch::~LevelWatch() = default;

void LevelWatch::watch(const std::optional<QString>& path)
{
    m_settle.stop();
    m_watch.forgetAll();
    // The path is stored only after add() succeeds, so path() stays empty for a folder that could
    // not be watched.
    m_path.reset();
    m_listingFailed = false;
    if (path && add(*path))
        m_path = path;
}

bool LevelWatch::add(const QString& path)
{
    // The folder itself, never through a link; the watch follows the folder that was opened.
    const UniqueFd folder(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0)
        return false;
    if (m_watch.watch(path, folder.get(), status.st_dev, status.st_ino) == FolderChangeWatch::Watch::unavailable)
        return false;
    // Made once, on the first successful watch that has a descriptor, and reused for later
    // folders.
    if (!m_notifier && m_watch.notificationDescriptor() >= 0) {
        m_notifier = new QSocketNotifier(m_watch.notificationDescriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &LevelWatch::drain);
    }
    return true;
}

void LevelWatch::drain()
{
    bool touched = false;
    m_watch.drain([&](const QString& key) { touched = touched || key == m_path; });
    if (touched)
        m_settle.start(); // restarted by every notice of a burst
}

} // namespace corvane
