/*
 * Takes the support window through its pages, from the form through sending to the received page
 * or back to the form, against a fake site inside the test process. A test sets the site's answer
 * first, presents the window, fills the form, sends, and then checks the page, the alerts and the
 * recorded request. The site is shared by the whole suite and its requests add up, so a test notes
 * the count before sending and looks only at what came after. Crash reports use the same window
 * and also leave marker files next to the report.
 */
#include "maker-framework/VossikSupportService.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "maker-framework/ui/VossikSupportWindow.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTextEdit>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace vossik;
using vossik::test::closeAlerts;
using vossik::test::RecordingBrowser;
using vossik::test::visibleAlerts;
using corvane::test::FakeMakerResponse;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// The path that answer() sets up on the fake site; a send to any other path would not get the
// answer a test has prepared.
const QByteArray endpoint = "/postback/bugreporter.php";

// The name, version and build given here come back in the expectations: the titles begin with
// "Corvane", and the first line of system information is "Corvane 3.1 (310)".
VossikProduct product()
{
    return VossikProduct(QStringLiteral("com.example.SupportWindow"), QStringLiteral("Corvane"), QStringLiteral("corvane"),
                         QStringLiteral("tests"), QStringLiteral("3.1"), QStringLiteral("310"), {}, {}, false, std::nullopt,
                         QStringLiteral("retail"), std::nullopt, false);
}

// Finds a control whether or not its page is showing, which is how a test can click the submit
// button while the sending or received page is up. A missing control is recorded as a failure
// under its name, and null is returned.
template <typename T = QWidget>
T* child(const VossikSupportWindow& window, const char* name)
{
    T* found = window.window()->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The window swaps its content widget when the page changes, so the object name of the current
// content tells which page is up.
QString pageName(const VossikSupportWindow& window)
{
    return window.window()->content()->objectName();
}

// The decoded fields of a recorded form post.
QMap<QString, QString> formOf(const QByteArray& body)
{
    // Splits at the first equals sign and then decodes both halves, so "name=%20Ana" gives " Ana"
    // under "name". Decoding comes last because an encoded & or = inside a value would otherwise
    // be taken for a separator. A plus sign stays a plus, and a repeated field keeps its last
    // value.
    QMap<QString, QString> fields;
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(equals))),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(equals + 1))));
    }
    return fields;
}

class VossikSupportWindowTest : public ::testing::Test {
protected:
    // One site serves all tests of the suite. Answers and recorded requests therefore carry over
    // from one test to the next.
    static void SetUpTestSuite() { s_site = new test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }
    // Runs after a failed assertion too, so an alert left open by one test is not counted by
    // visibleAlerts() in the next.
    void TearDown() override { closeAlerts(); }

    static std::shared_ptr<VossikSupportService> service()
    {
        return std::make_shared<VossikSupportService>(product(), s_site->client());
    }

    // Has to be called before the send it is meant for. A delay holds back the start of the
    // response, which leaves the request under way while a test closes the window or tries to send
    // again.
    static void answer(const QByteArray& body, std::chrono::milliseconds delay = 0ms, int status = 200)
    {
        FakeMakerResponse response = FakeMakerResponse::text(status, body);
        response.delayBeforeHead = delay;
        s_site->service().route("POST", endpoint, response);
    }

    static qsizetype requestCount() { return s_site->service().requests().size(); }

    // A crash report on disk, as the scan hands it out.
    VossikPendingCrashReport incident()
    {
        // The file ends with a line that the text handed to the window lacks. The expected message
        // in the form has no such line, so it must come from that text and not from the file.
        const QString file = m_folder.write(QStringLiteral("Crash Reports/0A6B1C2D-0000-4000-8000-00000000000A.report"),
                                            "Vossik crash diagnostic\nSignal: SIGSEGV\nEnd of diagnostic\n", 0600);
        return {file, QDateTime(QDate(2026, 3, 4), QTime(17, 5, 9), Qt::UTC),
                QStringLiteral("Vossik crash diagnostic\nSignal: SIGSEGV")};
    }

