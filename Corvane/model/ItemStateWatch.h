#pragma once

// Watches the items whose state the library shows beside them (saved sources and favorites and
// where their bookmarks find them, queued files that cannot be found, a folder that could not be listed)
// through the nearest folder above each that exists (inotify, through FolderChangeWatch), and
// reports once things have settled when one of them is no longer in the state it had when it
// was given: put back, renamed in place or back, readable again, or gone. Each kind of item is
// one group, replaced as a whole by its owner whenever what it shows changes. A burst of
// notices becomes one report 300 ms after the last of them. GUI thread only.

#include "Corvane/library/FolderChangeWatch.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>

class QSocketNotifier;

namespace corvane {

class ItemStateWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int settleMilliseconds = 300;

    enum class Group { sources, favorites, queue, level };
    struct Item {
        QString path;                  // where the item is (or was) on disk
        std::function<QString()> state; // what decides the item's shown state, read now
    };

    explicit ItemStateWatch(QObject* parent = nullptr);
    ~ItemStateWatch() override;

    // The items of `group` from now on, each in the state it has now.
    void watch(Group group, QList<Item> items);

Q_SIGNALS:
    // An item's state differs from the one it had when it was given (settled).
    void changed();

private:
    struct Watched {
        Item item;
        QString folder; // the watched folder above it
        QString state;
    };

    void rewatch();
    void drain();
    void settle();

    FolderChangeWatch m_watch;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_settle;
    std::map<Group, QList<Watched>> m_groups;
    QSet<QString> m_touched; // watched folders named by a notice since the last settle
};

} // namespace corvane
