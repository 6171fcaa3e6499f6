#pragma once

#include <functional>

namespace corvane::platform {

// Whether the system blocks this program's local-network traffic. Linux has no such
// per-program permission, so no probe ever runs here and `onChange` is never called: the
// verdict "denied" cannot arise. The object keeps the shape of a probe (started again on every
// server start and on a discovery retry, cancelled when the server stops) so that its callers
// need no special case.
class LocalNetworkAccessCheck {
public:
    using Handler = std::function<void(bool denied)>;

    // Cancels the current probe, if any, then starts a new one (none, on Linux).
    void start(Handler onChange);
    void cancel();
    bool isProbing() const { return static_cast<bool>(m_onChange); }

private:
    Handler m_onChange;
};

} // namespace corvane::platform
