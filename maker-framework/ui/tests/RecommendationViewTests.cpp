/*
 * Checks how recommendation pictures are found, vetted and cached, how the banner shows them, and
 * which web pages the menu commands open. Small helpers make records and PNG files, so each test
 * writes just the pictures it needs into a temporary folder. Framework pictures must meet strict
 * limits, while a caller's own folder accepts other formats and shapes. The banner tests turn a
 * clock by hand and call the tick themselves, then process events before looking at the widget.
 * Read counts and log lines are kept for the process, so names and starting values must not clash.
 */
#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikRecommendation.h"
#include "maker-framework/VossikRecommendationService.h"
#include "maker-framework/VossikWebsite.h"
#include "maker-framework/tests/FixedTransport.h"
#include "maker-framework/tests/TestHelpers.h"
#include "maker-framework/ui/VossikRecommendationArtwork.h"
#include "maker-framework/ui/VossikRecommendationBannerView.h"
#include "maker-framework/ui/tests/Alerts.h"
#include "maker-framework/ui/tests/MakerActionsFixture.h"
#include "maker-framework/ui/tests/RecordingBrowser.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace vossik;
using namespace vossik::test;
using namespace Qt::Literals::StringLiterals;
using corvane::test::processEvents;
using corvane::test::saveGrab;
using corvane::test::TemporaryFolder;

