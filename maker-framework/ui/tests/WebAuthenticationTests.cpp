// Web sign-in through the desktop: the authorization address reaches a recording browser by
// xdg-open (BROWSER set, no desktop session to ask), and callbacks come in as a URL-scheme
// handler would pass them.

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikWebAuthentication.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"
#include "tests/support/EventLoopWaiting.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace vossik;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;
using Kind = VossikAuthenticationError::Kind;

namespace {

const QString redirect = QStringLiteral("com.example.Player://sign-in/done");

struct Outcome {
    int resumes = 0;
    std::optional<QString> code;
    std::optional<Kind> error;
    bool cancelled = false;
};

QCoro::Task<void> capture(QCoro::Task<QString> task, std::shared_ptr<Outcome> outcome)
{
    try {
        outcome->code = co_await std::move(task);
    } catch (const VossikAuthenticationError& error) {
        outcome->error = error.kind();
    } catch (const VossikCancelled&) {
        outcome->cancelled = true;
    }
    ++outcome->resumes;
}

// The desktop's URL handling, counting what it is asked to open.
class CountingWorkspace : public VossikDesktopWorkspace {
public:
    bool open(const QUrl& url) override
    {
        ++opened;
        return VossikDesktopWorkspace::open(url);
    }
    int opened = 0;
};

class WebAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = m_folder.filePath(QStringLiteral("browser.log"));
        m_browser = m_folder.write(QStringLiteral("browser"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + QFile::encodeName(m_log) + "'\n", 0755);
        // xdg-open with no display and no desktop hands web addresses to $BROWSER; empty XDG
        // folders leave it no other handler to find.
        const QString empty = m_folder.mkdir(QStringLiteral("xdg"));
        setEnvironment("BROWSER", m_browser);
        setEnvironment("XDG_CONFIG_HOME", empty);
        setEnvironment("XDG_DATA_HOME", empty);
        setEnvironment("XDG_DATA_DIRS", empty);
        setEnvironment("XDG_CONFIG_DIRS", empty);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            setEnvironment(name, std::nullopt);
    }

    void TearDown() override
    {
        // Every browser started has written its line before its folder goes.
        EXPECT_TRUE(waitUntil([this] { return browsed().size() == m_workspace->opened; }));
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name.constData(), *value);
            else
                qunsetenv(name.constData());
        }
    }

    void setEnvironment(const char* name, const std::optional<QString>& value)
    {
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }

    QStringList browsed() const
    {
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static VossikPKCERequest request()
    {
        return VossikPKCERequest(QUrl(QStringLiteral("https://%1/oauth/authorize").arg(VossikHTTPClient::serviceHost())),
                                 QStringLiteral("player-mac"), redirect, QStringLiteral("account profile"));
    }

    static QString callback(const VossikPKCERequest& made, const QString& code = QStringLiteral("the-code"))
    {
        return redirect + QStringLiteral("?state=") + made.state() + QStringLiteral("&code=") + code;
    }

    std::shared_ptr<Outcome> start(VossikWebAuthentication& authentication, const VossikPKCERequest& made, std::stop_token stop = {})
    {
        auto outcome = std::make_shared<Outcome>();
        [[maybe_unused]] QCoro::Task<void> running = capture(authentication.authorize(made, stop), outcome);
        return outcome;
    }

    TemporaryFolder m_folder;
    QString m_log;
    QString m_browser;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
    std::shared_ptr<CountingWorkspace> m_workspace = std::make_shared<CountingWorkspace>();
};

} // namespace

TEST_F(WebAuthenticationTest, TheBrowserGetsTheAddressAndTheRightCallbackResumesTheCallerOnce)
{
    VossikWebAuthentication authentication(m_workspace);
    const VossikPKCERequest made = request();
    const std::shared_ptr<Outcome> outcome = start(authentication, made);
    ASSERT_TRUE(waitUntil([&] { return !browsed().isEmpty(); })) << "the browser was not started";

    const QUrl opened(browsed().constFirst(), QUrl::StrictMode);
    EXPECT_EQ(opened, made.authorizationURL());
    QStringList names;
    for (const auto& [name, value] : QUrlQuery(opened).queryItems(QUrl::FullyDecoded))
        names << name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("response_type"), QStringLiteral("client_id"), QStringLiteral("redirect_uri"),
                                  QStringLiteral("scope"), QStringLiteral("state"), QStringLiteral("code_challenge"),
                                  QStringLiteral("code_challenge_method")}));
    EXPECT_EQ(QUrlQuery(opened).queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), QStringLiteral("account profile"));
    EXPECT_EQ(QUrlQuery(opened).queryItemValue(QStringLiteral("code_challenge")), VossikPKCERequest::challenge(made.codeVerifier()));

    // Another program's scheme is not this sign-in's business.
    EXPECT_FALSE(authentication.handleCallback(QStringLiteral("org.example.Other://sign-in/done?code=x")));
    EXPECT_TRUE(authentication.isSigningIn());

    EXPECT_TRUE(authentication.handleCallback(callback(made)));
    ASSERT_TRUE(waitUntil([&] { return outcome->resumes > 0; }));
    EXPECT_EQ(outcome->code, QStringLiteral("the-code"));
    EXPECT_FALSE(authentication.isSigningIn());

    // A second callback finds nothing pending and is ignored.
    EXPECT_FALSE(authentication.handleCallback(callback(made, QStringLiteral("another"))));
    corvane::test::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome->resumes, 1);
    EXPECT_EQ(m_workspace->opened, 1);
}

