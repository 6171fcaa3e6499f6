#pragma once

#include "Corvane/server/tests/MediaServerTesting.h"

#include "tests/support/TemporaryFolder.h"

#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvane::test {

// A loopback server over a shared folder "Shared" (source id "shared-root") and a private
// prepared-copy folder "Prepared" that the server accepts copies from.
class RegistryTest : public ::testing::Test {
protected:
    static constexpr const char* sourceID = "shared-root";

    RegistryTest();

    // Shares "Shared" and lists it, so every file in it has a known id.
    void share();
    QString sharedFile(const QString& name, const QByteArray& contents = "media bytes");
    static QString idOf(const QString& name);
    ResolvedMedia resolve(const QString& name) { return served.library.resolveFile(idOf(name)); }
    // A file in a run folder below the prepared-copy folder.
    QString preparedFile(const QString& name, const QByteArray& contents = "copy bytes");
    // Registers `copy` as the prepared copy of `name` with the original's current ETag.
    void registerCopy(const QString& name, const QString& copy, const QString& mime = QStringLiteral("video/mp4"),
                      std::shared_ptr<PreparedCopyProtection> protection = nullptr,
                      std::optional<QString> subtitleSignature = std::nullopt);
    // Changes a file's modification time, so its ETag changes.
    static void touch(const QString& path, int secondsLater = 7);

    TemporaryFolder folder;
    QString shared;
    QString prepared;
    LoopbackServer served;
    MediaServer& server() { return *served.server; }
};

// A remux of `source` with the index in front, made as the preparation service makes it:
// ffmpeg reads the original from an open descriptor on its standard input.
void makeFaststartCopy(const QString& source, const QString& output);

} // namespace corvane::test
