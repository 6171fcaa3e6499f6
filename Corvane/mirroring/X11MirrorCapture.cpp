/*
 * Captures a display or a single window from the X server and hands the pictures to the caller's
 * output functions at a set frame rate. createStream() builds an X11Stream, whose constructor
 * checks what the server can do; start() registers for events and launches the capture thread.
 * Each round of run() reads the pending events, works out the state of the source and then calls
 * grab(), which skips unchanged pictures, fetches pixels through shared memory or a plain request,
 * draws the pointer in and delivers the frame. stop() joins the thread before it undoes the
 * registrations. Listing and measuring sources use short-lived connections of their own.
 */
#include "Corvane/mirroring/X11MirrorCapture.h"

#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorFramePool.h"
#include "Corvane/mirroring/X11Connection.h"
#include "Corvane/mirroring/MirrorSystemAudio.h"

#include <QLoggingCategory>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>

// The one definition of the category; X11Connection.cpp only declares it and logs to it as well.
Q_LOGGING_CATEGORY(x11CaptureLog, "com.vossikhq.corvane.mirror.capture")

namespace corvane {

// x11::Connection throws this text, so listing, measuring and creating a stream fail with the same
// sentence when the display cannot be opened.
const QString X11MirrorCapture::displayUnavailableText =
    u"Corvane could not open the X display. Screen mirroring needs an X11 session."_qs;

namespace {

using namespace x11;

const QString windowCaptureText = u"This X server cannot capture single windows. Choose a display instead."_qs;
const QString pixelFormatText = u"The screen's pixel format is not supported for mirroring."_qs;
const QString captureLostText = u"The screen capture stopped because the X display closed."_qs;

// A shared-memory segment the X server writes grabs into.
class SharedImage {
public:
    // Any failure leaves m_address null and cleans up what was made so far; the stream then sees
    // valid() as false and grabs with plain requests.
    SharedImage(const Connection& x, size_t size) : m_x(x), m_size(size)
    {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return;
        void* address = ::shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return;
        }
        m_segment = xcb_generate_id(x.get());
        // Waits until the server has handled the attach, so the removal mark below is set with
        // both sides attached. The attach fails, for example, when the server runs on another
        // machine and cannot reach the segment.
        Reply<xcb_generic_error_t> error(xcb_request_check(x.get(), xcb_shm_attach_checked(x.get(), m_segment, id, 0)));
        ::shmctl(id, IPC_RMID, nullptr); // gone once both sides detach
        if (error) {
            ::shmdt(address);
            return;
        }
        m_address = static_cast<uint8_t*>(address);
    }
    ~SharedImage()
    {
        // Null means that the constructor failed and has already released everything.
        if (!m_address)
            return;
        xcb_shm_detach(m_x.get(), m_segment);
        // The detach would otherwise sit in the output buffer until some later request.
        xcb_flush(m_x.get());
        ::shmdt(m_address);
    }
    bool valid() const { return m_address != nullptr; }
    size_t size() const { return m_size; }
    xcb_shm_seg_t segment() const { return m_segment; }
    const uint8_t* data() const { return m_address; }

private:
    // Used again in the destructor, so the connection has to outlive the image.
    const Connection& m_x;
    size_t m_size;
    xcb_shm_seg_t m_segment = 0;
    uint8_t* m_address = nullptr;
};

// Draws the pointer's ARGB (premultiplied) image into a BGRX picture whose top left is at
// `origin` in root coordinates.
void drawCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, uint8_t* picture, int width, int height,
                int stride, QPoint origin)
{
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor);
    // The server reports where the hot spot is, not the image's corner. With the pointer at x
    // 2000, a hot spot 4 pixels in and a monitor starting at 1920, the image begins at column 76.
    const int left = cursor->x - cursor->xhot - origin.x();
    const int top = cursor->y - cursor->yhot - origin.y();
    for (int row = 0; row < cursor->height; ++row) {
        const int y = top + row;
        // A pointer partly or wholly outside the picture is clipped pixel by pixel; `left` and
        // `top` may be negative.
        if (y < 0 || y >= height)
            continue;
        for (int column = 0; column < cursor->width; ++column) {
            const int x = left + column;
            if (x < 0 || x >= width)
                continue;
            const uint32_t argb = pixels[row * cursor->width + column];
            const uint32_t alpha = argb >> 24;
            if (!alpha)
                continue;
            uint8_t* target = picture + qsizetype(y) * stride + qsizetype(x) * 4;
            // Channel 0 is the lowest byte, blue, which matches the picture's byte order. The
            // picture's fourth byte stays untouched.
            for (int channel = 0; channel < 3; ++channel) {
                const uint32_t source = (argb >> (8 * channel)) & 0xff;
                // The source is already multiplied by its alpha, so only the background is scaled:
                // source 100, alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. The limit of
                // 255 keeps a sum that is too large from wrapping around to a dark value.
                target[channel] = uint8_t(std::min<uint32_t>(255, source + target[channel] * (255 - alpha) / 255));
            }
        }
    }
}