TEST_F(WebAuthenticationTest, ACallbackWithAnotherStateEndsTheSignInRejected)
{
    VossikWebAuthentication authentication(m_workspace);
    const VossikPKCERequest made = request();
    const VossikPKCERequest stale = request();
    const std::shared_ptr<Outcome> outcome = start(authentication, made);
    EXPECT_TRUE(authentication.handleCallback(callback(stale)));
    ASSERT_TRUE(waitUntil([&] { return outcome->resumes > 0; }));
    EXPECT_EQ(outcome->error, Kind::callbackRejected);
    EXPECT_EQ(outcome->code, std::nullopt);
    EXPECT_FALSE(authentication.handleCallback(callback(made)));
    EXPECT_EQ(outcome->resumes, 1);
}

TEST_F(WebAuthenticationTest, CancellingEndsTheSignInOnceAndLateCallbacksAreIgnored)
{
    VossikWebAuthentication authentication(m_workspace);
    authentication.cancel(); // nothing pending: nothing happens
    EXPECT_FALSE(authentication.isSigningIn());

    const VossikPKCERequest made = request();
    const std::shared_ptr<Outcome> cancelled = start(authentication, made);
    authentication.cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled->resumes > 0; }));
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_FALSE(authentication.handleCallback(callback(made)));

    // The caller's own stop request, from another thread, ends it the same way.
    std::stop_source stop;
    const VossikPKCERequest second = request();
    const std::shared_ptr<Outcome> stopped = start(authentication, second, stop.get_token());
    std::thread([&stop] { stop.request_stop(); }).join();
    ASSERT_TRUE(waitUntil([&] { return stopped->resumes > 0; }));
    EXPECT_TRUE(stopped->cancelled);
    EXPECT_FALSE(authentication.isSigningIn());

    // A caller that is cancelled already gets no browser and leaves the object idle.
    const int opened = m_workspace->opened;
    const std::shared_ptr<Outcome> early = start(authentication, request(), stop.get_token());
    ASSERT_TRUE(waitUntil([&] { return early->resumes > 0; }));
    EXPECT_TRUE(early->cancelled);
    EXPECT_EQ(m_workspace->opened, opened);
    EXPECT_FALSE(authentication.isSigningIn());
    corvane::test::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(cancelled->resumes + stopped->resumes + early->resumes, 3);
}

TEST_F(WebAuthenticationTest, ASecondSignInIsRefusedWhileTheFirstContinues)
{
    VossikWebAuthentication authentication(m_workspace);
    const VossikPKCERequest made = request();
    const std::shared_ptr<Outcome> first = start(authentication, made);
    const std::shared_ptr<Outcome> second = start(authentication, request());
    ASSERT_TRUE(waitUntil([&] { return second->resumes > 0; }));
    EXPECT_EQ(second->error, Kind::alreadySigningIn);
    EXPECT_EQ(first->resumes, 0);
    EXPECT_TRUE(authentication.handleCallback(callback(made)));
    ASSERT_TRUE(waitUntil([&] { return first->resumes > 0; }));
    EXPECT_EQ(first->code, QStringLiteral("the-code"));
}

TEST_F(WebAuthenticationTest, WithoutABrowserOrAfterTheObjectGoesTheCallerIsResumed)
{
    struct Refusing : VossikWorkspace {
        bool open(const QUrl&) override { return false; }
    };
    for (std::shared_ptr<VossikWorkspace> workspace : {std::shared_ptr<VossikWorkspace>(), std::shared_ptr<VossikWorkspace>(std::make_shared<Refusing>())}) {
        VossikWebAuthentication authentication(workspace);
        const std::shared_ptr<Outcome> outcome = start(authentication, request());
        ASSERT_TRUE(waitUntil([&] { return outcome->resumes > 0; }));
        EXPECT_EQ(outcome->error, Kind::unavailable);
        EXPECT_FALSE(authentication.isSigningIn());
    }

    auto authentication = std::make_unique<VossikWebAuthentication>(m_workspace);
    const std::shared_ptr<Outcome> outcome = start(*authentication, request());
    authentication.reset();
    ASSERT_TRUE(waitUntil([&] { return outcome->resumes > 0; }));
    EXPECT_TRUE(outcome->cancelled);
}
