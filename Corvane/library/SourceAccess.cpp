#include "Corvane/library/SourceAccess.h"

#include "Corvane/common/WhenReady.h"

#include <QPromise>
#include <QThread>

#include <exception>
#include <type_traits>
#include <variant>

namespace corvane {
namespace {

// What one piece of store work hands back to the main thread: its value or its failure, and
// the snapshot to publish when the work asks for a refresh.
template <typename R>
struct Outcome {
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
    std::exception_ptr error;
    std::optional<BookmarkStore::Snapshot> snapshot;
};

QString queueLabel(const QString& storageFileName)
{
    QString name = storageFileName;
    if (name.endsWith(u".json"))
        name.chop(5);
    return QStringLiteral("com.vossikhq.Corvane.") + name;
}

} // namespace

SourceAccess::SourceAccess(const QString& storageFileName, bool mediaFilesOnly, QObject* parent)
    : SourceAccess(storageFileName, mediaFilesOnly, BookmarkStore::defaultStorageDirectory(), parent)
{
}

SourceAccess::SourceAccess(const QString& storageFileName, bool mediaFilesOnly, const QString& storageDirectory,
                           QObject* parent)
    : QObject(parent)
    , m_store(std::make_unique<BookmarkStore>(storageFileName, mediaFilesOnly, storageDirectory))
    , m_queue(std::make_unique<SerialQueue>(queueLabel(storageFileName).toStdString()))
{
}

SourceAccess::~SourceAccess()
{
    m_queue.reset();
}

template <typename Work>
auto SourceAccess::perform(Refresh refresh, Work work)
{
    using R = std::invoke_result_t<Work, BookmarkStore&>;
    using Result = Outcome<R>;
    Q_ASSERT(QThread::currentThread() == thread());

    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    m_queue->async([store = m_store.get(), work = std::move(work), promise, refresh]() mutable {
        Result outcome;
        try {
            if constexpr (std::is_void_v<R>)
                work(*store);
            else
                outcome.value = work(*store);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        if (refresh == Refresh::always || (refresh == Refresh::afterSuccess && !outcome.error))
            outcome.snapshot = store->snapshot();
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    // Runs on this object's thread; fails as cancelled if the object is gone.
    return whenReady(this, future, [this](Result outcome) -> R {
        if (outcome.snapshot)
            publish(*outcome.snapshot);
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*outcome.value);
    });
}

void SourceAccess::publish(const BookmarkStore::Snapshot& snapshot)
{
    Q_ASSERT(QThread::currentThread() == thread());
    QString storageError;
    if (m_loadError)
        storageError = *m_loadError;
    else if (snapshot.renewalFailureCount != 0)
        storageError = QStringLiteral("Some renewed file permissions could not be saved. Access still works for "
                                      "this session; refresh the library to try again.");

    if (m_records != snapshot.records) {
        m_records = snapshot.records;
        Q_EMIT recordsChanged();
    }
    if (m_issues != snapshot.issues) {
        m_issues = snapshot.issues;
        Q_EMIT issuesChanged();
    }
    if (m_storageError != storageError) {
        m_storageError = storageError;
        Q_EMIT storageErrorChanged();
    }
}

QFuture<void> SourceAccess::load()
{
    // The load's failure is kept, not raised: the store work hands it back as a value.
    auto loaded = perform(Refresh::never, [](BookmarkStore& store) -> std::pair<std::exception_ptr, BookmarkStore::Snapshot> {
        std::exception_ptr error;
        try {
            store.load();
        } catch (...) {
            error = std::current_exception();
        }
        return {error, store.snapshot()};
    });
    return whenReady(this, loaded, [this](const std::pair<std::exception_ptr, BookmarkStore::Snapshot>& result) {
        if (result.first)
            m_loadError = QStringLiteral("Your saved library could not be opened. ") + userDescription(result.first);
        else
            m_loadError.reset();
        publish(result.second);
    });
}

QFuture<QList<SourceBookmark>> SourceAccess::add(const QList<QUrl>& urls, bool includingExisting)
{
    return perform(Refresh::afterSuccess,
                   [urls, includingExisting](BookmarkStore& store) { return store.add(urls, includingExisting); });
}

QFuture<SourceBookmark> SourceAccess::addOrReuse(const QUrl& url, BookmarkStore::Validation validating)
{
    return perform(Refresh::afterSuccess, [url, validating = std::move(validating)](BookmarkStore& store) {
        return store.addOrReuse(url, validating);
    });
}

QFuture<QList<AuthorizedSource>> SourceAccess::activateAll()
{
    return perform(Refresh::always, [](BookmarkStore& store) { return store.activateAll(); });
}

QFuture<QUrl> SourceAccess::activate(const QString& id)
{
    return perform(Refresh::always, [id](BookmarkStore& store) { return store.activate(id); });
}

QFuture<bool> SourceAccess::isActive(const QString& id)
{
    return perform(Refresh::never, [id](BookmarkStore& store) { return store.isActive(id); });
}

QFuture<void> SourceAccess::deactivate(const QString& id)
{
    return perform(Refresh::never, [id](BookmarkStore& store) { store.deactivate(id); });
}

QFuture<void> SourceAccess::deactivateAll()
{
    return perform(Refresh::never, [](BookmarkStore& store) { store.deactivateAll(); });
}

QFuture<void> SourceAccess::reauthorize(const QString& id, const QUrl& url)
{
    return perform(Refresh::afterSuccess, [id, url](BookmarkStore& store) { store.reauthorize(id, url); });
}

QFuture<void> SourceAccess::remove(const QString& id)
{
    return perform(Refresh::afterSuccess, [id](BookmarkStore& store) { store.remove({id}); });
}

QFuture<void> SourceAccess::remove(const QSet<QString>& ids)
{
    return perform(Refresh::afterSuccess, [ids](BookmarkStore& store) { store.remove(ids); });
}

} // namespace corvane
