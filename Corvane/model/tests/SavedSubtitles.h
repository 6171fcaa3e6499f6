#pragma once

// What a model kept of its subtitles, seen from outside it as the next start-up meets it: the
// attachment list and the choices in the property list, the attached files' bookmarks in their
// own file; and whether the process still holds a file's access open.

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/model/SavedPlaybackRecords.h"

#include "tests/support/EventLoopWaiting.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QString>

#include <gtest/gtest.h>

namespace corvane::test {

struct SavedSubtitles {
    QList<SubtitleAttachment> attachments;
    QMap<QString, QString> choices; // media id -> subtitle id
    QMap<QString, MediaLocator> locators; // media id -> the video's locator
    QList<SourceBookmark> bookmarks;
};

// Read once every value the model handed to its writer is written: the property list as the
// model's defaults read it from the file, the bookmarks through a store of their own over the
// same file.
inline SavedSubtitles savedSubtitles(AppModel& model)
{
    model.drainSavedState();
    const auto data = [&](const QString& key) -> std::optional<QByteArray> {
        const QVariant value = model.defaults().object(key);
        return value.isValid() ? std::optional(value.toByteArray()) : std::nullopt;
    };
    SavedSubtitles saved;
    saved.attachments = SubtitleAttachment::load(data(AppModel::subtitleAttachmentsKey));
    for (const SavedSubtitlePreference& choice : SubtitlePreferencePersistence::load(data(AppModel::subtitlePreferencesKey))) {
        saved.choices.insert(choice.mediaID, choice.subtitleID);
        saved.locators.insert(choice.mediaID, choice.locator);
    }
    SourceAccess store(subtitleBookmarksFile);
    const QFuture<void> loaded = store.load();
    EXPECT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
    EXPECT_EQ(store.storageError(), QString());
    saved.bookmarks = store.records();
    return saved;
}

// Whether a descriptor of this process is open on the file (an opened bookmark holds one).
inline bool holdsOpen(const QString& path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& name : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(descriptors.filePath(name)).symLinkTarget() == wanted)
            return true;
    }
    return false;
}

} // namespace corvane::test