namespace {

// The id also makes the title and the address: "wide" becomes "App wide" and /products/wide. The
// image is a name, not a path; the bundle decides which folder it is looked up in.
VossikRecommendation record(const QString& id, const QString& image, VossikRecommendationArtworkBundle bundle)
{
    return VossikRecommendation::make(id, u"App "_s + id, u"A product of the maker that does useful things."_s, image,
                                      QUrl(u"https://"_s + VossikHTTPClient::serviceHost() + u"/products/"_s + id), bundle);
}

// One opaque colour over the whole picture. PNG keeps it exactly, so the cache test can compare a
// single pixel with the same three numbers.
QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Makes the parent folders first, since opening a file for writing does not create them.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // Truncating matters when a path is used twice, as big.png is: nothing of the older content
    // may remain. A failed ASSERT leaves only this function.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The length has to be given, because the text starts with zero bytes and would otherwise be taken
// as an empty string.
const QByteArray iend("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);

} // namespace

TEST(VossikRecommendationArtwork, FrameworkPicturesAreCheckedBeforeDecoding)
{
    TemporaryFolder root;
    const QByteArray square16 = pngOf(16, 16);
    // The cut on the next line relies on this: only if the file ends with exactly these 12 bytes
    // does removing 12 leave everything but the end marker.
    ASSERT_TRUE(square16.endsWith(iend));
    QByteArray padded = square16.left(square16.size() - 12);
    // Rows come in pairs around the limits: 16 and 2048 pixels pass, 15 and 2049 do not. The rest
    // break one rule each, such as shape, or bytes after the end. "44 bytes" is 32 bytes of a real
    // file plus the 12 byte ending, so it starts and ends like a PNG without being whole.
    const struct {
        const char* title;
        QByteArray bytes;
        bool accepted;
    } files[] = {
        {"16 square", square16, true},
        {"2048 square", pngOf(2048, 2048), true},
        {"15 square", pngOf(15, 15), false},
        {"2049 square", pngOf(2049, 2049), false},
        {"100 x 50", pngOf(100, 50), false},
        {"a trailing byte", square16 + '\0', false},
        {"44 bytes", square16.left(32) + iend, false},
        {"not a PNG", QByteArray(100, 'x'), false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.title);
        // Each row gets a file name of its own, such as pic-15-square, so a cached answer for one
        // row cannot stand in for another.
        const QString name = u"pic-"_s + QString::fromLatin1(f.title).replace(u' ', u'-');
        writeFile(root.filePath(u"Recommendations/"_s + name + u".png"_s), f.bytes);
        // The application folder is left empty and the framework's folder is the temporary one, so
        // the picture can only come from Recommendations below it.
        const auto image = VossikRecommendationArtwork::image(record(u"app"_s, name, VossikRecommendationArtworkBundle::vossikKit), {},
                                                              root.path());
        EXPECT_EQ(image.has_value(), f.accepted);
    }

    // The size limit alone: 2,097,152 bytes pass the byte checks, one more does not.
    for (const qsizetype size : {qsizetype(2'097'152), qsizetype(2'097'153)}) {
        QByteArray bytes = padded;
        // Zeros fill the gap so that the end marker still closes the file. If the small picture
        // had 100 bytes, padded would hold 88, the filling 2,097,052 and the marker 12, together
        // 2,097,152.
        bytes.append(QByteArray(size - padded.size() - 12, '\0'));
        bytes.append(iend);
        ASSERT_EQ(bytes.size(), size);
        writeFile(root.filePath(u"big.png"_s), bytes);
        // Asks for the bytes directly, without decoding, because the zeros in the middle are no
        // picture data. Both rounds use the same path, so the second one must see the new file.
        EXPECT_EQ(VossikRecommendationArtwork::bundledPNGData(root.filePath(u"big.png"_s)).has_value(), size == 2'097'152);
    }

    // "icon" is Recommendations/icon.png; "icon.png" would be icon.png.png.
    writeFile(root.filePath(u"Recommendations/icon.png"_s), square16);
    EXPECT_TRUE(VossikRecommendationArtwork::image(record(u"app"_s, u"icon"_s, VossikRecommendationArtworkBundle::vossikKit), {}, root.path()));
    EXPECT_FALSE(
        VossikRecommendationArtwork::image(record(u"app"_s, u"icon.png"_s, VossikRecommendationArtworkBundle::vossikKit), {}, root.path()));
}

TEST(VossikRecommendationArtwork, TheCacheReadsOnceAndLogsAMissingPictureOnce)
{
    TemporaryFolder root;
    writeFile(root.filePath(u"Recommendations/cached.png"_s), pngOf(32, 32));
    const VossikRecommendation cached = record(u"app"_s, u"cached"_s, VossikRecommendationArtworkBundle::vossikKit);
    auto first = VossikRecommendationArtwork::image(cached, {}, root.path());
    ASSERT_TRUE(first);
    // Taken after the first request, because the counter covers the whole process and has already
    // counted other files.
    const int reads = VossikRecommendationArtwork::filesRead();
    // Spoils the returned picture in colour and then in size. If the cache handed out its own copy
    // for change, the next request would come back red and 4 x 4.
    first->fill(Qt::red);
    *first = first->scaled(4, 4);
    const auto second = VossikRecommendationArtwork::image(cached, {}, root.path());
    EXPECT_EQ(VossikRecommendationArtwork::filesRead(), reads) << "the second request reads no file";
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), QSize(32, 32)) << "a caller's copy changes nothing";
    EXPECT_EQ(second->pixelColor(0, 0), QColor(40, 120, 200));

    const VossikRecommendation ghost = record(u"app"_s, u"ghost"_s, VossikRecommendationArtworkBundle::vossikKit);
    const QString line = u"A bundled Vossik recommendation image is unavailable: ghost."_s;
    EXPECT_FALSE(VossikRecommendationArtwork::image(ghost, {}, root.path()));
    EXPECT_FALSE(VossikRecommendationArtwork::image(ghost, {}, root.path()));
    // An absolute count, so the name ghost must not be used for a missing picture anywhere else in
    // this process.
    EXPECT_EQ(logLines(line), 1);
    // 64 other keys empty the cache; the missing picture is looked up again, not logged again.
    for (int i = 0; i < VossikRecommendationArtwork::cacheLimit; ++i)
        VossikRecommendationArtwork::image(record(u"app"_s, u"other"_s + QString::number(i), VossikRecommendationArtworkBundle::vossikKit),
                                           {}, root.path());
    // The second lookup fails as before, but the note that this picture was already logged has to
    // outlast the emptied cache.
    EXPECT_FALSE(VossikRecommendationArtwork::image(ghost, {}, root.path()));
    EXPECT_EQ(logLines(line), 1);

    // A caller's folder: any format, the extension list for a bare name, the exact name else.
    writeFile(root.filePath(u"app/wide.jpg"_s), [] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImage(100, 50, QImage::Format_RGB32).save(&buffer, "JPG");
        return bytes;
    }());
    const auto wide = VossikRecommendationArtwork::image(record(u"app"_s, u"wide"_s, VossikRecommendationArtworkBundle::application),
                                                         root.filePath(u"app"_s));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), QSize(100, 50));
    EXPECT_TRUE(VossikRecommendationArtwork::image(record(u"app"_s, u"wide.jpg"_s, VossikRecommendationArtworkBundle::application),
                                                   root.filePath(u"app"_s)));
    // A name with an extension is taken as it stands, so wide.png is not found although wide.jpg
    // lies beside it.
    EXPECT_FALSE(VossikRecommendationArtwork::image(record(u"app"_s, u"wide.png"_s, VossikRecommendationArtworkBundle::application),
                                                    root.filePath(u"app"_s)));
}

