#pragma once

#include "Corvane/common/Error.h"

#include <QString>

namespace corvane {

// The failures of making a prepared copy, in the preparation service's order. Declared here
// because the prepared-copy folder below the service already fails with `noSpace`; the
// service reuses the type. Thrown as Failure<MediaPreparationError>.
enum class MediaPreparationError {
    busy,
    unsupported,
    noSpace,
    storageLimit,
    originalChanged,
    subtitleChanged,
    invalidOutput,
    invalidIndex,
    cancelled,
};

QString sentence(MediaPreparationError error);

} // namespace corvane
