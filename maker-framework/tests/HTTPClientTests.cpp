/*
 * Runs the HTTP client against fake TLS services on this machine and checks what goes over the
 * wire and what the caller gets back. Each request's task passes through outcomeOf, which runs an
 * event loop until the task ends and turns the result into either a response or an exception;
 * responseOf, serviceFailure and wasCancelled then read that outcome. The services and certificate
 * authorities are shared by the whole suite, so tests note request or connection counts first and
 * compare against them afterwards. A test adds its routes before it sends a request to them.
 */
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPClient.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-maker/FakeMakerService.h"
#include "tests/support/fake-maker/TestCertificateAuthority.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <variant>
#include <vector>

using namespace vossik;
using namespace std::chrono_literals;
using corvane::test::FakeMakerRequest;
using corvane::test::FakeMakerResponse;
using corvane::test::FakeMakerService;
using corvane::test::TemporaryFolder;
using corvane::test::TestCertificateAuthority;

namespace {

using Outcome = std::variant<VossikHTTPResponse, std::exception_ptr>;

// Turns both ways a request can end into a plain value, so a test can look at a failure without
// catching it. The counter rises on either path; it belongs to the caller and must stay alive
// until this task is done, which outcomeOf ensures by waiting.
QCoro::Task<Outcome> capture(QCoro::Task<VossikHTTPResponse> task, int* resumed)
{
    try {
        VossikHTTPResponse response = co_await task;
        ++*resumed;
        co_return Outcome(std::move(response));
    } catch (...) {
        ++*resumed;
        // Wrapped explicitly: a bare exception_ptr would make the task itself fail.
        co_return Outcome(std::in_place_index<1>, std::current_exception());
    }
}

// Awaits the request in a nested event loop and checks that the caller resumed exactly once.
Outcome outcomeOf(QCoro::Task<VossikHTTPResponse> task)
{
    int resumed = 0;
    Outcome outcome = QCoro::waitFor(capture(std::move(task), &resumed));
    EXPECT_EQ(resumed, 1);
    return outcome;
}

// Gives the user-visible text of a failure, or nullopt when a response arrived. An exception of
// another type yields a marker text, so a comparison with an expected message fails and shows why
// instead of throwing out of the test.
std::optional<QString> serviceFailure(const Outcome& outcome)
{
    if (!std::holds_alternative<std::exception_ptr>(outcome))
        return std::nullopt;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const VossikError& error) {
        EXPECT_EQ(error.kind(), VossikError::Kind::service);
        return error.errorDescription();
    } catch (...) {
        return QStringLiteral("(not a VossikError)");
    }
}

