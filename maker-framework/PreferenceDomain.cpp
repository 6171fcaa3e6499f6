#include "maker-framework/PreferenceDomain.h"

#include "maker-framework/PrivateFiles.h"
#include "maker-framework/PropertyList.h"
#include "maker-framework/VossikDiagnostics.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace vossik {
namespace {

QString homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (home.startsWith(QLatin1Char('/')))
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return QFile::decodeName(entry->pw_dir);
    return QDir::rootPath();
}

QString describe(const std::system_error& error)
{
    return QString::fromLocal8Bit(error.what());
}

} // namespace

// Holds the domain's file lock from the re-read through the read-back (and the restore).
class PreferenceDomain::Session {
public:
    explicit Session(const PreferenceDomain& domain)
        : m_folder(files::openFolderMakingIt(domain.m_folder))
        , m_lock(files::openLockFileAt(m_folder.get(), domain.m_fileName + ".lock"))
    {
        while (::flock(m_lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "lock preference file");
        }
    }

    int folder() const { return m_folder.get(); }

private:
    files::FileDescriptor m_folder;
    files::FileDescriptor m_lock; // closing it releases the lock
};

QString PreferenceDomain::defaultFolder()
{
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configured.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(configured);
    return QDir::cleanPath(homeFolder() + QStringLiteral("/.config"));
}

PreferenceDomain::PreferenceDomain(QString identifier, QString folder)
    : m_identifier(std::move(identifier))
    , m_folder(folder.isEmpty() ? defaultFolder() : QDir::cleanPath(folder))
    , m_fileName(QFile::encodeName(m_identifier) + ".plist")
{
    static const QRegularExpression allowed(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]*")));
    if (!allowed.match(m_identifier).hasMatch())
        throw std::invalid_argument("preference domain identifier is not a plain file name");
    if (!m_folder.startsWith(QLatin1Char('/')))
        throw std::invalid_argument("preference folder is not an absolute path");
}

PreferenceDomain::PreferenceDomain(QString identifier, InMemory memory)
    : m_identifier(std::move(identifier)), m_memory(std::move(memory.values))
{
}

QString PreferenceDomain::filePath() const
{
    return isInMemory() ? QString() : m_folder + QLatin1Char('/') + QFile::decodeName(m_fileName);
}

void PreferenceDomain::noteProblemLocked(const QString& problem) const
{
    // A broken file would otherwise add a line on every read.
    if (problem == m_lastProblem)
        return;
    m_lastProblem = problem;
    VossikDiagnostics::shared().record(problem);
}

PreferenceDomain::Loaded PreferenceDomain::loadLocked() const
{
    if (m_memory)
        return {true, *m_memory};
    try {
        files::FileDescriptor folder(::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            if (errno == ENOENT)
                return {true, {}};
            throw std::system_error(errno, std::generic_category(), "open preference folder");
        }
        const std::optional<QByteArray> bytes = files::readFileAt(folder.get(), m_fileName, maximumFileSize);
        if (!bytes || bytes->isEmpty())
            return {true, {}};
        if (m_cacheValid && *bytes == m_cachedBytes)
            return {true, m_cachedValues};
        const QVariant parsed = plist::fromXML(*bytes, maximumFileSize);
        if (parsed.typeId() != QMetaType::QVariantMap)
            throw PropertyListError(QStringLiteral("the top level is not a dictionary"));
        m_cachedBytes = *bytes;
        m_cachedValues = parsed.toMap();
        m_cacheValid = true;
        m_lastProblem.clear();
        return {true, m_cachedValues};
    } catch (const std::system_error& error) {
        noteProblemLocked(QStringLiteral("The preference file %1 could not be read: %2.").arg(filePath(), describe(error)));
    } catch (const PropertyListError& error) {
        noteProblemLocked(QStringLiteral("The preference file %1 is not a readable property list: %2.").arg(filePath(), error.detail()));
    }
    m_cacheValid = false;
    return {false, {}};
}

QVariant PreferenceDomain::value(const QString& key) const
{
    const std::lock_guard guard(m_mutex);
    return loadLocked().values.value(key);
}

std::optional<QVariantMap> PreferenceDomain::values(const QStringList& keys) const
{
    const std::lock_guard guard(m_mutex);
    const Loaded loaded = loadLocked();
    if (!loaded.readable)
        return std::nullopt;
    QVariantMap result;
    for (const QString& key : keys) {
        const auto it = loaded.values.constFind(key);
        if (it != loaded.values.constEnd())
            result.insert(key, it.value());
    }
    return result;
}

