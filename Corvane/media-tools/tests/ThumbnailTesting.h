#pragma once

// Helpers shared by the preview tests: a shared folder in a library, a user-defaults store
// in memory, a clock the test moves, and stand-in tools whose runs the test can count and
// hold.

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/ThumbnailJob.h"
#include "Corvane/media-tools/ThumbnailService.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QFuture>
#include <QUrl>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace corvane {

// Reaches the service's tables, which no public operation shows.
struct ThumbnailServiceTestAccess {
    // Runs `read` on the service under its lock.
    template <typename Read>
    static auto locked(ThumbnailService& s, Read read)
    {
        std::lock_guard lock(s.m_lock);
        return read(s);
    }
    static qsizetype jobCount(ThumbnailService& s) { return locked(s, [](auto& t) { return t.m_jobs.size(); }); }
    static qsizetype cacheCount(ThumbnailService& s) { return locked(s, [](auto& t) { return t.m_cache.size(); }); }
    static qint64 cachedBytes(ThumbnailService& s) { return locked(s, [](auto& t) { return t.m_cachedBytes; }); }
    static qsizetype failureCount(ThumbnailService& s) { return locked(s, [](auto& t) { return t.m_failures.size(); }); }
    static std::uint64_t generation(ThumbnailService& s) { return locked(s, [](auto& t) { return t.m_generation; }); }
    static bool isCached(ThumbnailService& s, const QString& key)
    {
        return locked(s, [&](auto& t) { return t.m_cache.contains(key); });
    }
    static bool isBackingOff(ThumbnailService& s, const QString& key)
    {
        return locked(s, [&](auto& t) { return t.m_failures.contains(key); });
    }
    static std::optional<ThumbnailResult> complete(ThumbnailService& s, const QString& key,
                                                   const std::optional<ThumbnailResult>& result, std::uint64_t epoch)
    {
        return s.complete(key, result, epoch, nullptr);
    }
    // Asks the job table for a key, as a request would, and waits for the job.
    static ThumbnailOutcome ask(ThumbnailService& s, const ResolvedMedia& media, const QString& key)
    {
        std::promise<ThumbnailOutcome> done;
        s.task(media, key, std::nullopt, {})->whenDone([&](const ThumbnailOutcome& o) { done.set_value(o); });
        return done.get_future().get();
    }
};

namespace test {

// A clock that stands still until the test moves it.
class ManualClock {
public:
    ManualClock() : m_now(std::chrono::system_clock::now().time_since_epoch().count()) {}
    ThumbnailService::Clock function()
    {
        return [this] { return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_now.load())); };
    }
    void advance(std::chrono::system_clock::duration by) { m_now += by.count(); }
    std::chrono::system_clock::time_point now() const
    {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_now.load()));
    }

private:
    std::atomic<std::chrono::system_clock::rep> m_now;
};

// "ffmpeg" and "ffprobe" stand-ins in a folder: every run (but the runner's protocol
// question) appends the tool's name to a log; a probe waits while the gate file exists and
// ignores SIGTERM (so a cancellation takes the runner's full second); the probe prints
// probe.json and ffmpeg prints the file "image" (nothing when it is missing).
class FakeTools {
public:
    explicit FakeTools(const TemporaryFolder& folder) : m_directory(folder.mkdir(QStringLiteral("fake-tools")))
    {
        const QByteArray d = QFile::encodeName(m_directory);
        const QByteArray prologue = "#!/bin/sh\ncase \" $* \" in *\" -protocols \"*) exit 0;; esac\n";
        folder.write(QStringLiteral("fake-tools/ffprobe"),
                     prologue + "trap '' TERM\necho probe >> '" + d + "/log'\nwhile [ -e '" + d
                         + "/gate' ]; do sleep 0.01; done\ncat '" + d + "/probe.json'\n",
                     0755);
        folder.write(QStringLiteral("fake-tools/ffmpeg"),
                     prologue + "echo ffmpeg >> '" + d + "/log'\ncat '" + d + "/image' 2>/dev/null\nexit 0\n", 0755);
        setProbe(R"({"streams":[],"format":{"duration":"20.000000"}})");
        setImage(QByteArray("\xFF\xD8 a stand-in preview \xFF\xD9"));
    }

    std::unique_ptr<MediaHelpers> helpers() const { return std::make_unique<MediaHelpers>(m_directory); }

    void setProbe(const QByteArray& json) const { write(QStringLiteral("probe.json"), json); }
    void setImage(const QByteArray& bytes) const { write(QStringLiteral("image"), bytes); }
    void removeImage() const { QFile::remove(m_directory + QStringLiteral("/image")); }
    void hold() const { write(QStringLiteral("gate"), {}); }
    void release() const { QFile::remove(m_directory + QStringLiteral("/gate")); }

    // How often a tool ran ("probe" or "ffmpeg").
    int runs(const QByteArray& tool) const
    {
        QFile log(m_directory + QStringLiteral("/log"));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return int(log.readAll().split('\n').count(tool));
    }

private:
    void write(const QString& name, const QByteArray& bytes) const
    {
        QFile file(m_directory + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QString m_directory;
};

// A user-defaults store that lives in memory only.
inline vossik::UserDefaults memoryDefaults(const QVariantMap& values = {})
{
    return vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(QStringLiteral("com.vossikhq.Corvane"),
                                                                          vossik::PreferenceDomain::InMemory{values}));
}

// Waits up to `seconds` for a condition that other threads make true.
inline bool eventually(const std::function<bool()>& condition, double seconds = 10)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The outcome of a preview request: the preview, none, or the failure's code.
struct Answer {
    std::optional<ThumbnailResult> value;
    std::optional<ThumbnailServiceError> failure;
    bool otherFailure = false;

    // No preview and no failure: what a dropped or impossible preview gives.
    bool none() const { return !value && !failure && !otherFailure; }
};

inline Answer answer(QFuture<std::optional<ThumbnailResult>> future)
{
    Answer out;
    try {
        out.value = future.result();
    } catch (const Failure<ThumbnailServiceError>& failure) {
        out.failure = failure.code();
    } catch (...) {
        out.otherFailure = true;
    }
    return out;
}

// A shared folder of media in a library, with the item ids of its files.
class PreviewLibrary {
public:
    explicit PreviewLibrary(const TemporaryFolder& folder, const QString& name = QStringLiteral("Shared"))
        : m_root(folder.mkdir(name))
    {
        m_sourceID = QUuid::createUuid().toString(QUuid::WithoutBraces);
        library.add(QUrl::fromLocalFile(m_root), m_sourceID);
    }

    QString path(const QString& name) const { return m_root + u'/' + name; }
    // The item id of a file in the shared folder (registered as a browse would).
    QString item(const QString& name) { return library.restore(MediaLocator{m_sourceID, {name}}).id; }
    ResolvedMedia resolved(const QString& name) { return library.resolveFile(item(name)); }
    const QString& sourceID() const { return m_sourceID; }

    MediaLibrary library;

private:
    QString m_root;
    QString m_sourceID;
};

} // namespace test

inline void PrintTo(const ThumbnailResult& result, std::ostream* os)
{
    *os << "{" << result.data.size() << " bytes, " << result.contentType.toStdString() << ", " << result.etag.toStdString()
        << "}";
}

} // namespace corvane