namespace {

class VossikRecommendationBannerTest : public ::testing::Test {
protected:
    // Builds the announcement service first, because the recommendation service takes it and the
    // close button acts on it. Its clock stands still at 1.0, while the recommendations read
    // m_now. Each call replaces m_announcements, so use it once per test.
    std::shared_ptr<VossikRecommendationService> service(const QList<VossikRecommendation>& records)
    {
        const VossikProduct product(u"com.example.Banner"_s, u"Corvane"_s, u"corvane"_s, u"corvane"_s, u"2.0"_s, u"20"_s, {}, {}, false,
                                    std::nullopt, u"retail"_s, std::nullopt, true);
        m_announcements = std::make_shared<VossikAnnouncementService>(product, m_preferences, VossikFeedPolicy::publicApp,
                                                                      std::make_shared<FixedTransport>(), [] { return 1.0; });
        return std::make_shared<VossikRecommendationService>(product, records, m_preferences, m_announcements, [this] { return m_now; });
    }

    // Has to come before m_preferences, whose initializer asks it for a path.
    TemporaryFolder m_folder;
    std::shared_ptr<VossikPreferences> m_preferences =
        std::make_shared<VossikPreferences>(u"com.example.Banner"_s, m_folder.filePath(u"config"_s));
    std::shared_ptr<VossikAnnouncementService> m_announcements;
    // Changed by the test to move time on; the service sees it at its next call of the clock.
    double m_now = 1;
};

} // namespace

