// The preview endpoint over loopback: its headers and revalidation, the answers for missing,
// unusable and busy previews, the two admission stages (24 admitted, 8 working), the
// 25-second deadline, a withdrawn source, and real previews from the preview service.

#include "Corvane/server/tests/MediaServerTesting.h"

#include "Corvane/media-tools/ThumbnailService.h"
#include "Corvane/server/UPnP.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QUuid>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using Promise = QPromise<std::optional<ThumbnailResult>>;

const QString unavailable = u"Preview unavailable."_s;
const QString busy = u"Previews are busy. Try again shortly."_s;

// The tag carries its own quotes, as an ETag does. The endpoint has to take them off before it
// builds its own tag from this one.
ThumbnailResult jpeg(QByteArray bytes = "\xFF\xD8 a preview \xFF\xD9")
{
    return {std::move(bytes), u"image/jpeg"_s, u"\"0123abcd\""_s};
}

// A preview maker the test controls. It answers at once with `answer`; while `stalling`, it
// keeps each request's promise until the test settles them.
class StubPreviews {
public:
    using Answer = std::function<void(Promise&)>;

    MediaServer::ThumbnailProvider provider()
    {
        // The media is ignored: what comes back depends only on the current answer and on whether
        // the stub is stalling.
        return [this](const ResolvedMedia&) {
            auto promise = std::make_shared<Promise>();
            promise->start();
            auto future = promise->future();
            {
                std::lock_guard guard(m_lock);
                ++m_calls;
                // The promise in hand is not in the list yet, hence the one added: with seven
                // kept, the eighth request gives 8. This is the figure the admission test compares
                // with the working limit.
                m_mostWaiting = std::max(m_mostWaiting, int(m_pending.size()) + 1);
                if (m_stalling) {
                    m_pending.append(promise);
                    return future;
                }
            }
            // Outside the guard, because settling takes the same lock and a std::mutex cannot be
            // locked twice by one thread.
            settle(*promise);
            return future;
        };
    }
    // The answer is read when a promise is settled, so a change made here also applies to promises
    // kept earlier.
    void answerWith(Answer answer)
    {
        std::lock_guard guard(m_lock);
        m_answer = std::move(answer);
    }
    void stall()
    {
        std::lock_guard guard(m_lock);
        m_stalling = true;
    }
    // Stops stalling and settles every kept promise with the current answer.
    void releaseAll()
    {
        QList<std::shared_ptr<Promise>> pending;
        {
            std::lock_guard guard(m_lock);
            // Cleared under the same lock that empties the list. A request arriving afterwards is
            // answered at once, instead of joining a list that nobody would release.
            m_stalling = false;
            pending.swap(m_pending);
        }
        for (const auto& promise : pending)
            settle(*promise);
    }
    int calls() const
    {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    int mostWaiting() const
    {
        std::lock_guard guard(m_lock);
        return m_mostWaiting;
    }

private:
    // Copies the answer under the lock and runs it without, so an answer may take its time or call
    // the stub. Finishing comes last, after the result or exception is in place.
    void settle(Promise& promise)
    {
        Answer answer;
        {
            std::lock_guard guard(m_lock);
            answer = m_answer;
        }
        answer(promise);
        promise.finish();
    }

    mutable std::mutex m_lock;
    Answer m_answer = [](Promise& p) { p.addResult(jpeg()); };
    bool m_stalling = false;
    int m_calls = 0;
    int m_mostWaiting = 0; // most promises kept at once
    QList<std::shared_ptr<Promise>> m_pending;
};

// A loopback server sharing a folder of (stand-in) videos, with the stub as preview maker.
class ThumbnailEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder.mkdir(u"Shared"_s);
        // The admission test needs all 26: items 0 to 24 form the crowd, and item 25 is the fresh
        // request made once the crowd is gone.
        for (int i = 0; i < 26; ++i)
            folder.write(u"Shared/v%1.mp4"_s.arg(i), "video " + QByteArray::number(i));
        served.library.add(QUrl::fromLocalFile(folder.filePath(u"Shared"_s)), sourceID);
        served.server->setThumbnailProvider(stub.provider());
        // Read anew on each call, so a test can change the number and see the preview URLs change
        // with it.
        served.server->setArtworkRevision([this](const ResolvedMedia&, const QList<MediaArtwork>&) { return u"r%1"_s.arg(revision.load()); });
    }
    // Also runs after a failed ASSERT has left a test early. Promises still kept by a stall would
    // otherwise leave their requests waiting while the fixture is taken down.
    void TearDown() override { stub.releaseAll(); }

    QString id(int i) { return served.library.restore(MediaLocator{sourceID, {u"v%1.mp4"_s.arg(i)}}).id; }
    // The server builds the path, with the revision in force at the time of the call; a path kept
    // from before a change is an old one.
    QString path(int i) { return served.server->artworkPath(served.library.resolveFile(id(i))); }
    Response get(const QString& path, const QByteArray& extra = {}) { return served.get(path, extra); }
    Response head(const QString& path, const QByteArray& extra = {})
    {
        return served.send(requestText(u"HEAD"_s, path, u"127.0.0.1"_s, served.port(), extra));
    }
    // A GET sent now whose answer is read later.
    UniqueFd startGet(const QString& path)
    {
        UniqueFd fd = connectTo(u"127.0.0.1"_s, served.port());
        const QByteArray text = requestText(u"GET"_s, path, u"127.0.0.1"_s, served.port());
        // MSG_NOSIGNAL turns a connection closed by the server into a failed expectation here,
        // where SIGPIPE would end the whole test program.
        EXPECT_EQ(::send(fd.get(), text.constData(), size_t(text.size()), MSG_NOSIGNAL), text.size());
        return fd;
    }
    static Response finish(const UniqueFd& fd, std::chrono::milliseconds timeout = 10s)
    {
        // Nothing more is sent: the request went out in startGet(), and this only reads the
        // answer.
        return parseResponse(exchange(fd.get(), {}, timeout));
    }

    const QString sourceID = u"shared-previews"_s;
    TemporaryFolder folder;
    LoopbackServer served;
    StubPreviews stub;
    std::atomic<int> revision{1};
};

} // namespace

