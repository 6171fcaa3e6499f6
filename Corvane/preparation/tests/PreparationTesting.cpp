/*
 * Backs the preparation tests with a real library, server and service, and replaces only the tool
 * executables with logging shell wrappers. The fixture lays out the shared and cache folders,
 * starts the server on loopback and builds a service that runs its jobs through the wrappers.
 * Tests create media, call share() so the library lists it, then prepare by item id and compare
 * the announced states, the tool log and the cache folder. The access functions reach into the
 * service's private state, and the last two helpers poll for asynchronous results and turn
 * exceptions into comparable text.
 */
#include "Corvane/preparation/tests/PreparationTesting.h"

#include "Corvane/common/Error.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/media-tools/MediaHelperError.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <thread>

#include <sys/stat.h>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

void MediaPreparationTestAccess::setActiveJob(MediaPreparation& service, const QUuid& job)
{
    std::lock_guard guard(service.m_lock);
    service.m_activeJob = job;
}

MediaPreparation::StagedSubtitle MediaPreparationTestAccess::stageSubtitle(MediaPreparation& service,
                                                                           const MediaSubtitle& subtitle,
                                                                           const OpenMediaFile& input, const QUuid& job)
{
    service.m_cacheDirectory->ensureOpen();
    return service.stageSubtitle(subtitle, input, job);
}

// Work that blocks here holds back the inspections queued after it, which lets a test keep one
// pending for as long as it needs.
void MediaPreparationTestAccess::onInspections(MediaPreparation& service, std::function<void()> work)
{
    service.m_inspections.async(std::move(work));
}

std::shared_ptr<PreparedCopyProtection> MediaPreparationTestAccess::protection(MediaPreparation& service,
                                                                               const QString& itemID)
{
    std::lock_guard guard(service.m_lock);
    // Retired copies are skipped because one can stay listed while a stream still holds it. The
    // result is null until an unretired copy of the item is listed.
    for (const auto& [name, copy] : service.m_completed) {
        if (copy.media.itemID == itemID && !copy.protection->isRetired())
            return copy.protection;
    }
    return nullptr;
}

namespace test {

ToolWrappers::ToolWrappers(const QString& folder, Mode mode)
    : m_directory(folder + u"/tools"_s), m_log(folder + u"/tools/runs.log"_s)
{
    QDir().mkpath(m_directory);
    auto wrapper = [&](const QString& name, const QString& real, const QString& extra) {
        // "-protocols" is the runner's capability query, not a run of the job.
        const bool remux = name == u"ffmpeg"_s;
        // In slow mode this becomes exec ffmpeg -readrate 1 followed by the caller's arguments.
        // The option applies to the input, so it has to come before them.
        QString run = u"exec %1 %2 \"$@\"\n"_s.arg(real, extra);
        if (mode == Mode::failing && remux)
            run = u"exit 1\n"_s;
        else if (mode == Mode::droppingAudio && remux) // "-map -0:a" just before the output
            run = u"exec %1 \"${@:1:$#-1}\" -map -0:a \"${@: -1}\"\n"_s.arg(real);
        // Bash is required for the argument slices: "-i in out" becomes "-i in -map -0:a out". The
        // log line is written before the tool starts, since exec replaces the shell and nothing
        // after it would run.
        const QString script = u"#!/bin/bash\n"
                               u"case \" $* \" in *\" -protocols \"*) exec %3 \"$@\" ;; *) echo %1 >> '%2' ;; esac\n"_s
                                   .arg(name, m_log, real) +
                               run;
        QFile file(m_directory + u'/' + name);
        file.open(QIODevice::WriteOnly);
        file.write(script.toUtf8());
        file.close();
        ::chmod(QFile::encodeName(file.fileName()).constData(), 0755);
    };
    wrapper(u"ffmpeg"_s, ffmpegPath(), mode == Mode::slow ? u"-readrate 1"_s : QString());
    wrapper(u"ffprobe"_s, ffprobePath(), QString());
}

QStringList ToolWrappers::runs() const
{
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each run ends its line with a newline, so the empty piece after the last one is dropped to
    // keep the list size equal to the number of runs.
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

PreparationTest::PreparationTest(ToolWrappers::Mode mode)
    : shared(folder.mkdir(u"Shared"_s)),
      cache(folder.mkdir(u"Cache"_s)),
      tools(folder.path(), mode),
      server(std::make_unique<MediaServer>(library, u"Corvane — Test"_s, u"5d1c7a4e-0b8e-4f7e-9f59-2a4b8e7c1d03"_s,
                                           true, false)),
      helpers(std::make_unique<MediaHelpers>(tools.directory()))
{
    ::chmod(QFile::encodeName(cache).constData(), 0700);
    // This must be the folder the service writes to, because the server refuses to register copies
    // from anywhere else.
    server->setPreparedStorageBase(cache);
    server->start(u"127.0.0.1"_s, 0);
    makeService();
}

PreparationTest::~PreparationTest()
{
    // The service refers to the server, so it goes first.
    service.reset();
    server.reset();
}

void PreparationTest::makeService(qint64 limit)
{
    // Destroys the old service before the new one is built on the same cache folder; assignment
    // alone would let the two overlap.
    service.reset();
    service = std::make_unique<MediaPreparation>(library, *server, *helpers, cache, limit);
    service->setOnStateChange([this](const PreparationState& state) {
        std::lock_guard guard(announced.lock);
        announced.states.append(state);
    });
    service->setOnStorageChange([this](const PreparedStorageState& state) {
        std::lock_guard guard(announced.lock);
        announced.storage.append(state);
    });
}

void PreparationTest::share()
{
    // The source is added once but browsed on every call, so tests can call this again after
    // adding files.
    if (!library.hasSource(QString::fromLatin1(sourceID)))
        library.add(QUrl::fromLocalFile(shared), QString::fromLatin1(sourceID));
    library.browse(QString::fromLatin1(sourceID), 0, 0, false, {});
}

QString PreparationTest::fixture(MediaFixture kind, const QString& name, const MediaFixtureOptions& options)
{
    const QString path = sharedPath(name);
    makeMediaFixture(kind, path, options);
    return path;
}

QString PreparationTest::idOf(const QString& name)
{
    return MediaLibrary::itemID(QString::fromLatin1(sourceID), {name});
}

QStringList PreparationTest::cacheFiles() const
{
    QDir run(service->cacheDirectory().path());
    // Names starting with a dot are filtered out again, so only finished copies are compared. A
    // run folder that no longer exists gives an empty list.
    return run.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)
        .filter(QRegularExpression(u"^[^.]"_s));
}

bool eventuallyTrue(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested once more at the deadline, so a change during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= until)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The prefix shows which error family reached the caller; preparation failures carry none. The
// pointer must not be null.
QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Failure<MediaPreparationError>& failure) {
        return failure.sentence();
    } catch (const Failure<MediaHelperError>& failure) {
        return u"helper: "_s + failure.sentence();
    } catch (const Failure<MediaLibraryError>& failure) {
        return u"library: "_s + failure.sentence();
    } catch (const std::exception& other) {
        return u"other: "_s + QString::fromUtf8(other.what());
    }
}

} // namespace test
} // namespace corvane
