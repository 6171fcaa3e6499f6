// The connection-check sheet on the real model: opened by the Fire TV panel's "Check
// Connection…" while the check runs (made in the rig's server host, with a TV that drops
// packets so the direct check takes its 3 s), its rows once the report is in, "Check Again"
// under another operation, Escape during a running check; and the rows' symbols, colours
// and wrapping for a report with all four statuses.
#include "Corvane/model/AppModel.h"
#include "Corvane/model/tests/ModelTesting.h"
#include "Corvane/ui/inspector/ConnectionCheckSheet.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"
#include "Corvane/vlc/tests/VlcRemoteTestAccess.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "tests/support/netrig/NetRig.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;
using test::NetHost;
using test::processEvents;
using test::run;
using test::waitUntil;

// The rows the sheet shows, top to bottom: each row's title.
QStringList shownTitles(const QDialog* sheet)
{
    QList<QWidget*> rows = sheet->findChildren<QWidget*>(QRegularExpression(u"^check-"_s));
    rows.removeIf([](const QWidget* row) { return !row->isVisible(); });
    std::sort(rows.begin(), rows.end(), [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    QStringList titles;
    for (const QWidget* row : rows)
        titles << row->findChild<QLabel*>(u"checkTitle"_s)->text();
    return titles;
}

QStringList reportTitles(const AppModel& model)
{
    QStringList titles;
    for (const ConnectionCheck& check : model.diagnostics().value().checks)
        titles << check.title;
    return titles;
}

// How many pixels of the widget's picture lie near `color`; an invalid colour counts the
// grey pixels clearly darker than the sheet's background (the secondary text colour is
// drawn translucent, so its pixels are a lighter grey than the colour itself).
int pixelsNear(QWidget* widget, const QColor& color)
{
    const QImage image = widget->grab().toImage();
    const QColor background = widget->palette().color(QPalette::Window);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (!color.isValid()) {
                const bool grey = std::abs(pixel.red() - pixel.green()) < 12 && std::abs(pixel.green() - pixel.blue()) < 12;
                if (grey && pixel.lightness() < background.lightness() - 40)
                    ++count;
            } else if (std::abs(pixel.red() - color.red()) + std::abs(pixel.green() - color.green())
                           + std::abs(pixel.blue() - color.blue()) < 40) {
                ++count;
            }
        }
    }
    return count;
}

class ConnectionCheckSheetRigTest : public test::NetRigTest {
protected:
    void TearDown() override
    {
        window.reset();
        model.reset();
        inside.reset();
        NetRigTest::TearDown();
    }

    QDialog* sheet() const { return window->findChild<QDialog*>(u"connectionCheckSheet"_s); }
    QPushButton* sheetButton(const QString& name) const { return sheet()->findChild<QPushButton*>(name); }

    std::optional<test::NetRig::ScopedHost> inside;
    test::ModelHome home;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
};

