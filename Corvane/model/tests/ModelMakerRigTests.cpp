// The maker framework through the model in the network rig: start-up starts it once at its
// end, shutdown stops it, with the framework's requests going to the fake maker.

#include "Corvane/maker-bridge/tests/BridgeTesting.h"
#include "Corvane/model/tests/ModelTesting.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikUpdateService.h"
#include "tests/support/netrig/NetRig.h"

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

class ModelMakerRigTest : public NetRigTest {
protected:
    static void SetUpTestSuite() { startFakeMaker(); }
    static void TearDownTestSuite() { stopFakeMaker(); }
    void SetUp() override
    {
        NetRigTest::SetUp();
        if (IsSkipped())
            return;
        fakeMaker().service().route("GET", versionCheckPath, FakeMakerResponse::text(200, "<products/>", "text/xml"));
        m_requestsBefore = fakeMaker().service().requests().size();
    }
    void TearDown() override
    {
        model.reset();
        NetRigTest::TearDown();
    }
    // The model in the server host; its framework's requests leave from the GUI thread's
    // namespace, where the fake maker listens.
    void makeModel()
    {
        AppModel::Environment environment;
        environment.vossik.httpConfiguration = [] { return fakeMaker().configuration(); };
        environment.vossik.monotonicTime = [this] { return now; };
        const NetRig::ScopedHost inside(*rig, NetHost::server);
        model = home.makeModel(std::move(environment));
    }
    qsizetype requestsTo(const QByteArray& path) const
    {
        qsizetype count = 0;
        const auto all = fakeMaker().service().requests();
        for (qsizetype i = m_requestsBefore; i < all.size(); ++i)
            count += all[i].path == path ? 1 : 0;
        return count;
    }
    qsizetype requestCount() const { return fakeMaker().service().requests().size() - m_requestsBefore; }

    ModelHome home;
    std::unique_ptr<AppModel> model;
    double now = 1000;
    qsizetype m_requestsBefore = 0;
};

TEST_F(ModelMakerRigTest, StartUpStartsTheFrameworkOnceAndShutdownStopsIt)
{
    // The notice reply is held back until the client hangs up.
    auto held = FakeMakerResponse::text(200, "<notices/>", "text/xml");
    held.delayBeforeHead = 120s;
    fakeMaker().service().route("GET", announcementPath, held);
    makeModel();
    EXPECT_FALSE(model->vossik().started());
    EXPECT_EQ(requestCount(), 0) << "making the model asks nothing";

    run(model->startup());
    EXPECT_TRUE(model->isSharing()) << "the framework starts after sharing";
    EXPECT_TRUE(model->vossik().started());
    ASSERT_TRUE(waitUntil([&] { return requestsTo(announcementPath) == 1 && requestsTo(versionCheckPath) == 1; }));
    const int hangUps = fakeMaker().service().hangUpCount();

    run(model->startup()); // a second start-up starts nothing
    model->vossik().start();
    spin(500ms);
    EXPECT_EQ(requestsTo(announcementPath), 1);
    EXPECT_EQ(requestsTo(versionCheckPath), 1);
    EXPECT_EQ(requestsTo(usagePath), 0) << "no usage report without consent";

    run(model->shutdown());
    EXPECT_FALSE(model->vossik().started());
    EXPECT_TRUE(waitUntil([&] { return fakeMaker().service().hangUpCount() == hangUps + 1; }))
        << "the held reply's connection is closed";
    const qsizetype before = requestCount();
    now += 3 * 86'400;
    model->vossik().announcements().automaticTick();
    model->vossik().updates().automaticTick();
    spin(500ms);
    EXPECT_EQ(requestCount(), before) << "nothing is asked after shutdown";
}

} // namespace
} // namespace corvane::test