// True for a cancellation alone: a response or any other exception gives false, so a timeout or a
// connection error cannot pass for a cancelled request.
bool wasCancelled(const Outcome& outcome)
{
    if (!std::holds_alternative<std::exception_ptr>(outcome))
        return false;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const VossikCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Marks the test as failed when there is no response, with the failure text in the output, and
// then hands back a default response so that the caller's next checks can still run.
VossikHTTPResponse responseOf(const Outcome& outcome)
{
    EXPECT_TRUE(std::holds_alternative<VossikHTTPResponse>(outcome)) << serviceFailure(outcome).value_or(QString()).toStdString();
    return std::holds_alternative<VossikHTTPResponse>(outcome) ? std::get<VossikHTTPResponse>(outcome) : VossikHTTPResponse{};
}

// The tests compare these texts word for word, so a change to the client's wording has to be made
// here as well.
const QString invalidAddress = QStringLiteral("The service address or response limit is invalid.");
const QString tooMuch = QStringLiteral("Vossik returned more data than expected.");
const QString unreachable = QStringLiteral("The Vossik service could not be reached. Check your connection and try again.");

QUrl url(const QString& path)
{
    return VossikHTTPClient::serviceURL(path);
}

// The suite's shared objects are held by pointer so that they are built in SetUpTestSuite and
// destroyed in TearDownTestSuite, not during static initialization. Every test has its own
// m_client, but all of them talk to the same s_service.
class VossikHTTPClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = new TemporaryFolder;
        s_authority = new TestCertificateAuthority(s_folder->path(), QStringLiteral("maker"));
        s_otherAuthority = new TestCertificateAuthority(s_folder->path(), QStringLiteral("other"));
        const auto issued = s_authority->issue(QStringLiteral("service"), {VossikHTTPClient::serviceHost()});
        s_service = new FakeMakerService(issued.certificate, issued.key);
        // This certificate comes from the trusted authority but names another host, so a client
        // that refuses it does so because of the name and not because of the issuer.
        const auto misnamed = s_authority->issue(QStringLiteral("misnamed"), {QStringLiteral("elsewhere.example")});
        s_misnamedService = new FakeMakerService(misnamed.certificate, misnamed.key);
    }
    static void TearDownTestSuite()
    {
        // Deleted in the reverse order of creation: the services go first, and the folder that the
        // authorities were given goes last.
        delete s_misnamedService;
        delete s_service;
        delete s_otherAuthority;
        delete s_authority;
        delete s_folder;
    }

    // The default arguments are evaluated at each call, so the static pointers are read then; a
    // call before SetUpTestSuite would dereference null.
    static VossikHTTPConfiguration configuration(const FakeMakerService* service = s_service,
                                                 const TestCertificateAuthority* authority = s_authority)
    {
        VossikHTTPConfiguration c;
        // Requests keep the real service address, and this entry leads their connections to the
        // fake service instead. The environment's proxy settings are switched off below so that
        // the machine's setup cannot change the route.
        c.connectTo = {service->connectTo(VossikHTTPClient::serviceHost())};
        c.certificateAuthorities = authority->certificatePath();
        c.useEnvironmentProxy = false;
        return c;
    }

    static inline TemporaryFolder* s_folder = nullptr;
    static inline TestCertificateAuthority* s_authority = nullptr;
    static inline TestCertificateAuthority* s_otherAuthority = nullptr;
    static inline FakeMakerService* s_service = nullptr;
    static inline FakeMakerService* s_misnamedService = nullptr;

    VossikHTTPClient m_client{[] { return configuration(); }};
};

} // namespace

TEST(VossikHTTPClientURLs, FormsAndServiceAddressesAreEncodedAsDesigned)
{
    // Fields come out sorted by name, so "a" precedes "b" although it was given second. A space
    // becomes %20 and not "+", and the two UTF-8 bytes of the umlaut are escaped one by one as
    // %C3%A4.
    EXPECT_EQ(VossikHTTPClient::formString({{QStringLiteral("b"), QStringLiteral("x y")}, {QStringLiteral("a"), QString::fromUtf8("\xC3\xA4&")}}),
              QStringLiteral("a=%C3%A4%26&b=x%20y"));
    EXPECT_EQ(VossikHTTPClient::formString({}), QString());
    // Code-point order: U+FFFD sorts before U+1F600 although its UTF-16 unit is larger.
    EXPECT_EQ(VossikHTTPClient::formString({{QString::fromUtf8("\xF0\x9F\x98\x80"), QStringLiteral("2")},
                                            {QString::fromUtf8("\xEF\xBF\xBD"), QStringLiteral("1")},
                                            {QStringLiteral("~-._"), QStringLiteral("+/")}}),
              QStringLiteral("~-._=%2B%2F&%EF%BF%BD=1&%F0%9F%98%80=2"));

    const QString host = VossikHTTPClient::serviceHost();
    EXPECT_EQ(VossikHTTPClient::serviceURL(QStringLiteral("/postback/versioncheck.php")).toString(QUrl::FullyEncoded),
              QStringLiteral("https://%1/postback/versioncheck.php").arg(host));
    // The path and the query are encoded separately: the space in the path becomes %20, and the
    // query follows the form rules, with p sorted before q and its "&" escaped so that it does not
    // split the field.
    EXPECT_EQ(VossikHTTPClient::serviceURL(QStringLiteral("/a b"), {{QStringLiteral("q"), QStringLiteral("1 2")}, {QStringLiteral("p"), QStringLiteral("&")}})
                  .toString(QUrl::FullyEncoded),
              QStringLiteral("https://%1/a%20b?p=%26&q=1%202").arg(host));
}

