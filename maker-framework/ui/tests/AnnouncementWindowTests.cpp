#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/tests/FakeMakerSite.h"
#include "maker-framework/tests/FixedTransport.h"
#include "maker-framework/ui/VossikAnnouncementWindow.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikHTMLView.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace vossik;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;
using corvane::test::waitUntil;

namespace {

const QString identifier = QStringLiteral("com.example.AnnouncementWindow");

QImage filled(QColor color)
{
    QImage image(40, 40, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

QByteArray pngDataURL(QColor color)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    filled(color).save(&buffer, "PNG");
    return "data:image/png;base64," + buffer.data().toBase64();
}

bool shows(const QImage& picture, QColor color)
{
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixelColor(x, y) == color)
                return true;
    return false;
}

// Clicks the link whose text is `text` in the view.
void clickLink(VossikHTMLView* view, const QString& text)
{
    const QTextCursor found = view->document()->find(text);
    ASSERT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor inside(view->document());
    inside.setPosition(found.selectionStart() + 1);
    const QPoint point = view->cursorRect(inside).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
    processEvents();
}

} // namespace

TEST(VossikHTMLView, PageIsTheFixedHeadTheFragmentAndTheEnd)
{
    EXPECT_EQ(VossikHTMLView::pageHead.toUtf8().size(), 330);
    EXPECT_EQ(VossikHTMLView::pageHead.count(QLatin1Char('\n')), 3);
    EXPECT_EQ(VossikHTMLView::page(QStringLiteral("<b>x</b>")), VossikHTMLView::pageHead + QStringLiteral("<b>x</b></body></html>"));
    EXPECT_TRUE(VossikHTMLView::pageHead.endsWith(QLatin1String("</head><body>")));
}

TEST(VossikHTMLView, ShowsOnlyInlineImagesAndRunsNothing)
{
    TemporaryFolder folder;
    const QString fileImage = folder.path() + QStringLiteral("/blue.png");
    ASSERT_TRUE(filled(Qt::blue).save(fileImage));
    const QString relativeImage = folder.path() + QStringLiteral("/green.png");
    ASSERT_TRUE(filled(Qt::green).save(relativeImage));
    vossik::test::FakeMakerSite site;
    site.service().route("GET", "/yellow.png", corvane::test::FakeMakerResponse::text(200, "", "image/png"));
    const int connections = site.service().connectionCount();

    const QString fragment =
        QStringLiteral("<p>Before</p><script>document.write('SCRIPT RAN')</script>"
                       "<p onclick=\"document.write('CLICK RAN')\" onmouseover=\"alert(1)\">Hover me</p>"
                       "<img src=\"%1\" width=\"40\" height=\"40\">"
                       "<img src=\"file://%2\" width=\"40\" height=\"40\">"
                       "<img src=\"%2\" width=\"40\" height=\"40\">"
                       "<img src=\"https://127.0.0.1:%3/yellow.png\" width=\"40\" height=\"40\">"
                       "<p>After</p>"
                       "<link rel=\"stylesheet\" href=\"file://%4/style.css\">")
            .arg(QString::fromLatin1(pngDataURL(Qt::red)), fileImage)
            .arg(site.service().port())
            .arg(folder.path());
    QFile style(folder.path() + QStringLiteral("/style.css"));
    ASSERT_TRUE(style.open(QIODevice::WriteOnly));
    style.write("body { background: #00ff00; }");
    style.close();

    VossikHTMLView view(fragment);
    view.resize(400, 300);
    view.show();
    const QString shot = saveGrab(&view, QStringLiteral("vossik-html-view"));
    const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_TRUE(shows(picture, Qt::red)) << "the data: image shows";
    EXPECT_FALSE(shows(picture, Qt::blue)) << "a file: image is not read";
    EXPECT_FALSE(shows(picture, Qt::green)) << "neither a relative path nor a file: style sheet is read";
    const QString text = view.toPlainText();
    EXPECT_TRUE(text.contains(QLatin1String("Before")) && text.contains(QLatin1String("After"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("RAN")));
    clickLink(&view, QStringLiteral("Hover me"));
    EXPECT_FALSE(view.toPlainText().contains(QLatin1String("RAN")));
    processEvents();
    EXPECT_EQ(site.service().connectionCount(), connections) << "nothing was fetched from the network";
    EXPECT_FALSE(shot.isEmpty());
}

TEST(VossikHTMLView, OnlyHTTPSLinksWithoutCredentialsReachTheBrowser)
{
    vossik::test::RecordingBrowser browser;
    const QString fragment = QStringLiteral(
        "<p><a href=\"http://www.vossikhq.com/plain\">plain</a></p>"
        "<p><a href=\"mailto:support@vossikhq.com\">mail</a></p>"
        "<p><a href=\"https://user:secret@www.vossikhq.com/c\">credentials</a></p>"
        "<p><a href=\"https://user@www.vossikhq.com/u\">username</a></p>"
        "<p><a href=\"file:///etc/passwd\">file</a></p>"
        "<p><a href=\"relative.html\">relative</a></p>"
        "<p><a href=\"https:///nohost\">nohost</a></p>"
        "<p><a href=\"https://www.vossikhq.com/news?a=1&amp;b=2\">maker</a></p>"
        "<p><a href=\"HTTPS://other.example/page\">other</a></p>");
    VossikHTMLView view(fragment);
    view.resize(500, 400);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isVisible(); }));
    const QString before = view.toHtml();
    for (const QString& name : {QStringLiteral("plain"), QStringLiteral("mail"), QStringLiteral("credentials"),
                               QStringLiteral("username"), QStringLiteral("file"), QStringLiteral("relative"),
                               QStringLiteral("nohost"), QStringLiteral("maker"), QStringLiteral("other")})
        clickLink(&view, name);
    ASSERT_TRUE(browser.waitForOpened(2));
    // The refused links came first; only the two https links were handed over.
    processEvents();
    QStringList opened = browser.opened();
    opened.sort(); // each went through a program of its own
    EXPECT_EQ(opened, (QStringList{QStringLiteral("https://other.example/page"), QStringLiteral("https://www.vossikhq.com/news?a=1&b=2")}));
    EXPECT_EQ(view.toHtml(), before) << "the view stays on its page";
    EXPECT_TRUE(vossik::test::visibleAlerts().isEmpty());

    // Without any way to open a browser the user is told so.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    clickLink(&view, QStringLiteral("maker"));
    qputenv("PATH", path);
    ASSERT_TRUE(waitUntil([] { return !vossik::test::visibleAlerts().isEmpty(); }));
    EXPECT_EQ(vossik::test::visibleAlerts(),
              QStringList{QStringLiteral("Link Could Not Be Opened / Check that a web browser is available.")});
    vossik::test::closeAlerts();
}

