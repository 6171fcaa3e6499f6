#include "Corvane/library/BookmarkStore.h"

#include "Corvane/common/AtomicFile.h"
#include "Corvane/common/LocalFileURL.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/platform/XdgFolders.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvane {

Q_LOGGING_CATEGORY(lcBookmarks, "corvane.library.bookmarks")

namespace {

using platform::FileAccess;
using platform::FileBookmark;
using platform::FileItemValues;

// Seconds between 1970-01-01 and 2001-01-01, the reference date of "addedAt".
constexpr qint64 referenceDateMSecs = 978307200000;
// A store of 256 items stays far below this; anything larger is not a file we wrote.
constexpr qint64 maximumFileSize = 16 * 1024 * 1024;

[[noreturn]] void damaged(const char* why)
{
    qCWarning(lcBookmarks) << "bookmark file not readable:" << why;
    fail(BookmarkStore::FileError::damaged);
}

bool isFileURL(const QUrl& url)
{
    return localFilePath(url).has_value();
}

// The URL's path with "." and ".." removed.
QString standardPath(const QUrl& url)
{
    return QDir::cleanPath(localFilePath(url).value_or(QString()));
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

bool sameFile(const QString& a, const QString& b)
{
    struct stat first {}, second {};
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0
        && ::lstat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

// Two identity paths name one item when their texts are equal. Linux file systems keep
// canonically equivalent names apart (two names in two Unicode forms are two files), so such
// a pair counts only when both names lead to the same file.
bool sameIdentity(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C) && sameFile(a, b);
}

QString newRecordID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QDateTime now()
{
    return QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
}

[[noreturn]] void notSaved(const std::system_error& error, const QString& where)
{
    qCWarning(lcBookmarks) << "could not save" << where << ":" << error.what() << error.code().value();
    fail(BookmarkStore::FileError::notSaved);
}

} // namespace

QString sentence(BookmarkStore::AccessError error)
{
    using E = BookmarkStore::AccessError;
    switch (error) {
    case E::unavailable:
        return QStringLiteral("Reconnect the drive or choose this item again.");
    case E::permission:
        return QStringLiteral("Choose this item again to restore read-only access.");
    case E::unsupported:
        return QStringLiteral("Choose an original file or folder, rather than a symbolic link.");
    case E::tooMany:
        return QStringLiteral("Share up to 256 files and folders. A shared folder can contain many items.");
    case E::unknownSource:
        return QStringLiteral("This item is no longer in your library.");
    case E::invalidStorage:
        return QStringLiteral("The saved library format is not supported.");
    case E::alreadyShared:
        return QStringLiteral("This item is already in the library. Choose the original item or remove the duplicate source.");
    case E::changedKind:
        return QStringLiteral("Choose the same kind of item as the original file or folder.");
    }
    return {};
}

QString sentence(BookmarkStore::FileError error)
{
    using E = BookmarkStore::FileError;
    switch (error) {
    case E::unreadable:
        return QStringLiteral("The saved library file could not be read.");
    case E::damaged:
        return QStringLiteral("The saved library file is damaged.");
    case E::notSaved:
        return QStringLiteral("The library could not be saved. Check that your home folder has free space and can be written to.");
    }
    return {};
}

QString userDescription(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure<BookmarkStore::AccessError>& failure) {
        return failure.sentence();
    } catch (const Failure<BookmarkStore::FileError>& failure) {
        return failure.sentence();
    } catch (const Failure<platform::FileBookmarkError>& failure) {
        return failure.sentence();
    } catch (const Failure<MediaLibraryError>& failure) {
        return failure.sentence();
    } catch (const std::exception& other) {
        qCWarning(lcBookmarks) << "unexpected failure:" << other.what();
    } catch (...) {
    }
    return sentence(platform::FileBookmarkError::unavailable);
}

// ---- The file -------------------------------------------------------------------------------