// One capture, used from two sides: the owner constructs, starts and stops it, and the capture
// thread runs run() and what it calls. The grab state needs no lock because start() writes it
// before the thread exists; only m_stopping and the counters are shared while it runs.
class X11Stream final : public MirrorCaptureStream {
public:
    X11Stream(const QString& display, const MirrorSource& source, const MirrorStreamConfiguration& configuration,
              MirrorCaptureOutput output)
        : m_x(display), m_source(source), m_configuration(configuration), m_output(std::move(output)),
          m_frames(configuration.width, configuration.height, configuration.queueDepth)
    {
        const xcb_screen_t* screen = m_x.screen();
        // The grab code counts four bytes per pixel, which does not hold for depths such as 16.
        if (screen->root_depth < 24)
            throw MirrorCaptureError(pixelFormatText);
        if (source.kind == MirrorSource::Kind::window
            && (!m_x.hasExtension(&xcb_composite_id) || !compositeVersionOk()))
            throw MirrorCaptureError(windowCaptureText);
        m_atoms = windowAtoms(m_x);
        m_hasShm = m_x.hasExtension(&xcb_shm_id);
        m_hasDamage = m_x.hasExtension(&xcb_damage_id);
        m_hasCursor = m_x.hasExtension(&xcb_xfixes_id);
        // The Damage and XFixes extensions expect the client to announce its version before other
        // requests. The answers are read only to take them off the connection.
        if (m_hasDamage)
            Reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version_reply(
                m_x.get(), xcb_damage_query_version(m_x.get(), 1, 1), nullptr));
        if (m_hasCursor)
            Reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(
                m_x.get(), xcb_xfixes_query_version(m_x.get(), 4, 0), nullptr));
        // Allocated once for the whole screen: 1920 x 1080 takes 8,294,400 bytes. grab() limits
        // its rectangle to the same screen size, so a picture always fits.
        if (m_hasShm) {
            m_shared = std::make_unique<SharedImage>(
                m_x, size_t(screen->width_in_pixels) * screen->height_in_pixels * 4);
            m_hasShm = m_shared->valid();
        }
        // The callback holds its own copy of `stopped` and does not refer to this stream.
        if (configuration.audio)
            m_audio = std::make_unique<MirrorSystemAudio>(
                m_output.audio, [stopped = m_output.stopped] { stopped(MirrorSystemAudio::lostText); });
    }

    // Destroying a std::thread that is still joinable ends the program, so the thread has to be
    // finished before the members go. After an earlier stop() there is nothing left to join or
    // undo.
    ~X11Stream() override { stop(); }

    void start() override
    {
        if (m_source.kind == MirrorSource::Kind::window) {
            const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Events are selected before the state is read below, so a change between the two
            // still arrives as an event.
            xcb_change_window_attributes(m_x.get(), m_source.nativeId, XCB_CW_EVENT_MASK, &events);
            // Redirection makes the server keep the window's contents in an off-screen pixmap,
            // which grab() reads; automatic mode leaves it to the server to go on showing the
            // window.
            xcb_composite_redirect_window(m_x.get(), m_source.nativeId, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            m_hidden = isHidden(m_x, m_atoms, m_source.nativeId);
        } else if (m_x.hasExtension(&xcb_randr_id)) {
            // A changed screen layout makes displayState() look the monitor up again.
            xcb_randr_select_input(m_x.get(), m_x.root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        }
        if (m_hasDamage) {
            m_damage = xcb_generate_id(m_x.get());
            const xcb_drawable_t target = m_source.kind == MirrorSource::Kind::window ? m_source.nativeId : m_x.root();
            // At this level the server sends one event when the damaged area stops being empty,
            // then stays silent until grab() clears the area.
            xcb_damage_create(m_x.get(), m_damage, target, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        // Nothing after this waits for a reply, so the requests have to be pushed out here.
        xcb_flush(m_x.get());
        if (m_audio)
            m_audio->start();
        m_running = true;
        // Comes last, since from here on the capture thread owns the grab state.
        m_thread = std::thread([this] { run(); });
    }

    // May be called without start() and more than once. It waits for the capture thread, so it
    // must not be called on that thread, which includes the output functions it calls.
    void stop() override
    {
        {
            // Setting the flag under the lock keeps it from falling between the thread's check and
            // its wait, where the wake-up would be missed.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_audio)
            m_audio->stop();
        // Undoes on the server what start() set up, and only after the thread is gone, so no grab
        // is under way while the redirection ends.
        if (m_running) {
            m_running = false;
            if (m_damage)
                xcb_damage_destroy(m_x.get(), m_damage);
            if (m_source.kind == MirrorSource::Kind::window)
                xcb_composite_unredirect_window(m_x.get(), m_source.nativeId, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(m_x.get());
        }
    }

    Statistics statistics() const override
    {
        // The three counters are read one by one while the capture thread may be counting, so they
        // can be a frame apart.
        return Statistics {m_pictures.load(), m_captureNanoseconds.load(), m_dropped.load()};
    }

private:
    // What a round finds: `live` leads to a grab, `blank` is reported once until the source is
    // live again, and `gone` ends the thread after a last status frame.
    enum class State { live, blank, gone };

    bool compositeVersionOk()
    {
        Reply<xcb_composite_query_version_reply_t> version(xcb_composite_query_version_reply(
            m_x.get(), xcb_composite_query_version(m_x.get(), 0, 4), nullptr));
        // Naming a window's pixmap, which grab() relies on, needs Composite 0.2.
        return version && (version->major_version > 0 || version->minor_version >= 2);
    }

    void run()
    {
        ::prctl(PR_SET_NAME, "capture", 0, 0, 0);
        // At least one frame per second, which also rules out a division by zero; 30 fps gives
        // 33,333,333 ns.
        const auto interval = std::chrono::nanoseconds(1000000000LL / std::max(1, m_configuration.fps));
        auto next = std::chrono::steady_clock::now();
        bool reportedBlank = false;
        while (true) {
            {
                std::unique_lock lock(m_mutex);
                // Serves as frame clock and stop signal in one: true only when stop() was called,
                // false when the next frame is due. The first one is due at once.
                if (m_wake.wait_until(lock, next, [this] { return m_stopping; }))
                    return;
            }
            // Adding to the planned time, not to the current one, keeps small delays from piling
            // up. With 33 ms steps and a frame due at 100, waking at 110 plans 133. Waking at 150
            // finds 133 already past and plans 183, so missed frames are not made up in a burst.
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now + interval;

            // Checked before anything is asked: on a broken connection each reply is null, and a
            // window would look as if it had been closed.
            if (m_x.broken()) {
                m_output.stopped(captureLostText);
                return;
            }
            // The events set the flags that the state functions read, so they come first.
            readEvents();
            const State state = m_source.kind == MirrorSource::Kind::window ? windowState() : displayState();
            if (state == State::gone) {
                deliverStatus(MirrorFrameStatus::stopped);
                return;
            }
            if (state == State::blank) {
                if (!reportedBlank)
                    deliverStatus(MirrorFrameStatus::blank);
                reportedBlank = true;
                continue;
            }
            reportedBlank = false;
            grab();
        }
    }

    // Takes what has arrived without waiting for more. Errors of unchecked requests come through
    // here too, with type 0, match no branch and are freed.
    void readEvents()
    {
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(m_x.get(), &xcb_damage_id);
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_x.get(), &xcb_randr_id);
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_x.get())) {
            // The top bit only marks events sent by another client. Extension events are numbered
            // from a base the server assigns, hence the sums below.
            const uint8_t type = event->response_type & 0x7f;
            if (damage && damage->present && type == damage->first_event + XCB_DAMAGE_NOTIFY)
                m_idle.changed();
            else if (randr && randr->present && type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
                m_screenChanged = true;
            else if (type == XCB_PROPERTY_NOTIFY
                     && reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == m_atoms[wmState])
                m_hidden = isHidden(m_x, m_atoms, m_source.nativeId);
            else if (type == XCB_DESTROY_NOTIFY)
                m_destroyed = true;
            std::free(event);
        }
    }

    State displayState()
    {
        // The region is looked up on the first round and after a screen change; in between the
        // stored one serves, which saves the round trips of monitorGeometry(). An empty answer
        // means that the monitor is no longer there.
        if (m_screenChanged || !m_region) {
            m_screenChanged = false;
            m_region = monitorGeometry(m_x, m_source.nativeId);
            m_idle.changed();
        }
        return m_region ? State::live : State::gone;
    }

    State windowState()
    {
        if (m_destroyed)
            return State::gone;
        const xcb_window_t window = m_source.nativeId;
        // Both questions go out before either answer is awaited, so they cost one round trip.
        const auto attributesCookie = xcb_get_window_attributes(m_x.get(), window);
        const auto geometryCookie = xcb_get_geometry(m_x.get(), window);
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_x.get(), attributesCookie, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_x.get(), geometryCookie, nullptr));
        // The window can vanish before its destroy event has been read.
        if (!attributes || !geometry)
            return State::gone;
        // Without being viewable, a window has no pixmap to name, so it is not grabbed.
        if (attributes->map_state != XCB_MAP_STATE_VIEWABLE || m_hidden)
            return State::blank;
        // The window's pixmap includes its border, so the contents start inside it: a border of 2
        // around 800 x 600 gives the rectangle (2, 2, 800, 600).
        const QRect region(geometry->border_width, geometry->border_width, geometry->width, geometry->height);
        if (!m_region || *m_region != region) {
            m_region = region;
            m_idle.changed();
        }
        return State::live;
    }

    void deliverStatus(MirrorFrameStatus status) { m_output.frame(m_frames.status(status, monotonicNanoseconds())); }

    // The pointer when it is drawn in; none when it is not wanted or cannot be read.
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor()
    {
        if (!m_configuration.cursor || !m_hasCursor)
            return {};
        return Reply<xcb_xfixes_get_cursor_image_reply_t>(
            xcb_xfixes_get_cursor_image_reply(m_x.get(), xcb_xfixes_get_cursor_image(m_x.get()), nullptr));
    }

    void grab()
    {
        const xcb_window_t window = m_source.nativeId;
        const bool isWindow = m_source.kind == MirrorSource::Kind::window;
        std::optional<xcb_translate_coordinates_cookie_t> originCookie;
        if (isWindow && m_configuration.cursor)
            originCookie = xcb_translate_coordinates(m_x.get(), window, m_x.root(), 0, 0);
        const auto pointer = cursor();
        // For a display the region is already in root coordinates. For a window it lies within the
        // pixmap, so the corner on the screen has to be asked for to place the pointer.
        QPoint origin = m_region->topLeft();
        if (originCookie) {
            Reply<xcb_translate_coordinates_reply_t> reply(
                xcb_translate_coordinates_reply(m_x.get(), *originCookie, nullptr));
            origin = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint();
        }
        // The server's image leaves the pointer out, so its movement and its shape, told apart by
        // the serial, are compared separately from the damage.
        const auto pointerFacts = pointer
            ? std::optional(std::pair(QPoint(pointer->x, pointer->y), pointer->cursor_serial))
            : std::nullopt;
        if (m_idle.idle(m_hasDamage, pointerFacts)) {
            deliverStatus(MirrorFrameStatus::idle);
            return;
        }
        // Asked for before the damage is cleared, so a dropped grab leaves the damaged area as it
        // is.
        QByteArray* buffer = m_frames.freeBuffer();
        if (!buffer) {
            ++m_dropped; // every frame of the queue is still on its way: this grab is dropped
            return;
        }
        const qint64 began = monotonicNanoseconds();
        m_idle.taking();
        // Cleared before the pixels are read: drawing during the grab then counts as new damage
        // and raises another event. Cleared afterwards, such a change would be lost.
        if (m_damage)
            xcb_damage_subtract(m_x.get(), m_damage, XCB_NONE, XCB_NONE);

        xcb_drawable_t drawable = m_x.root();
        xcb_pixmap_t pixmap = XCB_NONE;
        if (isWindow) {
            // Named afresh for each grab, because a resized or remapped window gets a new pixmap
            // while an old name keeps the old contents.
            pixmap = xcb_generate_id(m_x.get());
            xcb_composite_name_window_pixmap(m_x.get(), window, pixmap);
            drawable = pixmap;
        }
        // Keeps the picture within the shared segment: on a 1920 x 1080 screen, a window of 2500 x
        // 1000 is grabbed as its left 1920 x 1000.
        const int width = std::min<int>(m_region->width(), m_x.screen()->width_in_pixels);
        const int height = std::min<int>(m_region->height(), m_x.screen()->height_in_pixels);
        const int x = m_region->x();
        const int y = m_region->y();
        const uint8_t* pixels = nullptr;
        Reply<xcb_get_image_reply_t> plain;
        if (m_hasShm) {
            // The reply carries no pixels; its arrival means that the server has finished writing
            // them to the segment.
            Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
                m_x.get(),
                xcb_shm_get_image(m_x.get(), drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height),
                                  ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shared->segment(), 0),
                nullptr));
            if (image)
                pixels = m_shared->data();
        } else {
            plain.reset(xcb_get_image_reply(m_x.get(),
                                            xcb_get_image(m_x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x),
                                                          int16_t(y), uint16_t(width), uint16_t(height), ~0u),
                                            nullptr));
            // A shorter image would be read past its end below, so it counts as a failed grab.
            if (plain && xcb_get_image_data_length(plain.get()) >= width * height * 4)
                pixels = xcb_get_image_data(plain.get());
        }
        // Both paths have waited for their reply, so the name is no longer needed; keeping it
        // would hold on to the window's old storage.
        if (pixmap)
            xcb_free_pixmap(m_x.get(), pixmap);
        // Taken as soon as the pixels are there, so drawing the pointer and fitting the picture do
        // not shift the frame's time.
        const qint64 time = monotonicNanoseconds();
        if (!pixels) {
            // The damage has been cleared already, so no new event need come for this picture.
            m_idle.retry(); // try again next time (a window resized or unmapped between the questions)
            return;
        }
        // Writing is allowed here: the pixels lie in the stream's own segment or in the reply held
        // by `plain`.
        uint8_t* picture = const_cast<uint8_t*>(pixels);
        if (pointer)
            drawCursor(pointer.get(), picture, width, height, width * 4, origin);
        // The frame goes out in `buffer`, so the next grab can overwrite the segment.
        m_frames.fit(picture, width, height, width * 4, *buffer);
        m_captureNanoseconds += monotonicNanoseconds() - began;
        ++m_pictures;
        m_idle.delivered(pointerFacts);
        m_output.frame(m_frames.picture(*buffer, time));
    }

    // Declared first and so destroyed last; m_shared still uses it to detach its segment.
    Connection m_x;
    const MirrorSource m_source;
    const MirrorStreamConfiguration m_configuration;
    const MirrorCaptureOutput m_output;
    std::vector<xcb_atom_t> m_atoms;
    bool m_hasShm = false;
    bool m_hasDamage = false;
    bool m_hasCursor = false;
    std::unique_ptr<SharedImage> m_shared;
    std::unique_ptr<MirrorSystemAudio> m_audio;
    MirrorFramePool m_frames;
    xcb_damage_damage_t m_damage = 0;
    // Used by start() and stop() only; tells whether there are registrations to undo.
    bool m_running = false;

    // The capture thread's own.
    std::optional<QRect> m_region; // the grabbed rectangle: root coordinates, or the window pixmap's
    MirrorIdleRule m_idle;
    bool m_screenChanged = false;
    bool m_hidden = false;
    bool m_destroyed = false;

    // Written by the capture thread and read through statistics(), hence atomic.
    std::atomic<qint64> m_pictures {0};
    std::atomic<qint64> m_captureNanoseconds {0};
    std::atomic<qint64> m_dropped {0};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex and not cleared again, so a stopped stream cannot be restarted.
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

