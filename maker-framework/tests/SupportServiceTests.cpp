/*
 * Sends support reports through the real service to a fake site and checks three stages: which
 * reports are refused before sending, the exact form body that goes out, and how the reply is
 * read. A test sets the reply with answer(), then calls submit(), which waits for the coroutine
 * and hands back either the accepted result or the error as a value. The fake site is shared by
 * the suite and keeps its list of requests, so tests compare with the count taken just before
 * submitting.
 */
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikSupportService.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <variant>

using namespace vossik;
using corvane::test::FakeMakerResponse;

namespace {

const QByteArray endpoint = "/postback/bugreporter.php";
// One sentence covers each refused field; the error does not tell which field was at fault.
const QString invalidSentence = QStringLiteral("Enter your name, email, subject, and a description of the issue.");
// Stands for a wrong status as well as a wrong text, but not for an oversized reply, which keeps
// the client's own error.
const QString refusedSentence = QStringLiteral("The support report could not be submitted. Please try again.");

VossikProduct product()
{
    return VossikProduct(QStringLiteral("com.example.Support"), QStringLiteral("Support Test"), QStringLiteral("supporttest"),
                         QStringLiteral("tests"), QStringLiteral("2.5"), QStringLiteral("77"), {}, {}, false, std::nullopt,
                         QStringLiteral("retail"), std::nullopt, false);
}

// Acceptable as it stands, with an empty system profile. Tests change single fields, so a refusal
// can only come from the field they changed.
VossikSupportReport report()
{
    return {QStringLiteral("Ana Müller"), QStringLiteral("ana@example.org"), QStringLiteral("It stops"),
            QStringLiteral("Playback stops after 5 s & then?"), QString()};
}

using Outcome = std::variant<std::optional<QUrl>, VossikError>;

// Turns a thrown VossikError into a value, so a test can examine both endings alike. An accepted
// report without a receipt is an empty optional inside the variant, which is different from an
// error. Exceptions of other types pass through and fail the test.
QCoro::Task<Outcome> capture(QCoro::Task<std::optional<QUrl>> task)
{
    try {
        co_return Outcome(co_await task);
    } catch (const VossikError& error) {
        co_return Outcome(error);
    }
}

class VossikSupportServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_site = new test::FakeMakerSite; }
    static void TearDownTestSuite()
    {
        delete s_site;
        s_site = nullptr;
    }

    // Runs the event loop until the coroutine has ended, so the reply can arrive while the test
    // stands here.
    Outcome submit(const VossikSupportReport& r) { return QCoro::waitFor(capture(m_service.submit(r))); }

    // Has to come before submit(); a later call sets the reply for the submissions after it.
    void answer(int status, const QByteArray& body) { s_site->service().route("POST", endpoint, FakeMakerResponse::text(status, body)); }

    static inline test::FakeMakerSite* s_site = nullptr;
    // Read when each fixture is constructed, which is after SetUpTestSuite has created the site.
    corvane::test::FakeMakerService* m_fake = &s_site->service();
    VossikSupportService m_service{product(), s_site->client()};
};

QByteArray encoded(const QString& text)
{
    // Leaves letters, digits, "-", ".", "_" and "~" as they are and writes a space as %20, not as
    // "+".
    return text.toUtf8().toPercentEncoding();
}

} // namespace

