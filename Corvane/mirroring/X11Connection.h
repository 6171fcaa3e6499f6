#pragma once

// The X11 backend's own helpers: one connection to the X server, property questions, and
// what the server reports of its monitors (RandR, names from EDID) and of the window manager's
// client windows (EWMH).

#include "Corvane/mirroring/MirrorSource.h"

#include <QByteArray>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::x11 {

template <typename T>
struct FreeDeleter {
    void operator()(T* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One connection to the X server; throws the backend's sentence when it cannot be opened.
class Connection {
public:
    explicit Connection(const QString& display);
    ~Connection() { xcb_disconnect(m_connection); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return m_connection; }
    xcb_screen_t* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }
    bool broken() const { return xcb_connection_has_error(m_connection) != 0; }

    bool hasExtension(xcb_extension_t* extension) const
    {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection, extension);
        return data && data->present;
    }

    std::vector<xcb_atom_t> atoms(std::initializer_list<const char*> names) const
    {
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const char* name : names)
            cookies.push_back(xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name));
        std::vector<xcb_atom_t> result;
        for (const auto cookie : cookies) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookie, nullptr));
            result.push_back(reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE));
        }
        return result;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// Asks for a window's property (read with property()); its answer is freed with it.
xcb_get_property_cookie_t askProperty(const Connection& x, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                      uint32_t longs = 1024);
Reply<xcb_get_property_reply_t> property(const Connection& x, xcb_get_property_cookie_t cookie);
QByteArray bytes(const xcb_get_property_reply_t* reply); // an 8-bit property's bytes
// The RandR monitors (one of the whole screen without RandR) and where one of them is now.
std::vector<MirrorDisplayFacts> monitors(const Connection& x);
std::optional<QRect> monitorGeometry(const Connection& x, quint32 id);
// The atoms of `Atom`, in its order.
std::vector<xcb_atom_t> windowAtoms(const Connection& x);
bool isHidden(const Connection& x, const std::vector<xcb_atom_t>& atom, xcb_window_t window);
// The window manager's client windows, every question sent before the first answer is read.
std::vector<MirrorWindowFacts> windows(const Connection& x);

// A 16- or 32-bit property's values.
template <typename T>
std::vector<T> values(const xcb_get_property_reply_t* reply)
{
    if (!reply || reply->format != sizeof(T) * 8)
        return {};
    const auto* data = static_cast<const T*>(xcb_get_property_value(reply));
    return std::vector<T>(data, data + xcb_get_property_value_length(reply) / int(sizeof(T)));
}

// The window manager's atoms the listing and the capture ask for (windowAtoms()).
enum Atom {
    clientList,
    currentDesktop,
    wmName,
    utf8String,
    wmPid,
    wmWindowType,
    typeNormal,
    wmDesktop,
    wmState,
    stateHidden,
    atomCount
};

} // namespace corvane::x11
