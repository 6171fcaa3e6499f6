#pragma once

// The rules the library table, its action strips and the preparation controls share to decide
// which of their controls are offered for a row: evaluated anew on every render from the
// model's and the TV client's observable state.

#include "Corvane/model/LibraryRow.h"

#include <QSet>
#include <QString>

#include <optional>

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

// A file whose MIME type is a video type ("video/…" or "application/mxf").
bool isVideoRow(const LibraryRow& row);
// What the preparation controls report on: a video file, or any row of an audio type.
bool isPreparableRow(const LibraryRow& row);

// The row can be sent to the TV now: it has no issue, the library is shared, no mirroring runs
// or starts, VLC is paired and idle, and the model is idle.
bool canPlayRow(const AppModel& model, const VlcRemote& remote, const LibraryRow& row);
// Why the row cannot be sent to the TV, when the user can do something about it (its issue, no
// sharing, mirroring, no paired TV); empty otherwise.
QString playBlockedReason(const AppModel& model, const VlcRemote& remote, const LibraryRow& row);
// "Copy Stream URL" is offered for the row (a file or a folder): there is one, it has no
// issue, the library is shared and the model is idle. Without a row: for the selected row.
bool canCopyStreamURL(const AppModel& model, const std::optional<LibraryRow>& row);
bool canCopyStreamURL(const AppModel& model);
// Subtitles can be managed for the row: a video file without an issue while the main window
// shows, the model is idle and not shutting down.
bool canManageRowSubtitles(const AppModel& model, const LibraryRow& row);
// Every id is a saved shared item (a record of the shared-sources store), and there is one.
bool areSharedItems(const AppModel& model, const QSet<QString>& ids);

} // namespace corvane::ui