TEST_F(VossikSupportServiceTest, PostsTheElevenFieldsInKeyOrder)
{
    answer(200, "success");
    VossikSupportReport r = report();
    // The spaces around the name and the line breaks around the message must arrive in the body;
    // trimming may serve the checks but not alter what is sent.
    r.name = QStringLiteral("  Ana  ");
    r.message = QStringLiteral("\nfirst line\nsecond line\n");
    r.systemProfile = QStringLiteral("Support Test 2.5 (77)\nLinux\nProcessors: 8\nMemory bytes: 1024");
    const auto before = m_fake->requests().size();
    const Outcome outcome = submit(r);
    ASSERT_TRUE(std::holds_alternative<std::optional<QUrl>>(outcome));
    EXPECT_EQ(std::get<std::optional<QUrl>>(outcome), std::nullopt);

    // Keeps only what this submission added to the shared list.
    const auto requests = m_fake->requests().mid(before);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, QByteArray("POST"));
    EXPECT_EQ(requests[0].target, endpoint);
    EXPECT_EQ(requests[0].header("Content-Type"), QByteArray("application/x-www-form-urlencoded; charset=utf-8"));
    // Unchanged values (untrimmed name and message), keys in ascending order.
    const QByteArray expected = "appname=supporttest&appversion=2.5&contact_us_style=y&crashlog="
                                "&email=ana%40example.org"
                                "&message=%0Afirst%20line%0Asecond%20line%0A"
                                "&name=%20%20Ana%20%20"
                                "&reporttype=bugreport"
                                "&subject=It%20stops"
                                "&systemprofile=Support%20Test%202.5%20%2877%29%0ALinux%0AProcessors%3A%208%0AMemory%20bytes%3A%201024"
                                "&sysversion="
        + encoded(VossikSystemInfo::operatingSystemVersionString());
    // Compared byte for byte, so order and escaping both count: "@" becomes %40 and a line break
    // %0A. An empty value still sends its key, as crashlog shows. The system version depends on
    // the machine running the test and is therefore computed.
    EXPECT_EQ(requests[0].body, expected);
}

