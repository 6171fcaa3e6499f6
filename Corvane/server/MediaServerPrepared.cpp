// The prepared-copy registry: one entry per library item whose copy (a remux with the seek
// index in front, made by the preparation service) the server presents in place of the
// library file while the entry is valid. Staleness is found lazily, by the next validation.

#include "Corvane/server/MediaServer.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/PreparedStorageDirectory.h"
#include "Corvane/server/MediaRoutes.h"
#include "Corvane/server/UPnP.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>

namespace corvane {

namespace {

Q_LOGGING_CATEGORY(lcPrepared, "com.vossikhq.corvane.http.prepared", QtInfoMsg)

// Every open of a copy: read-only, never blocking on a special file, never following a link,
// never inherited by a child process.
constexpr int copyOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse(const char* why)
{
    qCInfo(lcPrepared) << "prepared copy refused:" << why;
    fail(MediaLibraryError::unavailable);
}

bool allowedMIME(const QString& mime)
{
    return std::any_of(std::begin(PreparedEntry::mimeTypes), std::end(PreparedEntry::mimeTypes),
                       [&](const char* allowed) { return mime == QLatin1String(allowed); });
}

// The copy's node: the library file's place in the tree with the copy's own facts.
LibraryNode copyNode(const LibraryNode& original, const QString& revision, const QString& mime, qint64 size)
{
    LibraryNode node = original;
    node.name = MediaRoutes::preparedName(original.name, mime);
    node.kind = LibraryNode::Kind::file;
    node.size = size;
    node.mime = mime;
    node.route = MediaRoutes::preparedRoute(original.id, revision, node.name);
    node.childCount.reset();
    return node;
}

} // namespace

void MediaServer::setPreparedStorageBase(const QString& base)
{
    std::lock_guard guard(m_lock);
    m_preparedStorageBase = base;
}

void MediaServer::registerPrepared(const QString& id, const QString& originalETag, const QUrl& url, const QString& mime,
                                   std::optional<double> durationSeconds,
                                   std::shared_ptr<PreparedCopyProtection> protection,
                                   const std::optional<QString>& subtitleSignature,
                                   const std::optional<QString>& verifiedOutputETag)
{
    const ResolvedMedia original = m_library.resolveFile(id);
    if (original.etag != originalETag)
        refuse("the library file changed since the copy was started");
    if (!url.isLocalFile())
        refuse("not a file URL");
    if (!allowedMIME(mime))
        refuse("not an MP4 or Matroska type");
    if (subtitleSignature && m_library.subtitleSignature(id) != *subtitleSignature)
        refuse("the chosen subtitle changed");

    // Only copies inside our own prepared-copy folder: a private folder of ours, so nobody
    // else can have put a file or a link there.
    std::optional<QString> configuredBase;
    {
        std::lock_guard guard(m_lock);
        configuredBase = m_preparedStorageBase;
    }
    const QString base = QFileInfo(configuredBase.value_or(PreparedStorageDirectory::chooseBase())).canonicalFilePath();
    const QString given = url.toLocalFile();
    const QString resolved = QFileInfo(given).canonicalFilePath();
    if (base.isEmpty() || resolved.isEmpty() || !resolved.startsWith(base + u'/'))
        refuse("outside the prepared-copy folder");

    struct stat linkInfo {};
    if (::lstat(QFile::encodeName(given).constData(), &linkInfo) != 0 || !S_ISREG(linkInfo.st_mode))
        refuse("not a regular file (or a symbolic link)");
    const UniqueFd fd(::open(QFile::encodeName(resolved).constData(), copyOpenFlags));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1)
        refuse("cannot be opened, or empty");
    const QString copyETag = MediaLibrary::etag(info);
    if (verifiedOutputETag && copyETag != *verifiedOutputETag)
        refuse("not the file that was verified");

    PreparedEntry entry;
    entry.originalETag = originalETag;
    entry.revision = MediaRoutes::preparedRevision(originalETag, copyETag);
    entry.media = MediaLibrary::resolvedMedia(copyNode(original.node, entry.revision, mime, qint64(info.st_size)),
                                              QUrl::fromLocalFile(resolved), info);
    if (durationSeconds && UPnP::duration(*durationSeconds))
        entry.durationSeconds = durationSeconds;
    entry.protection = std::move(protection);
    entry.subtitleSignature = subtitleSignature;
    {
        std::lock_guard guard(m_lock);
        m_prepared.insert(id, std::move(entry));
    }
    // Browsing clients see a new update id, so they list the copy.
    m_library.refreshMetadata();
}

void MediaServer::unregisterPrepared(const std::optional<QString>& id, const std::optional<QUrl>& matchingURL)
{
    bool removed = false;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_prepared.begin(); it != m_prepared.end();) {
            const bool idMatches = !id || it.key() == *id;
            const bool urlMatches = !matchingURL || it->media.url == *matchingURL;
            if (idMatches && urlMatches) {
                it = m_prepared.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    if (removed)
        m_library.refreshMetadata();
}

std::optional<PreparedEntry> MediaServer::validPrepared(const ResolvedMedia& media)
{
    std::optional<PreparedEntry> entry;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_prepared.constFind(media.node.id);
        if (it == m_prepared.constEnd())
            return std::nullopt;
        entry = *it;
    }

    bool valid = entry->originalETag == media.etag && (!entry->protection || !entry->protection->isRetired());
    if (valid && entry->subtitleSignature) {
        try {
            valid = m_library.subtitleSignature(media.node.id) == *entry->subtitleSignature;
        } catch (const std::exception&) {
            valid = false;
        }
    }
    if (valid) {
        try {
            (void)openPrepared(*entry);
        } catch (const Failure<MediaLibraryError>&) {
            valid = false;
        }
    }
    if (valid)
        return entry;

    // A newer registration made meanwhile stays.
    std::lock_guard guard(m_lock);
    const auto it = m_prepared.constFind(media.node.id);
    if (it != m_prepared.constEnd() && it->revision == entry->revision)
        m_prepared.erase(it);
    return std::nullopt;
}

OpenMediaFile MediaServer::openPrepared(const PreparedEntry& entry)
{
    UniqueFd fd(::open(QFile::encodeName(entry.media.url.toLocalFile()).constData(), copyOpenFlags));
    struct stat info {};
    // Any change of size, modification time, device or inode since registration fails.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || MediaLibrary::etag(info) != entry.media.etag)
        fail(MediaLibraryError::unavailable);
    return OpenMediaFile(std::move(fd), entry.media);
}

LibraryNode MediaServer::representation(const LibraryNode& node)
{
    if (node.kind == LibraryNode::Kind::folder)
        return node;
    {
        std::lock_guard guard(m_lock);
        if (!m_prepared.contains(node.id))
            return node; // no file access for items without a copy
    }
    try {
        if (const auto entry = validPrepared(m_library.resolveFile(node.id)))
            return entry->media.node;
    } catch (const Failure<MediaLibraryError>&) {
    }
    return node;
}

void MediaServer::pruneRegistries(const QSet<QString>& sourceIDs)
{
    std::lock_guard guard(m_lock);
    m_prepared.removeIf([&](const auto& entry) { return !sourceIDs.contains(entry.value().media.node.sourceID); });
    m_queues.removeIf([&](const auto& entry) {
        const QList<QueueItem>& items = entry.value().items;
        return !std::all_of(items.begin(), items.end(),
                            [&](const QueueItem& item) { return sourceIDs.contains(item.node.sourceID); });
    });
    m_queueOrder.removeIf([&](const QString& queueID) { return !m_queues.contains(queueID); });
}

} // namespace corvane
