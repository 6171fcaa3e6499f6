#pragma once

#include "Corvane/library/LibraryNode.h"
#include "Corvane/library/MediaLibraryError.h"

#include <optional>

namespace corvane {

// A saved location matched against the library (MediaLibrary::restoreAll): exactly one of
// `node` and `error` is set, `error` being the failure MediaLibrary::restore would throw.
struct RestoredLocation {
    std::optional<LibraryNode> node;
    std::optional<MediaLibraryError> error;

    bool operator==(const RestoredLocation&) const = default;
};

} // namespace corvane
