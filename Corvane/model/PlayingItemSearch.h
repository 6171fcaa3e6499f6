#pragma once

// Finds a file of the shared library by its item id when the library has not listed its folder
// in this run (after a restart, the item VLC still plays lies in a folder nobody has opened):
// the sources' folders are listed breadth first, which makes every item met known to the
// library, until the id turns up or `budget` entries have been looked at. Runs on the model's
// file-work queue; a folder that cannot be listed is skipped.

#include <QString>
#include <QUrl>

#include <optional>

namespace corvane {

class MediaLibrary;

namespace playingitem {

// The item id a server URL names ("/library/<id>/<name>" or "/prepared/<id>/…"), if any.
std::optional<QString> itemIDOfURL(const QUrl& url);

// Whether `id` is now known to the library (it was already, or the walk met it).
bool findInLibrary(MediaLibrary& library, const QString& id, int budget = 20000);

} // namespace playingitem
} // namespace corvane
