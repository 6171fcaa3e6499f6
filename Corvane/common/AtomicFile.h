#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace corvane {

// Replaces a file's contents so that a crash or power cut leaves either the old or the new
// contents, never an empty or partial file: the bytes go to a fresh temporary name in the
// same folder, are flushed, the temporary is renamed over the target, and the folder is
// flushed. The file gets exactly `mode`, whatever the umask.
// Throws std::system_error (with errno) on failure; the temporary is removed then.
void writeFileAtomically(const QString& path, const QByteArray& data, mode_t mode = 0600);

// The same, relative to an open folder descriptor; `name` is a single path component.
void writeFileAtomicallyAt(int directoryFd, const QByteArray& name, const QByteArray& data,
                           mode_t mode = 0600);

} // namespace corvane
