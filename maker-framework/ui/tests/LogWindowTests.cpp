#include "maker-framework/PreferenceDomain.h"
#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/VossikLogWindow.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

using namespace vossik;
using vossik::test::closeAlerts;
using vossik::test::visibleAlerts;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

namespace {

const QString identifier = QStringLiteral("com.example.LogWindow");

// "ShowDebugMenu" as python3's plistlib reads the preference file.
QString storedDebugMode(const QString& plist)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb')).get('ShowDebugMenu'))"), plist});
    python.waitForFinished(30'000);
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

class VossikLogWindowTest : public ::testing::Test {
protected:
    void SetUp() override { VossikDiagnostics::shared().clear(); }
    void TearDown() override
    {
        closeAlerts();
        VossikDiagnostics::shared().clear();
    }

    QPlainTextEdit* view() const { return m_window.window()->findChild<QPlainTextEdit*>(QStringLiteral("logText")); }
    QAbstractButton* debugMode() const { return m_window.window()->findChild<QAbstractButton*>(QStringLiteral("debugMode")); }
    QTimer* refreshTimer() const { return m_window.findChild<QTimer*>(); }

    // Waits for the refresh timer's next tick (the interval is one second).
    bool nextTick() const
    {
        QSignalSpy ticks(refreshTimer(), &QTimer::timeout);
        return ticks.wait(5000);
    }

    TemporaryFolder m_folder;
    std::shared_ptr<PreferenceDomain> m_domain = std::make_shared<PreferenceDomain>(identifier, m_folder.path());
    std::shared_ptr<VossikPreferences> m_preferences = std::make_shared<VossikPreferences>(m_domain);
    int m_checks = 0;
    VossikLogWindow m_window{m_preferences, [this] { ++m_checks; }};
};

} // namespace

TEST_F(VossikLogWindowTest, ShowsTheLogAndFollowsItOncePerSecond)
{
    VossikDiagnostics::shared().record(QStringLiteral("Started."));
    VossikDiagnostics::shared().record(QStringLiteral("Checked for announcements."));
    m_window.present();
    EXPECT_TRUE(m_window.window()->isVisible());
    EXPECT_EQ(m_window.window()->windowTitle(), QStringLiteral("Debug Log"));
    EXPECT_EQ(view()->toPlainText(), VossikDiagnostics::shared().text());
    EXPECT_TRUE(view()->isReadOnly());
    ASSERT_NE(refreshTimer(), nullptr);
    EXPECT_TRUE(refreshTimer()->isActive());
    EXPECT_EQ(refreshTimer()->interval(), 1000);
    EXPECT_FALSE(refreshTimer()->isSingleShot());

    // A line recorded while the window is open shows at the next tick.
    VossikDiagnostics::shared().record(QStringLiteral("A line while open."));
    ASSERT_TRUE(nextTick());
    EXPECT_TRUE(view()->toPlainText().endsWith(QStringLiteral("  A line while open.")));

    // With nothing new the view's content is left alone, so a selection stays.
    QTextCursor cursor = view()->textCursor();
    cursor.setPosition(3);
    cursor.setPosition(12, QTextCursor::KeepAnchor);
    view()->setTextCursor(cursor);
    QSignalSpy replaced(view()->document(), &QTextDocument::contentsChange);
    ASSERT_TRUE(nextTick());
    ASSERT_TRUE(nextTick());
    EXPECT_EQ(replaced.count(), 0);
    EXPECT_EQ(view()->textCursor().selectionStart(), 3);
    EXPECT_EQ(view()->textCursor().selectionEnd(), 12);

    // Toolbar: Save, Clear, a flexible space, Check for Crash Reports.
    auto* toolbar = m_window.window()->findChild<QToolBar*>(QStringLiteral("Vossik.DebugLog"));
    ASSERT_NE(toolbar, nullptr);
    QStringList items;
    for (QAction* action : toolbar->actions())
        items << (action->objectName().isEmpty() ? toolbar->widgetForAction(action)->objectName() : action->objectName());
    EXPECT_EQ(items, (QStringList{QStringLiteral("Vossik.DebugLog.Save"), QStringLiteral("Vossik.DebugLog.Clear"),
                                  QStringLiteral("flexibleSpace"), QStringLiteral("Vossik.DebugLog.CheckCrashReports")}));
    EXPECT_EQ(toolbar->actions()[0]->text(), QStringLiteral("Save Log…"));
    EXPECT_EQ(toolbar->actions()[3]->text(), QStringLiteral("Check for Crash Reports…"));
    toolbar->actions()[3]->trigger();
    EXPECT_EQ(m_checks, 1);
    EXPECT_FALSE(saveGrab(m_window.window(), QStringLiteral("vossik-debug-log")).isEmpty());

    // Closing stops the timer; presenting again starts exactly one.
    m_window.window()->close();
    EXPECT_FALSE(refreshTimer()->isActive());
    m_window.present();
    m_window.present();
    EXPECT_TRUE(refreshTimer()->isActive());
    EXPECT_EQ(m_window.findChildren<QTimer*>().size(), 1);
}

TEST_F(VossikLogWindowTest, ClearEmptiesLogAndViewAndSaveWritesTheLogAsItIsNow)
{
    VossikDiagnostics::shared().record(QStringLiteral("Before the clear."));
    m_window.present();
    auto* toolbar = m_window.window()->findChild<QToolBar*>(QStringLiteral("Vossik.DebugLog"));
    toolbar->actions()[1]->trigger();
    EXPECT_EQ(VossikDiagnostics::shared().text(), QString());
    EXPECT_EQ(view()->toPlainText(), QString());
    VossikDiagnostics::shared().record(QStringLiteral("First after the clear."));
    VossikDiagnostics::shared().record(QStringLiteral("Second, with ümlauts\nand a line break."));

    toolbar->actions()[0]->trigger();
    auto* panel = m_window.window()->findChild<QFileDialog*>(QStringLiteral("saveLogPanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(panel->selectedFiles().value(0).section(QLatin1Char('/'), -1), QStringLiteral("Vossik-Debug-Log.txt"));
    // A line recorded while the panel is open is part of what is saved.
    VossikDiagnostics::shared().record(QStringLiteral("Recorded while choosing."));
    const QString path = m_folder.filePath(QStringLiteral("Saved Log.txt"));
    panel->selectFile(path);
    static_cast<QDialog*>(panel)->accept(); // as the panel's Save button does
    processEvents();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), VossikDiagnostics::shared().text().toUtf8());
    EXPECT_EQ(VossikDiagnostics::shared().text().count(u'\n'), 3);
    EXPECT_TRUE(visibleAlerts().isEmpty());

    // A place that cannot be written: the alert, and the log as it was.
    toolbar->actions()[0]->trigger();
    panel = m_window.window()->findChild<QFileDialog*>(QStringLiteral("saveLogPanel"));
    ASSERT_NE(panel, nullptr);
    m_folder.write(QStringLiteral("blocker"), "a file, not a folder");
    Q_EMIT panel->fileSelected(m_folder.filePath(QStringLiteral("blocker/log.txt")));
    panel->reject();
    processEvents();
    const QStringList alerts = visibleAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].startsWith(QStringLiteral("Log Could Not Be Saved / "))) << alerts[0];
    EXPECT_GT(alerts[0].size(), QStringLiteral("Log Could Not Be Saved / ").size());
}

