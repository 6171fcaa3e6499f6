/*
 * Finds, checks, decodes and caches the picture that belongs to a recommendation. image() builds a
 * key and answers from the cache where it can; otherwise load() looks the file up with
 * resourcePath() and decodes it. Pictures from the framework must pass bundledPNGData() and have
 * no fallback, while those of the application or of a caller's folder may be in other formats. The
 * cache, the set of reported keys and the read counter are static and unlocked, which is why calls
 * must stay on one thread.
 */
#include "maker-framework/ui/VossikRecommendationArtwork.h"

#include "maker-framework/VossikDiagnostics.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QSet>

namespace vossik {
namespace {

// The process's cache and the keys already reported missing; main thread only.
QHash<QString, std::optional<QImage>>& cache()
{
    // An entry without an image records a failed lookup, so a missing picture is not searched for
    // again while the entry stays.
    static QHash<QString, std::optional<QImage>> images;
    return images;
}

QSet<QString>& reportedMissing()
{
    // Kept apart from the cache, because emptying the cache must not cause the same picture to be
    // logged again.
    static QSet<QString> keys;
    return keys;
}

int s_filesRead = 0;

// True when the strict rules apply. A folder named by the caller switches them off even for a
// recommendation whose pictures are the framework's.
bool isFrameworkLookup(const VossikRecommendation& recommendation, const std::optional<QString>& folder)
{
    return !folder && recommendation.artworkBundle() == VossikRecommendationArtworkBundle::vossikKit;
}

QString chosenFolder(const VossikRecommendation& recommendation, const std::optional<QString>& folder, const QString& frameworkRoot)
{
    if (folder)
        return *folder;
    return recommendation.artworkBundle() == VossikRecommendationArtworkBundle::vossikKit ? frameworkRoot
                                                                                         : VossikRecommendationResources::applicationRoot();
}

std::optional<QImage> decode(QIODevice* device, const QByteArray& format)
{
    QImageReader reader(device, format);
    // With a format given, the reader could still fall back to another decoder that recognises the
    // content; this turns that off.
    if (!format.isEmpty())
        reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    return image;
}

std::optional<QImage> decodeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    ++s_filesRead;
    return decode(&file, {});
}

std::optional<QImage> load(const VossikRecommendation& recommendation, const std::optional<QString>& folder,
                           const QString& frameworkRoot)
{
    const std::optional<QString> path = VossikRecommendationArtwork::resourcePath(recommendation, folder, frameworkRoot);
    if (isFrameworkLookup(recommendation, folder)) {
        if (!path)
            return std::nullopt;
        std::optional<QByteArray> bytes = VossikRecommendationArtwork::bundledPNGData(*path);
        if (!bytes)
            return std::nullopt;
        // QBuffer reads from the array without owning it, so `bytes` has to stay alive until
        // decode() returns.
        QBuffer buffer(&*bytes);
        buffer.open(QIODevice::ReadOnly);
        // Only the PNG decoder ever sees the framework's pictures.
        return decode(&buffer, "png");
    }
    if (path)
        if (auto image = decodeFile(*path))
            return image;
    const QString resourceFolder = chosenFolder(recommendation, folder, frameworkRoot);
    // Covers a file without an extension: for the name "icon", resourcePath() tries "icon.png" and
    // the other endings, but not plain "icon".
    const QString exact = resourceFolder + QLatin1Char('/') + recommendation.imageResourceName();
    return QFileInfo(exact).isFile() ? decodeFile(exact) : std::nullopt;
}

} // namespace

int VossikRecommendationArtwork::filesRead()
{
    return s_filesRead;
}