    static void fill(VossikSupportWindow& window)
    {
        // The spaces and line breaks around the values are deliberate: they show what is trimmed
        // on sending, which is the e-mail address, and what goes out as typed, which is the name
        // and the message.
        child<QLineEdit>(window, "name")->setText(QStringLiteral("  Ana  "));
        child<QLineEdit>(window, "email")->setText(QStringLiteral(" ana@example.org "));
        child<QLineEdit>(window, "subject")->setText(QStringLiteral("It stops"));
        child<QTextEdit>(window, "report")->setPlainText(QStringLiteral("\nAfter five seconds.\n"));
    }

    static inline test::FakeMakerSite* s_site = nullptr;
    TemporaryFolder m_folder;
};

} // namespace

TEST_F(VossikSupportWindowTest, FormsAreLaidOutAsDesigned)
{
    // Both forms share these frames, in pixels from the top left of the page. Most rows end at the
    // same right edge: 161 + 419 for the name and 96 + 484 for the subject both give 580.
    const struct {
        const char* name;
        QRect frame;
    } frames[] = {
        {"icon", {20, 14, 64, 64}},           {"title", {96, 14, 484, 20}},    {"explanation", {96, 39, 484, 32}},
        {"name", {161, 96, 419, 22}},         {"email", {161, 130, 419, 22}},  {"separator", {96, 164, 484, 2}},
        {"subject", {96, 203, 484, 22}},      {"report", {96, 262, 484, 193}}, {"includeSystem", {93, 465, 487, 22}},
        {"submitButton", {460, 501, 126, 28}},
    };

    VossikSupportWindow plain(product(), QStringLiteral("user@example.org"), std::nullopt, service());
    VossikSupportWindow crash(product(), QString(), incident(), service());
    for (VossikSupportWindow* window : {&plain, &crash}) {
        SCOPED_TRACE(window->incident() ? "crash report" : "support request");
        // Geometry, default button and focus are read only after the window has been presented.
        window->present();
        QWidget* form = window->window()->content();
        EXPECT_EQ(form->objectName(), QStringLiteral("formPage"));
        EXPECT_EQ(form->size(), QSize(600, 550));
        for (const auto& f : frames)
            EXPECT_EQ(child(*window, f.name)->geometry(), f.frame) << f.name;
        // Searches directly instead of through child(), which would record a failure for the
        // support request, where the button is rightly absent.
        EXPECT_EQ(window->window()->findChild<QWidget*>(QStringLiteral("dontSend")) != nullptr, window->incident().has_value());
        if (window->incident()) {
            EXPECT_EQ(child(*window, "dontSend")->geometry(), QRect(16, 501, 105, 28));
        }
        EXPECT_EQ(window->window()->defaultButton(), child(*window, "submitButton"));
        EXPECT_EQ(window->window()->focusWidget(), child(*window, "name"));
        // Keyboard order: name, e-mail, subject, message, check box, Send Report.
        QWidget* next = child(*window, "name");
        for (const char* name : {"email", "subject", "report", "includeSystem", "submitButton"}) {
            // The focus chain also holds widgets that take no focus, such as plain labels. They
            // are skipped, so the comparison covers only the stops a keyboard user meets.
            next = next->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus)
                next = next->nextInFocusChain();
            EXPECT_EQ(next->objectName(), QString::fromLatin1(name));
        }
        EXPECT_FALSE(child<QAbstractButton>(*window, "includeSystem")->isChecked());
    }

    EXPECT_EQ(plain.window()->windowTitle(), QStringLiteral("Contact Support"));
    EXPECT_EQ(child<QLabel>(plain, "title")->text(), QStringLiteral("Create a technical support ticket."));
    EXPECT_EQ(child<QLineEdit>(plain, "email")->text(), QStringLiteral("user@example.org"));
    EXPECT_EQ(child<QLineEdit>(plain, "subject")->text(), QString());
    EXPECT_EQ(child<QTextEdit>(plain, "report")->toPlainText(), QString());

    EXPECT_EQ(crash.window()->windowTitle(), QStringLiteral("Crash Report"));
    EXPECT_EQ(child<QLabel>(crash, "title")->text(), QStringLiteral("Corvane quit unexpectedly."));
    EXPECT_EQ(child<QLabel>(crash, "explanation")->text(),
              QStringLiteral("Review the summary and add what you were doing before sending."));
    EXPECT_EQ(child<QLineEdit>(crash, "subject")->text(), QStringLiteral("Corvane quit unexpectedly"));
    // The wording of the time is left open apart from the year. The incident lies in early March,
    // so no time zone can move it into another year.
    const QString message = child<QTextEdit>(crash, "report")->toPlainText();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Crash time: "))) << message;
    EXPECT_TRUE(message.endsWith(QStringLiteral("\nVossik crash diagnostic\nSignal: SIGSEGV\n\n"))) << message;
    EXPECT_TRUE(message.contains(QStringLiteral("2026"))) << message;

    EXPECT_FALSE(saveGrab(plain.window(), QStringLiteral("vossik-support-form")).isEmpty());
    EXPECT_FALSE(saveGrab(crash.window(), QStringLiteral("vossik-crash-report-form")).isEmpty());
}

