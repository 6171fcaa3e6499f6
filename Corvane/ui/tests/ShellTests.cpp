// The main window's small views: the library header, the status bar's count and activity,
// the message row; the view task helpers; the
// open panel; termination signals.
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ByteCount.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/playback/PlaybackNotice.h"
#include "Corvane/ui/shell/FileDialogPanel.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/ui/shell/TerminationSignals.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <unistd.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using test::processEvents;
using test::waitUntil;

// The visibility checks need the bar shown first, because isVisible() is false for a child whose
// parent is hidden. One bar takes all the states in turn, so each case also checks that render()
// clears what the state before it showed: going from "previews win over streams" to "streaming",
// the spinner has to stop and hide and the byte figure has to appear.
TEST(LibraryStatusBar, CountAndOneActivity)
{
    LibraryStatusBar bar;
    bar.resize(700, bar.sizeHint().height());
    bar.show();
    // 2^64 - 1 does not fit a signed 64-bit count. The "clamped total" case expects the text for
    // 2^63 - 1 instead, so the figure neither wraps nor turns negative.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        StatusBarState state;
        const char* count; // nullptr: no count and no divider
        bool previews;
        QString sent;      // empty: no byte figure
    } cases[] = {
        {"one row", {1, QStringLiteral("Sharing."), 0, 0, 0}, "1 item", false, {}},
        {"no rows", {0, QStringLiteral("Sharing."), 0, 0, 0}, "0 items", false, {}},
        {"many rows, grouped as the locale groups digits (the tests run in German)", {1234, QString(), 0, 0, 0}, "1.234 items",
         false, {}},
        {"ten thousand rows", {10000, QStringLiteral("Sharing."), 0, 0, 0}, "10.000 items", false, {}},
        {"queue shown", {std::nullopt, QStringLiteral("Queue."), 0, 0, 0}, nullptr, false, {}},
        {"previews win over streams", {3, QString(), 2, 1, 5000000}, "3 items", true, {}},
        {"streaming", {3, QString(), 0, 1, 5000000}, "3 items", false, formattedByteCount(std::uint64_t(5000000))},
        {"clamped total", {3, QString(), 0, 2, huge}, "3 items", false,
            formattedByteCount(std::int64_t(std::numeric_limits<std::int64_t>::max()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bar.render(c.state);
        processEvents();
        // A count of 0 is still a count and reads "0 items"; only std::nullopt, as in the queue
        // case, hides the label.
        EXPECT_EQ(bar.countLabel()->isVisible(), c.count != nullptr);
        // The divider parts the count from a status line; with no line there is none.
        EXPECT_EQ(bar.countDivider()->isVisible(), c.count != nullptr && !c.state.statusMessage.isEmpty());
        if (c.count)
            EXPECT_EQ(bar.countLabel()->text(), QString::fromUtf8(c.count));
        // fullText() gives the message as it was set, so this check does not depend on how much of
        // it fits the bar; text(), used for the long line further down, is the cut form.
        EXPECT_EQ(bar.messageLabel()->fullText(), c.state.statusMessage);
        EXPECT_EQ(bar.previewLabel()->isVisible(), c.previews);
        EXPECT_EQ(bar.previewSpinner()->isVisible(), c.previews);
        EXPECT_EQ(bar.previewSpinner()->isTurning(), c.previews);
        EXPECT_EQ(bar.sentLabel()->isVisible(), !c.sent.isEmpty());
        if (!c.sent.isEmpty())
            EXPECT_EQ(bar.sentLabel()->text(), c.sent + QStringLiteral(" sent"));
    }
    // The unsigned and signed overloads have to agree at the upper limit, which the "clamped
    // total" case relies on.
    EXPECT_EQ(formattedByteCount(huge), formattedByteCount(std::int64_t(std::numeric_limits<std::int64_t>::max())));

    bar.render({5, QString(), 0, 0, 0});
    processEvents();
    test::saveGrab(&bar, QStringLiteral("LibraryStatusBar.count-without-line"));

    // A long status line is cut, never pushing the activity out of the bar.
    bar.render({12, QString(400, QLatin1Char('x')), 0, 1, 1000});
    processEvents();
    EXPECT_TRUE(bar.messageLabel()->text().endsWith(QChar(0x2026)));
    EXPECT_LE(bar.sentLabel()->geometry().right(), bar.width());
    test::saveGrab(&bar, QStringLiteral("LibraryStatusBar.streaming"));
}

// Both rows get the same message and differ only in the callback: a row made without one shows no
// dismiss button, while its text stays selectable.
TEST(MessageRow, SelectableTextAndAnOptionalDismissButton)
{
    int dismissed = 0;
    MessageRow withButton([&dismissed] { ++dismissed; });
    MessageRow withoutButton;
    for (MessageRow* row : {&withButton, &withoutButton}) {
        row->resize(500, 80);
        row->setMessage(QStringLiteral("<b>Sharing</b> stopped & will resume."));
        row->show();
    }
    processEvents();
    EXPECT_EQ(withButton.message(), QStringLiteral("<b>Sharing</b> stopped & will resume."));
    // The message holds a tag on purpose. QLabel's default format guesses rich text from such a
    // tag and would show "Sharing" in bold; plain text shows the characters as they were given,
    // which matters for messages that carry file or folder names.
    EXPECT_EQ(withButton.notice()->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(withButton.notice()->messageLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(withoutButton.notice()->messageLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(withButton.notice()->dismissButton()->isVisible());
    EXPECT_EQ(withButton.notice()->dismissButton()->accessibleName(), QStringLiteral("Dismiss message"));
    EXPECT_FALSE(withoutButton.notice()->dismissButton()->isVisible());
    QTest::mouseClick(withButton.notice()->dismissButton(), Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
    test::saveGrab(&withButton, QStringLiteral("MessageRow.with-button"));
    test::saveGrab(&withoutButton, QStringLiteral("MessageRow.without-button"));
}

// Takes one content column through its states in order. Later steps build on earlier ones: the
// queue part at the end expects the header visible again once the queue is switched off.
TEST(LibraryContent, HeaderSpinnerFilterMessageAndQueue)
{
    int dismissed = 0;
    LibraryContent content({u"All"_s, u"Video"_s, u"Music"_s, u"Photos"_s}, [&dismissed] { ++dismissed; });
    content.resize(600, 500);
    content.show();
    processEvents();
    LibraryHeader* header = content.header();
    header->setTitle(QStringLiteral("Shared Library"));
    EXPECT_EQ(header->titleLabel()->text(), QStringLiteral("Shared Library"));
    EXPECT_FALSE(header->spinner()->isVisible());
    header->setBusy(true);
    EXPECT_TRUE(header->spinner()->isVisible());
    EXPECT_EQ(header->spinner()->accessibleName(), QStringLiteral("Updating library"));
    header->setBusy(false);
    EXPECT_FALSE(header->spinner()->isVisible());

    // A long folder name stays on one line.
    header->setTitle(QString(300, QLatin1Char('M')));
    processEvents();
    // The limit of two line heights leaves room for margins but not for wrapped text: 300 wide
    // letters in a 600 pixel column would need many lines. The ellipsis checked next shows that
    // the title was cut and not merely clipped.
    EXPECT_LE(header->titleLabel()->height(), 2 * header->titleLabel()->fontMetrics().height());
    EXPECT_TRUE(header->titleLabel()->text().endsWith(QChar(0x2026)));

    MediaFilterPicker* filter = header->filter();
    ASSERT_EQ(filter->count(), 4);
    EXPECT_EQ(filter->accessibleName(), QStringLiteral("Media type"));
    EXPECT_LE(filter->width(), 350);
    QSignalSpy chosen(filter, &MediaFilterPicker::chosen);
    // Setting the selection from code moves it without emitting chosen; only a click emits, with
    // the index of the segment. A caller can therefore bring the picker in line with its own state
    // without that looking like a new choice.
    filter->setSelected(2);
    EXPECT_EQ(filter->selected(), 2);
    EXPECT_EQ(chosen.count(), 0);
    QTest::mouseClick(filter->segment(1), Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toInt(), 1);
    EXPECT_EQ(filter->selected(), 1);

    EXPECT_FALSE(content.messageRow()->isVisible());
    content.setMessage(QStringLiteral("The folder could not be read."));
    EXPECT_TRUE(content.messageRow()->isVisible());
    // The click is checked only for reaching the callback given to the constructor. The row is
    // taken away by setMessage(std::nullopt), so whoever owns the message has to clear it.
    QTest::mouseClick(content.messageRow()->notice()->dismissButton(), Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
    content.setMessage(std::nullopt);
    EXPECT_FALSE(content.messageRow()->isVisible());

    content.setShowQueue(true);
    processEvents();
    EXPECT_FALSE(header->isVisible());
    EXPECT_TRUE(content.queueArea()->isVisible());
    EXPECT_FALSE(content.libraryArea()->isVisible());
    EXPECT_TRUE(content.statusBar()->isVisible());
    // The status bar stays at the foot of the column.
    EXPECT_EQ(content.statusBar()->geometry().bottom(), content.height() - 1);
    content.setShowQueue(false);
    processEvents();
    EXPECT_TRUE(header->isVisible());
    EXPECT_TRUE(content.libraryArea()->isVisible());
}

TEST(ViewTasks, SpawnStartsInALaterTurnAndNotForAGoneContext)
{
    int runs = 0;
    QObject context;
    spawn(&context, [&runs](std::stop_token) -> QCoro::Task<void> {
        ++runs;
        co_return;
    });
    // Still 0, as spawn() only queues the start; the body runs when events are processed. Code
    // after a spawn() call can therefore finish its own setup before the task begins.
    EXPECT_EQ(runs, 0);
    processEvents();
    EXPECT_EQ(runs, 1);

    auto* gone = new QObject;
    spawn(gone, [&runs](std::stop_token) -> QCoro::Task<void> {
        ++runs;
        co_return;
    });
    // The context goes away between the queued start and the turn that would run it. The start is
    // dropped with it, so runs stays at 1 and the task cannot touch a destroyed object.
    delete gone;
    processEvents();
    EXPECT_EQ(runs, 1);
}

TEST(ViewTasks, KeyedTaskDropsTheResultOfAStoppedRun)
{
    QWidget view;
    view.show();
    QStringList applied;
    int started = 0;
    int stopped = 0;
    // The job does not change the view itself: it returns a function that applies the result, and
    // KeyedTask calls that only for a run that was not stopped. The lambda's captures live in the
    // closure and not in the coroutine frame, so the closure has to stay alive while a run is
    // suspended in its sleep.
    KeyedTask<QString> task(&view, [&](QString key, std::stop_token stop) -> QCoro::Task<std::function<void()>> {
        ++started;
        try {
            co_await sleepFor(std::chrono::milliseconds(50), stop);
        } catch (const OperationCancelled&) {
            ++stopped;
            // Passing the cancellation on ends the run without an apply function, so a stopped run
            // has nothing to hand over.
            throw;
        }
        // key is copied into the returned function because the coroutine's own parameter may be
        // gone by the time the function is called.
        co_return [&applied, key] { applied << key; };
    });

    task.setKey(QStringLiteral("first"));
    task.setKey(QStringLiteral("second")); // stops the first
    ASSERT_TRUE(waitUntil([&] { return !task.isRunning(); }));
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(applied, QStringList{QStringLiteral("second")});

    // The same key again starts nothing.
    task.setKey(QStringLiteral("second"));
    // Two starts so far, "first" and "second"; the repeated key added none.
    EXPECT_EQ(started, 2);

    // Hiding the view stops the run; showing it runs the current key again.
    task.setKey(QStringLiteral("third"));
    view.hide();
    EXPECT_FALSE(task.isRunning());
    // Twice the 50 ms sleep, so a run that had survived the hiding would have added "third" by
    // now. The stopped count is 2: "first" and this run of "third".
    QTest::qWait(100);
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(applied, QStringList{QStringLiteral("second")});
    view.show();
    ASSERT_TRUE(waitUntil([&] { return applied.size() == 2; }));
    EXPECT_EQ(applied.last(), QStringLiteral("third"));
    // The four starts are "first", "second", "third" before hiding and "third" again after
    // showing, of which two were applied.
    EXPECT_EQ(started, 4);
}

TEST(FileDialogPanel, SettingsCancelAndChosenLinksKeptAsTheyAre)
{
    test::TemporaryFolder folder;
    const QString target = folder.filePath(QStringLiteral("movie.mkv"));
    // Creates an empty file for the link to point at; Qt does not count a link with a missing
    // target as an existing file.
    QFile(target).open(QIODevice::WriteOnly);
    const QString link = folder.filePath(QStringLiteral("link.mkv"));
    ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);

    {
        std::unique_ptr<QFileDialog> dialog(FileDialogPanel::makeDialog(
            {QStringLiteral("Add a Shared Folder"), QStringLiteral("Restore Access"),
                QStringLiteral("Choose “Films” to restore access."), false, true, false, {}, folder.path()}));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add a Shared Folder"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        // Without this option the dialog would return the path of the link's target. The last
        // check of this test depends on it, as it expects the link's own path back.
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontResolveSymlinks));
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Restore Access"));
        auto* message = dialog->findChild<QLabel*>(QStringLiteral("openPanelMessage"));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text(), QStringLiteral("Choose “Films” to restore access."));
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
    }
    {
        // An empty message makes no label at all, and the extensions are joined into a single
        // filter, "*.srt *.vtt", so both kinds are listed together.
        std::unique_ptr<QFileDialog> dialog(FileDialogPanel::makeDialog(
            {QStringLiteral("Attach a Subtitle"), QStringLiteral("Attach"), QString(), true, false, false,
                {QStringLiteral("srt"), QStringLiteral("vtt")}, folder.path()}));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.srt *.vtt")});
        EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("openPanelMessage")));
    }

    const OpenPanelRequest request{QStringLiteral("Add Media Files"), QStringLiteral("Add"),
        QStringLiteral("Only the items you choose will be shared."), true, false, true, {}, folder.path()};
    // Runs choose() to its end: starts the coroutine, waits for its dialog, lets answer act on it,
    // then waits for the result. The coroutine writes to result by reference, so the wait has to
    // come before the return.
    const auto run = [&](auto answer) {
        std::optional<QList<QUrl>> result;
        auto task = [&]() -> QCoro::Task<void> { result = co_await FileDialogPanel::choose(request); };
        auto running = task();
        EXPECT_TRUE(waitUntil([] { return QApplication::activeModalWidget() || qApp->findChild<QFileDialog*>(); }));
        QFileDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible())
                dialog = found;
        EXPECT_TRUE(dialog);
        if (dialog)
            answer(dialog);
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        // The fallback is a list that is not empty, so a result that never arrived cannot pass for
        // the empty list that a cancelled dialog gives.
        return result.value_or(QList<QUrl>{QUrl(QStringLiteral("file:///never"))});
    };
    EXPECT_TRUE(run([](QFileDialog* dialog) { dialog->reject(); }).isEmpty());
    const QList<QUrl> chosen = run([&](QFileDialog* dialog) {
        dialog->selectFile(QStringLiteral("link.mkv"));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object,
        // as the slot it is.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    EXPECT_EQ(chosen, QList<QUrl>{QUrl::fromLocalFile(link)});
}

TEST(TerminationSignals, EachDeliveryIsOneRequestOnTheEventLoop)
{
    TerminationSignals termination;
    // This has to hold before anything is raised: with no handler in place, the default action of
    // SIGTERM would end the whole test process.
    ASSERT_TRUE(termination.isInstalled());
    QSignalSpy requested(&termination, &TerminationSignals::requested);
    ::raise(SIGTERM);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(requested.count(), 0); // nothing runs inside the handler
    // The requests arrive once the event loop runs, in the order of the signals. The two SIGTERMs
    // are not merged into one, so the count is 3, with SIGTERM at index 0 and SIGINT at index 2.
    ASSERT_TRUE(waitUntil([&] { return requested.count() == 3; }));
    EXPECT_EQ(requested.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(requested.at(2).at(0).toInt(), SIGINT);
}

} // namespace
} // namespace corvane::ui