TEST_F(ThumbnailEndpointTest, ServesThePreviewWithItsTagAndAnswersRevalidation)
{
    const QString p = path(0);
    ASSERT_TRUE(p.startsWith(u"/thumb/"_s + id(0) + u'/')) << p;
    const Response got = get(p);
    ASSERT_EQ(got.status, 200) << got.raw.toStdString();
    EXPECT_EQ(got.body, jpeg().data);
    // The expected tag joins an identifier derived from the path with the maker's tag, without its
    // inner quotes. Two preview URLs thus get different tags even if the maker's tag is the same.
    const QString tag = u'"' + MediaLibrary::stableID(p) + u"|0123abcd\""_s;
    EXPECT_EQ(got.headers.value(u"etag"_s), tag);
    EXPECT_EQ(got.headers.value(u"content-type"_s), u"image/jpeg"_s);
    EXPECT_EQ(got.headers.value(u"content-length"_s), QString::number(jpeg().data.size()));
    EXPECT_EQ(got.headers.value(u"cache-control"_s), u"private, max-age=86400"_s);
    EXPECT_EQ(got.headers.value(u"transfermode.dlna.org"_s), u"Interactive"_s);
    EXPECT_EQ(got.headers.value(u"contentfeatures.dlna.org"_s), UPnP::contentFeatures(u"image/jpeg"_s, false, true));

    const Response headOnly = head(p);
    EXPECT_EQ(headOnly.status, 200);
    EXPECT_TRUE(headOnly.body.isEmpty());
    // The date can move on by a second between the two requests; every other header of HEAD must
    // equal that of GET.
    auto withoutDate = [](QMap<QString, QString> headers) {
        headers.remove(u"date"_s);
        return headers;
    };
    EXPECT_EQ(withoutDate(headOnly.headers), withoutDate(got.headers));

    struct Case {
        QString ifNoneMatch;
        int status;
    };
    // The weak form matches, and so does a list with another tag, extra blanks and an empty last
    // entry. The last case drops the closing quote, so it is no longer this tag and the full
    // preview is sent.
    const Case cases[] = {
        {u"*"_s, 304},
        {tag, 304},
        {u"W/"_s + tag, 304},
        {u"\"other\",  "_s + tag + u" ,"_s, 304},
        {u"\"other\""_s, 200},
        {tag.chopped(1), 200},
    };
    for (const Case& c : cases) {
        const Response answer = get(p, "If-None-Match: " + c.ifNoneMatch.toUtf8() + "\r\n");
        EXPECT_EQ(answer.status, c.status) << c.ifNoneMatch;
        if (c.status == 304) {
            EXPECT_TRUE(answer.body.isEmpty());
            // The 304 states the length of the preview it stands for, although its own body is
            // empty.
            EXPECT_EQ(answer.headers.value(u"content-length"_s), QString::number(jpeg().data.size()));
            EXPECT_EQ(answer.headers.value(u"etag"_s), tag);
        }
    }
}

