#include "Corvane/model/ItemStateWatch.h"

#include "Corvane/common/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {
namespace {

// The folder at `path`, opened without following a link in its last component.
UniqueFd openFolder(const QString& path)
{
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

ItemStateWatch::ItemStateWatch(QObject* parent) : QObject(parent)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &ItemStateWatch::settle);
}

ItemStateWatch::~ItemStateWatch() = default;

void ItemStateWatch::watch(Group group, QList<Item> items)
{
    QList<Watched> watched;
    watched.reserve(items.size());
    for (Item& item : items) {
        if (!item.path.isEmpty() && item.state)
            watched.append(Watched{std::move(item), {}, {}});
    }
    m_groups[group] = std::move(watched);
    // Watched first, then read: a change after the reading is always noticed.
    rewatch();
    for (Watched& entry : m_groups[group])
        entry.state = entry.item.state();
}

void ItemStateWatch::rewatch()
{
    m_watch.forgetAll();
    QSet<QString> folders;
    for (auto& [group, items] : m_groups) {
        for (Watched& entry : items) {
            // The nearest folder above the item that can be watched: an item put back into a
            // folder that is itself back later is still seen, one level at a time.
            entry.folder.clear();
            QString folder = QDir::cleanPath(entry.item.path);
            while (folder != QStringLiteral("/")) {
                folder = QDir::cleanPath(folder + QStringLiteral("/.."));
                if (folders.contains(folder)) {
                    entry.folder = folder;
                    break;
                }
                const UniqueFd fd = openFolder(folder);
                struct stat status {};
                if (!fd || ::fstat(fd.get(), &status) != 0)
                    continue;
                if (m_watch.watch(folder, fd.get(), status.st_dev, status.st_ino) != FolderChangeWatch::Watch::unavailable) {
                    folders.insert(folder);
                    entry.folder = folder;
                }
                break;
            }
        }
    }
    if (!m_notifier && m_watch.notificationDescriptor() >= 0) {
        m_notifier = new QSocketNotifier(m_watch.notificationDescriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &ItemStateWatch::drain);
    }
}

void ItemStateWatch::drain()
{
    bool touched = false;
    m_watch.drain([&](const QString& key) {
        m_touched.insert(key);
        touched = true;
    });
    if (touched)
        m_settle.start(); // restarted by every notice of a burst
}

void ItemStateWatch::settle()
{
    const QSet<QString> touched = std::exchange(m_touched, {});
    bool changedState = false;
    for (auto& [group, items] : m_groups) {
        for (const Watched& entry : std::as_const(items))
            changedState = changedState || (touched.contains(entry.folder) && entry.item.state() != entry.state);
    }
    if (!changedState)
        return;
    // The nearest folders that exist may be others now: watched again, then every state read.
    rewatch();
    for (auto& [group, items] : m_groups) {
        for (Watched& entry : items)
            entry.state = entry.item.state();
    }
    Q_EMIT changed();
}

} // namespace corvane
