#pragma once

// The bridge on the fake maker: its requests reach the fake through the connect-to entry and
// the test authority, its preferences live in a folder of the test, its clock is the test's,
// and a workspace records the addresses it opens.

#include "Corvane/maker-bridge/VossikService.h"

#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "tests/support/EventLoopWaiting.h"
#include "tests/support/TemporaryFolder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace corvane::test {

class RecordingWorkspace : public vossik::VossikWorkspace {
public:
    QList<QUrl> opened;
    bool answer = true;
    bool open(const QUrl& url) override
    {
        opened << url;
        return answer;
    }
};

inline constexpr const char* versionCheckPath = "/postback/versioncheck.php";
inline constexpr const char* announcementPath = "/postback/checkannouncements.php";
inline constexpr const char* usagePath = "/postback/activity.php";

// A feed of one newer release.
inline QByteArray updateFeed(const QByteArray& version)
{
    return "<products><corvane><version>" + version + "</version><releasenotes>Notes</releasenotes><macpath>https://"
        + vossik::VossikHTTPClient::serviceHost().toUtf8() + "/get/" + version + "</macpath></corvane></products>";
}

// A feed of one notice whose message is HTML.
inline QByteArray noticeFeed(qint64 id, const QByteArray& title, const QByteArray& messageHTML, const QByteArray& url = {})
{
    QByteArray fields = "<UUID>" + QByteArray::number(id) + "</UUID><title>" + title + "</title><message>"
        + QString::fromUtf8(messageHTML).toHtmlEscaped().toUtf8() + "</message>";
    if (!url.isEmpty())
        fields += "<url>" + url + "</url>";
    return "<notices><latestnotice>" + fields + "</latestnotice></notices>";
}

inline QByteArray pngOf(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A recommendation catalog of the given products below `root`, each with a picture of its
// id unless `withPicture` says otherwise.
inline void writeCatalog(const QString& root, const QStringList& ids, bool withPicture = true)
{
    QJsonArray products;
    for (const QString& id : ids) {
        products.append(QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("title"), QStringLiteral("App ") + id},
                                    {QStringLiteral("summary"), QStringLiteral("A product of the maker that does useful things.")},
                                    {QStringLiteral("imageResourceName"), id},
                                    {QStringLiteral("url"), QStringLiteral("https://") + vossik::VossikHTTPClient::serviceHost()
                                                                 + QStringLiteral("/products/") + id},
                                    {QStringLiteral("productFamilies"), QJsonArray{QStringLiteral("other")}}});
        if (withPicture)
            writeFile(root + QStringLiteral("/Recommendations/") + id + QStringLiteral(".png"), pngOf(64));
    }
    writeFile(root + QStringLiteral("/Recommendations/Catalog.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("formatVersion"), 1}, {QStringLiteral("products"), products}}).toJson());
}

// The fake maker site of the running test suite. A suite starts it in SetUpTestSuite and
// stops it in TearDownTestSuite: a site left serving into the program's exit would still
// answer a connection while OpenSSL is being torn down.
inline std::unique_ptr<vossik::test::FakeMakerSite>& fakeMakerSlot()
{
    static std::unique_ptr<vossik::test::FakeMakerSite> site;
    return site;
}
inline void startFakeMaker() { fakeMakerSlot() = std::make_unique<vossik::test::FakeMakerSite>(); }
inline void stopFakeMaker() { fakeMakerSlot().reset(); }
inline vossik::test::FakeMakerSite& fakeMaker() { return *fakeMakerSlot(); }

class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startFakeMaker(); }
    static void TearDownTestSuite() { stopFakeMaker(); }

    void SetUp() override
    {
        fakeMaker().service().route("GET", versionCheckPath,
                                    FakeMakerResponse::text(200, "<products/>", "text/xml"));
        fakeMaker().service().route("GET", announcementPath, FakeMakerResponse::text(200, "<notices/>", "text/xml"));
        m_requestsBefore = fakeMaker().service().requests().size();
    }

    // The bridge for a build of this channel.
    std::unique_ptr<VossikService> makeService(const QString& channel = QStringLiteral("retail"), QString recommendationRoot = {})
    {
        VossikService::Environment environment;
        VossikConfiguration configuration = VossikConfiguration::fromInformation(
            {{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.4.1")},
             {QStringLiteral("CorvaneDistributionChannel"), channel}});
        configuration.bundleIdentifier = QStringLiteral("com.example.Bridge");
        configuration.documentFolder = m_folder.filePath(QStringLiteral("share"));
        environment.configuration = configuration;
        environment.preferences = m_preferences;
        environment.httpConfiguration = [] { return fakeMaker().configuration(); };
        environment.monotonicTime = [this] { return m_now; };
        environment.recommendationRoot = recommendationRoot.isEmpty() ? m_folder.filePath(QStringLiteral("no-catalog"))
                                                                      : recommendationRoot;
        auto service = std::make_unique<VossikService>(std::move(environment));
        service->actions().setWorkspace(m_workspace);
        return service;
    }

    // Requests to `path` since the test began.
    qsizetype requestsTo(const QByteArray& path) const
    {
        qsizetype count = 0;
        const auto all = fakeMaker().service().requests();
        for (qsizetype i = m_requestsBefore; i < all.size(); ++i)
            count += all[i].path == path ? 1 : 0;
        return count;
    }
    qsizetype requestCount() const { return fakeMaker().service().requests().size() - m_requestsBefore; }

    using FakeMakerResponse = corvane::test::FakeMakerResponse;

    TemporaryFolder m_folder;
    std::shared_ptr<vossik::VossikPreferences> m_preferences =
        std::make_shared<vossik::VossikPreferences>(QStringLiteral("com.example.Bridge"), m_folder.filePath(QStringLiteral("config")));
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    double m_now = 1000;
    qsizetype m_requestsBefore = 0;
};

} // namespace corvane::test