TEST_F(ThumbnailEndpointTest, MissingUnusableAndBusyPreviewsAreAnsweredAsSuch)
{
    struct Case {
        const char* what;
        StubPreviews::Answer answer;
        int status;
        QString body;
    };
    // The size limit is inclusive: 2097152 bytes are served and one more is refused. The two
    // exceptions show that a failure in the maker is told apart by its kind, a busy maker giving
    // 503 and a missing file 404.
    const Case cases[] = {
        {"no preview", [](Promise& p) { p.addResult(std::nullopt); }, 404, unavailable},
        {"a GIF", [](Promise& p) { p.addResult(ThumbnailResult{"GIF89a", u"image/gif"_s, u"\"k\""_s}); }, 404, unavailable},
        {"no bytes", [](Promise& p) { p.addResult(jpeg({})); }, 404, unavailable},
        {"too large", [](Promise& p) { p.addResult(jpeg(QByteArray(2 * 1024 * 1024 + 1, 'x'))); }, 404, unavailable},
        {"largest PNG", [](Promise& p) { p.addResult(ThumbnailResult{QByteArray(2 * 1024 * 1024, 'x'), u"image/png"_s, u"\"k\""_s}); }, 200, {}},
        {"maker busy", [](Promise& p) { p.setException(std::make_exception_ptr(Failure(ThumbnailServiceError::busy))); }, 503, busy},
        {"file gone", [](Promise& p) { p.setException(std::make_exception_ptr(Failure(MediaLibraryError::unavailable))); }, 404,
         u"This item is no longer available."_s},
    };
    for (const Case& c : cases) {
        stub.answerWith(c.answer);
        // The URL is the same in all cases, so each answer has to come from the maker anew and not
        // from an earlier request.
        const Response got = get(path(0));
        EXPECT_EQ(got.status, c.status) << c.what;
        // An empty expectation means that the body is not compared, as for the large PNG.
        if (!c.body.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(got.body), c.body) << c.what;
        }
        EXPECT_EQ(got.headers.value(u"retry-after"_s), c.status == 503 ? u"2"_s : QString()) << c.what;
    }

    served.server->setThumbnailProvider({});
    // Written out by hand, so the request does not depend on what artworkPath() returns without a
    // maker. The revision is still 1, which makes this the current URL.
    const Response none = get(u"/thumb/"_s + id(0) + u"/r1.jpg"_s);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(QString::fromUtf8(none.body), unavailable);
}

TEST_F(ThumbnailEndpointTest, AnOldPreviewURLIsGoneAndTheMakerIsNotAsked)
{
    const QString old = path(0);
    revision = 2; // a new remembered position or artwork
    EXPECT_NE(path(0), old);
    const Response gone = get(old);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(QString::fromUtf8(gone.body), u"This item is no longer available."_s);
    // Here the revision is the current one and the item is unknown, so the two requests fail for
    // different reasons.
    EXPECT_EQ(get(u"/thumb/item-unknown/r2.jpg"_s).status, 404);
    // Both refusals must come before the maker is asked, as making a preview is the costly step.
    // Checked before the valid request below adds a call.
    EXPECT_EQ(stub.calls(), 0);
    EXPECT_EQ(get(path(0)).status, 200);
}

