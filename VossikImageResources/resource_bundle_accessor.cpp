// Finds the image bundle among the program's compiled-in resources, once per process.

#include "VossikImageResources/VossikImageResources.h"

#include <QFileInfo>
#include <QtGlobal>

namespace vossik {

QString vossikImageResourcesBundle()
{
    // A function-local static is made exactly once, also when threads ask at the same time.
    static const QString bundle = [] {
        const QString root = QStringLiteral(":/VossikImageResources_VossikImageResources.bundle");
        if (!QFileInfo(root).isDir())
            qFatal("unable to find bundle named VossikImageResources_VossikImageResources");
        return root;
    }();
    return bundle;
}

} // namespace vossik