std::optional<QVariantMap> PreferenceDomain::allValues() const
{
    const std::lock_guard guard(m_mutex);
    Loaded loaded = loadLocked();
    if (!loaded.readable)
        return std::nullopt;
    return std::move(loaded.values);
}

bool PreferenceDomain::synchronize()
{
    const std::lock_guard guard(m_mutex);
    m_cacheValid = false;
    return loadLocked().readable;
}

void PreferenceDomain::setAfterWriteHook(std::function<void()> hook)
{
    const std::lock_guard guard(m_mutex);
    m_afterWriteHook = std::move(hook);
}

PreferenceDomain::WriteResult PreferenceDomain::apply(const QVariantMap& changes)
{
    QVariantMap wanted;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.key().isEmpty())
            return WriteResult::refused;
        if (!it.value().isValid()) {
            wanted.insert(it.key(), QVariant());
            continue;
        }
        if (!plist::isStorable(it.value()))
            return WriteResult::refused;
        wanted.insert(it.key(), plist::normalized(it.value()));
    }

    const std::lock_guard guard(m_mutex);
    std::optional<Session> session;
    if (!m_memory) {
        try {
            session.emplace(*this);
        } catch (const std::system_error& error) {
            VossikDiagnostics::shared().record(
                QStringLiteral("The preference file %1 could not be locked: %2.").arg(filePath(), describe(error)));
            return WriteResult::failed;
        }
    }

    // Under the lock, the file as it is now is the base of the batch.
    Loaded current = loadLocked();
    if (!current.readable) {
        if (m_memory || !QFile::exists(filePath()))
            return WriteResult::failed;
        // An unreadable file would be replaced by the batch; keep its bytes beside it.
        const QByteArray aside = m_fileName + ".unreadable";
        if (::renameat(session->folder(), m_fileName.constData(), session->folder(), aside.constData()) != 0) {
            VossikDiagnostics::shared().record(QStringLiteral("The unreadable preference file %1 could not be set aside: %2.")
                                                   .arg(filePath(), QString::fromLocal8Bit(std::strerror(errno))));
            return WriteResult::failed;
        }
        VossikDiagnostics::shared().record(
            QStringLiteral("The unreadable preference file %1 was kept as %2.").arg(filePath(), QFile::decodeName(aside)));
        current = {true, {}};
    }

    QVariantMap kept;
    QVariantMap snapshot;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        const QVariant old = current.values.value(it.key());
        if (plist::equal(it.value(), old))
            continue;
        kept.insert(it.key(), it.value());
        snapshot.insert(it.key(), old);
    }
    if (kept.isEmpty())
        return WriteResult::unchanged;

    const auto withChanges = [](QVariantMap base, const QVariantMap& delta) {
        for (auto it = delta.begin(); it != delta.end(); ++it) {
            if (it.value().isValid())
                base.insert(it.key(), it.value());
            else
                base.remove(it.key());
        }
        return base;
    };
    const auto store = [&](const QVariantMap& values) {
        if (m_memory) {
            m_memory = values;
            return true;
        }
        m_cacheValid = false;
        try {
            files::writeFileAtomicallyAt(session->folder(), m_fileName, plist::toXML(values), 0600);
            return true;
        } catch (const std::system_error& error) {
            VossikDiagnostics::shared().record(
                QStringLiteral("The preference file %1 could not be written: %2.").arg(filePath(), describe(error)));
            return false;
        }
    };

    bool verified = store(withChanges(current.values, kept));
    if (verified && m_afterWriteHook)
        m_afterWriteHook();
    Loaded readBack;
    if (verified) {
        m_cacheValid = false;
        readBack = loadLocked();
        verified = readBack.readable;
        for (auto it = kept.begin(); verified && it != kept.end(); ++it)
            verified = plist::equal(it.value(), readBack.values.value(it.key()));
    }
    if (verified)
        return WriteResult::written;

    // Put back only the keys that still hold what we wrote: another value there is newer
    // than ours and stays.
    m_cacheValid = false;
    readBack = loadLocked();
    if (readBack.readable) {
        QVariantMap restore;
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (plist::equal(it.value(), readBack.values.value(it.key())))
                restore.insert(it.key(), snapshot.value(it.key()));
        }
        if (!restore.isEmpty())
            store(withChanges(readBack.values, restore));
    }
    return WriteResult::failed;
}

} // namespace vossik
