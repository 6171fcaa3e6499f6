#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace corvane::test {

// A fresh folder for one test, removed (with everything in it, links not followed) when
// the object goes away. Paths handed back are canonical (no links above the folder).
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const QString& path() const { return m_path; }
    QString filePath(const QString& relative) const;

    // Writes a file (making its parent folders) and returns its absolute path.
    QString write(const QString& relative, const QByteArray& contents = {}, mode_t mode = 0644) const;
    // Makes a folder (and its parents) and returns its absolute path.
    QString mkdir(const QString& relative) const;
    // Makes a symbolic link `relative` pointing at `target` (taken as written).
    QString symlink(const QString& target, const QString& relative) const;

private:
    QString m_path;
};

} // namespace corvane::test
