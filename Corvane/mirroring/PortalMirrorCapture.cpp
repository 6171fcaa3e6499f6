/*
 * Captures a Wayland screen or window through the desktop portal and PipeWire. The backend lists
 * one entry per kind the portal offers and makes a stream for the chosen one. The stream's open()
 * runs the portal's start, connects to the node it names and reports the picture size; start()
 * then makes the frame pool and the sound and raises the delivering flag. Pictures on PipeWire's
 * thread must pass that flag, a rate limit and a free-buffer check before they are fitted and
 * handed to the output. Restore tokens go through callbacks that the backend shares with its
 * streams.
 */
#include "Corvane/mirroring/PortalMirrorCapture.h"

#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorFramePool.h"
#include "Corvane/mirroring/MirrorPipeWireStream.h"
#include "Corvane/mirroring/MirrorScreenCastPortal.h"
#include "Corvane/mirroring/MirrorSystemAudio.h"

#include <QLoggingCategory>

#include <atomic>

#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(portalLog)

namespace corvane {

using namespace Qt::Literals::StringLiterals;

const QString PortalMirrorCapture::screenTitle = u"Entire Screen"_s;
const QString PortalMirrorCapture::windowTitle = u"A Window\u2026"_s;

namespace {

// The order is open(), setFrameSize(), start(), stop(). open() can wait on the user, so
// abandonStart() has to come from another thread. PipeWire's thread works on the pool, the
// counters, m_nextDue and the output, and m_delivering decides whether it may.
class PortalStream final : public MirrorCaptureStream {
public:
    // The interval is in whole nanoseconds: 30 fps gives 33333333. A rate of 0 or less counts as 1
    // fps, which avoids a division by zero.
    PortalStream(QDBusConnection bus, const MirrorSource& source, const MirrorStreamConfiguration& configuration,
                 MirrorCaptureOutput output, MirrorRestoreTokens tokens)
        : m_portal(std::move(bus)), m_source(source), m_configuration(configuration), m_output(std::move(output)),
          m_tokens(std::move(tokens)), m_width(configuration.width), m_height(configuration.height),
          m_interval(1'000'000'000LL / std::max(1, configuration.fps))
    {
    }
    ~PortalStream() override { stop(); }

    std::optional<QSizeF> open() override
    {
        try {
            openPictures();
        } catch (...) {
            // A failed, refused or abandoned start leaves no portal session and no stream.
            closeAll();
            throw;
        }
        // The pictures' size as PipeWire agreed it; the portal's statement where that says nothing.
        const QSize negotiated = m_pictures->negotiatedSize();
        return QSizeF(negotiated.isEmpty() ? m_statedSize : negotiated);
    }

    // Has to come before start(), which builds the pool from these values; a pool already made
    // keeps its size.
    void setFrameSize(int width, int height) override
    {
        m_width = width;
        m_height = height;
    }

    void start() override
    {
        // For a caller that skipped open(). The size it returns is dropped here, so the frames
        // keep the size configured or set before.
        if (!m_pictures)
            open();
        try {
            m_frames = std::make_unique<MirrorFramePool>(m_width, m_height, m_configuration.queueDepth);
            if (m_configuration.audio) {
                m_audio = std::make_unique<MirrorSystemAudio>(
                    m_output.audio, [stopped = m_output.stopped] { stopped(MirrorSystemAudio::lostText); });
                m_audio->start();
            }
            // Raised last: deliver() uses m_frames without a null check. The release pairs with
            // the acquire load there, so a thread that sees true also sees the finished pool.
            m_delivering.store(true, std::memory_order_release);
        } catch (...) {
            // The pictures already flow: the portal's session and the stream end now, not at
            // the broadcast's teardown.
            closeAll();
            throw;
        }
    }

    // Closes nothing itself: the waiting open() fails and cleans up in its catch block.
    void abandonStart() override { m_portal.abort(); }

    void stop() override
    {
        m_portal.abort();
        closeAll();
    }

    // Each counter is read on its own, so the three can differ by a picture while PipeWire's
    // thread is adding to them.
    Statistics statistics() const override
    {
        return Statistics {m_pictureCount.load(), m_captureNanoseconds.load(), m_dropped.load()};
    }

private:
    void openPictures()
    {
        MirrorScreenCastPortal::Selection selection;
        selection.types = m_source.kind == MirrorSource::Kind::window ? MirrorScreenCastPortal::window
                                                                      : MirrorScreenCastPortal::monitor;
        selection.cursor = m_configuration.cursor;
        selection.restoreToken = m_tokens.load(m_source.kind);
        // Can wait for the user to answer the portal's chooser.
        const MirrorScreenCastPortal::Started started = m_portal.start(selection);
        // A token is good for one start: the portal hands a new one back (or none).
        m_tokens.save(m_source.kind, started.restoreToken);
        const int remote = m_portal.openPipeWireRemote();
        if (remote < 0)
            throw MirrorCaptureError(MirrorScreenCastPortal::unavailableText);
        const MirrorScreenCastPortal::Stream& chosen = started.streams.constFirst();
        m_statedSize = chosen.size;
        qCInfo(portalLog) << "portal started node" << chosen.node << "of size" << chosen.size;
        // Both handlers capture this, so the PipeWire stream must be stopped before the object
        // goes; the destructor does that through stop() and closeAll().
        m_pictures = std::make_unique<MirrorPipeWireStream>(
            remote, chosen.node, m_configuration.fps,
            MirrorPipeWireStream::Handlers {[this](const MirrorPipeWireStream::Picture& picture) { deliver(picture); },
                                            [this] { deliverStatus(MirrorFrameStatus::stopped); }});
        m_pictures->start();
    }

    // Runs after a failed open or start and again at every stop, so a second run must do no harm.
    // The flag drops first, to turn away pictures that arrive during the teardown, and the
    // portal's session closes last, once its reader has stopped. m_pictures stays set, so start()
    // does not reopen a closed stream.
    void closeAll()
    {
        m_delivering.store(false, std::memory_order_release);
        if (m_pictures)
            m_pictures->stop(); // no callback runs once it returns
        if (m_audio)
            m_audio->stop();
        m_portal.close();
    }

    // PipeWire's thread.
    void deliver(const MirrorPipeWireStream::Picture& picture)
    {
        if (!m_delivering.load(std::memory_order_acquire))
            return;
        // At most the chosen rate, whatever the node sends: a picture well before the next one is
        // due is skipped (a quarter of an interval early still counts, for a node's jitter).
        if (m_nextDue && picture.time < *m_nextDue - m_interval / 4)
            return;
        // A picture less than one interval late keeps the steady grid; a later one starts a new
        // grid from its own time. At 50 fps (20 ms), a first picture at 0 makes 20 due. One at 14
        // is skipped, one at 16 passes and 40 is due, one at 45 passes and 60 is due. After a
        // pause, one at 100 makes 120 due, so no burst follows to catch up.
        m_nextDue = m_nextDue && picture.time - *m_nextDue < m_interval ? *m_nextDue + m_interval
                                                                        : picture.time + m_interval;
        // The due time has already moved on, so a picture dropped here still uses up its turn.
        QByteArray* buffer = m_frames->freeBuffer();
        if (!buffer) {
            ++m_dropped; // every frame of the queue is still on its way: this picture is dropped
            return;
        }
        // Only the fitting is timed, and skipped or dropped pictures add to neither the time nor
        // the count, so time divided by count is the mean cost of a delivered picture.
        const qint64 began = monotonicNanoseconds();
        m_frames->fit(picture.pixels, picture.width, picture.height, picture.stride, *buffer, picture.rgbOrder);
        m_captureNanoseconds += monotonicNanoseconds() - began;
        ++m_pictureCount;
        m_output.frame(m_frames->picture(*buffer, picture.time));
    }
    // closeAll() lowers the flag before it stops PipeWire, so a stop from this side sends no
    // status; an end that comes while delivering does.
    void deliverStatus(MirrorFrameStatus status)
    {
        if (m_delivering.load(std::memory_order_acquire))
            m_output.frame(m_frames->status(status, monotonicNanoseconds()));
    }

    MirrorScreenCastPortal m_portal;
    const MirrorSource m_source;
    const MirrorStreamConfiguration m_configuration;
    const MirrorCaptureOutput m_output;
    const MirrorRestoreTokens m_tokens;
    // Starts at the configured size, which is 0 x 0 when the caller waits for open() to tell it.
    int m_width;
    int m_height;
    const qint64 m_interval; // ns between delivered pictures at the chosen rate
    QSize m_statedSize;
    std::unique_ptr<MirrorSystemAudio> m_audio;
    std::unique_ptr<MirrorFramePool> m_frames; // made by start(), before delivering begins
    std::unique_ptr<MirrorPipeWireStream> m_pictures;
    std::atomic<bool> m_delivering {false};
    std::optional<qint64> m_nextDue; // PipeWire's thread
    std::atomic<qint64> m_pictureCount {0};
    std::atomic<qint64> m_captureNanoseconds {0};
    std::atomic<qint64> m_dropped {0};
};

} // namespace

PortalMirrorCapture::PortalMirrorCapture(QDBusConnection bus, MirrorRestoreTokens tokens)
    : m_bus(std::move(bus)), m_tokens(std::move(tokens))
{
    // If either callback is missing both are replaced, so a token is not loaded from one store and
    // saved to another.
    if (!m_tokens.load || !m_tokens.save) {
        // The lambdas share ownership of the mutex and the map, so a stream can still save its
        // token after this backend is gone. A kind without an entry gives an empty string.
        m_tokens.load = [mutex = m_mutex, kept = m_kept](MirrorSource::Kind kind) {
            std::lock_guard lock(*mutex);
            const auto found = kept->find(kind);
            return found == kept->end() ? QString() : found->second;
        };
        m_tokens.save = [mutex = m_mutex, kept = m_kept](MirrorSource::Kind kind, const QString& token) {
            std::lock_guard lock(*mutex);
            (*kept)[kind] = token;
        };
    }
}

MirrorShareableContent PortalMirrorCapture::content()
{
    const MirrorScreenCastPortal::Capabilities offered = MirrorScreenCastPortal(m_bus).capabilities();
    MirrorShareableContent content;
    // sourceTypes is a set of bits: a portal with both kinds gives two entries, one with neither
    // gives empty lists.
    if (offered.sourceTypes & MirrorScreenCastPortal::monitor)
        content.displays.append(MirrorDisplayFacts {0, screenTitle, {}});
    if (offered.sourceTypes & MirrorScreenCastPortal::window) {
        MirrorWindowFacts window;
        window.title = windowTitle;
        content.windows.append(window);
    }
    return content;
}

// The process id is ignored: the entries stand for kinds, not real windows, so there is none of
// our own to leave out. The ids only form the key, as in "display-0".
QList<MirrorSource> PortalMirrorCapture::list(const MirrorShareableContent& content, qint64) const
{
    QList<MirrorSource> sources;
    for (const MirrorDisplayFacts& display : content.displays)
        sources.append(MirrorSource {u"display-"_s + QString::number(display.id), display.name,
                                     MirrorSource::Kind::display, display.id, {}});
    for (const MirrorWindowFacts& window : content.windows)
        sources.append(MirrorSource {u"window-"_s + QString::number(window.id), window.title,
                                     MirrorSource::Kind::window, window.id, {}});
    return sources;
}

std::optional<QSizeF> PortalMirrorCapture::pixelSize(const MirrorSource&)
{
    return std::nullopt; // known once the portal has started: sizeKnownOnOpen()
}

std::unique_ptr<MirrorCaptureStream> PortalMirrorCapture::createStream(const MirrorSource& source,
                                                                       const MirrorStreamConfiguration& configuration,
                                                                       MirrorCaptureOutput output)
{
    // The stream gets copies of the bus and the token callbacks; the portal is asked to start only
    // in open().
    return std::make_unique<PortalStream>(m_bus, source, configuration, std::move(output), m_tokens);
}

} // namespace corvane
