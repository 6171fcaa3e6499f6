/*
 * Decides from the state of the model, the TV client and a row which controls are offered. The
 * functions keep nothing between calls, so an answer holds only for the moment it is asked.
 */
#include "Corvane/ui/shell/LibraryRules.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QObject>

#include <algorithm>

namespace corvane::ui {

bool isVideoRow(const LibraryRow& row)
{
    return !row.isFolder && isVideoType(row.mime);
}

bool isPreparableRow(const LibraryRow& row)
{
    // The folder test applies to the video half only; a row with an audio type passes whether or
    // not it is a folder.
    return isVideoRow(row) || row.mime.startsWith(QLatin1String("audio/"));
}

bool canPlayRow(const AppModel& model, const VlcRemote& remote, const LibraryRow& row)
{
    return !row.issue && model.isSharing() && model.mediaLibraryRequested() && !model.mirrorActive()
        && !model.mirrorStarting() && remote.isPaired() && !remote.isBusy() && !model.isBusy();
}

// An empty result does not mean the row can be played: while the remote or the model is busy,
// canPlayRow() is false and no reason is given. With mirroring active and VLC unpaired, the
// mirroring sentence is returned, as it is tested first.
QString playBlockedReason(const AppModel& model, const VlcRemote& remote, const LibraryRow& row)
{
    // The reasons the user can act on, in the order they are met; a passing busy state needs
    // no explanation.
    if (row.issue)
        return *row.issue;
    if (!model.isSharing() || !model.mediaLibraryRequested())
        return QObject::tr("Start Sharing in the Fire TV panel to play on your TV.");
    if (model.mirrorActive() || model.mirrorStarting())
        return QObject::tr("Stop Mirroring to play a file on your TV.");
    if (!remote.isPaired())
        return QObject::tr("Choose your Fire TV and pair VLC in the Fire TV panel.");
    return {};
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
    // all_of() is true for an empty set, so that case is answered beforehand.
    if (ids.isEmpty())
        return false;
    // Collecting the saved ids once makes each test below a hash lookup instead of a walk through
    // the records.
    QSet<QString> saved;
    for (const SourceBookmark& record : model.sourceAccess().records())
        saved.insert(record.id);
    return std::all_of(ids.begin(), ids.end(), [&](const QString& id) { return saved.contains(id); });
}

} // namespace corvane::ui
