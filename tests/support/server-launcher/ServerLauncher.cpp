// corvane_server_launcher: runs one MediaServer for tests that talk to it from other hosts.
//
//   corvane_server_launcher --address ADDRESS [--port PORT] [--name NAME] [--uuid UUID]
//                           [--no-discovery] [--allow-loopback] [--queue TITLE=NAME/NAME/...]
//                           [--folder-playlist] [--previews] [FOLDER_OR_FILE ...]
//
// Shares every folder or file given, starts the server on the address (port 8765 with its
// fallback when no port is given), prints "running <base URL>" and "advertised <URL>" on
// standard output, then waits. SIGTERM or SIGINT stops the server and the program exits 0
// when the stop drained in time, 3 when it did not; it exits 2 when the server cannot start.
// Status reports are printed as "status running=<0|1> streams=<n> warning=<text>".
//
// Playlists of the first shared path, which must be a folder, registered once running:
// --queue registers a queue of the named files of that folder in the given order (names are
// separated by "/", which no file name contains) and prints "queue <TITLE> <URL>"; it may be
// given more than once. --folder-playlist prints "folder-playlist <URL>", the folder's playlist
// as a queue.
//
// --previews installs the preview service as the application does (remembered positions in
// memory, its scratch folder inside a temporary folder), so artwork URLs are handed out and
// "/thumb/..." is served.
//
// --mirror vlc|browser publishes a live broadcast of a lavfi test picture and tone, made in real
// time by ffmpeg as fragmented MP4 and fed as the encoder feeds it (through the remuxer for
// VLC, into the browser stream for the TV's browser), with the mirroring engine's live-screen
// routes installed. It prints "mirror-token <token>" (and "mirror-code <code>" for the
// browser) at once and "mirror <URL>" once the broadcast is ready and published; a remuxer
// failure prints "mirror-failure <text>". --mirror-browse lists a VLC broadcast in Browse;
// --mirror-receiver ADDRESS makes the broadcast for that TV only; --mirror-size WxH,
// --mirror-fps N and --mirror-gop N shape the picture (640x360, 25, 12); --mirror-clock makes
// the picture the clock code (tests/support/ClockCode.h), drawn as each frame is sent.
// --mirror-source display|window:TITLE captures a real source instead, as the application does
// (the X display of $DISPLAY, the sound of PulseAudio's default output): the first display, or
// the window whose title ends in TITLE; --mirror-quality 720p|1080p|4K and --mirror-fps N (30 or
// 60) are its options, --mirror-no-audio turns the sound off. A capture failure prints
// "mirror-failure <text>".

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorScreenEndpoints.h"
#include "Corvane/mirroring/MirrorSession.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/ScreenMirrorCapture.h"
#include "Corvane/server/net/StreamingError.h"
#include "tests/support/server-launcher/MirrorFeed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <cstdio>
#include <mutex>

#include <pthread.h>

