#include "Corvane/ui/shell/LibraryRules.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/vlc/VlcRemote.h"

#include <algorithm>

namespace corvane::ui {

bool isVideoRow(const LibraryRow& row)
{
    return !row.isFolder && isVideoType(row.mime);
}

bool isPreparableRow(const LibraryRow& row)
{
    return isVideoRow(row) || row.mime.startsWith(QLatin1String("audio/"));
}

bool canPlayRow(const AppModel& model, const VlcRemote& remote, const LibraryRow& row)
{
    return !row.issue && model.isSharing() && model.mediaLibraryRequested() && !model.mirrorActive()
        && !model.mirrorStarting() && remote.isPaired() && !remote.isBusy() && !model.isBusy();
}

bool canCopyStreamURL(const AppModel& model, const std::optional<LibraryRow>& row)
{
    return row && !row->issue && model.isSharing() && model.mediaLibraryRequested() && !model.isBusy();
}

bool canCopyStreamURL(const AppModel& model)
{
    return canCopyStreamURL(model, model.selectedRow());
}

bool canManageRowSubtitles(const AppModel& model, const LibraryRow& row)
{
    return isVideoRow(row) && !row.issue && model.isMainWindowVisible() && !model.isBusy() && !model.shuttingDown();
}

bool areSharedItems(const AppModel& model, const QSet<QString>& ids)
{
    if (ids.isEmpty())
        return false;
    QSet<QString> saved;
    for (const SourceBookmark& record : model.sourceAccess().records())
        saved.insert(record.id);
    return std::all_of(ids.begin(), ids.end(), [&](const QString& id) { return saved.contains(id); });
}

} // namespace corvane::ui
