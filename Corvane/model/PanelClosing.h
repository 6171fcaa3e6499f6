#pragma once

#include <stop_token>

namespace corvane {

// The open panels an operation shows while it holds the gate: each is given a token, and
// closeAll() (once shutdown begins) closes every one of them as cancelled, so quitting never
// waits on a question nobody answers. Closing is for good.
class PanelClosing {
public:
    std::stop_token token() const { return m_source.get_token(); }
    void closeAll() { m_source.request_stop(); }
    bool closed() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
};

} // namespace corvane
