// Companion folders while the library is shared, as the TV meets them: a granted folder's
// nearby subtitle in the details and in a Browse from the TV host; moving a movie that the TV
// streams to another folder cuts the stream first, and a stream that outlives the server's
// wait refuses the move.

#include "Corvane/model/tests/ModelPlaybackRig.h"

#include "Corvane/server/HTTPClient.h"

#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <thread>

namespace corvane::test {
namespace {

const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nHello from beside the movie\n\n";
const QString installed = u"Nearby subtitles and artwork are available for this movie."_s;

class CompanionFolderRigTest : public ModelPlaybackRigTest {
protected:
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped())
            return;
        loadSubtitleState();
        if (HasFatalFailure())
            return;
        model->openPanelHandler = [this](AppModel::OpenPanelSettings) -> QCoro::Task<QList<QUrl>> {
            ++panels;
            QList<QUrl> chosen = answer;
            co_return chosen;
        };
        const QString lone = home.folder().mkdir(u"Lone"_s);
        makeMediaFixture(MediaFixture::mp4IndexAtEnd, lone + u"/Film.mp4"_s, {.seconds = 60, .width = 160, .height = 90});
        // Longer than the server's send buffers hold, so a slow reader keeps its stream open.
        QFile padded(lone + u"/Film.mp4"_s);
        ASSERT_TRUE(padded.open(QIODevice::Append));
        padded.write(QByteArray(16 * 1024 * 1024, '\0'));
        padded.close();
        home.folder().write(u"Lone/Film.srt"_s, cue);
    }
    void TearDown() override
    {
        if (model)
            MediaServerTestAccess::setClosingHook(model->server(), {});
        ModelPlaybackRigTest::TearDown();
    }
    QUrl folder(const QString& name) const { return QUrl::fromLocalFile(home.folder().filePath(name)); }

    // The movie shared on its own (the offer answered with `offered`), sharing started and the
    // movie selected at the top level.
    void shareMovie(QList<QUrl> offered)
    {
        answer = std::move(offered);
        run(model->addDroppedURLs({QUrl::fromLocalFile(home.folder().filePath(u"Lone/Film.mp4"_s))}));
        ASSERT_EQ(model->sourceAccess().records().size(), 1);
        movie = model->sourceAccess().records().constFirst().id;
        run(model->startSharing());
        ASSERT_TRUE(model->isSharing());
        run(AppModelTestAccess::loadRows(*model));
        model->setSelectedIDs({movie});
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        ASSERT_TRUE(model->canAllowCompanionFolder());
    }
    void allow(QList<QUrl> chosen)
    {
        answer = std::move(chosen);
        run(model->allowCompanionFolder());
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        spin(50ms);
    }
    // A reader of the movie on the TV host, slowed down, once the server streams to it.
    std::unique_ptr<QProcess> startReader()
    {
        const QString url = model->server().advertisedBaseURL().value().toString() + u"/library/"_s + movie + u"/Film.mp4"_s;
        std::unique_ptr<QProcess> reader =
            rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"32K"_s, url});
        EXPECT_TRUE(waitUntil([&] { return streaming(); }, 20s));
        return reader;
    }
    bool streaming()
    {
        for (const auto& client : MediaServerTestAccess::clients(model->server())) {
            if (client->rootID() == movie)
                return true;
        }
        return false;
    }

    QList<QUrl> answer;
    int panels = 0;
    QString movie;
};