TEST_F(VossikSupportWindowTest, ReturnSendsOnceAndTheReceivedPageFollows)
{
    const QString receipt = QStringLiteral("https://%1/support/r/42").arg(VossikHTTPClient::serviceHost());
    // The word "success" marks the report as accepted, and the address after it is the one the
    // received page offers to open. The delay leaves time to try a second send.
    answer("success " + receipt.toUtf8(), 1500ms);
    VossikSupportWindow window(product(), QString(), std::nullopt, service());
    window.present();
    fill(window);
    const qsizetype before = requestCount();

    // Return in a line edit reaches the default button. No events are processed before the next
    // line, so the window must count as sending as soon as the key has been handled.
    QTest::keyClick(child(window, "name"), Qt::Key_Return);
    EXPECT_TRUE(window.isSending());
    EXPECT_EQ(pageName(window), QStringLiteral("sendingPage"));
    EXPECT_FALSE(saveGrab(window.window(), QStringLiteral("vossik-support-sending")).isEmpty());
    // A second send while the first runs does nothing.
    child<QAbstractButton>(window, "submitButton")->click();
    QTest::keyClick(window.window(), Qt::Key_Return);

    ASSERT_TRUE(waitUntil([&] { return pageName(window) == QStringLiteral("receivedPage"); }));
    EXPECT_TRUE(window.isSubmitted());
    EXPECT_FALSE(window.isSending());
    EXPECT_EQ(child<QLabel>(window, "receivedLabel")->text(), QStringLiteral("Report received. Thank you!"));
    EXPECT_NE(window.window()->findChild<QWidget*>(QStringLiteral("viewReportOnline")), nullptr);
    EXPECT_FALSE(saveGrab(window.window(), QStringLiteral("vossik-support-received")).isEmpty());
    {
        // "View Report Online" reaches the browser as every other link does (xdg-open where
        // the desktop has no URL handling), without an alert.
        RecordingBrowser browser;
        // The recorder lives only in this block, so the environment is back to normal for the rest
        // of the test.
        child<QAbstractButton>(window, "viewReportOnline")->click();
        ASSERT_TRUE(browser.waitForOpened(1));
        EXPECT_EQ(browser.opened(), QStringList{receipt});
        processEvents();
        EXPECT_TRUE(visibleAlerts().isEmpty()) << visibleAlerts().join(QLatin1Char('\n'));
    }
    // And after it succeeded, too.
    child<QAbstractButton>(window, "submitButton")->click();
    processEvents();
    EXPECT_EQ(pageName(window), QStringLiteral("receivedPage"));

    // Drops the requests of earlier tests: if 3 were recorded before, the list starts at the
    // fourth. Exactly one may remain, which proves that the extra clicks and the second Return
    // sent nothing.
    const auto requests = s_site->service().requests().mid(before);
    ASSERT_EQ(requests.size(), 1);
    const auto form = formOf(requests[0].body);
    EXPECT_EQ(form.value(QStringLiteral("name")), QStringLiteral("  Ana  "));
    EXPECT_EQ(form.value(QStringLiteral("email")), QStringLiteral("ana@example.org"));
    EXPECT_EQ(form.value(QStringLiteral("message")), QStringLiteral("\nAfter five seconds.\n"));
    // A field that was not sent and one sent empty both read as an empty string here, so either
    // form of leaving out the system information passes.
    EXPECT_EQ(form.value(QStringLiteral("systemprofile")), QString());
    EXPECT_TRUE(visibleAlerts().isEmpty()) << visibleAlerts().join(QLatin1Char('\n'));

    // Presenting again without a close keeps the received page; after a close the form
    // comes back with the sender kept and the subject and message emptied.
    window.present();
    EXPECT_EQ(pageName(window), QStringLiteral("receivedPage"));
    // Closing is what ends the received state; presenting alone does not.
    window.window()->close();
    window.present();
    EXPECT_EQ(pageName(window), QStringLiteral("formPage"));
    EXPECT_EQ(child<QLineEdit>(window, "name")->text(), QStringLiteral("  Ana  "));
    EXPECT_EQ(child<QLineEdit>(window, "email")->text(), QStringLiteral(" ana@example.org "));
    EXPECT_EQ(child<QLineEdit>(window, "subject")->text(), QString());
    EXPECT_EQ(child<QTextEdit>(window, "report")->toPlainText(), QString());
}

