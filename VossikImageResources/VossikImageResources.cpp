/*
 * Turns an icon's name into a path inside the compiled-in bundle. Both public lookups go through
 * one helper, differing in folder and extension, and get a path back only when a file exists
 * there.
 */
#include "VossikImageResources/VossikImageResources.h"

#include <QFileInfo>

namespace vossik {

namespace {

std::optional<QString> resource(const QString& name, const QString& folder, const QString& extension)
{
    // A slash could lead the path out of the chosen folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    const QString path = vossikImageResourcesBundle() + QLatin1Char('/') + folder + QLatin1Char('/') + name + QLatin1Char('.') + extension;
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    return path;
}

} // namespace

std::optional<QString> VossikImageResources::vector(const QString& name)
{
    return resource(name, QStringLiteral("SVG"), QStringLiteral("svg"));
}

std::optional<QString> VossikImageResources::bitmap(const QString& name)
{
    return resource(name, QStringLiteral("Templates"), QStringLiteral("png"));
}

} // namespace vossik
