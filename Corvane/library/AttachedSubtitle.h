#pragma once

#include <QString>

namespace corvane {

// One subtitle file attached by hand to a video.
struct AttachedSubtitle {
    QString id;
};

} // namespace corvane