TEST_F(VossikSupportServiceTest, FieldLimitsRefuseBeforeSending)
{
    answer(200, "success");
    const QString accented = QString::fromUtf8("e\xCC\x81"); // one character, two UTF-16 units
    // Each limit has its own unit. The name counts visible characters: 160 accented letters are
    // 320 UTF-16 units and still pass. Message and profile count UTF-8 bytes: 50,000 letters of
    // two bytes make exactly 100,000, and one "x" more is refused. Blank text is treated
    // differently too: a name or message of white space is refused, while a subject only has to be
    // non-empty, so three spaces pass. An address needs an "@", a dot in the host and no space,
    // not even at the start.
    const struct {
        const char* title;
        // A plain function pointer, so the lambdas cannot capture; the accented letter is handed
        // in as an argument instead.
        void (*change)(VossikSupportReport&, const QString&);
        bool accepted;
    } cases[] = {
        {"name of 160 characters", [](VossikSupportReport& r, const QString& e) { r.name = e.repeated(160); }, true},
        {"name of 161 characters", [](VossikSupportReport& r, const QString& e) { r.name = e.repeated(161); }, false},
        {"name of spaces", [](VossikSupportReport& r, const QString&) { r.name = QStringLiteral("   "); }, false},
        {"subject of 300", [](VossikSupportReport& r, const QString&) { r.subject = QString(300, QLatin1Char('s')); }, true},
        {"subject of 301", [](VossikSupportReport& r, const QString&) { r.subject = QString(301, QLatin1Char('s')); }, false},
        {"subject of three spaces", [](VossikSupportReport& r, const QString&) { r.subject = QStringLiteral("   "); }, true},
        {"empty subject", [](VossikSupportReport& r, const QString&) { r.subject.clear(); }, false},
        {"message of 100,000 bytes",
         [](VossikSupportReport& r, const QString&) { r.message = QString::fromUtf8("\xC3\xA4").repeated(50'000); }, true},
        {"message of 100,001 bytes",
         [](VossikSupportReport& r, const QString&) { r.message = QString::fromUtf8("\xC3\xA4").repeated(50'000) + u'x'; }, false},
        {"message of line breaks", [](VossikSupportReport& r, const QString&) { r.message = QStringLiteral("\n\r\n\t"); }, false},
        {"profile of 100,000 bytes", [](VossikSupportReport& r, const QString&) { r.systemProfile = QString(100'000, u'p'); }, true},
        {"profile of 100,001 bytes", [](VossikSupportReport& r, const QString&) { r.systemProfile = QString(100'001, u'p'); }, false},
        {"e-mail without @", [](VossikSupportReport& r, const QString&) { r.email = QStringLiteral("ana.example.org"); }, false},
        {"e-mail without a dot in the host", [](VossikSupportReport& r, const QString&) { r.email = QStringLiteral("ana@localhost"); }, false},
        {"e-mail with a space", [](VossikSupportReport& r, const QString&) { r.email = QStringLiteral("ana @example.org"); }, false},
        {"e-mail with spaces around", [](VossikSupportReport& r, const QString&) { r.email = QStringLiteral(" ana@example.org"); }, false},
        {"e-mail with a tag", [](VossikSupportReport& r, const QString&) { r.email = QStringLiteral("ana+tv@mail.example.co.uk"); }, true},
        {"empty e-mail", [](VossikSupportReport& r, const QString&) { r.email.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh report for each case, so changes do not add up.
        VossikSupportReport r = report();
        c.change(r, accented);
        const auto before = m_fake->requests().size();
        const Outcome outcome = submit(r);
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<std::optional<QUrl>>(outcome));
            // One request for an accepted report and none for a refused one shows that the limits
            // act before anything is sent.
            EXPECT_EQ(m_fake->requests().size(), before + 1);
        } else {
            ASSERT_TRUE(std::holds_alternative<VossikError>(outcome));
            EXPECT_EQ(std::get<VossikError>(outcome), VossikError::invalid(invalidSentence));
            EXPECT_EQ(m_fake->requests().size(), before);
        }
    }
}

TEST_F(VossikSupportServiceTest, RepliesDecideAcceptanceAndReceipt)
{
    // A receipt link counts only on the service's own host, so the rows are built from the name
    // the client uses.
    const QString host = VossikHTTPClient::serviceHost();
    const QByteArray hostBytes = host.toUtf8();
    // Acceptance and receipt are decided separately. Acceptance needs a status such as 200 or 201,
    // valid UTF-8 and a text that begins with "success" in lower case once outer white space is
    // gone. The receipt also needs white space after that word and a lower-case https link to the
    // service's host without user information. A link that fails this is dropped, but the report
    // still counts as accepted.
    const struct {
        int status;
        QByteArray body;
        bool accepted;
        QString receipt;
    } cases[] = {
        {200, "success", true, {}},
        {201, "  success https://" + hostBytes + "/support/r/42\n", true, QStringLiteral("https://%1/support/r/42").arg(host)},
        {200, "success:https://" + hostBytes + "/r", true, {}},
        {200, "success http://" + hostBytes + "/r", true, {}},
        {200, "success https://elsewhere.example/r", true, {}},
        {200, "success https://user@" + hostBytes + "/r", true, {}},
        {200, "success https://user:pw@" + hostBytes + "/r", true, {}},
        {200, "success HTTPS://" + hostBytes + "/r", true, {}},
        {200, "success not a url at all", true, {}},
        {200, "Success", false, {}},
        {200, "error", false, {}},
        {200, "", false, {}},
        {200, "success \xff", false, {}},
        {500, "success", false, {}},
        {302, "success", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString() + " / " + std::to_string(c.status));
        answer(c.status, c.body);
        const Outcome outcome = submit(report());
        if (c.accepted) {
            ASSERT_TRUE(std::holds_alternative<std::optional<QUrl>>(outcome));
            const auto receipt = std::get<std::optional<QUrl>>(outcome);
            // No receipt is compared as an empty string, which is what {} in the table stands for.
            EXPECT_EQ(receipt ? receipt->toString() : QString(), c.receipt);
        } else {
            ASSERT_TRUE(std::holds_alternative<VossikError>(outcome));
            EXPECT_EQ(std::get<VossikError>(outcome), VossikError::service(refusedSentence));
        }
    }

    // More than 65,536 bytes: the HTTP client's own error, unchanged.
    answer(200, "success " + QByteArray(70'000, ' '));
    // The body is 70,008 bytes and begins with "success", so its size alone causes the error.
    const Outcome tooLarge = submit(report());
    ASSERT_TRUE(std::holds_alternative<VossikError>(tooLarge));
    EXPECT_EQ(std::get<VossikError>(tooLarge).errorDescription(), QStringLiteral("Vossik returned more data than expected."));
}