TEST_F(VossikHTTPClientTest, AddressRulesRefuseBeforeAnyConnection)
{
    s_service->route("GET", "/ok", FakeMakerResponse::text(200, "fine"));
    const QString host = VossikHTTPClient::serviceHost();
    // Taken before the refused requests and compared after them, which shows that the client
    // turned them down without opening a connection.
    const int connections = s_service->connectionCount();
    // Each row departs from a valid request in one respect: the scheme, the host, the port, a user
    // name with or without a password, or a byte limit of zero.
    const struct {
        QString address;
        qint64 limit;
    } refused[] = {
        {QStringLiteral("http://%1/ok").arg(host), 100},
        {QStringLiteral("https://elsewhere.example/ok"), 100},
        {QStringLiteral("https://%1:8443/ok").arg(host), 100},
        {QStringLiteral("https://user@%1/ok").arg(host), 100},
        {QStringLiteral("https://user:secret@%1/ok").arg(host), 100},
        {QStringLiteral("https://%1/ok").arg(host), 0},
        {QStringLiteral("ftp://%1/ok").arg(host), 100},
    };
    for (const auto& r : refused)
        EXPECT_EQ(serviceFailure(outcomeOf(m_client.request(QUrl(r.address), QStringLiteral("GET"), std::nullopt, r.limit))),
                  invalidAddress)
            << r.address.toStdString();
    // A line break in the method would end the request line early and turn the rest into a header
    // of its own, so such a method is refused with the same error as a bad address.
    EXPECT_EQ(serviceFailure(outcomeOf(m_client.request(url(QStringLiteral("/ok")), QStringLiteral("GET\r\nX: y"), std::nullopt, 10))),
              invalidAddress);
    EXPECT_EQ(s_service->connectionCount(), connections);

    // 443 is the default port of https, so naming it is the same address and is accepted. The
    // reply also shows that the route works, so the refusals above were not due to a missing page.
    const auto explicitPort = responseOf(
        outcomeOf(m_client.request(QUrl(QStringLiteral("https://%1:443/ok").arg(host)), QStringLiteral("GET"), std::nullopt, 100)));
    EXPECT_EQ(explicitPort.status, 200);
    EXPECT_EQ(explicitPort.body, QByteArray("fine"));
}

TEST_F(VossikHTTPClientTest, SendsFormsAndBodiesAsDesignedAndKeepsNoCookies)
{
    auto cookie = FakeMakerResponse::text(200, "ok");
    // Each of the three replies sets a cookie for the whole site, so a client that stored cookies
    // would send it with the second and third request and fail the check at the end.
    cookie.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
    s_service->route("GET", "/form", cookie);
    s_service->route("POST", "/form", cookie);
    const auto before = s_service->requests().size();

    const VossikForm form{{QStringLiteral("b"), QStringLiteral("x y")}, {QStringLiteral("a"), QStringLiteral("1")}};
    EXPECT_EQ(responseOf(outcomeOf(m_client.request(url(QStringLiteral("/form")), QStringLiteral("GET"), form, 100))).status, 200);
    EXPECT_EQ(responseOf(outcomeOf(m_client.request(url(QStringLiteral("/form")), QStringLiteral("POST"), std::nullopt, 100))).status, 200);
    EXPECT_EQ(responseOf(outcomeOf(m_client.postJSON("{\"a\":1}", url(QStringLiteral("/form")), 100))).status, 200);

    // The service lists the requests of the whole suite, so the ones from before this test are
    // skipped. The size is asserted because the indexing below depends on it.
    const QList<FakeMakerRequest> requests = s_service->requests().mid(before);
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].method, QByteArray("GET"));
    // A form goes into the body even for a GET, encoded by the same sorted rules as formString,
    // and brings its own content type. The POST without a form has an empty body and no content
    // type.
    EXPECT_EQ(requests[0].body, QByteArray("a=1&b=x%20y"));
    EXPECT_EQ(requests[0].header("content-type"), QByteArray("application/x-www-form-urlencoded; charset=utf-8"));
    EXPECT_EQ(requests[1].method, QByteArray("POST"));
    EXPECT_TRUE(requests[1].body.isEmpty());
    EXPECT_FALSE(requests[1].hasHeader("content-type"));
    EXPECT_EQ(requests[2].header("content-type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(requests[2].body, QByteArray("{\"a\":1}"));
    for (const FakeMakerRequest& request : requests) {
        EXPECT_FALSE(request.hasHeader("cookie"));
        EXPECT_FALSE(request.hasHeader("authorization"));
        EXPECT_EQ(request.header("host"), VossikHTTPClient::serviceHost().toUtf8());
    }
}