TEST_F(CompanionFolderRigTest, AGrantedFolderShowsItsSubtitleInTheDetailsAndToTheTV)
{
    shareMovie({});
    ASSERT_EQ(panels, 1);
    EXPECT_TRUE(model->selectedSubtitles().isEmpty());

    allow({folder(u"Lone"_s)});
    EXPECT_EQ(panels, 2);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->statusMessage(), installed);
    ASSERT_EQ(model->selectedSubtitles().size(), 1);
    EXPECT_EQ(model->selectedSubtitles().constFirst().name, u"Film.srt"_s);
    EXPECT_TRUE(model->selectedSubtitles().constFirst().isAutomatic);

    // The TV lists the subtitle with the movie and fetches it.
    const QString answer = browseFromTV(*rig, *model, u"0"_s);
    static const QRegularExpression caption(u"CaptionInfoEx sec:type=\"\\w+\">(http[^&<]+)&lt;"_s);
    const QString url = caption.match(answer).captured(1);
    ASSERT_FALSE(url.isEmpty()) << answer.toStdString();
    const ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s, {u"-sSf"_s, url});
    ASSERT_TRUE(fetched.ok()) << fetched.standardError.toStdString();
    EXPECT_EQ(fetched.standardOutput, cue);
}

TEST_F(CompanionFolderRigTest, MovingAStreamedMovieToAnotherFolderCutsTheStreamOrWaitsForIt)
{
    shareMovie({});
    // The movie's saved folder is another one (it was granted where the movie lay before).
    const auto pairWithFolderElsewhere = [&](const QString& name) {
        const QFuture<SourceBookmark> made =
            model->companionAccess().addOrReuse(QUrl::fromLocalFile(home.folder().mkdir(name)));
        EXPECT_TRUE(waitUntil([&] { return made.isFinished(); }));
        model->saveCompanionFolders({{movie, made.result().id}});
        return made.result().id;
    };
    const QString first = pairWithFolderElsewhere(u"Before"_s);

    // Moved while the TV reads it: the stream is cut, the new folder installed, the old
    // bookmark gone.
    {
        const auto buffers = smallReceiveBuffers(*rig, NetHost::tv);
        std::unique_ptr<QProcess> reader = startReader();
        allow({folder(u"Lone"_s)});
        EXPECT_EQ(model->notice(), std::nullopt);
        EXPECT_EQ(model->statusMessage(), installed);
        const QString second = model->companionFolderIDs().value(movie);
        EXPECT_NE(second, first);
        ASSERT_EQ(model->companionAccess().records().size(), 1);
        EXPECT_EQ(model->companionAccess().records().constFirst().id, second);
        EXPECT_EQ(model->selectedSubtitles().size(), 1);
        ASSERT_TRUE(waitUntil([&] { return reader->state() == QProcess::NotRunning; }, 90s));
        EXPECT_NE(reader->exitCode(), 0); // cut short, not finished
    }
    pairWithFolderElsewhere(u"Earlier"_s);
    const QMap<QString, QString> moved = model->companionFolderIDs();
    // The folder granted above stays in the store (a later grant reuses it) while no movie
    // names it; the refused grant below removes it.
    ASSERT_EQ(model->companionAccess().records().size(), 2);
    const SourceBookmark earlier = model->companionAccess().records().constLast();

    // A reader whose connection outlives the server's 3-s wait: the move is refused and its
    // new bookmark removed.
    auto released = std::make_shared<std::atomic<bool>>(false);
    MediaServerTestAccess::setClosingHook(model->server(), [released, id = movie](const HTTPClient& closing) {
        const auto start = std::chrono::steady_clock::now();
        while (closing.rootID() == id && !*released && std::chrono::steady_clock::now() - start < 30s)
            std::this_thread::sleep_for(20ms);
    });
    std::unique_ptr<QProcess> reader = startReader();
    QElapsedTimer waited;
    waited.start();
    allow({folder(u"Lone"_s)});
    EXPECT_GE(waited.elapsed(), 2900);
    EXPECT_EQ(model->notice(), u"Playback is still finishing. Try allowing nearby-file access again in a moment."_s);
    EXPECT_EQ(model->companionFolderIDs(), moved);
    EXPECT_EQ(model->companionAccess().records(), QList<SourceBookmark>{earlier});
    *released = true;
    // The slow reader may have read the whole file by now.
    reader->kill();
    EXPECT_TRUE(reader->state() == QProcess::NotRunning || reader->waitForFinished(30000))
        << reader->state() << " " << reader->error() << " after " << waited.elapsed() << " ms";
}

} // namespace
} // namespace corvane::test
