// Subtitles attached through the model while the library is shared, as the TV meets them: a
// Browse from the TV host lists the file for its video and curl fetches it; removing it cuts a
// TV still reading it, and one that holds on past the server's wait gets the file back.

#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/model/tests/SavedSubtitles.h"

#include "Corvane/server/HTTPClient.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace corvane::test {
namespace {

const QString attachedShared = u"Subtitle attached. Reopen the movie from VLC Browse, or prepare a copy to include it."_s;
const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nHello from outside\n\n";

class ModelSubtitleRigTest : public ModelPlaybackRigTest {
protected:
    void SetUp() override
    {
        ModelPlaybackRigTest::SetUp();
        if (IsSkipped())
            return;
        loadSubtitleState();
        if (HasFatalFailure())
            return;
        shareMovies({{u"Film.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 2);
        select(u"Film.mp4"_s);
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
    }
    void TearDown() override
    {
        if (model)
            MediaServerTestAccess::setClosingHook(model->server(), {});
        ModelPlaybackRigTest::TearDown();
    }

    // A subtitle file outside the shared folder, padded with comment-free blank lines.
    QUrl subtitleFile(const QString& name, qint64 padding = 0)
    {
        QByteArray bytes = cue;
        bytes.append(QByteArray(padding, '\n'));
        return QUrl::fromLocalFile(home.folder().write(u"Elsewhere/"_s + name, bytes));
    }
    // Attaches through the scripted open panel.
    void attachThroughPanel(const QUrl& file)
    {
        model->openPanelHandler = [file](AppModel::OpenPanelSettings) -> QCoro::Task<QList<QUrl>> { co_return {file}; };
        run(model->attachSubtitle());
        ASSERT_TRUE(waitUntil([&] { return !model->isBusy(); }));
        spin(50ms);
    }
    MediaSubtitle attached() const
    {
        for (const MediaSubtitle& s : model->selectedSubtitles()) {
            if (!s.isAutomatic)
                return s;
        }
        return {};
    }
    // The caption URL the Browse of the folder gives the video.
    QString captionURL()
    {
        const QString answer = browseFromTV(*rig, *model, sourceID);
        static const QRegularExpression caption(u"CaptionInfoEx sec:type=\"\\w+\">(http[^&<]+)&lt;"_s);
        return caption.match(answer).captured(1);
    }
    std::shared_ptr<HTTPClient> readerOf(const QString& subtitleID)
    {
        for (const auto& client : MediaServerTestAccess::clients(model->server())) {
            if (client->streamingSubtitleID() == subtitleID)
                return client;
        }
        return nullptr;
    }
};

TEST_F(ModelSubtitleRigTest, AFileFromOutsideIsListedForTheVideoAndServedToTheTV)
{
    attachThroughPanel(subtitleFile(u"Outside.srt"_s));
    EXPECT_EQ(model->statusMessage(), attachedShared);
    EXPECT_EQ(model->notice(), std::nullopt);
    const MediaSubtitle subtitle = attached();
    ASSERT_FALSE(subtitle.id.isEmpty());
    EXPECT_EQ(model->selectedSubtitleID(), subtitle.id);
    // Shared: the access stays open for the TV.
    const QFuture<bool> open = model->sourceAccess().isActive(sourceID);
    ASSERT_TRUE(waitUntil([&] { return open.isFinished(); }));
    EXPECT_TRUE(open.result());

    const QString url = captionURL();
    ASSERT_TRUE(url.contains(subtitle.id)) << url.toStdString();
    const ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s, {u"-sSf"_s, url});
    ASSERT_TRUE(fetched.ok()) << fetched.standardError.toStdString();
    EXPECT_EQ(fetched.standardOutput, cue);

    // Another file, then the first again: one bookmark and one entry each, the first moved last.
    attachThroughPanel(subtitleFile(u"Second.vtt"_s));
    const QList<SubtitleAttachment> before = savedSubtitles(*model).attachments;
    ASSERT_EQ(before.size(), 2);
    attachThroughPanel(QUrl::fromLocalFile(home.folder().filePath(u"Elsewhere/Outside.srt"_s)));
    const SavedSubtitles after = savedSubtitles(*model);
    EXPECT_EQ(after.attachments, (QList<SubtitleAttachment>{before[1], before[0]}));
    EXPECT_EQ(after.bookmarks.size(), 2);
    EXPECT_EQ(model->selectedSubtitleID(), subtitle.id);

    // A file that is not a subtitle: the library's sentence and no bookmark.
    model->setNotice(std::nullopt);
    attachThroughPanel(QUrl::fromLocalFile(home.folder().write(u"Elsewhere/Notes.txt"_s, cue)));
    EXPECT_EQ(model->notice(), u"Choose a readable SRT or VTT subtitle file smaller than 16 MB."_s);
    EXPECT_EQ(savedSubtitles(*model).bookmarks.size(), 2);
}

TEST_F(ModelSubtitleRigTest, RemovingCutsAReaderAndCompletesWithinTheWait)
{
    attachThroughPanel(subtitleFile(u"Padded.srt"_s, 12 * 1024 * 1024));
    const MediaSubtitle subtitle = attached();
    ASSERT_FALSE(subtitle.id.isEmpty());
    const QString url = captionURL();
    ASSERT_FALSE(url.isEmpty());
    const auto buffers = smallReceiveBuffers(*rig, NetHost::tv);
    std::unique_ptr<QProcess> reader =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"256K"_s, url});
    ASSERT_TRUE(waitUntil([&] { return readerOf(subtitle.id) != nullptr; }, 20s));