namespace {

std::mutex outputLock;

void say(const QString& line)
{
    std::lock_guard guard(outputLock);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs the lifecycle's step on this thread's event loop; rethrows its failure.
void waitForCapture(QCoro::Task<void> step)
{
    std::exception_ptr failure;
    auto catching = [&failure](QCoro::Task<void> inner) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    QCoro::waitFor(catching(std::move(step)));
    if (failure)
        std::rethrow_exception(failure);
}

// The application's steps for a real source: list, pick, create the capture, start it.
std::unique_ptr<corvane::ScreenMirrorCapture> startCapture(const QString& wanted, const corvane::MirrorOptions& options,
                                                           const std::shared_ptr<corvane::MirrorSession>& session)
{
    std::exception_ptr failure;
    QList<corvane::MirrorSource> sources;
    auto listing = [&]() -> QCoro::Task<void> {
        try {
            sources = co_await corvane::MirrorSource::available();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    QCoro::waitFor(listing());
    if (failure)
        std::rethrow_exception(failure);
    const QString title = wanted.startsWith(u"window:") ? wanted.mid(7) : QString();
    for (const corvane::MirrorSource& source : sources) {
        const bool chosen = title.isEmpty() ? source.kind == corvane::MirrorSource::Kind::display
                                            : source.kind == corvane::MirrorSource::Kind::window && source.title.endsWith(title);
        if (!chosen)
            continue;
        auto capture = corvane::ScreenMirrorCapture::create(source, options, session, [](const QString& text) {
            say(QStringLiteral("mirror-failure ") + text);
        });
        waitForCapture(capture->lifecycle->start());
        say(QStringLiteral("mirror-source ") + source.title);
        return capture;
    }
    throw std::runtime_error("no such source");
}

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr, "corvane_server_launcher: %s\n", why);
    std::exit(64);
}

} // namespace

int main(int argc, char** argv)
{
    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QString address;
    std::optional<std::uint16_t> port;
    QString name = QStringLiteral("Corvane \u2014 Test");
    QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool discovery = true;
    bool allowLoopback = false;
    QStringList shared;
    QList<std::pair<QString, QStringList>> queues;
    bool folderPlaylist = false;
    bool previews = false;
    QString mirror;
    QString mirrorSource;
    corvane::MirrorOptions captureOptions;
    bool mirrorBrowse = false;
    std::optional<QString> mirrorReceiver;
    corvane::MirrorFeed::Options feedOptions;

    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        auto value = [&]() -> QString {
            if (++i >= arguments.size())
                usage("an option lacks its value");
            return arguments[i];
        };
        if (argument == u"--address") {
            address = value();
        } else if (argument == u"--port") {
            bool ok = false;
            const uint number = value().toUInt(&ok);
            if (!ok || number > 65535)
                usage("--port takes a number from 0 to 65535");
            port = std::uint16_t(number);
        } else if (argument == u"--name") {
            name = value();
        } else if (argument == u"--uuid") {
            uuid = value();
        } else if (argument == u"--no-discovery") {
            discovery = false;
        } else if (argument == u"--allow-loopback") {
            allowLoopback = true;
        } else if (argument == u"--queue") {
            const QString text = value();
            const qsizetype equals = text.indexOf(u'=');
            if (equals < 0)
                usage("--queue takes TITLE=NAME/NAME/...");
            queues.append({text.left(equals), text.mid(equals + 1).split(u'/', Qt::SkipEmptyParts)});
        } else if (argument == u"--folder-playlist") {
            folderPlaylist = true;
        } else if (argument == u"--previews") {
            previews = true;
        } else if (argument == u"--mirror") {
            mirror = value();
            if (mirror != u"vlc" && mirror != u"browser")
                usage("--mirror takes vlc or browser");
        } else if (argument == u"--mirror-browse") {
            mirrorBrowse = true;
        } else if (argument == u"--mirror-receiver") {
            mirrorReceiver = value();
        } else if (argument == u"--mirror-size") {
            feedOptions.size = value();
        } else if (argument == u"--mirror-fps") {
            feedOptions.fps = value().toInt();
            captureOptions.fps = feedOptions.fps;
        } else if (argument == u"--mirror-gop") {
            feedOptions.gop = value().toInt();
        } else if (argument == u"--mirror-clock") {
            feedOptions.clock = true;
        } else if (argument == u"--mirror-source") {
            mirrorSource = value();
        } else if (argument == u"--mirror-quality") {
            const auto quality = corvane::MirrorQualities::fromRawValue(value());
            if (!quality)
                usage("--mirror-quality takes 720p, 1080p or 4K");
            captureOptions.quality = *quality;
        } else if (argument == u"--mirror-no-audio") {
            captureOptions.audio = false;
        } else if (argument.startsWith(u"--")) {
            usage("unknown option");
        } else {
            shared.append(argument);
        }
    }
    if (address.isEmpty())
        usage("--address is required");