TEST_F(ThumbnailEndpointTest, Admits24RequestsAndLets8WaitOnTheMaker)
{
    // 25 requests at once while the maker holds every preview: whichever comes last is turned
    // away at once, 8 of the others wait on the maker and 16 wait for a working slot.
    stub.stall();
    std::vector<UniqueFd> requests;
    for (int i = 0; i < 25; ++i)
        requests.push_back(startGet(path(i)));
    // Lists the requests that have an answer or were closed. The zero timeout makes it a snapshot,
    // and polling reads nothing, so finish() still gets the whole answer.
    auto answered = [&] {
        std::vector<pollfd> watched;
        for (const UniqueFd& fd : requests)
            watched.push_back({fd.get(), POLLIN, 0});
        ::poll(watched.data(), watched.size(), 0);
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < watched.size(); ++i)
            if (watched[i].revents & (POLLIN | POLLHUP))
                ready.push_back(i);
        return ready;
    };
    ASSERT_TRUE(eventually([&] { return stub.calls() == 8 && answered().size() == 1; }));
    // The counts could be right only in passing. The pause gives a ninth call or a second early
    // answer time to appear before both are checked again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stub.calls(), 8);
    ASSERT_EQ(answered().size(), 1u);

    // The server may take up the connections in another order than they were opened, so the
    // refused one is found by its answer and not by its index.
    const std::size_t last = answered().front();
    const Response turnedAway = finish(requests[last]);
    EXPECT_EQ(turnedAway.status, 503);
    EXPECT_EQ(QString::fromUtf8(turnedAway.body), busy);
    EXPECT_EQ(turnedAway.headers.value(u"retry-after"_s), u"2"_s);

    // Settles the 8 kept promises and ends the stall. The 16 requests behind them are then
    // answered at once as working slots come free.
    stub.releaseAll();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i != last) {
            EXPECT_EQ(finish(requests[i]).status, 200) << i;
        }
    }
    // 8 from the stall and 16 afterwards make 24; the request turned away never reached the maker.
    EXPECT_EQ(stub.calls(), 24);
    EXPECT_EQ(stub.mostWaiting(), 8);
    EXPECT_EQ(get(path(25)).status, 200); // every permit came back
}