TEST_F(VossikLogWindowTest, DebugModeIsStoredForTheNextLaunch)
{
    m_window.present();
    EXPECT_FALSE(debugMode()->isChecked());
    const struct {
        bool on;
        const char* stored;
        QString alert;
    } toggles[] = {
        {true, "True", QStringLiteral("Restart to Apply Debug Mode / Restart the app to begin detailed logging.")},
        {false, "False", QStringLiteral("Restart to Apply Debug Mode / Restart the app to end detailed logging.")},
    };
    for (const auto& t : toggles) {
        QTest::mouseClick(debugMode(), Qt::LeftButton);
        EXPECT_EQ(debugMode()->isChecked(), t.on);
        EXPECT_EQ(storedDebugMode(m_domain->filePath()), QString::fromLatin1(t.stored));
        EXPECT_EQ(visibleAlerts(), QStringList{t.alert});
        if (t.on) {
            EXPECT_FALSE(saveGrab(m_window.window(), QStringLiteral("vossik-debug-log-debug-mode")).isEmpty());
        }
        closeAlerts();
    }

    // A write that does not read back: the box springs back to the stored value.
    m_domain->setAfterWriteHook([this] {
        QFile file(m_domain->filePath());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("not a property list");
    });
    QTest::mouseClick(debugMode(), Qt::LeftButton);
    m_domain->setAfterWriteHook({});
    EXPECT_FALSE(debugMode()->isChecked());
    EXPECT_EQ(visibleAlerts(), QStringList{QStringLiteral("Debug Mode Could Not Be Saved / Try changing this setting again.")});

    // present() takes the box's state from the stored value.
    closeAlerts();
    ASSERT_TRUE(m_preferences->set(QStringLiteral("ShowDebugMenu"), true));
    m_window.present();
    EXPECT_TRUE(debugMode()->isChecked());
}

// The log opens centred on the window it was asked from (the active one), and on the screen's
// middle when no window is active; it is always wholly on the screen.
TEST_F(VossikLogWindowTest, OpensCentredOnTheActiveWindowOrTheScreen)
{
    QWidget from;
    from.setWindowTitle(QStringLiteral("Asking window"));
    from.resize(300, 200);
    from.move(20, 30);
    from.show();
    from.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&from));
    m_window.present();
    QWidget* log = m_window.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    const QRect area = log->screen()->availableGeometry();
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 4; };
    const QRect frame = log->frameGeometry();
    EXPECT_TRUE(area.contains(frame));
    // Centred as far as the screen lets it be: here it reaches past the screen's left and top.
    const QPoint wanted = from.frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2);
    EXPECT_TRUE(near(frame.topLeft(), QPoint(std::clamp(wanted.x(), area.left(), area.right() + 1 - frame.width()),
                                             std::clamp(wanted.y(), area.top(), area.bottom() + 1 - frame.height()))))
        << frame.x() << "," << frame.y();
    log->close();

    from.move(area.right() - 320, area.bottom() - 230);
    from.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&from));
    m_window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    EXPECT_TRUE(area.contains(log->frameGeometry()));
    EXPECT_TRUE(near(log->frameGeometry().bottomRight(), area.bottomRight()) || log->frameGeometry().width() > area.width());
    log->close();

    from.hide();
    processEvents();
    m_window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    EXPECT_TRUE(near(log->frameGeometry().center(), area.center())) << log->frameGeometry().center().x();
}
