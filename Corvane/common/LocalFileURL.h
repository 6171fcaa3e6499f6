#pragma once

// File URLs of this computer. A file URL names a local path only without a host or with the
// host "localhost" in any letter case (a form file managers send). QUrl::toLocalFile() reads
// any host as a network share, "//localhost/home/ana", which a cleaned path turns into
// "/localhost/home/ana": every reader of a file URL takes its path from here instead.

#include <QString>
#include <QUrl>

#include <optional>

namespace corvane {

// The absolute path `url` names on this computer, or nothing for another scheme, another
// host, or a path that is not absolute.
std::optional<QString> localFilePath(const QUrl& url);

// `url` without its "localhost" host ("file:///home/ana"), so that it names its path to every
// reader; nothing where localFilePath() gives nothing.
std::optional<QUrl> localFileURL(const QUrl& url);

} // namespace corvane