TEST_F(VossikHTTPClientTest, RepliesAreCappedByDeclaredLengthAndByBytesReceived)
{
    // The same 1000 bytes are sent in three framings. A limit of 1000 must let them through and a
    // limit of 999 must fail. Without a declared length the client can only count as it reads:
    // after nine chunks of 100 it has 900 bytes, and the tenth takes it to 1000, past 999.
    const QByteArray body(1000, 'b');
    s_service->route("GET", "/sized", FakeMakerResponse::text(200, body));
    auto chunked = FakeMakerResponse::text(200, body);
    chunked.framing = FakeMakerResponse::Framing::chunked;
    chunked.chunkSize = 100;
    s_service->route("GET", "/chunked", chunked);
    auto unframed = chunked;
    unframed.framing = FakeMakerResponse::Framing::closeDelimited;
    s_service->route("GET", "/unframed", unframed);
    s_service->route("GET", "/missing", FakeMakerResponse::text(500, "server trouble"));

    for (const char* path : {"/sized", "/chunked", "/unframed"}) {
        const auto exact = outcomeOf(m_client.request(url(QString::fromLatin1(path)), QStringLiteral("GET"), std::nullopt, 1000));
        EXPECT_EQ(responseOf(exact).body, body) << path;
        const auto over = outcomeOf(m_client.request(url(QString::fromLatin1(path)), QStringLiteral("GET"), std::nullopt, 999));
        EXPECT_EQ(serviceFailure(over), tooMuch) << path;
    }
    // An HTTP error status is a normal response to this client, with its body kept; the caller has
    // to look at the status itself.
    const auto error = responseOf(outcomeOf(m_client.request(url(QStringLiteral("/missing")), QStringLiteral("GET"), std::nullopt, 100)));
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, QByteArray("server trouble"));
}

TEST_F(VossikHTTPClientTest, ARedirectIsAnsweredButNeverFollowed)
{
    auto moved = FakeMakerResponse::text(302, "moved");
    moved.headers.append(qMakePair(QByteArray("Location"), "https://" + VossikHTTPClient::serviceHost().toUtf8() + "/target"));
    s_service->route("GET", "/moved", moved);
    s_service->route("GET", "/target", FakeMakerResponse::text(200, "target"));
    const auto before = s_service->requests().size();

    // The redirect target is on the same host and would answer with 200, so a client that followed
    // it would show a different status and body here and a second request below.
    const auto reply = responseOf(outcomeOf(m_client.request(url(QStringLiteral("/moved")), QStringLiteral("GET"), std::nullopt, 100)));
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.body, QByteArray("moved"));
    const auto requests = s_service->requests().mid(before);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].path, QByteArray("/moved"));
}

TEST_F(VossikHTTPClientTest, SilenceAndSlowTransfersTimeOut)
{
    // The two routes run into different limits. The silent one sends nothing for 5 s and exceeds
    // the 400 ms request timeout. The trickle sends a byte every 100 ms, so it is not silent for
    // 400 ms, but its 60 bytes need about 6 s and the 900 ms limit on the whole transfer ends it.
    auto silent = FakeMakerResponse::text(200, "late");
    silent.delayBeforeHead = 5s;
    s_service->route("GET", "/silent", silent);
    auto trickle = FakeMakerResponse::text(200, QByteArray(60, 't'));
    trickle.chunkSize = 1;
    trickle.delayBetweenChunks = 100ms;
    s_service->route("GET", "/trickle", trickle);

    VossikHTTPClient impatient([] {
        auto c = configuration();
        c.requestTimeout = 400ms;
        c.resourceTimeout = 900ms;
        return c;
    });
    for (const char* path : {"/silent", "/trickle"}) {
        QElapsedTimer clock;
        clock.start();
        const auto outcome = outcomeOf(impatient.request(url(QString::fromLatin1(path)), QStringLiteral("GET"), std::nullopt, 100));
        EXPECT_EQ(serviceFailure(outcome), unreachable) << path;
        // The lower bound lies a little under the 400 ms timeout to allow for timer differences,
        // and shows that the request did not fail at once. The upper bound is well below the 5 s
        // and 6 s that the full replies would take.
        EXPECT_GE(clock.elapsed(), 350) << path;
        EXPECT_LT(clock.elapsed(), 3000) << path;
    }
}

