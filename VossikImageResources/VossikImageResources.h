#pragma once

// The maker's icons, compiled into the program: vector icons (SVG) and bitmap templates (PNG),
// handed out as resource paths that QIcon, QImage and QSvgRenderer open directly.

#include <QString>

#include <optional>

namespace vossik {

class VossikImageResources {
public:
    VossikImageResources() = delete;

    // The resource path of the vector icon `name` (".../SVG/<name>.svg"), absent when there is
    // none. Names are plain file names without extension; one with a "/" names nothing.
    static std::optional<QString> vector(const QString& name);
    // The resource path of the bitmap template `name` (".../Templates/<name>.png"), or absent.
    static std::optional<QString> bitmap(const QString& name);
};

// The root of the compiled-in bundle, found once per process. A build without it cannot show
// the framework's icons and stops the program with a fatal message on first use.
QString vossikImageResourcesBundle();

} // namespace vossik
