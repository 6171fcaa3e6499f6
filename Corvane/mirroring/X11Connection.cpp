/*
 * Opens the connection to the X server and turns its replies into facts about monitors and client
 * windows. Questions and answers are split: askProperty() sends a request and returns a cookie,
 * property() waits for the reply, and bytes() or values() check its format and copy the data out,
 * giving an empty result for a null reply. monitors() reads RandR and falls back to the whole
 * screen; monitorGeometry() searches that same list by id. windows() sends its questions in one
 * batch and finds its atoms by their position in the list from windowAtoms().
 */
#include "Corvane/mirroring/X11Connection.h"

#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/X11MirrorCapture.h"

#include <QLoggingCategory>

#include <xcb/randr.h>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(x11CaptureLog)

namespace corvane::x11 {

Connection::Connection(const QString& display)
{
    int screenNumber = 0;
    const QByteArray name = display.toLocal8Bit();
    // A null name makes xcb_connect() read DISPLAY itself. The number after the dot comes back in
    // screenNumber: ":0.1" gives 1.
    m_connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        qCWarning(x11CaptureLog) << "cannot connect to X display" << (name.isEmpty() ? qgetenv("DISPLAY") : name);
        // A failed xcb_connect() still returns an object that has to be released, and the
        // destructor does not run when the constructor throws.
        if (m_connection)
            xcb_disconnect(m_connection);
        throw MirrorCaptureError(X11MirrorCapture::displayUnavailableText);
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // The setup lists the screens in order, so screen 1 is one step from the first.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    m_screen = screens.data;
}


// Only queues the request; nothing waits here. The length counts 32-bit units, so the default of
// 1024 reads at most 4096 bytes and a longer value is cut there. Unless `type` is XCB_ATOM_ANY, a
// property stored with another type comes back without its value.
xcb_get_property_cookie_t askProperty(const Connection& x, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                      uint32_t longs)
{
    return xcb_get_property(x.get(), 0, window, property, type, 0, longs);
}

// Blocks until the answer is there. Errors are dropped, so a window that has since been destroyed
// gives a null reply, which bytes() and values() treat like a missing property.
Reply<xcb_get_property_reply_t> property(const Connection& x, xcb_get_property_cookie_t cookie)
{
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(x.get(), cookie, nullptr));
}


QByteArray bytes(const xcb_get_property_reply_t* reply)
{
    // A missing property has format 0 and ends here too. The result below is a copy and outlives
    // the reply.
    if (!reply || reply->format != 8)
        return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
}

namespace {

// The monitor name in an EDID block (display descriptor 0xFC), or empty.
QString edidName(const QByteArray& edid)
{
    if (edid.size() < 128)
        return {};
    // Four descriptors of 18 bytes each, at 54, 72, 90 and 108; the last ends at 126, within the
    // 128 bytes checked above.
    for (int offset = 54; offset + 18 <= 126; offset += 18) {
        const auto* d = reinterpret_cast<const unsigned char*>(edid.constData() + offset);
        // Three zero bytes tell a display descriptor from a detailed timing, whose first two bytes
        // hold a pixel clock; the fourth byte is the descriptor's tag.
        if (d[0] || d[1] || d[2] || d[3] != 0xFC)
            continue;
        QByteArray text(reinterpret_cast<const char*>(d + 5), 13);
        // A name shorter than 13 characters ends in a newline and is padded with spaces: "ABC",
        // newline, nine spaces gives "ABC". A name of full length has no newline and is kept
        // whole.
        const qsizetype end = text.indexOf('\n');
        if (end >= 0)
            text.truncate(end);
        return QString::fromLatin1(text).trimmed();
    }
    return {};
}

QString atomName(const Connection& x, xcb_atom_t atom)
{
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), atom), nullptr));
    if (!reply)
        return {};
    return QString::fromUtf8(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get())).trimmed();
}

} // namespace

std::vector<MirrorDisplayFacts> monitors(const Connection& x)
{
    std::vector<MirrorDisplayFacts> result;
    const xcb_screen_t* screen = x.screen();
    if (x.hasExtension(&xcb_randr_id)) {
        // The 1 asks for active monitors only. A server whose RandR does not know this request
        // gives no reply, and the fallback at the end applies.
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr));
        if (reply) {
            const xcb_atom_t edidAtom = x.atoms({"EDID"})[0];
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* monitor = it.data;
                MirrorDisplayFacts display;
                display.geometry = QRect(monitor->x, monitor->y, monitor->width, monitor->height);
                if (xcb_randr_monitor_info_outputs_length(monitor) > 0) {
                    // The id is the first output's, or the monitor's name atom where it has no
                    // output. monitorGeometry() compares against this value, so a stored source is
                    // found again only while the choice stays the same.
                    display.id = xcb_randr_monitor_info_outputs(monitor)[0];
                    // 64 units are 256 bytes, more than the 128-byte base block that edidName()
                    // reads.
                    Reply<xcb_randr_get_output_property_reply_t> edid(xcb_randr_get_output_property_reply(
                        x.get(),
                        xcb_randr_get_output_property(x.get(), display.id, edidAtom, XCB_ATOM_ANY, 0, 64, 0, 0),
                        nullptr));
                    if (edid && edid->format == 8)
                        display.name = edidName(QByteArray(
                            reinterpret_cast<const char*>(xcb_randr_get_output_property_data(edid.get())),
                            xcb_randr_get_output_property_data_length(edid.get())));
                } else {
                    display.id = monitor->name;
                }
                // Without a model name from the monitor itself, the name the X server gives the
                // monitor (its output's, such as "HDMI-1"), as other programs show it.
                if (display.name.isEmpty())
                    display.name = atomName(x, monitor->name);
                result.push_back(display);
            }
        }
    }
    // Reached without RandR, without a reply or with an empty monitor list. Id 0 then stands for
    // the whole screen, and monitorGeometry() finds it under the same id.
    if (result.empty())
        result.push_back(MirrorDisplayFacts {0, {}, QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels)});
    return result;
}

