#include "Corvane/platform/LocalNetworkAccessCheck.h"

namespace corvane::platform {

void LocalNetworkAccessCheck::start(Handler onChange)
{
    cancel();
    // No permission to watch on Linux: the handler is dropped unused.
    (void)onChange;
}

void LocalNetworkAccessCheck::cancel()
{
    m_onChange = nullptr;
}

} // namespace corvane::platform
