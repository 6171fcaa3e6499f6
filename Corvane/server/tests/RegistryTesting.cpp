#include "Corvane/server/tests/RegistryTesting.h"

#include "Corvane/common/UniqueFd.h"
#include "Corvane/media-tools/MediaHelpers.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;

RegistryTest::RegistryTest()
    : shared(folder.mkdir(u"Shared"_s)),
      prepared(folder.mkdir(u"Prepared"_s))
{
    // The preparation service keeps this folder private.
    ::chmod(QFile::encodeName(prepared).constData(), 0700);
    server().setPreparedStorageBase(prepared);
}

void RegistryTest::share()
{
    served.library.add(QUrl::fromLocalFile(shared), QString::fromLatin1(sourceID));
    served.library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
}

QString RegistryTest::sharedFile(const QString& name, const QByteArray& contents)
{
    return folder.write(u"Shared/"_s + name, contents);
}

QString RegistryTest::idOf(const QString& name)
{
    return MediaLibrary::itemID(QString::fromLatin1(sourceID), {name});
}

QString RegistryTest::preparedFile(const QString& name, const QByteArray& contents)
{
    return folder.write(u"Prepared/run/"_s + name, contents);
}

void RegistryTest::registerCopy(const QString& name, const QString& copy, const QString& mime,
                                std::shared_ptr<PreparedCopyProtection> protection,
                                std::optional<QString> subtitleSignature)
{
    server().registerPrepared(idOf(name), resolve(name).etag, QUrl::fromLocalFile(copy), mime, 2.0,
                              std::move(protection), subtitleSignature, std::nullopt);
}

void RegistryTest::touch(const QString& path, int secondsLater)
{
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + secondsLater, info.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

void makeFaststartCopy(const QString& source, const QString& output)
{
    MediaHelpers helpers;
    const UniqueFd input(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(input);
    helpers.run(helpers.ffmpeg(),
                helpers.inputArguments(MediaTool::ffmpeg)
                    + QStringList{u"-map"_s, u"0"_s, u"-c"_s, u"copy"_s, u"-movflags"_s, u"+faststart"_s,
                                  u"-loglevel"_s, u"error"_s, u"-f"_s, u"mp4"_s, u"-y"_s, output},
                input.get(), 30, 0, helpers.currentGeneration(), false);
}

} // namespace corvane::test
