#pragma once

#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/ResolvedMedia.h"

#include <utility>

namespace corvane {

// An open, read-only descriptor of a resolved file. The object owns the descriptor and
// closes it when it goes away; readers use positioned reads on descriptor(), never the path.
class OpenMediaFile {
public:
    OpenMediaFile(UniqueFd descriptor, ResolvedMedia media)
        : m_descriptor(std::move(descriptor)), m_media(std::move(media)) {}
    OpenMediaFile(OpenMediaFile&&) noexcept = default;
    OpenMediaFile& operator=(OpenMediaFile&&) noexcept = default;

    int descriptor() const { return m_descriptor.get(); }
    const ResolvedMedia& media() const { return m_media; }

private:
    UniqueFd m_descriptor;
    ResolvedMedia m_media;
};

} // namespace corvane