namespace {

class VossikAnnouncementWindowTest : public ::testing::Test {
protected:
    // A service that presents `announcement` (through its own check).
    std::shared_ptr<VossikAnnouncementService> presenting(const QByteArray& feed)
    {
        m_transport->reply.body = feed;
        auto service = std::make_shared<VossikAnnouncementService>(
            VossikProduct(identifier, QStringLiteral("Window Test"), QStringLiteral("wintest"), QStringLiteral("tests"),
                          QStringLiteral("1.0"), QStringLiteral("1"), {}, {}, false, std::nullopt, QStringLiteral("retail"),
                          std::nullopt, false),
            m_preferences, VossikFeedPolicy::publicApp, m_transport);
        service->start();
        EXPECT_TRUE(waitUntil([&] { return service->currentAnnouncement().has_value(); }));
        return service;
    }

    QStringList buttons(VossikAnnouncementWindow& window) const
    {
        QStringList names;
        for (auto* button : window.window()->findChildren<VossikActionButton*>())
            if (button->isVisibleTo(window.window()))
                names << button->text() + QLatin1Char('@') + QString::number(button->geometry().x());
        names.sort();
        return names;
    }

    QVariant acknowledged() const { return m_preferences->object(QStringLiteral("WebNoticesAcknowledged")); }
    QString lockPath() const
    {
        return m_folder.path() + QStringLiteral("/config/") + identifier + QStringLiteral(".plist.lock");
    }

    void TearDown() override { vossik::test::closeAlerts(); }

    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(identifier, m_folder.path() + QStringLiteral("/config"));
    std::shared_ptr<vossik::test::FixedTransport> m_transport = std::make_shared<vossik::test::FixedTransport>();
};

} // namespace

TEST_F(VossikAnnouncementWindowTest, LearnMoreOnlyWithALinkAndItOpensTheBrowser)
{
    vossik::test::RecordingBrowser browser;
    const QByteArray longTitle(300, 'T');
    auto service = presenting("<n><latestnotice><UUID>31</UUID><title>" + longTitle
                              + "</title><message>&lt;p&gt;A &lt;b&gt;new&lt;/b&gt; version is out.&lt;/p&gt;</message>"
                                "<url>https://www.vossikhq.com/news/31</url></latestnotice></n>");
    VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
    window.present();
    ASSERT_TRUE(waitUntil([&] { return window.window()->isVisible(); }));
    EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("Vossik Software Announcement"));
    EXPECT_EQ(window.window()->content()->size(), QSize(700, 550));
    EXPECT_EQ(buttons(window), (QStringList{QStringLiteral("Done@594"), QStringLiteral("Ignore@14"),
                                            QStringLiteral("Learn More…@114"), QStringLiteral("Remind Later@467")}));
    auto* title = window.window()->findChild<QLabel*>(QStringLiteral("title"));
    ASSERT_TRUE(title);
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << "a long title is cut with an ellipsis";
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), 660);
    EXPECT_EQ(title->toolTip(), QStringLiteral("<qt>") + QString::fromLatin1(longTitle.left(200)) + QStringLiteral("</qt>"));
    saveGrab(window.window(), QStringLiteral("vossik-announcement-window"));

    window.window()->findChild<VossikActionButton*>(QStringLiteral("learnMore"))->click();
    ASSERT_TRUE(browser.waitForOpened(1));
    EXPECT_EQ(browser.opened(), QStringList{QStringLiteral("https://www.vossikhq.com/news/31")});
    EXPECT_TRUE(window.window()->isVisible()) << "Learn More records no answer";
    EXPECT_TRUE(service->currentAnnouncement());

    auto plain = presenting(vossik::test::announcementFeed(32, "Plain"));
    VossikAnnouncementWindow linkless(*plain->currentAnnouncement(), plain);
    linkless.present();
    EXPECT_EQ(buttons(linkless), (QStringList{QStringLiteral("Done@594"), QStringLiteral("Ignore@14"),
                                              QStringLiteral("Remind Later@467")}));
    EXPECT_FALSE(linkless.window()->findChild<VossikActionButton*>(QStringLiteral("learnMore")));
    saveGrab(linkless.window(), QStringLiteral("vossik-announcement-window-without-link"));
    linkless.withdraw();
    window.withdraw();
}

