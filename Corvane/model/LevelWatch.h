#pragma once

// Watches the folder the library browser shows (inotify, through the library's
// FolderChangeWatch) and reports a change once things have settled: a burst of notices (a
// copy, a batch deleted in a file manager) becomes one report 300 ms after the last of them.
// GUI thread only; the model reloads the level through its usual row refresh.

#include "Corvane/library/FolderChangeWatch.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class QSocketNotifier;

namespace corvane {

class LevelWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int settleMilliseconds = 300;

    explicit LevelWatch(QObject* parent = nullptr);
    ~LevelWatch() override;

    // Watches the folder at `path` from now on, or nothing (the top level, a folder that cannot
    // be opened). A change already reported and not yet settled for an earlier folder is dropped.
    // (Items that are gone or cannot be read are the ItemStateWatch's.)
    void watch(const std::optional<QString>& path);
    // The folder shown could not be listed: nothing is watched here (the ItemStateWatch awaits
    // it), and the level says so until the next watch.
    void listingFailed()
    {
        watch(std::nullopt);
        m_listingFailed = true;
    }
    const std::optional<QString>& path() const { return m_path; }
    bool hasListingFailed() const { return m_listingFailed; }

Q_SIGNALS:
    // The watched folder's entries changed (settled).
    void changed();

private:
    bool add(const QString& path);
    void drain();

    FolderChangeWatch m_watch;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_settle;
    std::optional<QString> m_path;
    bool m_listingFailed = false;
};

} // namespace corvane