TEST_F(ConnectionCheckSheetRigTest, TheSheetFollowsACheckFromTheInspectorToItsReport)
{
    inside.emplace(*rig, NetHost::server);
    model = home.makeModel();
    // The TV drops every packet: the direct check ends only at its 3-second limit.
    rig->blockIncoming(NetHost::tv, u"8080"_s, false);
    VlcRemoteTestAccess::setAddress(model->remote(), rig->tv().ipv4);
    window = std::make_unique<MainWindow>(*model, [](const QString&) {});
    window->resize(1160, 800);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    processEvents();

    auto* check = window->findChild<QPushButton*>(u"checkConnectionButton"_s);
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->isEnabled());
    QTest::mouseClick(check, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet() && sheet()->isVisible(); }));
    processEvents();
    // The first check runs: progress, no rows, neither footer button.
    ASSERT_TRUE(model->checkingConnection());
    EXPECT_TRUE(sheet()->findChild<BusySpinner*>(u"checkingConnection"_s)->isVisible());
    EXPECT_EQ(shownTitles(sheet()), QStringList());
    EXPECT_FALSE(sheetButton(u"copyDiagnosticsButton"_s)->isEnabled());
    EXPECT_FALSE(sheetButton(u"checkAgainButton"_s)->isEnabled());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(sheet()->size(), ConnectionCheckSheet::sheetSize);
    test::saveGrab(sheet(), u"ConnectionCheckSheet.running"_s);

    ASSERT_TRUE(waitUntil([&] { return !model->checkingConnection(); }));
    processEvents();
    EXPECT_FALSE(sheet()->findChild<BusySpinner*>(u"checkingConnection"_s)->isVisible());
    EXPECT_EQ(shownTitles(sheet()), reportTitles(*model));
    EXPECT_EQ(shownTitles(sheet()), (QStringList{u"Sharing listener"_s, u"Direct connection to TV"_s}));
    EXPECT_TRUE(sheetButton(u"copyDiagnosticsButton"_s)->isEnabled());
    EXPECT_TRUE(sheetButton(u"checkAgainButton"_s)->isEnabled());
    EXPECT_TRUE(check->isEnabled());
    test::saveGrab(sheet(), u"ConnectionCheckSheet.report"_s);

    // Another operation holds the gate: Check Again waits, the copy does not.
    ASSERT_TRUE(model->beginOperation());
    processEvents();
    EXPECT_FALSE(sheetButton(u"checkAgainButton"_s)->isEnabled());
    EXPECT_TRUE(sheetButton(u"copyDiagnosticsButton"_s)->isEnabled());
    model->endOperation(false);
    processEvents();
    ASSERT_TRUE(sheetButton(u"checkAgainButton"_s)->isEnabled());

    // Check Again, then Escape while it runs: the sheet closes, the earlier rows stayed until
    // then, and the check ends in the background without opening the sheet again.
    const QDateTime firstDate = model->diagnostics()->checkedAt;
    QTest::mouseClick(sheetButton(u"checkAgainButton"_s), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return model->checkingConnection(); }));
    processEvents();
    EXPECT_EQ(shownTitles(sheet()), (QStringList{u"Sharing listener"_s, u"Direct connection to TV"_s}));
    QTest::keyClick(sheet(), Qt::Key_Escape);
    processEvents();
    EXPECT_FALSE(model->showConnectionCheck());
    EXPECT_TRUE(!sheet() || !sheet()->isVisible());
    EXPECT_TRUE(model->checkingConnection());
    ASSERT_TRUE(waitUntil([&] { return !model->checkingConnection(); }));
    processEvents();
    EXPECT_NE(model->diagnostics()->checkedAt, firstDate);
    EXPECT_FALSE(model->showConnectionCheck());
    EXPECT_TRUE(!sheet() || !sheet()->isVisible());
}

