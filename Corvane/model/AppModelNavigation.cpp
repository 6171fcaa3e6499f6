// Moving through the library browser's levels: the sidebar's choice of a section, opening a
// row (a folder, a re-grant or a play) and one level up.

#include "Corvane/model/AppModel.h"
#include "Corvane/model/HeldGate.h"

#include "Corvane/vlc/VlcRemote.h"

#include <QPointer>

namespace corvane {

// Each coroutine here checks the busy and shutdown flags, then changes the folder path, selection
// and search text while a HeldGate is alive, and only then awaits loadRows. The model can be
// destroyed during an await, so a QPointer is tested before endOperation. showSource waits for the
// model to become idle, whereas goBack and openSelection give up at once if it is busy.
QCoro::Task<void> AppModel::showSource(std::optional<QString> tag, std::stop_token stop)
{
    const QPointer<AppModel> self(this);
    co_await waitUntilIdle();
    if (!self)
        co_return;
    // The sidebar moved on meanwhile: the call made for its newer choice does the work.
    if (tag != m_sidebarSelection || stop.stop_requested() || m_isBusy || m_shuttingDown)
        co_return;
    const HeldGate heldGate(*this);
    setFolders({});
    setSelectedIDs({});
    setSearchText({});
    // An empty tag also differs from "queue", so it loads rows too.
    if (tag != QLatin1String("queue"))
        co_await loadRows();
    if (self)
        endOperation(true);
}

QCoro::Task<void> AppModel::goBack()
{
    if (m_folders.isEmpty() || m_isBusy || m_shuttingDown)
        co_return;
    const QPointer<AppModel> self(this);
    const HeldGate heldGate(*this);
    QList<FolderLocation> path = m_folders;
    path.removeLast();
    const bool top = path.isEmpty();
    setFolders(std::move(path));
    // From A/B the path becomes A and the sidebar stays put; from A it becomes empty and the
    // sidebar returns to "library".
    if (top)
        setSidebarSelection(QStringLiteral("library"));
    setSelectedIDs({});
    setSearchText({});
    co_await loadRows();
    if (self)
        endOperation(true);
}

QCoro::Task<void> AppModel::openSelection(std::optional<QSet<QString>> ids)
{
    if (ids)
        setSelectedIDs(*ids);
    const std::optional<LibraryRow> row = selectedRow();
    if (m_isBusy || m_shuttingDown || !row)
        co_return;
    // Tested before isFolder, so a folder with an issue goes to chooseAgain instead of being
    // entered.
    if (row->issue) {
        co_await chooseAgain(row->sourceID);
        co_return;
    }
    if (row->isFolder) {
        const QPointer<AppModel> self(this);
        const HeldGate heldGate(*this);
        QList<FolderLocation> path = m_folders;
        path.append(FolderLocation{row->id, row->sourceID, row->name});
        setFolders(std::move(path));
        setSelectedIDs({});
        setSearchText({});
        co_await loadRows();
        if (self)
            endOperation(true);
        co_return;
    }
    // Mirroring blocks only playback; folders and re-grants were handled above.
    if (m_mirrorActive || m_mirrorStarting)
        co_return;
    if (!libraryShared())
        setShowTVInspector(true);
    else if (m_remote->isPaired())
        co_await playSelection();
    else
        setPlaybackSetupItem(row);
}

} // namespace corvane