// Asks the server afresh on each call, several round trips in all, so callers keep the result
// until something changes. An empty result means that no monitor has this id now.
std::optional<QRect> monitorGeometry(const Connection& x, quint32 id)
{
    for (const MirrorDisplayFacts& display : monitors(x))
        if (display.id == id)
            return display.geometry;
    return std::nullopt;
}


// Callers index the result with `Atom`: atom[wmPid] is entry 4, "_NET_WM_PID". A name added here
// needs its enumerator at the same position, or the later lookups shift.
std::vector<xcb_atom_t> windowAtoms(const Connection& x)
{
    return x.atoms({"_NET_CLIENT_LIST", "_NET_CURRENT_DESKTOP", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
                    "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_DESKTOP", "_NET_WM_STATE",
                    "_NET_WM_STATE_HIDDEN"});
}

// Waits for one round trip. A window without the state property counts as not hidden.
bool isHidden(const Connection& x, const std::vector<xcb_atom_t>& atom, xcb_window_t window)
{
    const auto states = values<uint32_t>(property(x, askProperty(x, window, atom[wmState], XCB_ATOM_ATOM)).get());
    return std::find(states.begin(), states.end(), atom[stateHidden]) != states.end();
}

std::vector<MirrorWindowFacts> windows(const Connection& x)
{
    const std::vector<xcb_atom_t> atom = windowAtoms(x);
    // Room for 4096 window ids. If the window manager does not publish the list, it is empty and
    // so is the result.
    const auto clients =
        values<uint32_t>(property(x, askProperty(x, x.root(), atom[clientList], XCB_ATOM_WINDOW, 4096)).get());
    const auto current =
        values<uint32_t>(property(x, askProperty(x, x.root(), atom[currentDesktop], XCB_ATOM_CARDINAL)).get());

    // Every question about every window goes out before the first answer is read.
    struct Asked {
        xcb_window_t window;
        xcb_get_property_cookie_t name, oldName, wmClass, pid, type, desktop, state;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Asked> asked;
    // Nine requests per window: 50 windows make 450 requests on their way together, instead of 450
    // waits one after another.
    for (const uint32_t window : clients)
        asked.push_back(Asked {window,
                               askProperty(x, window, atom[wmName], atom[utf8String]),
                               askProperty(x, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY),
                               askProperty(x, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                               askProperty(x, window, atom[wmPid], XCB_ATOM_CARDINAL),
                               askProperty(x, window, atom[wmWindowType], XCB_ATOM_ATOM),
                               askProperty(x, window, atom[wmDesktop], XCB_ATOM_CARDINAL),
                               askProperty(x, window, atom[wmState], XCB_ATOM_ATOM),
                               xcb_get_geometry(x.get(), window),
                               xcb_translate_coordinates(x.get(), window, x.root(), 0, 0)});
    std::vector<MirrorWindowFacts> result;
    // All nine answers of a window are read before it may be skipped, even an old title that is
    // not needed, because xcb would otherwise keep the unread replies.
    for (const Asked& a : asked) {
        MirrorWindowFacts facts;
        facts.id = a.window;
        facts.title = QString::fromUtf8(bytes(property(x, a.name).get()));
        // Without _NET_WM_NAME (older toolkits, xmessage), the old-style title: Latin-1 as
        // STRING, UTF-8 where a client stores that, else the locale's text.
        const auto oldName = property(x, a.oldName);
        if (facts.title.isEmpty() && oldName) {
            const QByteArray text = bytes(oldName.get());
            facts.title = oldName->type == XCB_ATOM_STRING ? QString::fromLatin1(text)
                : oldName->type == atom[utf8String]         ? QString::fromUtf8(text)
                                                            : QString::fromLocal8Bit(text);
        }
        // WM_CLASS holds the instance and the class, each ending in NUL; the class names the application.
        const QList<QByteArray> classes = bytes(property(x, a.wmClass).get()).split('\0');
        // "navigator", NUL, "Browser", NUL splits into "navigator", "Browser" and an empty part,
        // so the class is entry 1. A missing property splits into one empty part and gives an
        // empty name.
        facts.application = QString::fromLocal8Bit(classes.size() > 1 ? classes[1] : QByteArray());
        if (const auto pid = values<uint32_t>(property(x, a.pid).get()); !pid.empty())
            facts.process = pid[0];
        const auto types = values<uint32_t>(property(x, a.type).get());
        // A window lists its types in order of preference, so only the first counts; one without a
        // type is taken as normal.
        facts.normal = types.empty() || types[0] == atom[typeNormal];
        const auto desktop = values<uint32_t>(property(x, a.desktop).get());
        // 0xFFFFFFFF means the window is on all desktops. Where the window or the window manager
        // names no desktop, the window counts as being on the current one.
        facts.onCurrentDesktop = desktop.empty() || desktop[0] == 0xFFFFFFFF || current.empty() || desktop[0] == current[0];
        const auto states = values<uint32_t>(property(x, a.state).get());
        facts.hidden = std::find(states.begin(), states.end(), atom[stateHidden]) != states.end();
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.get(), a.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(x.get(), a.origin, nullptr));
        if (!geometry)
            continue; // gone while we asked
        // The translated point is the window's inner corner in root coordinates, so position and
        // size both leave out the border.
        facts.geometry = QRect(origin ? origin->dst_x : 0, origin ? origin->dst_y : 0, geometry->width, geometry->height);
        result.push_back(facts);
    }
    return result;
}

} // namespace corvane::x11
