#include "Corvane/library/MediaLibrary.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/Utf8Bytes.h"
#include "Corvane/platform/TextServices.h"

#include <QFile>
#include <QStringBuilder>

#include <charconv>

namespace corvane {

MediaLibrary::MediaLibrary() = default;
MediaLibrary::~MediaLibrary() = default;

// ---- Identity and file functions ---------------------------------------------------------

QString MediaLibrary::stableID(const QString& key)
{
    return stableID({QStringView(key)});
}

QString MediaLibrary::stableID(std::initializer_list<QStringView> pieces)
{
    quint64 h1 = 0xcbf29ce484222325ULL;
    quint64 h2 = 0xa0000001101ULL;
    for (const QStringView piece : pieces) {
        forEachUtf8Byte(piece, [&](unsigned char byte) {
            h1 = (h1 ^ byte) * 0x100000001b3ULL;
            h2 = (h2 ^ byte) * 0xc2b2ae3d27d4eb4fULL;
        });
    }
    // "item-" and both values as 16 lower-case hexadecimal digits each.
    QString text(5 + 32, Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : {'i', 't', 'e', 'm', '-'})
        *out++ = QLatin1Char(c);
    for (const quint64 value : {h1, h2}) {
        for (int shift = 60; shift >= 0; shift -= 4)
            *out++ = QLatin1Char("0123456789abcdef"[(value >> shift) & 0xF]);
    }
    return text;
}

QString MediaLibrary::itemID(const QString& sourceID, const QStringList& components)
{
    return stableID(sourceID + QChar(u'\0') + components.join(u'/'));
}

QString MediaLibrary::etag(const struct stat& info)
{
    // Linux device numbers are 64-bit: the whole unsigned value is written, so files on two
    // devices that differ only in the upper bits never share an ETag.
    // "\"device-inode-size-seconds-nanoseconds\"", each in decimal.
    char text[128];
    char* out = text;
    const auto number = [&](auto value, char after) {
        out = std::to_chars(out, text + sizeof text, value).ptr;
        *out++ = after;
    };
    *out++ = '"';
    number(static_cast<uint64_t>(info.st_dev), '-');
    number(static_cast<uint64_t>(info.st_ino), '-');
    number(static_cast<long long>(info.st_size), '-');
    number(static_cast<long long>(info.st_mtim.tv_sec), '-');
    number(static_cast<long>(info.st_mtim.tv_nsec), '"');
    return QString::fromLatin1(text, out - text);
}

std::optional<LibraryNode::Kind> MediaLibrary::listableKind(const struct stat& info)
{
    if (S_ISDIR(info.st_mode))
        return LibraryNode::Kind::folder;
    if (S_ISREG(info.st_mode) && info.st_size >= 0)
        return LibraryNode::Kind::file;
    return std::nullopt;
}

LibraryNode::Kind MediaLibrary::kind(const struct stat& info)
{
    if (S_ISLNK(info.st_mode))
        fail(MediaLibraryError::symbolicLink);
    if (const auto kind = listableKind(info))
        return *kind;
    fail(MediaLibraryError::unavailable);
}

struct stat MediaLibrary::fileInfo(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.contains('\0'))
        fail(MediaLibraryError::unavailable);
    struct stat info {};
    if (::lstat(bytes.constData(), &info) != 0)
        fail(MediaLibraryError::unavailable);
    return info;
}

bool MediaLibrary::safeID(const QString& text)
{
    if (text.isEmpty() || text.size() > 96)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                        || u == u'_' || u == u'-';
        if (!ok)
            return false;
    }
    return true; // all ASCII, so the UTF-8 length equals the number of characters
}

const QMap<QString, QString>& MediaLibrary::mimeTypes()
{
    static const QMap<QString, QString> table = [] {
        QMap<QString, QString> map;
        const auto add = [&map](std::initializer_list<const char*> extensions, const char* mime) {
            for (const char* extension : extensions)
                map.insert(QString::fromLatin1(extension), QString::fromLatin1(mime));
        };
        add({"mp4", "m4v"}, "video/mp4");
        add({"mkv"}, "video/x-matroska");
        add({"mov"}, "video/quicktime");
        add({"avi"}, "video/x-msvideo");
        add({"webm"}, "video/webm");
        add({"mpg", "mpeg", "vob", "m2v"}, "video/mpeg");
        add({"ts", "mts", "m2ts"}, "video/mp2t");
        add({"wmv"}, "video/x-ms-wmv");
        add({"flv"}, "video/x-flv");
        add({"ogv"}, "video/ogg");
        add({"mxf"}, "application/mxf");
        add({"3gp"}, "video/3gpp");
        add({"mp3"}, "audio/mpeg");
        add({"m4a", "alac"}, "audio/mp4");
        add({"aac"}, "audio/aac");
        add({"flac"}, "audio/flac");
        add({"wav"}, "audio/wav");
        add({"aif", "aiff"}, "audio/aiff");
        add({"ogg", "opus"}, "audio/ogg");
        add({"wma"}, "audio/x-ms-wma");
        add({"ac3"}, "audio/ac3");
        add({"dts"}, "audio/vnd.dts");
        add({"ape"}, "audio/x-ape");
        add({"mka"}, "audio/x-matroska");
        add({"jpg", "jpeg"}, "image/jpeg");
        add({"png"}, "image/png");
        add({"gif"}, "image/gif");
        add({"webp"}, "image/webp");
        add({"bmp"}, "image/bmp");
        add({"tif", "tiff"}, "image/tiff");
        add({"heic"}, "image/heic");
        add({"heif"}, "image/heif");
        add({"avif"}, "image/avif");
        return map;
    }();
    return table;
}

bool MediaLibrary::supportsMediaFile(const QString& name)
{
    return mimeTypeOf(platform::pathExtension(name).toLower()) != nullptr;
}

const QString* MediaLibrary::mimeTypeOf(const QString& extension)
{
    if (extension.isEmpty())
        return nullptr;
    const auto found = mimeTypes().constFind(extension);
    return found == mimeTypes().constEnd() ? nullptr : &*found;
}

QString MediaLibrary::route(const QString& id, const QString& name)
{
    QString escaped = platform::percentEncodedPathComponent(name);
    if (escaped.isEmpty())
        escaped = QStringLiteral("media");
    return u"/library/" % id % u'/' % escaped;
}

// ---- State and observers ------------------------------------------------------------------

QList<SharedSource> MediaLibrary::sources() const
{
    Guard guard(m_lock);
    return m_roots;
}

quint32 MediaLibrary::version() const
{
    Guard guard(m_lock);
    return m_currentVersion;
}

bool MediaLibrary::hasSource(const QString& sourceID) const
{
    Guard guard(m_lock);
    for (const SharedSource& root : m_roots) {
        if (root.id == sourceID)
            return true;
    }
    return false;
}

QUuid MediaLibrary::observeChanges(Observer observer)
{
    Guard guard(m_lock);
    const QUuid id = QUuid::createUuid();
    m_observers.insert(id, std::move(observer));
    return id;
}

void MediaLibrary::removeObserver(const QUuid& id)
{
    Guard guard(m_lock);
    m_observers.remove(id);
}

void MediaLibrary::notifyObservers()
{
    QList<Observer> callbacks;
    {
        Guard guard(m_lock);
        callbacks = m_observers.values();
    }
    for (const Observer& callback : callbacks) {
        if (callback)
            callback();
    }
}

} // namespace corvane
