#pragma once

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/media-tools/MediaHelpers.h"
#include "Corvane/preparation/MediaPreparation.h"
#include "Corvane/server/MediaServer.h"

#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QFuture>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane {

// Reaches into the service for what tests must arrange directly.
struct MediaPreparationTestAccess {
    static void setActiveJob(MediaPreparation& service, const QUuid& job);
    static MediaPreparation::StagedSubtitle stageSubtitle(MediaPreparation& service, const MediaSubtitle& subtitle,
                                                          const OpenMediaFile& input, const QUuid& job);
    static void onInspections(MediaPreparation& service, std::function<void()> work);
    static std::shared_ptr<PreparedCopyProtection> protection(MediaPreparation& service, const QString& itemID);
    // The items pinned now (defined by the tests that read it).
    static QSet<QString> pinnedIDs(MediaPreparation& service);
};

namespace test {

// Tools for the service: the real ffmpeg and ffprobe behind wrappers that log every run to a
// file, optionally slowed to real time ("-readrate 1"), made to fail, or made to leave the
// audio tracks out of what they write.
class ToolWrappers {
public:
    enum class Mode { normal, slow, failing, droppingAudio };

    ToolWrappers(const QString& folder, Mode mode);
    const QString& directory() const { return m_directory; }
    // The tools run so far, one name per run ("ffmpeg", "ffprobe"), capability queries left out.
    QStringList runs() const;

private:
    QString m_directory;
    QString m_log;
};

// What a service announced.
struct Announcements {
    mutable std::mutex lock;
    QList<PreparationState> states;
    QList<PreparedStorageState> storage;

    QList<PreparationState> takeStates() const
    {
        std::lock_guard guard(lock);
        return states;
    }
    PreparedStorageState lastStorage() const
    {
        std::lock_guard guard(lock);
        return storage.isEmpty() ? PreparedStorageState{} : storage.last();
    }
};

// A library sharing "Shared" (source id "shared-root"), a loopback media server over it, and
// a preparation service whose cache base is the private folder "Cache".
class PreparationTest : public ::testing::Test {
protected:
    static constexpr const char* sourceID = "shared-root";

    explicit PreparationTest(ToolWrappers::Mode mode = ToolWrappers::Mode::normal);
    ~PreparationTest() override;

    // Shares the folder and lists it, so every file in it has a known id.
    void share();
    QString sharedPath(const QString& name) const { return folder.filePath(QStringLiteral("Shared/") + name); }
    QString fixture(MediaFixture kind, const QString& name, const MediaFixtureOptions& options = {});
    static QString idOf(const QString& name);
    // Makes (or remakes) the service with the given limit and tools.
    void makeService(qint64 limit = qint64(20) << 30);
    // The file names in this run's cache folder (marker and lock left out).
    QStringList cacheFiles() const;
    // Waits for a future (the test's time-out bounds the wait) and hands back its result.
    template <typename T>
    static T await(QFuture<T> future);
    // The error a failed future carries, as the sentence of its MediaPreparationError (or
    // "other: <what>").
    template <typename T>
    static QString failureOf(QFuture<T> future);

    TemporaryFolder folder;
    QString shared;
    QString cache;
    ToolWrappers tools;
    MediaLibrary library;
    std::unique_ptr<MediaServer> server;
    std::unique_ptr<MediaHelpers> helpers;
    Announcements announced;
    std::unique_ptr<MediaPreparation> service;
};

// Polls until `condition` holds or the time is up; returns the last result.
bool eventuallyTrue(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

template <typename T>
T PreparationTest::await(QFuture<T> future)
{
    future.waitForFinished();
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

QString describe(std::exception_ptr error);

template <typename T>
QString PreparationTest::failureOf(QFuture<T> future)
{
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>)
            (void)future.result();
        return QStringLiteral("no failure");
    } catch (...) {
        return describe(std::current_exception());
    }
}

} // namespace test
} // namespace corvane
