// Seek readiness of a selected item: a served prepared copy, still images, containers the
// check does not read, broken ones, remembered verdicts per file version, and cancellation.

#include "Corvane/preparation/tests/PreparationTesting.h"

#include "tests/support/QtPrinting.h"

#include <QFile>

#include <gmock/gmock.h>

#include <future>
#include <stop_token>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using Status = SeekReadiness::Status;

class SeekReadinessTest : public PreparationTest {
protected:
    SeekReadiness inspect(const QString& name, std::stop_token stop = {})
    {
        return await(service->inspectReadiness(idOf(name), stop));
    }
};

TEST_F(SeekReadinessTest, VerdictsFollowTheItemAndItsContainer)
{
    fixture(MediaFixture::mp4IndexAtEnd, u"Movie.mp4"_s);
    fixture(MediaFixture::matroskaCuesInFront, u"Show.mkv"_s);
    makeMediaFixture(MediaFixture::jpegPoster, sharedPath(u"Poster.jpg"_s));
    folder.write(u"Shared/Old.avi"_s, "RIFF....AVI ");
    folder.write(u"Shared/Empty.mp4"_s, {});
    folder.write(u"Shared/Broken.mkv"_s, QByteArray("\x1A\x45\xDF\xA3\x80", 5));
    share();

    const QString otherContainer = u"This container's seek index cannot be checked here. Playback may already seek "
                                   "well; preparation is optional."_s;
    EXPECT_EQ(inspect(u"Poster.jpg"_s), (SeekReadiness{Status::unsupported, u"Still images do not need a seek index."_s}));
    EXPECT_EQ(inspect(u"Old.avi"_s), (SeekReadiness{Status::unknown, otherContainer}));
    EXPECT_EQ(inspect(u"Empty.mp4"_s), (SeekReadiness{Status::unknown, otherContainer}));
    EXPECT_EQ(inspect(u"Broken.mkv"_s),
              (SeekReadiness{Status::unknown, u"The container's index could not be verified. The original is still "
                                              "available; preparing a copy may help."_s}));
    EXPECT_EQ(inspect(u"Show.mkv"_s).status, Status::ready);

    // The original's own index is reachable; once a prepared copy is served, that is the answer.
    const SeekReadiness own = inspect(u"Movie.mp4"_s);
    EXPECT_EQ(own.status, Status::ready);
    EXPECT_EQ(inspect(u"Movie.mp4"_s), own); // from the remembered verdict
    await(service->prepare(idOf(u"Movie.mp4"_s)));
    EXPECT_EQ(inspect(u"Movie.mp4"_s),
              (SeekReadiness{Status::ready, u"A verified front-index copy is ready. Reopen the item on the TV to use it."_s}));
}

TEST_F(SeekReadinessTest, AChangedFileIsInspectedAgain)
{
    const QString path = fixture(MediaFixture::fragmentedMP4, u"Movie.mp4"_s);
    share();
    const SeekReadiness fragmented = inspect(u"Movie.mp4"_s);
    EXPECT_EQ(fragmented.status, Status::unknown);
    QFile::remove(path);
    fixture(MediaFixture::mp4IndexAtFront, u"Movie.mp4"_s);
    EXPECT_EQ(inspect(u"Movie.mp4"_s).status, Status::ready);
}

TEST_F(SeekReadinessTest, CancelledInspectionsFail)
{
    fixture(MediaFixture::mp4IndexAtFront, u"Movie.mp4"_s);
    share();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(failureOf(service->inspectReadiness(idOf(u"Movie.mp4"_s), stop.get_token())),
              sentence(MediaPreparationError::cancelled));
    // An inspection waiting in the queue when the service is cancelled is superseded.
    std::promise<void> release;
    MediaPreparationTestAccess::onInspections(*service, [held = release.get_future().share()] { held.wait(); });
    auto queued = service->inspectReadiness(idOf(u"Movie.mp4"_s));
    service->cancel();
    release.set_value();
    EXPECT_EQ(failureOf(queued), sentence(MediaPreparationError::cancelled));
    EXPECT_EQ(inspect(u"Movie.mp4"_s).status, Status::ready);
    // Unknown items fail with the library's error.
    EXPECT_THAT(failureOf(service->inspectReadiness(u"item-00"_s)).toStdString(), ::testing::StartsWith("library: "));
}

} // namespace
} // namespace corvane::test
