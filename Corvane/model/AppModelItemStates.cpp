// Items the library shows in a state of their own (a saved source that cannot be reached or
// was renamed, a queued file that cannot be found, a folder that could not be listed) are
// followed on disk: when one comes back, is renamed back, or can be read again, the library is
// refreshed by itself, so no state stays after its cause has ended.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/ItemStateWatch.h"
#include "Corvane/platform/FileBookmark.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QPointer>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

// What a row shows of an item at a path: there and readable, there but unreadable, or gone.
QString pathState(const QString& path)
{
    if (!QFileInfo::exists(path))
        return u"gone"_s;
    return platform::isReadableItem(path) ? u"readable"_s : u"unreadable"_s;
}

// Where a saved source's bookmark finds it now, and whether it can be read there.
QString bookmarkState(const QByteArray& data)
{
    try {
        const QString path = platform::FileBookmark::resolve(data).path;
        return path + u'\n' + pathState(path);
    } catch (...) {
        return u"gone"_s;
    }
}

} // namespace

void AppModel::watchSourceStates()
{
    QList<ItemStateWatch::Item> items;
    for (const SourceBookmark& record : m_sourceAccess->records()) {
        const QByteArray data = record.bookmarkData;
        items.append({platform::FileBookmark::recordedPath(data), [data] { return bookmarkState(data); }});
    }
    m_itemWatch->watch(ItemStateWatch::Group::sources, std::move(items));
}

void AppModel::watchFavoriteStates()
{
    // Only the favorites that show a problem: the others are activated for one drop at a time.
    QList<ItemStateWatch::Item> items;
    for (const SourceBookmark& record : m_favoriteAccess->records()) {
        if (!m_favoriteAccess->issues().contains(record.id))
            continue;
        const QByteArray data = record.bookmarkData;
        items.append({platform::FileBookmark::recordedPath(data), [data] { return bookmarkState(data); }});
    }
    m_itemWatch->watch(ItemStateWatch::Group::favorites, std::move(items));
}

void AppModel::watchQueueStates()
{
    QHash<QString, QString> roots;
    for (const SourceBookmark& record : m_sourceAccess->records())
        roots.insert(record.id, platform::FileBookmark::recordedPath(record.bookmarkData));
    QList<ItemStateWatch::Item> items;
    for (const LibraryRow& row : std::as_const(m_queueRows)) {
        const auto locator = m_queueLocators.constFind(row.id);
        if (!row.issue || locator == m_queueLocators.constEnd() || roots.value(locator->sourceID).isEmpty())
            continue;
        QString path = roots.value(locator->sourceID);
        for (const QString& component : locator->components)
            path += u'/' + component;
        items.append({path, [path] { return pathState(path); }});
    }
    m_itemWatch->watch(ItemStateWatch::Group::queue, std::move(items));
}

void AppModel::watchUnlistedLevel(std::optional<QString> path)
{
    QList<ItemStateWatch::Item> items;
    if (path)
        items.append({*path, [path = *path] { return pathState(path); }});
    m_itemWatch->watch(ItemStateWatch::Group::level, std::move(items));
}

void AppModel::refreshChangedItems()
{
    const QPointer<AppModel> self(this);
    (void)TaskHandle::post([self](std::stop_token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        co_await self->waitUntilIdle();
        if (!self || self->m_shuttingDown)
            co_return;
        co_await self->refreshLibrary();
        if (!self || self->m_shuttingDown)
            co_return;
        // A favorite that showed a problem is tried again for a moment: one that can be used
        // again loses its problem (favorites are activated only for the length of one drop).
        SourceAccess* favorites = self->m_favoriteAccess.get();
        for (const QString& id : favorites->issues().keys()) {
            try {
                const QFuture<QUrl> activated = favorites->activate(id);
                co_await activated;
                if (!self)
                    co_return;
                const QFuture<void> deactivated = favorites->deactivate(id);
                co_await deactivated;
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // Still not usable: its problem stays.
            }
            if (!self)
                co_return;
        }
    });
}

} // namespace corvane