TEST_F(ThumbnailEndpointTest, WithdrawingTheSourceEndsAWaitingRequest)
{
    stub.stall();
    const UniqueFd waiting = startGet(path(0));
    // Makes sure the request is already waiting on the maker, so the removal is tested against
    // that stage and not an earlier one.
    ASSERT_TRUE(eventually([&] { return stub.calls() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    // Removing the source waits for the connection, which waits for the stalled maker.
    auto removal = std::async(std::launch::async, [&] { return served.library.remove(sourceID); });
    const Response ended = finish(waiting, 5s);
    // Far below the 25-second deadline, so it is the withdrawal that ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_NE(ended.status, 200);
    // Must come before removal.get(): the removal cannot return until the stalled maker has let
    // go, so the other order would block here.
    stub.releaseAll();
    EXPECT_TRUE(removal.get());
}

TEST_F(ThumbnailEndpointTest, AMakerSlowerThanTheDeadlineGetsTryAgainAndTheRetryIsServed)
{
    stub.stall();
    const auto start = std::chrono::steady_clock::now();
    const UniqueFd slow = startGet(path(0));
    // The read timeout lies well beyond the deadline, so a deadline that came late would fail the
    // time check below and not look like a missing answer.
    const Response waited = finish(slow, 35s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waited.status, 503);
    EXPECT_EQ(QString::fromUtf8(waited.body), u"Preview is still being prepared."_s);
    EXPECT_EQ(waited.headers.value(u"retry-after"_s), u"2"_s);
    // The range allows for timer and scheduling slack around 25 seconds. The lower bound catches
    // an answer given too early, the upper one a deadline that does not fire on time.
    EXPECT_GE(took, 24s);
    EXPECT_LT(took, 30s);

    stub.releaseAll();
    EXPECT_EQ(get(path(0)).status, 200);
}

// The endpoint with the preview service the application installs, on real media.
TEST(ThumbnailEndpointService, ServesRealPreviewsUnderURLsThatFollowThePosition)
{
    TemporaryFolder folder;
    LoopbackServer served;
    const QString shared = folder.mkdir(u"Shared"_s);
    makeMediaFixture(MediaFixture::mp4IndexAtFront, shared + u"/movie.mp4"_s, {4.0, 320, 180});
    // A text playlist under a video file's name, pointing to the real movie beside it. A maker
    // that followed the entry would return a picture of that movie, so the refusal at the end
    // shows that it does not.
    folder.write(u"Shared/playlist.ts"_s, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\n"
                                          + QFile::encodeName(shared) + "/movie.mp4\n#EXT-X-ENDLIST\n");
    served.library.add(QUrl::fromLocalFile(shared), u"real"_s);
    // Preferences held in memory keep the remembered position out of the user's stored settings
    // and away from later runs.
    auto defaults = vossik::UserDefaults(std::make_shared<vossik::PreferenceDomain>(
        u"com.vossikhq.Corvane"_s, vossik::PreferenceDomain::InMemory{}));
    ThumbnailService previews(served.library, nullptr, defaults, folder.filePath(u"scratch"_s));
    served.server->setThumbnailProvider([&](const ResolvedMedia& media) { return previews.thumbnail(media); });
    served.server->setArtworkRevision(
        [&](const ResolvedMedia& media, const QList<MediaArtwork>& artwork) { return previews.artworkRevision(media, artwork); });

    const QString movie = served.library.restore(MediaLocator{u"real"_s, {u"movie.mp4"_s}}).id;
    const QString first = served.server->artworkPath(served.library.resolveFile(movie));
    const Response cover = served.get(first);
    ASSERT_EQ(cover.status, 200);
    // ffprobe is given a file, so the served bytes are written out and their format and size
    // checked independently of the response headers.
    const QString file = folder.write(u"preview.jpg"_s, cover.body);
    const QJsonObject stream = QJsonDocument::fromJson(
        runProcess(ffprobePath(), {u"-v"_s, u"error"_s, u"-show_streams"_s, u"-of"_s, u"json"_s, file}).standardOutput)
        .object().value(u"streams"_s).toArray().first().toObject();
    EXPECT_EQ(stream.value(u"codec_name"_s).toString(), u"mjpeg"_s);
    // The 320 by 180 movie is enlarged to a width of 512, a factor of 1.6, and 180 times 1.6 gives
    // 288, so the shape is kept.
    EXPECT_EQ(stream.value(u"width"_s).toInt(), 512);
    EXPECT_EQ(stream.value(u"height"_s).toInt(), 288);

    // The remembered position enters the artwork revision and through it the URL, which is why the
    // first URL stops working below.
    previews.rememberPlayback(movie, 3);
    const QString second = served.server->artworkPath(served.library.resolveFile(movie));
    EXPECT_NE(second, first);
    EXPECT_EQ(served.get(first).status, 404);
    const Response atPosition = served.get(second);
    EXPECT_EQ(atPosition.status, 200);
    EXPECT_NE(atPosition.headers.value(u"etag"_s), cover.headers.value(u"etag"_s));
    // The tag would differ through the new path alone. Different bytes show that the picture
    // itself follows the position.
    EXPECT_NE(atPosition.body, cover.body);

    const QString playlist = served.library.restore(MediaLocator{u"real"_s, {u"playlist.ts"_s}}).id;
    const Response refused = served.get(served.server->artworkPath(served.library.resolveFile(playlist)));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(QString::fromUtf8(refused.body), unavailable);
}

} // namespace corvane::test
