// Shared roots entering and leaving the library, explicit refreshes, and saved locations.
#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/LocalFileURL.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>

namespace corvane {
namespace {

using Kind = LibraryNode::Kind;

constexpr int maximumLocatorComponents = 128;
constexpr int maximumLocatorBytes = 8192;
constexpr int maximumComponentBytes = 255;

void checkLocatorComponents(const QStringList& components)
{
    if (components.size() > maximumLocatorComponents)
        fail(MediaLibraryError::invalidArguments);
    qsizetype total = 0;
    for (const QString& component : components) {
        const QByteArray bytes = component.toUtf8();
        total += bytes.size() + 1;
        if (bytes.isEmpty() || bytes.startsWith('.') || bytes.contains('/') || bytes.contains('\0')
            || bytes.size() > maximumComponentBytes || total > maximumLocatorBytes)
            fail(MediaLibraryError::invalidArguments);
    }
}

} // namespace

std::optional<QString> MediaLibrary::resolvedPath(const QString& path)
{
    // Names that are not valid UTF-8 are refused: they could not be opened again from the text.
    const QByteArray bytes = QFile::encodeName(QDir::cleanPath(path));
    if (bytes.contains('\0'))
        return std::nullopt;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(bytes.constData(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    const QString text = QFile::decodeName(resolved.get());
    if (QFile::encodeName(text) != QByteArray(resolved.get()))
        return std::nullopt;
    return text;
}

std::pair<SharedSource, SourceIdentity> MediaLibrary::checkedSource(const QUrl& url, const QString& id) const
{
    // Only local file URLs name something this computer can open.
    const std::optional<QString> local = localFilePath(url);
    if (!safeID(id) || id == u"0" || !local)
        fail(MediaLibraryError::invalidArguments);
    QString path = *local;
    // The item itself, not what a trailing slash would make lstat follow.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);

    const struct stat given = fileInfo(path);
    if (S_ISLNK(given.st_mode))
        fail(MediaLibraryError::symbolicLink);

    // Standardize ("." and ".." removed), then resolve every link on the way.
    const auto resolved = resolvedPath(path);
    if (!resolved)
        fail(MediaLibraryError::unavailable);
    const struct stat info = fileInfo(*resolved);
    const Kind itemKind = kind(info);
    QString name = resolved->mid(resolved->lastIndexOf(u'/') + 1);
    if (itemKind == Kind::file && !supportsMediaFile(name))
        fail(MediaLibraryError::unsupportedMedia);

    // The given path and the resolved one must be the same file.
    const SourceIdentity identity = SourceIdentity::of(info, itemKind);
    if (!identity.matches(given))
        fail(MediaLibraryError::unavailable);
    if (name.isEmpty())
        name = QStringLiteral("Disk");
    return {SharedSource{id, name, itemKind, QUrl::fromLocalFile(*resolved)}, identity};
}

std::pair<QList<SharedSource>, bool> MediaLibrary::addSelections(const QList<std::pair<QUrl, QString>>& candidates)
{
    Guard guard(m_lock);
    QList<std::pair<SharedSource, SourceIdentity>> accepted;
    QList<SharedSource> answers;
    for (const auto& [url, id] : candidates) {
        const auto [source, identity] = checkedSource(url, id);
        const QString path = source.url.toLocalFile();

        const auto existing = std::find_if(m_roots.cbegin(), m_roots.cend(),
                                           [&](const SharedSource& root) { return root.url.toLocalFile() == path; });
        if (existing != m_roots.cend()) {
            if (m_sourceIdentities.value(existing->id) != identity)
                fail(MediaLibraryError::unavailable);
            answers.append(*existing);
            continue;
        }
        const auto earlier = std::find_if(accepted.cbegin(), accepted.cend(),
                                          [&](const auto& item) { return item.first.url.toLocalFile() == path; });
        if (earlier != accepted.cend()) {
            if (earlier->second != identity)
                fail(MediaLibraryError::unavailable);
            answers.append(earlier->first);
            continue;
        }
        if (m_roots.size() + accepted.size() >= maximumSources)
            fail(MediaLibraryError::tooManyItems);
        const bool idTaken = m_records.contains(id)
                             || std::any_of(accepted.cbegin(), accepted.cend(),
                                            [&id = id](const auto& item) { return item.first.id == id; });
        if (idTaken)
            fail(MediaLibraryError::invalidArguments);
        accepted.append({source, identity});
        answers.append(source);
    }

    for (const auto& [source, identity] : accepted) {
        m_roots.append(source);
        m_sourceIdentities.insert(source.id, identity);
        m_records.insert(source.id, Record{source.id, QStringLiteral("0"), source.id, {}, source.name, source.kind});
    }
    if (!accepted.isEmpty())
        ++m_currentVersion;
    return {answers, !accepted.isEmpty()};
}

SharedSource MediaLibrary::add(const QUrl& url, const QString& id)
{
    std::pair<QList<SharedSource>, bool> result;
    {
        Guard guard(m_lock);
        result = addSelections({{url, id}});
    }
    if (result.second)
        notifyObservers();
    return result.first.constFirst();
}

bool MediaLibrary::remove(const QString& sourceID)
{
    {
        Guard guard(m_lock);
        const auto root = std::find_if(m_roots.cbegin(), m_roots.cend(),
                                       [&](const SharedSource& source) { return source.id == sourceID; });
        if (root == m_roots.cend())
            return false;
        m_roots.erase(root);
        m_sourceIdentities.remove(sourceID);
        m_companionDirectories.remove(sourceID);
        m_records.removeIf([&](const auto& item) { return item.value().sourceID == sourceID; });
        m_attachedSubtitles.removeIf([this](const auto& item) { return !m_records.contains(item.key()); });
        m_preferredSubtitles.removeIf([this](const auto& item) { return !m_records.contains(item.key()); });
        m_subtitleDirectories.clear();
        ++m_currentVersion;
    }
    notifyObservers();
    return true;
}

void MediaLibrary::refreshMetadata()
{
    {
        Guard guard(m_lock);
        ++m_currentVersion;
    }
    notifyObservers();
}

MediaLocator MediaLibrary::locator(const QString& id) const
{
    Guard guard(m_lock);
    const Record record = recordForID(id);
    return MediaLocator{record.sourceID, record.components};
}

MediaLibrary::Record MediaLibrary::restoredLevel(const Record& parent, const QStringList& components, qsizetype count,
                                                 int parentFd, UniqueFd& fd, struct stat& info)
{
    const QString& component = components[count - 1];
    const bool last = count == components.size();
    Record next;
    next.components = components.first(count);
    next.id = itemID(parent.sourceID, next.components);
    next.parentID = parent.id;
    next.sourceID = parent.sourceID;
    next.name = component;
    checkCollision(next);

    fd = UniqueFd(::openat(parentFd, QFile::encodeName(component).constData(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
    if (!fd || ::fstat(fd.get(), &info) != 0)
        fail(MediaLibraryError::unavailable);
    next.kind = kind(info);
    const bool usable = next.kind == Kind::folder || (last && next.kind == Kind::file && supportsMediaFile(component));
    if (!usable)
        fail(MediaLibraryError::notFound);
    registerRecord(next);
    return next;
}

LibraryNode MediaLibrary::restore(const MediaLocator& locator)
{
    Guard guard(m_lock);
    const SharedSource root = sourceForID(locator.sourceID);
    checkLocatorComponents(locator.components);
    const Record rootRecord = recordForID(root.id);
    if (locator.components.isEmpty())
        return node(rootRecord);
    if (rootRecord.kind != Kind::folder)
        fail(MediaLibraryError::notContainer);

    UniqueFd fd = openRecord(rootRecord);
    Record level = rootRecord;
    struct stat info {};
    for (qsizetype count = 1; count <= locator.components.size(); ++count) {
        UniqueFd child;
        level = restoredLevel(level, locator.components, count, fd.get(), child, info);
        fd = std::move(child);
    }
    // The status just read through the walk is the node's: a second walk from the root would
    // only read the same item again.
    return makeNode(level, info);
}

QList<RestoredLocation> MediaLibrary::restoreAll(const QList<MediaLocator>& locators)
{
    Guard guard(m_lock);
    QList<RestoredLocation> results(locators.size());
    const auto attempt = [&results](qsizetype index, auto&& step) {
        try {
            step();
        } catch (const Failure<MediaLibraryError>& failure) {
            results[index] = RestoredLocation{std::nullopt, failure.code()};
        }
    };

    // The checks restore() makes before it walks; a root itself is read as restore() reads it.
    QList<qsizetype> walks;
    for (qsizetype index = 0; index < locators.size(); ++index) {
        attempt(index, [&] {
            const MediaLocator& locator = locators[index];
            const SharedSource root = sourceForID(locator.sourceID);
            checkLocatorComponents(locator.components);
            const Record rootRecord = recordForID(root.id);
            if (locator.components.isEmpty()) {
                results[index].node = node(rootRecord);
                return;
            }
            if (rootRecord.kind != Kind::folder)
                fail(MediaLibraryError::notContainer);
            walks.append(index);
        });
    }
    // Folder by folder, in path order: the folders of the current one's path stay open, so
    // each folder is opened once however many files below it are restored.
    std::stable_sort(walks.begin(), walks.end(), [&locators](qsizetype a, qsizetype b) {
        const MediaLocator& x = locators[a];
        const MediaLocator& y = locators[b];
        if (x.sourceID != y.sourceID)
            return x.sourceID < y.sourceID;
        return std::lexicographical_compare(x.components.cbegin(), x.components.cend() - 1, y.components.cbegin(),
                                            y.components.cend() - 1);
    });

    // One open folder of the current path: the root, then one level per component. A level
    // that failed holds the failure every location below it meets.
    struct Level {
        QString name;
        Record record;
        UniqueFd fd;
        std::optional<MediaLibraryError> error;
    };
    std::vector<Level> path;
    const auto openLevel = [](Level& level, auto&& step) {
        try {
            step();
        } catch (const Failure<MediaLibraryError>& failure) {
            level.error = failure.code();
        }
    };
    for (const qsizetype index : std::as_const(walks)) {
        const MediaLocator& locator = locators[index];
        const qsizetype depth = locator.components.size() - 1; // folders below the root
        if (path.empty() || path.front().record.sourceID != locator.sourceID) {
            path.clear();
            Level root;
            root.record.sourceID = locator.sourceID;
            openLevel(root, [&] {
                root.record = recordForID(locator.sourceID);
                root.fd = openRecord(root.record);
            });
            path.push_back(std::move(root));
        }
        qsizetype kept = 0;
        while (kept < depth && kept + 1 < qsizetype(path.size()) && path[kept + 1].name == locator.components[kept])
            ++kept;
        path.erase(path.begin() + kept + 1, path.end());
        while (qsizetype(path.size()) <= depth) {
            const Level& parent = path.back();
            Level next;
            next.name = locator.components[path.size() - 1];
            next.error = parent.error;
            if (!next.error) {
                struct stat info {};
                openLevel(next, [&] {
                    next.record = restoredLevel(parent.record, locator.components, path.size(), parent.fd.get(),
                                                next.fd, info);
                });
            }
            path.push_back(std::move(next));
        }
        const Level& folder = path.back();
        if (folder.error) {
            results[index].error = folder.error;
            continue;
        }
        attempt(index, [&] {
            UniqueFd fd;
            struct stat info {};
            const Record file = restoredLevel(folder.record, locator.components, locator.components.size(),
                                              folder.fd.get(), fd, info);
            results[index].node = makeNode(file, info);
        });
    }
    return results;
}

} // namespace corvane