QByteArray BookmarkStore::SavedLibrary::encode(const QList<SourceBookmark>& sources)
{
    QJsonArray array;
    for (const SourceBookmark& record : sources) {
        QJsonObject object;
        object.insert(QStringLiteral("id"), record.id);
        object.insert(QStringLiteral("displayName"), record.displayName);
        object.insert(QStringLiteral("isFolder"), record.isFolder);
        object.insert(QStringLiteral("bookmarkData"), QString::fromLatin1(record.bookmarkData.toBase64()));
        object.insert(QStringLiteral("addedAt"),
                      double(record.addedAt.toMSecsSinceEpoch() - referenceDateMSecs) / 1000.0);
        array.append(object);
    }
    QJsonObject top;
    top.insert(QStringLiteral("version"), 1);
    top.insert(QStringLiteral("sources"), array);
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

BookmarkStore::SavedLibrary BookmarkStore::SavedLibrary::decode(const QByteArray& json)
{
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        damaged("not JSON");
    if (!document.isObject())
        damaged("not an object");
    const QJsonObject top = document.object();
    const QJsonValue version = top.value(QStringLiteral("version"));
    const QJsonValue sources = top.value(QStringLiteral("sources"));
    if (!version.isDouble() || std::trunc(version.toDouble()) != version.toDouble())
        damaged("version is not an integer");
    if (!sources.isArray())
        damaged("sources is not an array");

    SavedLibrary library;
    library.version = version.toDouble() == 1 ? 1 : 0;
    const QJsonArray array = sources.toArray();
    for (const QJsonValue& element : array) {
        if (!element.isObject())
            damaged("source is not an object");
        const QJsonObject object = element.toObject();
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QJsonValue displayName = object.value(QStringLiteral("displayName"));
        const QJsonValue isFolder = object.value(QStringLiteral("isFolder"));
        const QJsonValue bookmarkData = object.value(QStringLiteral("bookmarkData"));
        const QJsonValue addedAt = object.value(QStringLiteral("addedAt"));
        if (!id.isString() || !displayName.isString() || !isFolder.isBool() || !bookmarkData.isString()
            || !addedAt.isDouble())
            damaged("source key missing or mistyped");
        const auto data = QByteArray::fromBase64Encoding(bookmarkData.toString().toLatin1(),
                                                         QByteArray::AbortOnBase64DecodingErrors);
        if (!data)
            damaged("bookmark data is not Base64");
        const double seconds = addedAt.toDouble();
        if (!(std::fabs(seconds) < 1e12))
            damaged("date out of range");
        SourceBookmark record;
        record.id = id.toString();
        record.displayName = displayName.toString();
        record.isFolder = isFolder.toBool();
        record.bookmarkData = *data;
        record.addedAt = QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0) + referenceDateMSecs, Qt::UTC);
        library.sources.append(record);
    }

    if (library.version != 1 || library.sources.size() > maximumSources)
        fail(AccessError::invalidStorage);
    QSet<QString> ids;
    for (const SourceBookmark& record : std::as_const(library.sources)) {
        if (ids.contains(record.id))
            fail(AccessError::invalidStorage);
        ids.insert(record.id);
    }
    return library;
}

// ---- The store ------------------------------------------------------------------------------

BookmarkStore::BookmarkStore(const QString& storageFileName, bool mediaFilesOnly, const QString& storageDirectory)
    : m_storageFileName(storageFileName)
    , m_mediaFilesOnly(mediaFilesOnly)
    , m_storageDirectory(QDir::cleanPath(storageDirectory))
{
    if (storageFileName.isEmpty() || storageFileName.contains(u'/') || storageFileName.contains(u"..")
        || storageFileName.contains(QChar(0)))
        qFatal("BookmarkStore: invalid storage file name");
}

BookmarkStore::~BookmarkStore() = default;

QString BookmarkStore::defaultStorageDirectory()
{
    return platform::XdgFolders::dataHome() + u'/' + QString::fromLatin1(platform::applicationIdentifier);
}

QString BookmarkStore::storagePath() const
{
    return m_storageDirectory + u'/' + m_storageFileName;
}

BookmarkStore::Snapshot BookmarkStore::snapshot() const
{
    return {m_records, m_issues, renewalFailureCount()};
}

void BookmarkStore::load()
{
    m_loaded = false;
    // Reading never creates the folder, and follows no link at the folder or the file.
    UniqueFd folder(::open(QFile::encodeName(m_storageDirectory).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder && errno == ENOENT) {
        m_loaded = true;
        return;
    }
    if (!folder) {
        qCWarning(lcBookmarks) << "cannot open" << m_storageDirectory << "errno" << errno;
        fail(FileError::unreadable);
    }
    UniqueFd file(::openat(folder.get(), QFile::encodeName(m_storageFileName).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == ENOENT) {
        m_loaded = true;
        return;
    }
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        qCWarning(lcBookmarks) << "cannot open" << storagePath() << "errno" << errno;
        fail(FileError::unreadable);
    }
    if (info.st_size > maximumFileSize)
        damaged("file too large");
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qCWarning(lcBookmarks) << "cannot read" << storagePath() << "errno" << errno;
            fail(FileError::unreadable);
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
        if (bytes.size() > maximumFileSize)
            damaged("file too large");
    }
    m_records = SavedLibrary::decode(bytes).sources;
    m_loaded = true;
}

