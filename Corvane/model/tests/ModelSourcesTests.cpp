// Adding to the library over real files: dropped files, folders and favorites, the texts the
// user sees, a failing batch that leaves the store file as it was, the access that ends after
// every drop, and the open panel's settings.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/library/MediaLibrary.h"
#include "Corvane/library/SourceAccess.h"

#include "tests/support/QtPrinting.h"

#include <QCoro/QCoroTask>
#include <QFile>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

template <typename T>
T settled(QFuture<T> future)
{
    EXPECT_TRUE(waitUntil([&] { return future.isFinished(); }));
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

class ModelSourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settled(model->sourceAccess().load());
        settled(model->favoriteAccess().load());
    }
    QUrl file(const QString& name)
    {
        home.folder().write(u"Media/"_s + name, "x");
        return QUrl::fromLocalFile(home.folder().filePath(u"Media/"_s + name));
    }
    // A bookmark file as the store wrote it (in the private application folder).
    QByteArray storeFile(const QString& name) const
    {
        QFile stored(home.path(u"home/.local/share/com.vossikhq.Corvane/"_s + name));
        stored.open(QIODevice::ReadOnly);
        return stored.readAll();
    }
    bool anyActive(SourceAccess& store)
    {
        for (const SourceBookmark& record : store.records()) {
            if (settled(store.isActive(record.id)))
                return true;
        }
        return false;
    }

    ModelHome home;
    std::unique_ptr<AppModel> model = home.makeModel();
};

TEST_F(ModelSourcesTest, DropsAddWhatTheyShouldAndSayWhatHappened)
{
    // Two favorites to drop, saved first.
    const QList<SourceBookmark> favorites = settled(model->favoriteAccess().add({file(u"Fav One.mp4"_s), file(u"Fav Two.mkv"_s)}, false));
    ASSERT_EQ(favorites.size(), 2);
    const QString invalid = u"Choose a valid media file or folder."_s;
    const QString placeSubtitles = u"Select one video in the library, then drop its SRT or VTT files to attach them."_s;

    struct Case {
        const char* name;
        std::function<QList<MediaDropItem>()> items;
        MediaDropTarget target;
        std::optional<QString> notice;
        std::optional<QString> status; // none: unchanged
        int sources, favorites;         // records afterwards
        bool selectsVideo = false;
    };
    const QList<Case> cases = {
        {"an empty drop", [] { return QList<MediaDropItem>(); }, MediaDropTarget::library, std::nullopt, std::nullopt, 0, 2},
        {"a favorite onto the favorites", [&] { return QList{MediaDropItem::favorite(favorites[0].id)}; },
         MediaDropTarget::favorites, invalid, std::nullopt, 0, 2},
        {"a web address", [] { return QList{MediaDropItem::file(QUrl(u"https://example.com/a.mp4"_s))}; },
         MediaDropTarget::library, invalid, std::nullopt, 0, 2},
        {"a file URL of another host", [] { return QList{MediaDropItem::file(QUrl(u"file://nas/share/a.mp4"_s))}; },
         MediaDropTarget::library, invalid, std::nullopt, 0, 2},
        {"three new favorites",
         [&] { return QList{MediaDropItem::file(file(u"A.mp4"_s)), MediaDropItem::file(file(u"B.mp4"_s)), MediaDropItem::file(file(u"C.mp3"_s))}; },
         MediaDropTarget::favorites, std::nullopt, u"Added 3 favorites."_s, 0, 5},
        {"a favorite onto the library", [&] { return QList{MediaDropItem::favorite(favorites[1].id)}; },
         MediaDropTarget::library, std::nullopt, u"1 items in your library."_s, 1, 5},
        {"a shared file again", [&] { return QList{MediaDropItem::file(file(u"Fav Two.mkv"_s))}; },
         MediaDropTarget::library, std::nullopt, u"1 items in your library."_s, 1, 5},
        {"one video with its subtitles",
         [&] { return QList{MediaDropItem::file(file(u"Film.mp4"_s)), MediaDropItem::file(file(u"Film.en.SRT"_s))}; },
         MediaDropTarget::library, std::nullopt, u"2 items in your library."_s, 2, 5, true},
        {"two videos with subtitles",
         [&] { return QList{MediaDropItem::file(file(u"X.mp4"_s)), MediaDropItem::file(file(u"X.srt"_s)), MediaDropItem::file(file(u"Y.mp4"_s))}; },
         MediaDropTarget::library, placeSubtitles, u"4 items in your library."_s, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setNotice(std::nullopt);
        model->setStatusMessage(u"before"_s);
        model->setSelectedIDs({});
        run(model->addDroppedItems(c.items(), c.target));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->statusMessage(), c.status.value_or(u"before"_s));
        EXPECT_EQ(model->sourceAccess().records().size(), c.sources);
        EXPECT_EQ(model->favoriteAccess().records().size(), c.favorites);
        EXPECT_FALSE(model->isBusy());
        // Favorites are open only during a drop; sources too while the library is not shared.
        EXPECT_FALSE(anyActive(model->favoriteAccess()));
        EXPECT_FALSE(anyActive(model->sourceAccess()));
        if (c.selectsVideo) {
            ASSERT_TRUE(model->selectedRow().has_value());
            EXPECT_EQ(model->selectedRow()->name, u"Film.mp4"_s);
        }
    }

    // A busy model and a drop on the queue change nothing.
    ASSERT_TRUE(model->beginOperation());
    run(model->addDroppedItems({MediaDropItem::file(file(u"Z.mp4"_s))}, MediaDropTarget::library));
    model->endOperation(false);
    run(model->addDroppedItems({MediaDropItem::file(file(u"Z.mp4"_s))}, MediaDropTarget::queue));
    EXPECT_EQ(model->sourceAccess().records().size(), 4);
}