std::optional<QImage> VossikRecommendationArtwork::image(const VossikRecommendation& recommendation,
                                                         const std::optional<QString>& folder, const QString& frameworkRoot)
{
    const bool framework = isFrameworkLookup(recommendation, folder);
    // The middle part keeps the two sets of rules apart, as the same folder and name can give
    // different results under each. Folder "/a" and name "icon" give "/a|custom|icon".
    const QString key = chosenFolder(recommendation, folder, frameworkRoot)
        + (framework ? QStringLiteral("|Recommendations|") : QStringLiteral("|custom|")) + recommendation.imageResourceName();
    auto& images = cache();
    if (const auto found = images.constFind(key); found != images.constEnd())
        return *found;

    std::optional<QImage> loaded = load(recommendation, folder, frameworkRoot);
    if (!loaded && !reportedMissing().contains(key)) {
        reportedMissing().insert(key);
        VossikDiagnostics::shared().record(QStringLiteral("A bundled Vossik recommendation image is unavailable: ")
                                           + recommendation.imageResourceName() + QLatin1Char('.'));
    }
    // Tested before the insertion, so the hash never exceeds 64 entries: with 64 present it is
    // emptied and the new entry is then the only one.
    if (images.size() >= cacheLimit)
        images.clear();
    images.insert(key, loaded);
    // QImage copies share their pixels until one is changed, so the cached picture never
    // changes through a caller's copy.
    return loaded;
}

std::optional<QString> VossikRecommendationArtwork::resourcePath(const VossikRecommendation& recommendation,
                                                                 const std::optional<QString>& folder, const QString& frameworkRoot)
{
    const QString name = recommendation.imageResourceName();
    if (isFrameworkLookup(recommendation, folder)) {
        // The name is taken literally: "icon.png" is looked for as "icon.png.png".
        const QString path = frameworkRoot + QStringLiteral("/Recommendations/") + name + QStringLiteral(".png");
        return QFileInfo(path).isFile() ? std::optional(path) : std::nullopt;
    }
    const QString base = chosenFolder(recommendation, folder, frameworkRoot) + QLatin1Char('/');
    const QFileInfo named(name);
    // A name with both a base and a suffix is taken as complete, so "logo.v2" gets no extension
    // added. A name such as ".png" has an empty base and goes to the list below.
    if (!named.suffix().isEmpty() && !named.completeBaseName().isEmpty()) {
        const QString path = base + name;
        return QFileInfo(path).isFile() ? std::optional(path) : std::nullopt;
    }
    // The order decides when several files exist. Existence alone ends the search; no file is
    // opened here.
    for (const char* extension : {"png", "pdf", "icns", "jpg", "jpeg", "tiff", "tif", "heic"}) {
        const QString path = base + name + QLatin1Char('.') + QLatin1String(extension);
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

std::optional<QByteArray> VossikRecommendationArtwork::bundledPNGData(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    ++s_filesRead;
    // One byte more than allowed is asked for, so an oversized file shows itself: it yields
    // 2097153 bytes and is refused without being read whole.
    const QByteArray bytes = file.read(maximumPNGBytes + 1);
    // 45 is the sum of the signature (8), the IHDR chunk (25) and an empty IEND chunk (12). The
    // lower limit also keeps the reads at offsets 16 to 23 inside the array.
    if (file.error() != QFileDevice::NoError || bytes.size() < 45 || bytes.size() > maximumPNGBytes)
        return std::nullopt;
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    // The lengths are written out because this literal and the next contain zero bytes, at which a
    // plain C string would end.
    static const QByteArray header("\x00\x00\x00\x0dIHDR", 8);
    static const QByteArray end("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
    if (!bytes.startsWith(signature) || bytes.mid(8, 8) != header || !bytes.endsWith(end))
        return std::nullopt;
    // PNG stores numbers with the highest byte first, so 00 00 02 00 gives 512. The casts to
    // quint8 stop bytes from 0x80 up from being sign-extended.
    const auto bigEndian = [&](int at) {
        return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16) | (quint32(quint8(bytes[at + 2])) << 8)
            | quint32(quint8(bytes[at + 3]));
    };
    const quint32 width = bigEndian(16);
    const quint32 height = bigEndian(20);
    // Judged from the header alone, before a decoder allocates memory for the pixels.
    if (width != height || width < 16 || width > 2048)
        return std::nullopt;
    return bytes;
}

} // namespace vossik
