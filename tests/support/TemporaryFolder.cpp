#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {

TemporaryFolder::TemporaryFolder()
{
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/corvane-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = QFileInfo(QFile::decodeName(pattern)).canonicalFilePath();
}

TemporaryFolder::~TemporaryFolder()
{
    // Tests may leave read-only folders behind; open them up before removing.
    QDir(m_path).removeRecursively();
    if (QFileInfo::exists(m_path)) {
        const QByteArray command = "chmod -R u+rwx '" + QFile::encodeName(m_path) + "' 2>/dev/null; rm -rf '"
            + QFile::encodeName(m_path) + "'";
        [[maybe_unused]] const int ignored = ::system(command.constData());
    }
}

QString TemporaryFolder::filePath(const QString& relative) const
{
    return m_path + u'/' + relative;
}

QString TemporaryFolder::write(const QString& relative, const QByteArray& contents, mode_t mode) const
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    file.write(contents);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

QString TemporaryFolder::mkdir(const QString& relative) const
{
    const QString path = filePath(relative);
    if (!QDir().mkpath(path))
        throw std::runtime_error("cannot make " + path.toStdString());
    return path;
}

QString TemporaryFolder::symlink(const QString& target, const QString& relative) const
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) != 0)
        throw std::runtime_error("cannot link " + path.toStdString());
    return path;
}

} // namespace corvane::test