TEST_F(VossikSupportWindowTest, AttachedSystemInformationIsFourLines)
{
    // An answer without an address is accepted as well.
    answer("success");
    VossikSupportWindow window(product(), QString(), std::nullopt, service());
    window.present();
    fill(window);
    QTest::mouseClick(child(window, "includeSystem"), Qt::LeftButton);
    EXPECT_TRUE(child<QAbstractButton>(window, "includeSystem")->isChecked());
    const qsizetype before = requestCount();
    child<QAbstractButton>(window, "submitButton")->click();
    ASSERT_TRUE(waitUntil([&] { return window.isSubmitted(); }));
    // value(0) gives an empty request if none was recorded. Splitting its empty field yields one
    // line, so the count of four fails cleanly and no index runs past the end.
    const QStringList lines =
        formOf(s_site->service().requests().mid(before).value(0).body).value(QStringLiteral("systemprofile")).split(u'\n');
    ASSERT_EQ(lines.size(), 4) << lines.join(u'|');
    EXPECT_EQ(lines[0], QStringLiteral("Corvane 3.1 (310)"));
    // The system line and the numbers after the two prefixes depend on the machine, so they are
    // not compared in full.
    EXPECT_FALSE(lines[1].isEmpty());
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Processors: ")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Memory bytes: ")));
}