TEST_F(VossikAnnouncementWindowTest, ReturnAndTheCloseButtonAnswerDoneAWithdrawnWindowNothing)
{
    {
        auto service = presenting(vossik::test::announcementFeed(1));
        VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
        window.present();
        ASSERT_TRUE(waitUntil([&] { return window.window()->isVisible(); }));
        QTest::keyClick(window.window(), Qt::Key_Return);
        EXPECT_TRUE(waitUntil([&] { return !window.window()->isVisible(); }));
        EXPECT_TRUE(window.choiceSaved());
        EXPECT_FALSE(service->currentAnnouncement());
        EXPECT_EQ(acknowledged(), QVariant(QVariantList{QStringLiteral("1")}));
    }
    {
        auto service = presenting(vossik::test::announcementFeed(2));
        VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
        window.present();
        EXPECT_TRUE(window.window()->close()) << "the title bar's close button";
        EXPECT_FALSE(window.window()->isVisible());
        EXPECT_EQ(acknowledged(), QVariant(QVariantList{QStringLiteral("1"), QStringLiteral("2")}));
    }
    {
        auto service = presenting(vossik::test::announcementFeed(3));
        VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
        window.present();
        window.withdraw();
        EXPECT_FALSE(window.window()->isVisible());
        EXPECT_FALSE(window.choiceSaved());
        EXPECT_TRUE(service->currentAnnouncement()) << "a withdrawn window records nothing";
        EXPECT_EQ(acknowledged(), QVariant(QVariantList{QStringLiteral("1"), QStringLiteral("2")}));
    }
    {
        auto service = presenting(vossik::test::announcementFeed(4));
        VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
        window.present();
        window.window()->findChild<VossikActionButton*>(QStringLiteral("ignore"))->click();
        EXPECT_FALSE(window.window()->isVisible());
        EXPECT_EQ(m_preferences->object(QStringLiteral("WebNoticesIgnored")), QVariant(QVariantList{QStringLiteral("4")}));
    }
}

TEST_F(VossikAnnouncementWindowTest, AFailedSaveShowsTheAlertAndKeepsTheWindowOpen)
{
    auto service = presenting(vossik::test::announcementFeed(8));
    VossikAnnouncementWindow window(*service->currentAnnouncement(), service);
    window.present();
    ASSERT_TRUE(waitUntil([&] { return window.window()->isVisible(); }));
    // The preference file's lock cannot be taken while a folder stands in its place.
    QFile::remove(lockPath());
    ASSERT_TRUE(QDir().mkpath(lockPath()));

    const QString alert = QStringLiteral(
        "Announcement Choice Could Not Be Saved / The announcement choice could not be saved. Please try again.");
    window.window()->findChild<VossikActionButton*>(QStringLiteral("done"))->click();
    ASSERT_TRUE(waitUntil([] { return !vossik::test::visibleAlerts().isEmpty(); }));
    EXPECT_EQ(vossik::test::visibleAlerts(), QStringList{alert});
    EXPECT_TRUE(window.window()->isVisible());
    EXPECT_FALSE(window.choiceSaved());
    EXPECT_TRUE(service->currentAnnouncement());
    saveGrab(window.window(), QStringLiteral("vossik-announcement-window-save-failed"));
    vossik::test::closeAlerts();

    EXPECT_FALSE(window.window()->close()) << "closing counts as Done, which cannot be saved either";
    EXPECT_TRUE(window.window()->isVisible());
    ASSERT_TRUE(waitUntil([] { return !vossik::test::visibleAlerts().isEmpty(); }));
    vossik::test::closeAlerts();

    // Pressing the button again retries.
    ASSERT_TRUE(QDir(lockPath()).removeRecursively());
    window.window()->findChild<VossikActionButton*>(QStringLiteral("done"))->click();
    EXPECT_FALSE(window.window()->isVisible());
    EXPECT_TRUE(window.choiceSaved());
    EXPECT_FALSE(service->currentAnnouncement());
    EXPECT_EQ(acknowledged(), QVariant(QVariantList{QStringLiteral("8")}));
}