void BookmarkStore::persist(const QList<SourceBookmark>& records)
{
    if (!m_loaded)
        fail(AccessError::invalidStorage);
    try {
        platform::ensurePrivateDirectory(m_storageDirectory);
    } catch (const std::system_error& error) {
        notSaved(error, m_storageDirectory);
    }
    try {
        writeFileAtomically(storagePath(), SavedLibrary::encode(records), 0600);
    } catch (const std::system_error& error) {
        notSaved(error, storagePath());
    }
}

qsizetype BookmarkStore::indexOf(const QString& id) const
{
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        if (m_records[i].id == id)
            return i;
    }
    return -1;
}

QList<std::pair<QString, qsizetype>> BookmarkStore::recordIdentities() const
{
    QList<std::pair<QString, qsizetype>> identities;
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        try {
            const FileBookmark::Resolution resolution = FileBookmark::resolve(m_records[i].bookmarkData);
            identities.append({platform::identityPath(resolution.path), i});
        } catch (const std::exception&) {
            // A record that does not resolve takes no part in the comparison.
        }
    }
    return identities;
}

FileItemValues BookmarkStore::validate(const QString& path, std::optional<bool> expectedFolder) const
{
    const FileItemValues values = platform::readFileItemValues(path);
    if (values.isSymbolicLink || (!values.isDirectory && !values.isRegularFile))
        fail(AccessError::unsupported);
    if (expectedFolder && values.isDirectory != *expectedFolder)
        fail(AccessError::changedKind);
    // An item that is there but may not be read is a refused permission, not a missing drive.
    if (!platform::isReadableItem(path))
        fail(AccessError::permission);
    return values;
}

SourceBookmark BookmarkStore::makeBookmark(const QUrl& url, const QString& id, const QDateTime& addedAt) const
{
    if (!isFileURL(url))
        fail(AccessError::unsupported);
    const QString path = standardPath(url);
    // Access held while the bookmark is made; it ends with this scope whatever happens.
    const FileAccess access = FileAccess::start(path);
    const FileItemValues values = validate(path, std::nullopt);
    if (m_mediaFilesOnly && !values.isDirectory && !MediaLibrary::supportsMediaFile(lastComponent(path)))
        fail(MediaLibraryError::unsupportedMedia);

    SourceBookmark record;
    record.id = id;
    record.bookmarkData = FileBookmark::create(path);
    record.displayName = values.name.isEmpty() ? lastComponent(path) : values.name;
    record.isFolder = values.isDirectory;
    record.addedAt = addedAt;
    return record;
}

QList<SourceBookmark> BookmarkStore::add(const QList<QUrl>& urls, bool includingExisting)
{
    if (!m_loaded)
        fail(AccessError::invalidStorage);
    const QList<std::pair<QString, qsizetype>> existing = recordIdentities();

    QList<SourceBookmark> working = m_records;
    QList<SourceBookmark> result;
    QStringList seen;
    for (const QUrl& url : urls) {
        if (!isFileURL(url))
            fail(AccessError::unsupported);
        const QString identity = platform::identityPath(standardPath(url));
        if (std::any_of(seen.cbegin(), seen.cend(), [&](const QString& s) { return sameIdentity(s, identity); }))
            continue;
        seen.append(identity);

        const auto match = std::find_if(existing.cbegin(), existing.cend(),
                                        [&](const auto& entry) { return sameIdentity(entry.first, identity); });
        if (match != existing.cend()) {
            if (includingExisting)
                result.append(m_records[match->second]);
            continue;
        }
        if (working.size() >= maximumSources)
            fail(AccessError::tooMany);
        const SourceBookmark record = makeBookmark(url, newRecordID(), now());
        working.append(record);
        result.append(record);
    }
    if (working.size() > m_records.size()) {
        persist(working);
        m_records = working;
    }
    return result;
}

SourceBookmark BookmarkStore::addOrReuse(const QUrl& url, const Validation& validating)
{
    if (!isFileURL(url))
        fail(AccessError::unsupported);
    const QString identity = platform::identityPath(standardPath(url));
    for (const auto& [path, index] : recordIdentities()) {
        if (sameIdentity(path, identity)) {
            if (validating)
                validating(m_records[index]);
            return m_records[index];
        }
    }
    if (m_records.size() >= maximumSources)
        fail(AccessError::tooMany);
    const SourceBookmark record = makeBookmark(url, newRecordID(), now());
    if (validating)
        validating(record);
    QList<SourceBookmark> working = m_records;
    working.append(record);
    persist(working);
    m_records = working;
    return record;
}