TEST_F(VossikSupportWindowTest, FailuresBringTheFormBackWithTheirSentence)
{
    // In the second case the site would answer with success, so the alert can only come from the
    // window's side noticing the empty subject. In the first the form is complete and the status
    // 500 alone causes the failure.
    const struct {
        const char* title;
        int status;
        bool missingSubject;
        QString sentence;
    } cases[] = {
        {"refused by the service", 500, false, QStringLiteral("The support report could not be submitted. Please try again.")},
        {"a field missing", 200, true, QStringLiteral("Enter your name, email, subject, and a description of the issue.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        answer("success", 0ms, c.status);
        VossikSupportWindow window(product(), QString(), std::nullopt, service());
        window.present();
        fill(window);
        if (c.missingSubject)
            child<QLineEdit>(window, "subject")->clear();
        child<QAbstractButton>(window, "submitButton")->click();
        // A refusal arrives only after the request has made its round trip, so the test waits for
        // the alert and does not expect it straight after the click.
        ASSERT_TRUE(waitUntil([&] { return !visibleAlerts().isEmpty(); }));
        EXPECT_EQ(visibleAlerts(), QStringList{QStringLiteral("Support Request Could Not Be Sent / ") + c.sentence});
        EXPECT_EQ(pageName(window), QStringLiteral("formPage"));
        EXPECT_FALSE(window.isSending());
        // What the user wrote must survive a failure, so that it can be sent again without
        // retyping.
        EXPECT_EQ(child<QTextEdit>(window, "report")->toPlainText(), QStringLiteral("\nAfter five seconds.\n"));
        if (!c.missingSubject) {
            EXPECT_FALSE(saveGrab(window.window(), QStringLiteral("vossik-support-failed")).isEmpty());
        }
        // Without this the alert of the first case would still be up in the second, and its wait
        // would end before anything had happened.
        closeAlerts();
    }
}

TEST_F(VossikSupportWindowTest, ACloseDuringASendShowsNothingAndPresentShowsTheForm)
{
    answer("success", 1500ms);
    VossikSupportWindow window(product(), QString(), std::nullopt, service());
    window.present();
    fill(window);
    const qsizetype before = requestCount();
    child<QAbstractButton>(window, "submitButton")->click();
    // Makes sure the request has reached the site before the window closes. Closing earlier could
    // stop the send before it began, which is a different case.
    ASSERT_TRUE(s_site->service().waitForRequests(int(before) + 1, 10s));
    window.window()->close();
    EXPECT_TRUE(window.isClosing());
    EXPECT_FALSE(window.isSending());
    // Past the moment the fake answers: nothing shows.
    QTest::qWait(2500);
    EXPECT_TRUE(visibleAlerts().isEmpty()) << visibleAlerts().join(QLatin1Char('\n'));
    EXPECT_FALSE(window.isSubmitted());
    EXPECT_FALSE(window.window()->isVisible());
    window.present();
    EXPECT_EQ(pageName(window), QStringLiteral("formPage"));
    // The subject is kept here, unlike after a received report: this window never learned that the
    // send had succeeded, so the text may still be needed.
    EXPECT_EQ(child<QLineEdit>(window, "subject")->text(), QStringLiteral("It stops"));
}

TEST_F(VossikSupportWindowTest, ACrashReportAcceptedAfterItsWindowClosedIsMarked)
{
    // Closing hides the window but keeps the object, while releasing destroys it. The report must
    // be marked in both cases, or a report that was already accepted could be offered again.
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "window released" : "window closed");
        TemporaryFolder folder;
        const QString file = folder.write(QStringLiteral("0A6B1C2D-0000-4000-8000-00000000000A.report"), "report", 0600);
        const VossikPendingCrashReport report{file, QDateTime::currentDateTimeUtc(), QStringLiteral("diagnostic")};
        answer("success", 1000ms);
        auto window = std::make_unique<VossikSupportWindow>(product(), QStringLiteral("ana@example.org"), report, service());
        window->present();
        // Only the name is typed: the address is passed in, and a crash report fills in the
        // subject and the message itself.
        child<QLineEdit>(*window, "name")->setText(QStringLiteral("Ana"));
        const qsizetype before = requestCount();
        child<QAbstractButton>(*window, "submitButton")->click();
        ASSERT_TRUE(s_site->service().waitForRequests(int(before) + 1, 10s));
        window->window()->close();
        // Destroys the window while its request is still waiting for the delayed answer, so the
        // marker has to be written without it.
        if (released)
            window.reset();
        // The marker is named after the whole report file, so "x.report" gets "x.report.submitted"
        // beside it.
        QFile marker(file + QStringLiteral(".submitted"));
        ASSERT_TRUE(waitUntil([&] { return marker.exists(); }));
        ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
        EXPECT_EQ(marker.readAll(), QByteArray("Submitted\n"));
        processEvents();
        EXPECT_TRUE(visibleAlerts().isEmpty());
        if (window) {
            // The accepted send is recorded on disk only; the closed window does not take it up
            // and offers the form again.
            EXPECT_FALSE(window->isSubmitted());
            window->present();
            EXPECT_EQ(pageName(*window), QStringLiteral("formPage"));
        }
    }
}

TEST_F(VossikSupportWindowTest, DontSendDismissesTheReport)
{
    const VossikPendingCrashReport report = incident();
    VossikSupportWindow window(product(), QString(), report, service());
    window.present();
    const qsizetype before = requestCount();
    child<QAbstractButton>(window, "dontSend")->click();
    processEvents();
    QFile marker(report.file + QStringLiteral(".dismissed"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), QByteArray("Dismissed\n"));
    EXPECT_FALSE(window.window()->isVisible());
    // Dismissing is a local matter: it leaves a marker file and sends nothing to the site.
    EXPECT_EQ(requestCount(), before);

    // A marker that cannot be written: the window stays with the alert.
    const VossikPendingCrashReport gone{m_folder.filePath(QStringLiteral("missing/x.report")), {}, QStringLiteral("d")};
    // The folder "missing" is never created, so no marker can be written beside this report. The
    // window must stay open then, since closing it would suggest that the report had been dealt
    // with.
    VossikSupportWindow stays(product(), QString(), gone, service());
    stays.present();
    child<QAbstractButton>(stays, "dontSend")->click();
    processEvents();
    EXPECT_TRUE(stays.window()->isVisible());
    EXPECT_EQ(visibleAlerts(), QStringList{QStringLiteral("Could Not Dismiss Report / This report will remain available on the next launch.")});
    EXPECT_FALSE(saveGrab(stays.window(), QStringLiteral("vossik-crash-report-dismiss-failed")).isEmpty());
}