TEST_F(VossikHTTPClientTest, UntrustedOrMisnamedServersAndEmptyRepliesFail)
{
    s_service->route("GET", "/ok", FakeMakerResponse::text(200, "fine"));
    auto hangUp = FakeMakerResponse::text(200, "");
    hangUp.closeWithoutReply = true;
    s_service->route("GET", "/hang-up", hangUp);

    // The service presents its usual certificate, but the client trusts the other authority.
    // Certificate failures reach the user as the general "could not be reached" text.
    VossikHTTPClient wrongAuthority([] { return configuration(s_service, s_otherAuthority); });
    EXPECT_EQ(serviceFailure(outcomeOf(wrongAuthority.request(url(QStringLiteral("/ok")), QStringLiteral("GET"), std::nullopt, 100))),
              unreachable);
    VossikHTTPClient misnamed([] { return configuration(s_misnamedService, s_authority); });
    EXPECT_EQ(serviceFailure(outcomeOf(misnamed.request(url(QStringLiteral("/ok")), QStringLiteral("GET"), std::nullopt, 100))),
              unreachable);
    VossikHTTPClient systemStore([] {
        auto c = configuration();
        c.certificateAuthorities.clear(); // the system's authorities never issued the test certificate
        return c;
    });
    EXPECT_EQ(serviceFailure(outcomeOf(systemStore.request(url(QStringLiteral("/ok")), QStringLiteral("GET"), std::nullopt, 100))),
              unreachable);
    // The server takes the request and closes the connection without an answer. This is reported
    // as an incomplete response, apart from the connection failures above.
    EXPECT_EQ(serviceFailure(outcomeOf(m_client.request(url(QStringLiteral("/hang-up")), QStringLiteral("GET"), std::nullopt, 100))),
              QStringLiteral("Vossik returned an incomplete response."));
}