// Two checks in the server host, while sharing and after it stopped, with VLC's port on the
// TV refusing: their rows show all four statuses, each symbol in its own colour.
TEST_F(ConnectionCheckSheetRigTest, RowsShowTheStatusSymbolsInTheirColoursAndLongMessagesWrap)
{
    inside.emplace(*rig, NetHost::server);
    model = home.makeModel();
    rig->blockIncoming(NetHost::tv, u"8080"_s, true);
    VlcRemoteTestAccess::setAddress(model->remote(), rig->tv().ipv4);
    ConnectionCheckSheet sheet(*model);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    processEvents();

    const QMap<QString, QColor> colors{
        {u"passed"_s, sheet.color(ConnectionCheckStatus::passed)},
        {u"warning"_s, problemColor()},
        {u"failed"_s, sheet.color(ConnectionCheckStatus::failed)},
        {u"skipped"_s, QColor()}, // grey
    };
    QSet<QString> seen;
    const auto expectSymbols = [&] {
        for (QWidget* row : sheet.findChildren<QWidget*>(QRegularExpression(u"^check-"_s))) {
            const std::string name = row->objectName().toStdString();
            auto* symbol = row->findChild<QLabel*>(u"statusSymbol"_s);
            const QString label = symbol->accessibleName();
            ASSERT_TRUE(colors.contains(label)) << name << ": " << label.toStdString();
            seen.insert(label);
            EXPECT_GT(pixelsNear(symbol, colors.value(label)), 8) << name;
            // No other status's colour is drawn there.
            for (auto other = colors.begin(); other != colors.end(); ++other) {
                if (other.key() != label) {
                    EXPECT_LT(pixelsNear(symbol, other.value()), 3) << name << " has " << other.key().toStdString();
                }
            }
        }
    };

    // Sharing: the listener answers, no file is there to check, and the TV refuses.
    run(model->startSharing());
    ASSERT_TRUE(model->isSharing());
    run(model->checkConnection());
    processEvents();
    EXPECT_EQ(shownTitles(&sheet), reportTitles(*model));
    EXPECT_FALSE(sheet.findChild<BusySpinner*>(u"checkingConnection"_s)->isVisible());
    EXPECT_TRUE(sheet.findChild<QPushButton*>(u"copyDiagnosticsButton"_s)->isEnabled());
    EXPECT_EQ(sheet.findChild<QPushButton*>(u"copyDiagnosticsButton"_s)->toolTip(),
              u"Copy the local report to the clipboard. Nothing is uploaded."_s);
    test::saveGrab(&sheet, u"ConnectionCheckSheet.statuses"_s);
    expectSymbols();

    // The refusal's advice wraps onto several lines below its one-line title, nothing cut off.
    auto* refused = sheet.findChild<QWidget*>(u"check-tv-reachability"_s);
    ASSERT_TRUE(refused);
    auto* title = refused->findChild<QLabel*>(u"checkTitle"_s);
    auto* message = refused->findChild<QLabel*>(u"checkMessage"_s);
    EXPECT_GE(message->height(), 2 * message->fontMetrics().lineSpacing());
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    EXPECT_LT(title->height(), 2 * title->fontMetrics().lineSpacing());
    EXPECT_LT(title->geometry().bottom(), message->geometry().top());

    // Sharing stopped: the listener fails.
    run(model->stopSharing());
    run(model->checkConnection());
    processEvents();
    EXPECT_EQ(shownTitles(&sheet), reportTitles(*model));
    expectSymbols();
    EXPECT_EQ(seen, (QSet<QString>{u"passed"_s, u"warning"_s, u"failed"_s, u"skipped"_s}));
}

// A check runs, reports, runs again and reports something else: the spinner and the rows come
// and go, and no button of the sheet moves.
TEST_F(ConnectionCheckSheetRigTest, NoButtonMovesAsAChecksStateAndReportChange)
{
    inside.emplace(*rig, NetHost::server);
    model = home.makeModel();
    // VLC's port on the TV refuses: its row's advice takes two lines.
    rig->blockIncoming(NetHost::tv, u"8080"_s, true);
    VlcRemoteTestAccess::setAddress(model->remote(), rig->tv().ipv4);
    ConnectionCheckSheet sheet(*model);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    processEvents();
    test::ControlPlaces places(&sheet);
    const auto check = [&] {
        model->setCheckingConnection(false);
        run(model->checkConnection());
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
    } states[] = {
        {"checking", [&] { model->setCheckingConnection(true); }},
        {"a report", check}, // the listener fails (not sharing), the TV refuses
        {"checking again", [&] { model->setCheckingConnection(true); }},
        {"another report", [&] {
             run(model->startSharing()); // more rows: discovery and file access
             check();
         }},
    };
    QStringList reports;
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        processEvents();
        EXPECT_EQ(places.moved(), QStringList());
        if (QString::fromLatin1(state.name) == u"checking again"_s)
            test::saveGrab(&sheet, u"ConnectionCheckSheet.checkingAgain"_s);
        if (!model->checkingConnection())
            reports << shownTitles(&sheet).join(u'|');
    }
    ASSERT_EQ(reports.size(), 2);
    EXPECT_NE(reports[0], reports[1]) << "the second report shows other rows";
    for (const QString& name : {u"doneButton"_s, u"copyDiagnosticsButton"_s, u"checkAgainButton"_s})
        EXPECT_TRUE(places.names().contains(name)) << name.toStdString();
}

} // namespace
} // namespace corvane::ui
