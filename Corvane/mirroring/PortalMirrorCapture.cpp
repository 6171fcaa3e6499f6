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

class PortalStream final : public MirrorCaptureStream {
public:
    PortalStream(QDBusConnection bus, const MirrorSource& source, const MirrorStreamConfiguration& configuration,
                 MirrorCaptureOutput output, MirrorRestoreTokens tokens)
        : m_portal(std::move(bus)), m_source(source), m_configuration(configuration), m_output(std::move(output)),
          m_tokens(std::move(tokens)), m_frames(configuration.width, configuration.height, configuration.queueDepth)
    {
        if (configuration.audio)
            m_audio = std::make_unique<MirrorSystemAudio>(
                m_output.audio, [stopped = m_output.stopped] { stopped(MirrorSystemAudio::lostText); });
    }
    ~PortalStream() override { stop(); }

    void start() override
    {
        try {
            startPictures();
        } catch (...) {
            // A failed, refused or abandoned start leaves no portal session and no stream.
            m_pictures.reset();
            m_portal.close();
            throw;
        }
        if (m_audio)
            m_audio->start();
    }

    void abandonStart() override { m_portal.abort(); }

    void stop() override
    {
        m_portal.abort();
        if (m_pictures)
            m_pictures->stop();
        if (m_audio)
            m_audio->stop();
        m_portal.close();
    }

    Statistics statistics() const override
    {
        return Statistics {m_pictureCount.load(), m_captureNanoseconds.load(), m_dropped.load()};
    }

private:
    void startPictures()
    {
        MirrorScreenCastPortal::Selection selection;
        selection.types = m_source.kind == MirrorSource::Kind::window ? MirrorScreenCastPortal::window
                                                                      : MirrorScreenCastPortal::monitor;
        selection.cursor = m_configuration.cursor;
        selection.restoreToken = m_tokens.load(m_source.kind);
        const MirrorScreenCastPortal::Started started = m_portal.start(selection);
        // A token is good for one start: the portal hands a new one back (or none).
        m_tokens.save(m_source.kind, started.restoreToken);
        const int remote = m_portal.openPipeWireRemote();
        if (remote < 0)
            throw MirrorCaptureError(MirrorScreenCastPortal::unavailableText);
        const MirrorScreenCastPortal::Stream& chosen = started.streams.constFirst();
        qCInfo(portalLog) << "portal started node" << chosen.node << "of size" << chosen.size;
        m_pictures = std::make_unique<MirrorPipeWireStream>(
            remote, chosen.node, m_configuration.fps,
            MirrorPipeWireStream::Handlers {[this](const MirrorPipeWireStream::Picture& picture) { deliver(picture); },
                                            [this] { deliverStatus(MirrorFrameStatus::stopped); }});
        m_pictures->start();
    }

    // PipeWire's thread.
    void deliver(const MirrorPipeWireStream::Picture& picture)
    {
        QByteArray* buffer = m_frames.freeBuffer();
        if (!buffer) {
            ++m_dropped; // every frame of the queue is still on its way: this picture is dropped
            return;
        }
        const qint64 began = monotonicNanoseconds();
        m_frames.fit(picture.pixels, picture.width, picture.height, picture.stride, *buffer, picture.rgbOrder);
        m_captureNanoseconds += monotonicNanoseconds() - began;
        ++m_pictureCount;
        m_output.frame(m_frames.picture(*buffer, picture.time));
    }
    void deliverStatus(MirrorFrameStatus status) { m_output.frame(m_frames.status(status, monotonicNanoseconds())); }

    MirrorScreenCastPortal m_portal;
    const MirrorSource m_source;
    const MirrorStreamConfiguration m_configuration;
    const MirrorCaptureOutput m_output;
    const MirrorRestoreTokens m_tokens;
    std::unique_ptr<MirrorSystemAudio> m_audio;
    MirrorFramePool m_frames;
    std::unique_ptr<MirrorPipeWireStream> m_pictures;
    std::atomic<qint64> m_pictureCount {0};
    std::atomic<qint64> m_captureNanoseconds {0};
    std::atomic<qint64> m_dropped {0};
};

} // namespace

PortalMirrorCapture::PortalMirrorCapture(QDBusConnection bus, MirrorRestoreTokens tokens)
    : m_bus(std::move(bus)), m_tokens(std::move(tokens))
{
    if (!m_tokens.load || !m_tokens.save) {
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
    if (offered.sourceTypes & MirrorScreenCastPortal::monitor)
        content.displays.append(MirrorDisplayFacts {0, screenTitle, {}});
    if (offered.sourceTypes & MirrorScreenCastPortal::window) {
        MirrorWindowFacts window;
        window.title = windowTitle;
        content.windows.append(window);
    }
    return content;
}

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
    return QSizeF(3840, 2160);
}

std::unique_ptr<MirrorCaptureStream> PortalMirrorCapture::createStream(const MirrorSource& source,
                                                                       const MirrorStreamConfiguration& configuration,
                                                                       MirrorCaptureOutput output)
{
    return std::make_unique<PortalStream>(m_bus, source, configuration, std::move(output), m_tokens);
}

} // namespace corvane
