#pragma once

#include "Corvane/common/SerialQueue.h"
#include "Corvane/library/BookmarkStore.h"
#include "Corvane/library/SourceBookmark.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace corvane {

using SourceIssues = QMap<QString, QString>;

// The application's four bookmark files, all in one folder, and whether each holds media only.
struct BookmarkFile {
    const char* name;
    bool mediaFilesOnly;
};
inline constexpr BookmarkFile sourceBookmarksFile {"SourceBookmarks.json", true};
inline constexpr BookmarkFile favoriteBookmarksFile {"FavoriteBookmarks.json", true};
inline constexpr BookmarkFile subtitleBookmarksFile {"SubtitleBookmarks.json", false};
inline constexpr BookmarkFile companionFolderBookmarksFile {"CompanionFolderBookmarks.json", false};

// The main-thread face of one BookmarkStore: publishes the granted items, their problem
// texts and a storage error line, and forwards every operation to the store. Each operation
// runs on the store's own serial queue and comes back to this object's (the main) thread to
// publish before its future finishes, so a caller that awaits an operation sees the published
// values already updated. A refresh publishes one snapshot of the store taken right after the
// store's work, and a property's signal is emitted only when its value changed.
//
// Four exist in the application, one per bookmark file above, made and loaded in that order.
class SourceAccess : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<corvane::SourceBookmark> records READ records NOTIFY recordsChanged)
    Q_PROPERTY(corvane::SourceIssues issues READ issues NOTIFY issuesChanged)
    Q_PROPERTY(QString storageError READ storageError NOTIFY storageErrorChanged)

public:
    SourceAccess(const QString& storageFileName, bool mediaFilesOnly, QObject* parent = nullptr);
    explicit SourceAccess(const BookmarkFile& file, QObject* parent = nullptr)
        : SourceAccess(QString::fromLatin1(file.name), file.mediaFilesOnly, parent)
    {
    }
    // The same with the bookmark files in another folder (tests).
    SourceAccess(const QString& storageFileName, bool mediaFilesOnly, const QString& storageDirectory,
                 QObject* parent = nullptr);
    ~SourceAccess() override; // runs the store work already queued, then ends the queue

    const QList<SourceBookmark>& records() const { return m_records; }
    const SourceIssues& issues() const { return m_issues; }
    // Empty when there is nothing to show.
    const QString& storageError() const { return m_storageError; }

    // Never fails: a failure to read the file becomes the storage error, and the store
    // refuses to write until a later load succeeds.
    QFuture<void> load();
    QFuture<QList<SourceBookmark>> add(const QList<QUrl>& urls, bool includingExisting);
    // `validating` (may be empty) runs on the store's queue, before anything is saved.
    QFuture<SourceBookmark> addOrReuse(const QUrl& url, BookmarkStore::Validation validating = {});
    QFuture<QList<AuthorizedSource>> activateAll();
    QFuture<QUrl> activate(const QString& id);
    QFuture<bool> isActive(const QString& id);
    QFuture<void> deactivate(const QString& id);
    QFuture<void> deactivateAll();
    QFuture<void> reauthorize(const QString& id, const QUrl& url);
    QFuture<void> remove(const QString& id);
    // Removes the records (ids the store does not hold are ignored) and ends their access.
    QFuture<void> remove(const QSet<QString>& ids);

Q_SIGNALS:
    void recordsChanged();
    void issuesChanged();
    void storageErrorChanged();

private:
    enum class Refresh { never, afterSuccess, always };

    template <typename Work>
    auto perform(Refresh refresh, Work work);
    void publish(const BookmarkStore::Snapshot& snapshot);

    QList<SourceBookmark> m_records;
    SourceIssues m_issues;
    QString m_storageError;
    std::optional<QString> m_loadError;
    // Declared before the queue, so the queue (and its work) ends before the store goes.
    std::unique_ptr<BookmarkStore> m_store;
    std::unique_ptr<SerialQueue> m_queue;
};

} // namespace corvane