TEST_F(ModelSourcesTest, TheBatchThatWouldMakeThe257thSourceAddsNothing)
{
    QList<QUrl> urls;
    for (int i = 0; i < 256; ++i)
        urls.append(file(u"Clip %1.mp4"_s.arg(i)));
    ASSERT_EQ(settled(model->sourceAccess().add(urls, false)).size(), 256);
    const QByteArray before = storeFile(u"SourceBookmarks.json"_s);
    ASSERT_FALSE(before.isEmpty());

    run(model->addDroppedURLs({file(u"One More.mp4"_s), file(u"And Another.mp4"_s)}));
    EXPECT_EQ(model->notice(), u"Share up to 256 files and folders. A shared folder can contain many items."_s);
    EXPECT_EQ(storeFile(u"SourceBookmarks.json"_s), before);
    EXPECT_EQ(model->sourceAccess().records().size(), 256);
    EXPECT_FALSE(model->isBusy());
}

TEST_F(ModelSourcesTest, ChoosingAsksThePanelForFilesOrOneFolderAndAddsWhatWasChosen)
{
    QList<AppModel::OpenPanelSettings> asked;
    QList<QUrl> answer;
    model->openPanelHandler = [&](AppModel::OpenPanelSettings settings) -> QCoro::Task<QList<QUrl>> {
        asked.append(settings);
        co_return answer;
    };
    run(model->chooseSources(false)); // cancelled
    answer = {QUrl::fromLocalFile(home.folder().mkdir(u"Shows"_s))};
    run(model->chooseSources(true));
    const QString message = u"Only the items you choose will be shared."_s;
    EXPECT_EQ(asked, (QList<AppModel::OpenPanelSettings>{{u"Add Media Files"_s, u"Add"_s, message, false, true},
                                                         {u"Add a Shared Folder"_s, u"Add"_s, message, true, false}}));
    ASSERT_EQ(model->sourceAccess().records().size(), 1);
    EXPECT_EQ(model->sourceAccess().records().constFirst().displayName, u"Shows"_s);
    EXPECT_EQ(model->statusMessage(), u"1 items in your library."_s);
}

} // namespace
} // namespace corvane::test