    QElapsedTimer took;
    took.start();
    run(model->removeSubtitle(subtitle));
    const qint64 elapsed = took.elapsed();
    EXPECT_LT(elapsed, 20000); // the figure itself is the bench's
    EXPECT_EQ(model->notice(), std::nullopt);
    const SavedSubtitles saved = savedSubtitles(*model);
    EXPECT_TRUE(saved.attachments.isEmpty());
    EXPECT_TRUE(saved.bookmarks.isEmpty());
    // The rate-limited reader still drains what the sockets hold before it meets the end; the
    // whole file would take it 48 s and exit with 0.
    ASSERT_TRUE(waitUntil([&] { return reader->state() == QProcess::NotRunning; }, 90s));
    EXPECT_NE(reader->exitCode(), 0); // cut short, not finished
    EXPECT_TRUE(captionURL().isEmpty());
}

TEST_F(ModelSubtitleRigTest, AReaderHeldPastTheWaitGetsTheAttachmentBack)
{
    attachThroughPanel(subtitleFile(u"Held.srt"_s, 2 * 1024 * 1024));
    const MediaSubtitle subtitle = attached();
    ASSERT_FALSE(subtitle.id.isEmpty());
    const SavedSubtitles saved = savedSubtitles(*model);
    ASSERT_EQ(saved.attachments.size(), 1);
    ASSERT_EQ(saved.choices.value(idOf(u"Film.mp4"_s)), subtitle.id);
    const QString url = captionURL();
    // The connection's thread stays on as it closes (after its stream was cut, or even after
    // it ended), until released or for 30 s.
    auto released = std::make_shared<std::atomic<bool>>(false);
    MediaServerTestAccess::setClosingHook(model->server(), [released, id = subtitle.id](const HTTPClient& closing) {
        const auto start = std::chrono::steady_clock::now();
        while (closing.streamingSubtitleID() == id && !*released && std::chrono::steady_clock::now() - start < 30s)
            std::this_thread::sleep_for(20ms);
    });
    std::unique_ptr<QProcess> reader =
        rig->start(NetHost::tv, u"curl"_s, {u"-s"_s, u"-o"_s, u"/dev/null"_s, u"--limit-rate"_s, u"1M"_s, url});
    ASSERT_TRUE(waitUntil([&] { return readerOf(subtitle.id) != nullptr; }, 20s));
    QElapsedTimer waited;
    waited.start();
    run(model->removeSubtitle(subtitle));
    EXPECT_GE(waited.elapsed(), 2900);
    EXPECT_EQ(model->notice(), u"Playback is still finishing. Try removing the subtitle again in a moment."_s);
    const SavedSubtitles kept = savedSubtitles(*model);
    EXPECT_EQ(kept.attachments, saved.attachments);
    EXPECT_EQ(kept.choices, saved.choices);
    EXPECT_EQ(kept.bookmarks, saved.bookmarks);
    // Back in the library for the TV.
    bool listed = false;
    for (const MediaSubtitle& s : model->library().subtitles(idOf(u"Film.mp4"_s)))
        listed |= s.id == subtitle.id;
    EXPECT_TRUE(listed);
    *released = true;
    ASSERT_TRUE(waitUntil([&] { return reader->state() == QProcess::NotRunning; }, 60s));
    EXPECT_TRUE(captionURL().contains(subtitle.id));
}

} // namespace
} // namespace corvane::test