TEST_F(VossikRecommendationBannerTest, PicturesHeightObservingAndTheCloseButton)
{
    // The three results fit content height plus 36, rounded up, but at least 88: 17 gives the
    // minimum, 52 + 36 is exactly 88, and 60.2 + 36 = 96.2 becomes 97.
    EXPECT_EQ(VossikRecommendationBannerView::heightFor(17), 88);
    EXPECT_EQ(VossikRecommendationBannerView::heightFor(52), 88);
    EXPECT_EQ(VossikRecommendationBannerView::heightFor(60.2), 97);

    const QString pictures = m_folder.filePath(u"pictures"_s);
    writeFile(pictures + u"/big.png"_s, pngOf(512, 512));
    writeFile(pictures + u"/wide.png"_s, pngOf(100, 50));
    // The order counts, since start() shows the first record and each tick below moves to the
    // next. The first names a picture that is never written.
    const auto recommendations = service({record(u"nopicture"_s, u"absent"_s, VossikRecommendationArtworkBundle::application),
                                          record(u"wide"_s, u"wide"_s, VossikRecommendationArtworkBundle::application),
                                          record(u"big"_s, u"big"_s, VossikRecommendationArtworkBundle::application)});
    recommendations->start();
    ASSERT_EQ(recommendations->currentRecommendation()->id(), u"nopicture"_s);

    // Has no parent yet; the layout gives it to the window further down, which then owns it.
    auto* banner = new VossikRecommendationBannerView(recommendations, pictures);
    // Measured with the banner already built, so the later plus 1 can only come from putting it
    // into a window.
    const qsizetype observers = recommendations->observerCount();
    EXPECT_FALSE(banner->isObserving()) << "not in a window";
    QWidget window;
    window.resize(420, 200);
    auto* layout = new QVBoxLayout(&window);
    // Adding it to the layout makes the window its parent. Observing has to begin here, before the
    // window is shown.
    layout->addWidget(banner);
    layout->addStretch(1);
    EXPECT_TRUE(banner->isObserving());
    EXPECT_EQ(recommendations->observerCount(), observers + 1);
    window.show();
    processEvents();
    EXPECT_FALSE(banner->isVisible()) << "a record without a picture is not shown";
    // A height of zero keeps the hidden banner from leaving a gap in the layout.
    EXPECT_EQ(banner->sizeHint().height(), 0);

    // The next record has a picture: 100 x 50 shows at 48 x 24, then 512 square at 48 x 48.
    m_now += 30;
    // The clock is moved and the tick called by hand, so the change happens at once and needs no
    // timer.
    recommendations->automaticTick();
    ASSERT_EQ(recommendations->currentRecommendation()->id(), u"wide"_s);
    processEvents();
    EXPECT_TRUE(banner->isVisible());
    ASSERT_TRUE(banner->loadedImage());
    EXPECT_EQ(banner->loadedImage()->size(), QSize(48, 24));
    // The picture is just 24 high and the text short at this width, so the minimum of 88 applies.
    EXPECT_EQ(banner->preferredHeight(), 88);
    EXPECT_EQ(banner->sizeHint().height(), 88);
    // The title in medium weight and the summary smaller and secondary, both wrapping.
    auto* title = banner->productButton()->findChild<QLabel*>(u"recommendationTitle"_s);
    auto* summary = banner->productButton()->findChild<QLabel*>(u"recommendationSummary"_s);
    ASSERT_NE(title, nullptr);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(title->text(), u"App wide"_s);
    EXPECT_EQ(summary->text(), u"A product of the maker that does useful things."_s);
    EXPECT_EQ(title->font().weight(), QFont::Medium);
    // QFontInfo gives the pixel size really used; QFont itself returns -1 for a font whose size
    // was set in points.
    EXPECT_LT(QFontInfo(summary->font()).pixelSize(), QFontInfo(title->font()).pixelSize());
    EXPECT_EQ(summary->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_TRUE(title->wordWrap() && summary->wordWrap());
    EXPECT_EQ(banner->productButton()->accessibleName(), u"App wide. A product of the maker that does useful things."_s);
    EXPECT_EQ(banner->dismissButton()->toolTip(), u"Hide Vossik news and recommendations"_s);
    EXPECT_FALSE(saveGrab(&window, u"vossik-recommendation-banner"_s).isEmpty());
    // At 260 wide the same text needs more lines, which pushes the height above the minimum.
    window.resize(260, 300);
    processEvents();
    // More than two line spacings means at least three lines of summary.
    EXPECT_GT(summary->height(), summary->fontMetrics().lineSpacing() * 2) << "the summary wraps";
    EXPECT_GT(banner->preferredHeight(), 88) << "the measured height holds the wrapped text";
    // The wrapped text has to end inside the button, otherwise its last line would be cut off.
    EXPECT_LE(summary->geometry().bottom(), banner->productButton()->height());
    EXPECT_FALSE(saveGrab(&window, u"vossik-recommendation-banner-narrow"_s).isEmpty());
    // Back to the first width, so the remaining steps do not depend on the wrapped layout.
    window.resize(420, 200);
    processEvents();
    m_now += 30;
    recommendations->automaticTick();
    ASSERT_EQ(recommendations->currentRecommendation()->id(), u"big"_s);
    processEvents();
    ASSERT_TRUE(banner->loadedImage());
    EXPECT_EQ(banner->loadedImage()->size(), QSize(48, 48));

    // Out of the window it stops observing; back in, it observes once.
    banner->setParent(nullptr);
    EXPECT_FALSE(banner->isObserving());
    EXPECT_EQ(recommendations->observerCount(), observers);
    layout->insertWidget(0, banner);
    // Plus 1 and not 2: the earlier observer was really removed and not merely joined by another.
    EXPECT_EQ(recommendations->observerCount(), observers + 1);
    banner->setVisible(true);
    processEvents();

    // The close button switches the news off for good and the banner hides.
    banner->dismissButton()->click();
    processEvents();
    // Stored in the preferences, so the choice holds beyond this banner and this service object.
    EXPECT_EQ(m_preferences->object(VossikAnnouncementService::checksDisabledKey), QVariant(true));
    EXPECT_FALSE(recommendations->currentRecommendation());
    EXPECT_FALSE(banner->isVisible());
    // The banner knows only the recommendation service, so this shows that the click went through
    // it to the announcement service it was built with.
    EXPECT_FALSE(m_announcements->checksEnabled());
}

TEST_F(MakerActionsFixture, WebsiteActionsReachTheBrowser)
{
    // Created before the first command, so that it is in place when the desktop is asked to open a
    // page.
    RecordingBrowser browser;
    // Recommendations are switched on, because two of the seven pages below open only for such a
    // product.
    auto actions = makeActions(u"retail"_s, true);
    actions->setWorkspace(std::make_shared<VossikDesktopWorkspace>());
    actions->showVossikWebsite();
    actions->showOtherVossikApps();
    actions->showAccountWebsite();
    actions->showCreateAccountWebsite();
    actions->showPrivacyPolicy();
    actions->showEmailSubscriptions();
    actions->showDeleteAccountWebsite();
    // Seven commands, seven pages; the wait is needed as they reach the browser through the
    // desktop and not within the call.
    ASSERT_TRUE(browser.waitForOpened(7));
    QStringList expected;
    // Built from the full list of destinations, so a new one without a command above makes the
    // comparison fail.
    for (const VossikWebsiteDestination destination : VossikWebsiteDestination::allCases())
        expected << destination.url().toString();
    QStringList opened = browser.opened();
    // Both lists are sorted because the pages may arrive in another order than they were asked
    // for.
    opened.sort();
    expected.sort();
    EXPECT_EQ(opened, expected);

    // A product without recommendations: those two pages do nothing at all.
    auto plain = makeActions(u"retail"_s, false);
    auto workspace = std::make_shared<RecordingWorkspace>();
    plain->setWorkspace(workspace);
    closeAlerts();
    plain->showEmailSubscriptions();
    plain->showOtherVossikApps();
    // Neither an address nor an alert: the commands return quietly instead of reporting a failure.
    EXPECT_TRUE(workspace->opened.isEmpty());
    EXPECT_TRUE(visibleAlerts().isEmpty());

    // The privacy page does not depend on recommendations, so it still reaches the workspace,
    // whose refusal then gives the alert for websites.
    workspace->answer = false;
    plain->showPrivacyPolicy();
    EXPECT_EQ(visibleAlerts(), QStringList{u"Website Could Not Be Opened / Check that a web browser is installed, then try again."_s});
    closeAlerts();
}
