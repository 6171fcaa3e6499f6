#pragma once

#include "maker-framework/VossikRecommendation.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace vossik {

// The picture of a recommendation. The framework's pictures are PNG files checked byte by
// byte before one is decoded (as PNG only); pictures of the application's resources, or of a
// folder the caller names, are looked up more freely. Every outcome is cached for the process
// (at most 64 entries, emptied whole), and each missing picture is logged once. Main thread
// only.
class VossikRecommendationArtwork {
public:
    VossikRecommendationArtwork() = delete;

    static constexpr qint64 maximumPNGBytes = 2'097'152;
    static constexpr int cacheLimit = 64;

    // The picture, or none when it is missing or unusable. `folder` is a resource folder of
    // the caller's; without one the record's own resources are used: the framework's under
    // `frameworkRoot`, or the application's. Every call returns its own copy.
    static std::optional<QImage> image(const VossikRecommendation& recommendation, const std::optional<QString>& folder = {},
                                       const QString& frameworkRoot = VossikRecommendationResources::root());
    // The picture's file, or none.
    static std::optional<QString> resourcePath(const VossikRecommendation& recommendation, const std::optional<QString>& folder,
                                               const QString& frameworkRoot = VossikRecommendationResources::root());
    // The file's bytes when they pass the framework's PNG checks (size 45 to 2 MiB, signature,
    // IHDR first, an empty IEND last, square 16 to 2048); one bounded read.
    static std::optional<QByteArray> bundledPNGData(const QString& path);
    // The number of files read so far (tests check that the cache answers).
    static int filesRead();
};

} // namespace vossik
