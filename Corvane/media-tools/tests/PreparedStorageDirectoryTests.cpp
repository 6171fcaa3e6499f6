#include "Corvane/media-tools/PreparedStorageDirectory.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaPreparationError.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

using namespace corvane;
using corvane::test::TemporaryFolder;

namespace {

constexpr const char* hostID = "item-0123456789abcdef0123456789abcdef";

mode_t permissions(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

QString newUUID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray marker(const QString& owner = PreparedStorageDirectory::markerOwner, int version = 1,
                  const QString& host = hostID)
{
    return PreparedStorageDirectory::encodeMarker({owner, version, host});
}

// flock(1) holding a run's lock, as a live launch would; ended by closing its input or by a
// kill of its process group.
class LockHolder {
public:
    explicit LockHolder(const QString& lockFile)
    {
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        // --close: only flock itself holds the lock, so it ends exactly when flock is reaped.
        m_process.start("flock", {"--exclusive", "--close", lockFile, "-c", "echo locked; exec cat"});
        m_process.waitForStarted();
        while (!m_process.readAllStandardOutput().contains("locked") && m_process.waitForReadyRead(10000)) {
        }
    }
    ~LockHolder() { kill(); }
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(-static_cast<pid_t>(m_process.processId()), SIGKILL);
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// `flock --nonblock` on a lock file from another process: true when it got the lock.
bool anotherProcessCanLock(const QString& lockFile)
{
    return QProcess::execute("flock", {"--nonblock", "--exclusive", lockFile, "true"}) == 0;
}

class PreparedStorageTest : public ::testing::Test {
protected:
    QString base() const { return m_folder.filePath("cache/Corvane/Prepared"); }

    // A run folder of an earlier launch, with the given marker and extra files.
    QString makeRun(const QString& name, const QByteArray& markerJSON = marker(), bool withLock = true)
    {
        const QString run = m_folder.mkdir("cache/Corvane/Prepared/" + name);
        ::chmod(QFile::encodeName(m_folder.filePath("cache/Corvane/Prepared")).constData(), 0700);
        ::chmod(QFile::encodeName(run).constData(), 0700);
        m_folder.write("cache/Corvane/Prepared/" + name + "/.corvane-prepared.json", markerJSON, 0600);
        if (withLock)
            m_folder.write("cache/Corvane/Prepared/" + name + "/.corvane-prepared.lock", {}, 0600);
        m_folder.write("cache/Corvane/Prepared/" + name + "/" + newUUID() + ".mp4", "copy", 0600);
        return run;
    }

    TemporaryFolder m_folder;
};

} // namespace

TEST_F(PreparedStorageTest, OpeningMakesAPrivateMarkedRunLeasedAgainstOtherProcesses)
{
    auto storage = std::make_unique<PreparedStorageDirectory>(base(), hostID);
    EXPECT_FALSE(QFileInfo::exists(base()));
    EXPECT_EQ(storage->lease(), -1);
    EXPECT_EQ(QFileInfo(storage->path()).path(), base());
    EXPECT_FALSE(QUuid::fromString(QFileInfo(storage->path()).fileName()).isNull());
    EXPECT_EQ(storage->url(), QUrl::fromLocalFile(storage->path() + "/"));

    storage->ensureOpen();
    const int lease = storage->lease();
    ASSERT_GE(lease, 0);
    storage->ensureOpen();
    EXPECT_EQ(storage->lease(), lease);

    EXPECT_EQ(permissions(base()), 0700u);
    EXPECT_EQ(permissions(storage->path()), 0700u);
    EXPECT_EQ(permissions(storage->path() + "/.corvane-prepared.json"), 0600u);
    EXPECT_EQ(permissions(storage->path() + "/.corvane-prepared.lock"), 0600u);
    QFile markerFile(storage->path() + "/.corvane-prepared.json");
    ASSERT_TRUE(markerFile.open(QIODevice::ReadOnly));
    const QByteArray json = markerFile.readAll();
    EXPECT_FALSE(json.contains(' '));
    EXPECT_EQ(QJsonDocument::fromJson(json).object(),
              (QJsonObject {{"owner", "com.vossikhq.Corvane.prepared-cache"}, {"version", 1}, {"host", hostID}}));

    const QString lockFile = storage->path() + "/.corvane-prepared.lock";
    EXPECT_FALSE(anotherProcessCanLock(lockFile));
    // A second launch (another object, the same user) leaves the live run alone.
    PreparedStorageDirectory other(base(), hostID);
    EXPECT_EQ(other.cleanAbandonedRuns(), 0);
    EXPECT_TRUE(QFileInfo::exists(storage->path()));

    // Released while open: the lock ends, the run stays, and the next launch deletes it.
    const QString path = storage->path();
    storage.reset();
    EXPECT_TRUE(anotherProcessCanLock(lockFile));
    EXPECT_EQ(other.cleanAbandonedRuns(), 1);
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(PreparedStorageTest, CleaningDeletesOnlyUnlockedRunsOfThisHostHoldingManagedFiles)
{
    struct Case {
        const char* what;
        std::function<QString()> make; // returns the folder that must stay or go
        bool deleted;
    };
    const Case cases[] = {
        {"marker, lock and one copy", [&] { return makeRun(newUUID()); }, true},
        {"an upper-case run name", [&] { return makeRun(newUUID().toUpper()); }, true},
        {"every managed extension", [&] {
             const QString name = newUUID();
             const QString run = makeRun(name);
             for (const char* extension : {"mkv", "part", "srt", "vtt"})
                 m_folder.write("cache/Corvane/Prepared/" + name + "/" + newUUID() + "." + extension, "x");
             return run;
         }, true},
        {"a file of another name", [&] {
             const QString name = newUUID();
             m_folder.write("cache/Corvane/Prepared/" + name + "/notes.txt", "x");
             return makeRun(name);
         }, false},
        {"a copy with an upper-case extension", [&] {
             const QString name = newUUID();
             m_folder.write("cache/Corvane/Prepared/" + name + "/" + newUUID() + ".MP4", "x");
             return makeRun(name);
         }, false},
        {"a copy with two hard links", [&] {
             const QString name = newUUID();
             const QString copy = m_folder.write("cache/Corvane/Prepared/" + name + "/" + newUUID() + ".mp4", "x");
             ::link(QFile::encodeName(copy).constData(), QFile::encodeName(m_folder.filePath("outside.mp4")).constData());
             return makeRun(name);
         }, false},
        {"a link named like a copy", [&] {
             const QString name = newUUID();
             m_folder.write("precious.mp4", "x");
             m_folder.symlink(m_folder.filePath("precious.mp4"), "cache/Corvane/Prepared/" + name + "/" + newUUID() + ".mp4");
             return makeRun(name);
         }, false},
        {"a sub-folder", [&] {
             const QString name = newUUID();
             m_folder.mkdir("cache/Corvane/Prepared/" + name + "/" + newUUID() + ".mp4");
             return makeRun(name);
         }, false},
        {"another host", [&] { return makeRun(newUUID(), marker(PreparedStorageDirectory::markerOwner, 1, "item-other")); }, false},
        {"another owner", [&] { return makeRun(newUUID(), marker("com.example.other", 1, hostID)); }, false},
        {"marker version 2", [&] { return makeRun(newUUID(), marker(PreparedStorageDirectory::markerOwner, 2, hostID)); }, false},
        {"a marker over 2048 bytes", [&] {
             QJsonObject object = QJsonDocument::fromJson(marker()).object();
             object.insert("padding", QString(2100, u'x'));
             return makeRun(newUUID(), QJsonDocument(object).toJson(QJsonDocument::Compact));
         }, false},
        {"a name that is not a UUID", [&] { return makeRun("not-a-run"); }, false},
        {"no lock file", [&] { return makeRun(newUUID(), marker(), false); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString run = c.make();
        const QStringList before = QDir(run).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        PreparedStorageDirectory storage(base(), hostID);
        EXPECT_EQ(storage.cleanAbandonedRuns(), c.deleted ? 1 : 0);
        EXPECT_EQ(QFileInfo::exists(run), !c.deleted);
        if (!c.deleted) {
            // Untouched: not even a lock file is made.
            EXPECT_EQ(QDir(run).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), before);
            QDir(run).removeRecursively();
        }
    }
    EXPECT_TRUE(QFileInfo::exists(m_folder.filePath("precious.mp4")));
}

TEST_F(PreparedStorageTest, ARunLockedByALiveProcessStaysUntilThatProcessDies)
{
    const QString run = makeRun(newUUID());
    LockHolder live(run + "/.corvane-prepared.lock");
    PreparedStorageDirectory storage(base(), hostID);
    EXPECT_EQ(storage.cleanAbandonedRuns(), 0);
    EXPECT_TRUE(QFileInfo::exists(run));

    live.kill();
    EXPECT_EQ(storage.cleanAbandonedRuns(), 1);
    EXPECT_FALSE(QFileInfo::exists(run));
}

TEST_F(PreparedStorageTest, ABaseThatIsALinkOrNotPrivateIsRefusedAndLeftAlone)
{
    // A base that is a link to someone's folder of runs.
    const QString real = m_folder.mkdir("real");
    ::chmod(QFile::encodeName(real).constData(), 0700);
    const QString name = newUUID();
    const QString run = m_folder.mkdir("real/" + name);
    m_folder.write("real/" + name + "/.corvane-prepared.json", marker());
    m_folder.write("real/" + name + "/.corvane-prepared.lock", {});
    m_folder.mkdir("cache/Corvane");
    m_folder.symlink(real, "cache/Corvane/Prepared");

    PreparedStorageDirectory linked(base(), hostID);
    EXPECT_EQ(linked.base(), base());
    EXPECT_EQ(linked.cleanAbandonedRuns(), 0);
    EXPECT_TRUE(QFileInfo::exists(run));
    EXPECT_THROW(linked.ensureOpen(), std::system_error);
    EXPECT_EQ(linked.lease(), -1);

    // A base open to others.
    const QString wide = m_folder.mkdir("wide");
    ::chmod(QFile::encodeName(wide).constData(), 0755);
    PreparedStorageDirectory open(wide, hostID);
    EXPECT_THROW(open.ensureOpen(), std::system_error);
    EXPECT_EQ(open.cleanAbandonedRuns(), 0);

    // Links in the folders above the base are resolved.
    m_folder.symlink(m_folder.filePath("cache"), "cache-link");
    EXPECT_EQ(PreparedStorageDirectory(m_folder.filePath("cache-link/Corvane/Other"), hostID).base(),
              m_folder.filePath("cache/Corvane/Other"));
}

TEST_F(PreparedStorageTest, ARunFolderThatIsNotARealFolderFailsWithNoSpace)
{
    PreparedStorageDirectory storage(base(), hostID);
    QDir().mkpath(base());
    ::chmod(QFile::encodeName(base()).constData(), 0700);
    m_folder.mkdir("elsewhere");
    ASSERT_EQ(::symlink(QFile::encodeName(m_folder.filePath("elsewhere")).constData(),
                        QFile::encodeName(storage.path()).constData()), 0);
    try {
        storage.ensureOpen();
        ADD_FAILURE() << "ensureOpen succeeded";
    } catch (const Failure<MediaPreparationError>& failure) {
        EXPECT_EQ(failure.code(), MediaPreparationError::noSpace);
        EXPECT_EQ(failure.sentence(), "There is not enough free space for a prepared copy. The original is still available.");
    }
    EXPECT_EQ(storage.lease(), -1);
    EXPECT_TRUE(QDir(m_folder.filePath("elsewhere")).isEmpty());

    // Once the obstacle is gone the next call opens the run.
    ASSERT_TRUE(QFile::remove(storage.path()));
    storage.ensureOpen();
    EXPECT_GE(storage.lease(), 0);
}

TEST_F(PreparedStorageTest, RemoveIfEmptyDeletesOnlyARunWithoutCopies)
{
    PreparedStorageDirectory storage(base(), hostID);
    storage.removeIfEmpty(); // not open: nothing happens
    storage.ensureOpen();
    const QString copy = storage.path() + "/" + newUUID() + ".mp4";
    m_folder.write(QDir(m_folder.path()).relativeFilePath(copy), "copy");
    storage.removeIfEmpty();
    EXPECT_TRUE(QFileInfo::exists(copy));
    EXPECT_GE(storage.lease(), 0);

    ASSERT_TRUE(QFile::remove(copy));
    storage.removeIfEmpty();
    EXPECT_FALSE(QFileInfo::exists(storage.path()));
    EXPECT_EQ(storage.lease(), -1);

    // Opened again under the same name.
    storage.ensureOpen();
    EXPECT_TRUE(QFileInfo(storage.path()).isDir());
    EXPECT_GE(storage.lease(), 0);
}

TEST(PreparedStorage, HostIdentityAndLimits)
{
    const QString host = PreparedStorageDirectory::currentHost();
    EXPECT_EQ(host, MediaLibrary::stableID(QSysInfo::machineHostName() + "|" + QString::number(::getuid())));
    EXPECT_TRUE(host.startsWith("item-"));
    EXPECT_EQ(host.size(), 37);

    PreparedStorageState state;
    state.byteCount = 100;
    state.limitBytes = 100;
    EXPECT_FALSE(state.exceedsLimit());
    state.byteCount = 101;
    EXPECT_TRUE(state.exceedsLimit());
}