X11MirrorCapture::X11MirrorCapture(QString display) : m_display(std::move(display)) {}

MirrorShareableContent X11MirrorCapture::content()
{
    // Opened for this call alone and closed on return; throws when the display cannot be reached.
    const Connection x(m_display);
    MirrorShareableContent content;
    for (const MirrorDisplayFacts& display : monitors(x))
        content.displays.append(display);
    for (const MirrorWindowFacts& window : windows(x))
        content.windows.append(window);
    return content;
}

std::optional<QSizeF> X11MirrorCapture::pixelSize(const MirrorSource& source)
{
    const Connection x(m_display);
    if (source.kind == MirrorSource::Kind::display) {
        const auto geometry = monitorGeometry(x, source.nativeId);
        return geometry ? std::optional<QSizeF>(geometry->size()) : std::nullopt;
    }
    // The size without the border, as windowState() grabs it. A window that no longer exists gives
    // no reply and so no size.
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), source.nativeId), nullptr));
    if (!geometry)
        return std::nullopt;
    return QSizeF(geometry->width, geometry->height);
}

std::unique_ptr<MirrorCaptureStream> X11MirrorCapture::createStream(const MirrorSource& source,
                                                                    const MirrorStreamConfiguration& configuration,
                                                                    MirrorCaptureOutput output)
{
    // Connecting and checking the source happen in the constructor, so their errors are thrown
    // from here; no picture is taken before start().
    return std::make_unique<X11Stream>(m_display, source, configuration, std::move(output));
}

} // namespace corvane
