// The Settings window's Storage pane over the real preparation service, with the model sharing
// media fixtures from the rig's server host: the figures after real copies, the prepared clear
// disabled while a preparation runs (slowed tools) and its spinner while it clears, and Clear
// Previews.
#include "Corvane/model/tests/ModelPlaybackRig.h"
#include "Corvane/preparation/tests/PreparationTesting.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/settings/SettingsWindow.h"

#include "tests/support/QtPrinting.h"

#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::MediaFixture;
using test::waitUntil;

class SettingsStorageRigTest : public test::ModelPlaybackRigTest {
protected:
    SettingsStorageRigTest() : tools(toolsFolder.path(), test::ToolWrappers::Mode::slow)
    {
        environment.preparationTools = tools.directory();
    }
    void TearDown() override
    {
        window.reset();
        ModelPlaybackRigTest::TearDown();
    }
    void openStorage()
    {
        window = std::make_unique<SettingsWindow>(*model, [](const QString&) {});
        window->findChild<QTabWidget*>(u"settingsTabs"_s)->setCurrentIndex(2);
        test::processEvents();
    }
    QString text(const QString& name) const { return window->findChild<QLabel*>(name)->text(); }
    QPushButton* button(const QString& name) const { return window->findChild<QPushButton*>(name); }
    bool shown(const QString& name) const { return window->findChild<QWidget*>(name)->isVisibleTo(window.get()); }

    test::TemporaryFolder toolsFolder;
    test::ToolWrappers tools;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsStorageRigTest, FiguresFollowRealCopiesAndTheClearsRunFromThePane)
{
    shareMovies({{u"One.mp4"_s, MediaFixture::mp4IndexAtEnd}, {u"Two.mp4"_s, MediaFixture::mp4IndexAtEnd}}, 3);
    ASSERT_FALSE(HasFailure());
    openStorage();
    EXPECT_EQ(text(u"completedCopiesValue"_s), u"0"_s);

    // Two copies made by the service: the pane shows what the model publishes.
    for (const QString& name : {u"One.mp4"_s, u"Two.mp4"_s}) {
        const QFuture<PreparedMedia> copy = model->preparation().prepare(idOf(name));
        ASSERT_TRUE(waitUntil([&] { return copy.isFinished(); }, 120s));
        ASSERT_NO_THROW(copy.result());
    }
    ASSERT_TRUE(waitUntil([&] { return text(u"completedCopiesValue"_s) == u"2"_s; }));
    const PreparedStorageState storage = model->preparation().storage();
    EXPECT_GT(storage.byteCount, 0);
    EXPECT_EQ(text(u"usedValue"_s), formattedByteCount(std::int64_t(storage.byteCount)));
    EXPECT_EQ(text(u"protectedValue"_s), formattedByteCount(std::int64_t(storage.protectedByteCount)));
    EXPECT_FALSE(shown(u"storageLimitWarning"_s));

    // While a preparation runs the prepared clear waits; the previews' does not.
    model->setSelectedIDs({idOf(u"One.mp4"_s)});
    model->beginPreparation(false);
    ASSERT_TRUE(waitUntil([&] { return model->preparationStatus() == u"working"_s; }, 60s));
    test::processEvents();
    EXPECT_FALSE(button(u"clearPreparedButton"_s)->isEnabled());
    EXPECT_TRUE(button(u"clearPreviewsButton"_s)->isEnabled());
    model->cancelPreparation();
    ASSERT_TRUE(waitUntil([&] { return button(u"clearPreparedButton"_s)->isEnabled(); }, 60s));

    // The clear: its spinner until the model's operation returns, then the figures it left.
    model->setSelectedIDs({});
    model->setStatusMessage({});
    button(u"clearPreparedButton"_s)->click();
    EXPECT_TRUE(shown(u"clearPreparedSpinner"_s));
    ASSERT_TRUE(waitUntil([&] { return button(u"clearPreparedButton"_s)->isEnabled(); }, 60s));
    EXPECT_FALSE(shown(u"clearPreparedSpinner"_s));
    EXPECT_FALSE(model->statusMessage().isEmpty());
    EXPECT_TRUE(waitUntil([&] {
        return text(u"completedCopiesValue"_s) == QString::number(model->preparation().storage().fileCount)
            && model->preparation().storage().fileCount < 2;
    }));

    model->setStatusMessage({});
    button(u"clearPreviewsButton"_s)->click();
    EXPECT_TRUE(shown(u"clearPreviewsSpinner"_s));
    ASSERT_TRUE(waitUntil([&] { return button(u"clearPreviewsButton"_s)->isEnabled(); }, 60s));
    EXPECT_FALSE(model->statusMessage().isEmpty());
}

} // namespace
} // namespace corvane::ui