TEST_F(VossikHTTPClientTest, CancellationEndsTheRequestAtAnyStage)
{
    auto slow = FakeMakerResponse::text(200, "slow");
    slow.delayBeforeHead = 5s;
    s_service->route("GET", "/slow", slow);
    s_service->route("GET", "/quick", FakeMakerResponse::text(200, "quick"));

    // Before the request starts: nothing is sent.
    {
        const int connections = s_service->connectionCount();
        std::stop_source stop;
        stop.request_stop();
        EXPECT_TRUE(wasCancelled(outcomeOf(m_client.request(url(QStringLiteral("/quick")), QStringLiteral("GET"), std::nullopt, 100, stop.get_token()))));
        // Gives a connection opened by mistake time to reach the service, so that the count below
        // would notice it.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(s_service->connectionCount(), connections);
    }
    // While it runs.
    {
        const auto before = s_service->requests().size();
        std::stop_source stop;
        // The request starts when it is called, not when its task is awaited: the service sees it
        // below although no event loop has run yet.
        auto task = m_client.request(url(QStringLiteral("/slow")), QStringLiteral("GET"), std::nullopt, 100, stop.get_token());
        ASSERT_TRUE(s_service->waitForRequests(before + 1, 5s));
        QElapsedTimer clock;
        clock.start();
        stop.request_stop();
        EXPECT_TRUE(wasCancelled(outcomeOf(std::move(task))));
        // The slow route would answer after 5 s, so ending within one second shows that the
        // transfer was broken off and not waited out.
        EXPECT_LT(clock.elapsed(), 1000);
    }
    // Right after the reply arrived, before the caller resumed.
    {
        const auto before = s_service->requests().size();
        std::stop_source stop;
        auto task = m_client.request(url(QStringLiteral("/quick")), QStringLiteral("GET"), std::nullopt, 100, stop.get_token());
        ASSERT_TRUE(s_service->waitForRequests(before + 1, 5s));
        std::this_thread::sleep_for(300ms); // the event loop does not run, so the caller cannot resume yet
        // The reply has most likely arrived by now, but the caller has not seen it. A stop at this
        // point must still win, so that a caller who cancelled is not handed a response.
        stop.request_stop();
        EXPECT_TRUE(wasCancelled(outcomeOf(std::move(task))));
    }
    // The client goes away while a request runs.
    {
        const auto before = s_service->requests().size();
        auto client = std::make_unique<VossikHTTPClient>([] { return configuration(); });
        auto task = client->request(url(QStringLiteral("/slow")), QStringLiteral("GET"), std::nullopt, 100);
        ASSERT_TRUE(s_service->waitForRequests(before + 1, 5s));
        QElapsedTimer clock;
        clock.start();
        // Destroying the client must not wait for the 5 s reply. The task lives on without its
        // client and still has to finish, with a cancellation, or its awaiter would wait forever.
        client.reset();
        EXPECT_LT(clock.elapsed(), 1000);
        EXPECT_TRUE(wasCancelled(outcomeOf(std::move(task))));
    }
}

// The process ends while a worker still waits for an answer: the transfer is stopped and its
// connection closed before libcurl's TLS library cleans itself up at exit.
TEST(VossikHTTPTransferAtExit, ATransferStillRunningIsStoppedBeforeTheProcessEnds)
{
    // A separate program is needed because the behaviour shows only when a process ends. A crash
    // during exit appears in the exit status, and the printed "closed" reports that the connection
    // was shut.
    QProcess process;
    process.start(QStringLiteral(VOSSIK_TRANSFER_AT_EXIT), {});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.readAllStandardOutput(), "closed\n");
}

// A worker that outlives its transfer, as a pool's idle thread does, holds nothing of the TLS
// library afterwards: what the library keeps per thread would otherwise wait for the thread's
// end, which at exit can come after the library's own clean-up, and never be freed.
TEST_F(VossikHTTPClientTest, ATransfersThreadHoldsNoTLSStateOnceItIsOver)
{
    s_service->route("GET", "/ok", FakeMakerResponse::text(200, "fine"));
    const VossikHTTPConfiguration c = configuration();
    QProcess process;
    // The helper program gets the address, the connection entry and the authority's certificate
    // file as arguments, so it makes the same request as m_client would, and prints how many
    // allocations remain.
    process.start(QStringLiteral(VOSSIK_TRANSFER_THREAD_STATE),
                  {url(QStringLiteral("/ok")).toString(), c.connectTo.constFirst(), c.certificateAuthorities});
    ASSERT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.readAllStandardOutput(), "0\n") << "allocations the transfer's thread still holds";
}

TEST_F(VossikHTTPClientTest, ManyRequestsRunAtOnce)
{
    auto paced = FakeMakerResponse::text(200, "paced");
    paced.delayBeforeHead = 300ms;
    s_service->route("GET", "/paced", paced);
    std::vector<QCoro::Task<VossikHTTPResponse>> tasks;
    QElapsedTimer clock;
    clock.start();
    // All eight requests are started before the first is awaited. One after another they would
    // take 8 x 300 ms = 2.4 s, which is over the 2 s bound; together they need little more than
    // 300 ms.
    for (int i = 0; i < 8; ++i)
        tasks.push_back(m_client.request(url(QStringLiteral("/paced")), QStringLiteral("GET"), std::nullopt, 100));
    for (auto& task : tasks)
        EXPECT_EQ(responseOf(outcomeOf(std::move(task))).body, QByteArray("paced"));
    EXPECT_LT(clock.elapsed(), 2000) << "the requests ran one after another";
}
