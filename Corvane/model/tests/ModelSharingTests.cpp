// Sharing without a network: the summary line, the guards of the user's start and stop, and
// a quit before anything started.

#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/server/MediaServer.h"

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

// The rows run from the strongest summary to the weakest, and several set flags that a lower row
// would also answer to. The fifth and sixth differ only in sharingRequested: a denied network is
// reported while sharing is wanted, otherwise the running library gives "Media sharing started"
// because of its warning. The ninth still wants sharing, yet without a requested library it reads
// "Not sharing".
TEST(ModelSharing, TheSummaryTakesTheFirstRowThatApplies)
{
    ModelHome home;
    const auto model = home.makeModel();
    struct Case {
        bool mirrorActive, mirrorStarting, isSharing, mediaLibraryRequested, denied, sharingRequested, warning;
        QString text;
    };
    const Case cases[] = {
        {true, false, true, true, false, true, false, u"Media & screen sharing"_s},
        {false, true, true, true, true, true, true, u"Media & screen sharing"_s},
        {true, false, true, false, false, false, false, u"Screen mirroring only"_s},
        {false, true, false, true, false, true, false, u"Screen mirroring only"_s},
        {false, false, true, true, true, true, true, u"Local Network access needed"_s},
        {false, false, true, true, true, false, true, u"Media sharing started"_s},
        {false, false, true, true, false, true, false, u"Media library shared"_s},
        {false, false, false, true, false, true, true, u"Waiting to share media"_s},
        {false, false, true, false, false, true, false, u"Not sharing"_s},
        {false, false, false, false, false, false, false, u"Not sharing"_s},
    };
    // One model serves the whole table, so each pass sets all seven inputs; a flag left over from
    // an earlier row could decide the text.
    for (const Case& c : cases) {
        model->setMirrorActive(c.mirrorActive);
        model->setMirrorStarting(c.mirrorStarting);
        model->setIsSharing(c.isSharing);
        model->setMediaLibraryRequested(c.mediaLibraryRequested);
        model->setLocalNetworkAccessDenied(c.denied);
        model->setSharingRequested(c.sharingRequested);
        model->setDiscoveryWarning(c.warning ? std::optional(u"SSDP could not join"_s) : std::nullopt);
        EXPECT_EQ(model->sharingSummary(), c.text) << c.text.toStdString();
    }
}

TEST(ModelSharing, StartAndStopDoNothingWhenNotTheirTurn)
{
    ModelHome home;
    const auto model = home.makeModel();
    run(model->stopSharing()); // nothing wanted, nothing running
    EXPECT_FALSE(model->stoppingSharing());
    EXPECT_EQ(model->statusMessage(), u"Add files or folders to begin."_s);

    // Holding the operation here is what makes the next start meet a busy model.
    ASSERT_TRUE(model->beginOperation());
    run(model->startSharing()); // busy
    EXPECT_FALSE(model->sharingRequested());
    model->endOperation(false);

    // Set by hand, so mediaLibraryRequested staying false shows that the start returned early.
    model->setSharingRequested(true);
    run(model->startSharing()); // already wanted
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->mediaLibraryRequested());
    // Cleared so that the shutdown, not the earlier wish to share, is what stops the next start.
    model->setSharingRequested(false);

    run(model->shutdown());
    run(model->startSharing()); // shutting down
    run(model->startup());
    EXPECT_FALSE(model->sharingRequested());
    EXPECT_FALSE(model->mediaLibraryRequested());
    EXPECT_FALSE(model->server().isRunning());
    EXPECT_FALSE(model->isBusy());
}

} // namespace
} // namespace corvane::test