    corvane::MediaLibrary library;
    QStringList sourceIDs;
    for (const QString& path : shared) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty())
            usage("a shared path does not exist");
        try {
            sourceIDs.append(
                library.add(QUrl::fromLocalFile(canonical), QUuid::createUuid().toString(QUuid::WithoutBraces)).id);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "corvane_server_launcher: cannot share %s: %s\n", qPrintable(path), error.what());
            return 2;
        }
    }

    // Made before the server, so it outlives the server's last preview request.
    QTemporaryDir previewScratch;
    std::unique_ptr<corvane::ThumbnailService> thumbnails;
    if (previews)
        thumbnails = std::make_unique<corvane::ThumbnailService>(
            library, nullptr,
            vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(
                QStringLiteral("com.vossikhq.Corvane"), vossik::PreferenceDomain::InMemory{})),
            previewScratch.filePath(QStringLiteral("previews")));

    corvane::MediaServer server(library, name, uuid, allowLoopback, discovery);
    if (thumbnails) {
        server.setThumbnailProvider([&](const corvane::ResolvedMedia& media) { return thumbnails->thumbnail(media); });
        server.setArtworkRevision([&](const corvane::ResolvedMedia& media, const QList<corvane::MediaArtwork>& artwork) {
            return thumbnails->artworkRevision(media, artwork);
        });
    }
    server.setOnStatusChange([](const corvane::MediaServerStatus& status) {
        say(QStringLiteral("status running=%1 streams=%2 warning=%3")
                .arg(int(status.isRunning))
                .arg(status.activeStreams)
                .arg(status.discoveryWarning.value_or(QString())));
    });
    try {
        server.start(address, port);
    } catch (const corvane::Failure<corvane::StreamingError>& error) {
        std::fprintf(stderr, "corvane_server_launcher: %s\n", error.what());
        return 2;
    }
    say(QStringLiteral("running ") + server.runningURL()->toString());
    say(QStringLiteral("advertised ") + server.advertisedBaseURL()->toString());
    if (!queues.isEmpty() || folderPlaylist) {
        if (sourceIDs.isEmpty())
            usage("playlists need a shared folder");
        try {
            QHash<QString, QString> idsByName;
            for (const corvane::LibraryNode& node : library.browse(sourceIDs.first(), 0, 0, false, {}).nodes)
                idsByName.insert(node.name, node.id);
            for (const auto& [title, names] : queues) {
                QStringList ids;
                for (const QString& name : names)
                    ids.append(idsByName.value(name, name));
                const corvane::MediaQueue queue = server.createQueue(ids, title);
                say(QStringLiteral("queue ") + title + u' ' + server.queueURL(queue).toString(QUrl::FullyEncoded));
            }
            if (folderPlaylist)
                say(QStringLiteral("folder-playlist ") + server.playlistURL(sourceIDs.first()).toString(QUrl::FullyEncoded));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "corvane_server_launcher: cannot register a playlist: %s\n", error.what());
            server.stop();
            return 2;
        }
    }

    std::unique_ptr<corvane::MirrorFeed> feed;
    std::unique_ptr<corvane::ScreenMirrorCapture> capture;
    std::jthread publisher;
    std::shared_ptr<corvane::MirrorSession> session;
    if (!mirror.isEmpty()) {
        session = corvane::MirrorSession::create(QStringLiteral("Test Computer"), mirrorReceiver, mirrorBrowse,
                                                 mirror == u"browser");
        server.setLiveScreenEndpoints(std::make_shared<corvane::MirrorScreenEndpoints>());
        say(QStringLiteral("mirror-token ") + session->token());
        if (session->browser())
            say(QStringLiteral("mirror-code ") + session->browser()->code());
    }
    if (session && !mirrorSource.isEmpty()) {
        captureOptions.browser = mirror == u"browser";
        captureOptions.browse = mirrorBrowse;
        try {
            capture = startCapture(mirrorSource, captureOptions, session);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "corvane_server_launcher: cannot start the capture: %s\n", error.what());
            server.stop();
            return 2;
        }
        publisher = std::jthread([&server, session](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (const std::optional<QUrl> url = server.publishLiveMirror(session)) {
                    say(QStringLiteral("mirror ") + url->toString(QUrl::FullyEncoded));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    } else if (session) {
        try {
            feed = std::make_unique<corvane::MirrorFeed>(
                session, feedOptions,
                [&server, session] {
                    const std::optional<QUrl> url = server.publishLiveMirror(session);
                    if (url)
                        say(QStringLiteral("mirror ") + url->toString(QUrl::FullyEncoded));
                    return url.has_value();
                },
                say);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "corvane_server_launcher: cannot start the broadcast: %s\n", error.what());
            server.stop();
            return 2;
        }
    }

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    publisher = {};
    if (capture)
        waitForCapture(capture->lifecycle->stop());
    const bool drained = server.stop();
    feed.reset();
    capture.reset();
    say(QStringLiteral("stopped drained=%1").arg(int(drained)));
    return drained ? 0 : 3;
}