QUrl BookmarkStore::activate(const QString& id)
{
    const qsizetype index = indexOf(id);
    if (index < 0)
        fail(AccessError::unknownSource);
    // Renewal replaces m_records; nothing below reads `record` after a renewal.
    const SourceBookmark& record = std::as_const(m_records)[index];

    if (const auto active = m_activeURLs.find(id); active != m_activeURLs.end()) {
        const QUrl url = active->second.url;
        try {
            validate(standardPath(url), record.isFolder);
        } catch (...) {
            // The URL stays active; the item's problem is shown until it is fixed.
            m_issues.insert(id, userDescription(std::current_exception()));
            throw;
        }
        if (m_renewalFailures.contains(id))
            renewBookmark(index, url);
        m_issues.remove(id);
        return url;
    }

    try {
        const FileBookmark::Resolution resolution = FileBookmark::resolve(record.bookmarkData);
        const QUrl url = QUrl::fromLocalFile(resolution.path);
        FileAccess access = FileAccess::start(resolution.path);
        if (!access.isGranted())
            fail(AccessError::permission);
        validate(resolution.path, record.isFolder);
        if (resolution.stale)
            renewBookmark(index, url);
        m_activeURLs.insert_or_assign(id, ActiveAccess {url, std::move(access)});
        m_issues.remove(id);
        return url;
    } catch (...) {
        m_issues.insert(id, userDescription(std::current_exception()));
        throw;
    }
}

QList<AuthorizedSource> BookmarkStore::activateAll()
{
    QList<AuthorizedSource> sources;
    // Activation may renew (and so replace) records; walk the ids taken before it starts.
    QStringList ids;
    for (const SourceBookmark& record : std::as_const(m_records))
        ids.append(record.id);
    for (const QString& id : std::as_const(ids)) {
        try {
            sources.append({id, activate(id)});
        } catch (const std::exception&) {
            // The failure's text is in the issues.
        }
    }
    return sources;
}

bool BookmarkStore::isActive(const QString& id) const
{
    return m_activeURLs.count(id) != 0;
}

void BookmarkStore::stopAccess(const QString& id)
{
    // Destroying the entry closes its descriptor, which ends the access.
    m_activeURLs.erase(id);
}

void BookmarkStore::deactivate(const QString& id)
{
    stopAccess(id);
}

void BookmarkStore::deactivateAll()
{
    m_activeURLs.clear();
}

void BookmarkStore::renewBookmark(qsizetype index, const QUrl& url)
{
    const QString id = m_records[index].id;
    try {
        const QString path = standardPath(url);
        QList<SourceBookmark> working = m_records;
        working[index].bookmarkData = FileBookmark::create(path);
        QString name;
        try {
            name = platform::readFileItemValues(path).name;
        } catch (const std::exception&) {
        }
        working[index].displayName = name.isEmpty() ? lastComponent(path) : name;
        persist(working);
        m_records = working;
        m_renewalFailures.remove(id);
    } catch (const std::exception& error) {
        // Access through the URL already resolved still works for this session.
        qCWarning(lcBookmarks) << "could not renew the bookmark of" << id << ":" << error.what();
        m_renewalFailures.insert(id);
    }
}

void BookmarkStore::remove(const QSet<QString>& ids)
{
    QList<SourceBookmark> working;
    for (const SourceBookmark& record : std::as_const(m_records)) {
        if (!ids.contains(record.id))
            working.append(record);
    }
    persist(working);
    m_records = working;
    for (const QString& id : ids) {
        stopAccess(id);
        m_issues.remove(id);
        m_renewalFailures.remove(id);
    }
}

void BookmarkStore::reauthorize(const QString& id, const QUrl& url)
{
    const qsizetype index = indexOf(id);
    if (index < 0)
        fail(AccessError::unknownSource);
    if (!isFileURL(url))
        fail(AccessError::unsupported);
    const QString identity = platform::identityPath(standardPath(url));
    for (const auto& [path, other] : recordIdentities()) {
        if (other != index && sameIdentity(path, identity))
            fail(AccessError::alreadyShared);
    }
    const SourceBookmark old = m_records[index];
    const SourceBookmark record = makeBookmark(url, id, old.addedAt);
    if (record.isFolder != old.isFolder)
        fail(AccessError::changedKind);
    QList<SourceBookmark> working = m_records;
    working[index] = record;
    persist(working);
    m_records = working;
    stopAccess(id);
    m_issues.remove(id);
    m_renewalFailures.remove(id);
}

} // namespace corvane
