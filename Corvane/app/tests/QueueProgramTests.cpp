// The sidebar and the queue as a user meets them in the whole program on an X display (run in
// the network rig's server host, so sharing stays inside the rig): files dragged from another
// program onto Queue are queued, Add to Queue in the library table shows the queue with the
// new row and All Shared Items brings the library back, a drag of the favorites' type from
// another program is refused, and while the program shares with a paired TV that plays a
// movie of a shared folder whose subtitle was just attached, one drag onto the favorites'
// drop row makes a favorite and one onto Queue queues. Every drag is made once, as a person
// makes it, from a helper that offers to copy or link as a file manager does: moved once the drag
// has begun, let go once the program has answered that it takes it. The pointer and keys are XTEST input from xdotool; rows
// are found on the screen by the selection colour; the saved queue is read from the program's
// property list.
#include "Corvane/app/tests/ProgramOnDisplay.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/atspi/AccessibleDesktop.h"
#include "tests/support/fake-tv/FakeTV.h"
#include "tests/support/secret-service/SecretServiceSession.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

const QString dragSource = QStringLiteral(CORVANE_DRAG_SOURCE);

// A run of screen rows, in screen coordinates.
struct Band {
    int top = -1;
    int bottom = -1;
    bool found() const { return top >= 0; }
    int centre() const { return (top + bottom) / 2; }
    int height() const { return bottom - top + 1; }
};

// A pixel of the selection colour (a saturated blue, whatever its shade when the window is
// inactive).
bool isSelection(QRgb pixel)
{
    return qBlue(pixel) > qRed(pixel) + 60 && qBlue(pixel) > 120;
}

// The first band of selection-coloured rows in the column x between top and bottom.
Band selectionBand(const QImage& screen, int x, int top, int bottom)
{
    Band band;
    for (int y = top; y < qMin(bottom, screen.height()); ++y) {
        const bool hit = isSelection(screen.pixel(x, y));
        if (hit && !band.found())
            band.top = y;
        if (hit)
            band.bottom = y;
        if (!hit && band.found())
            break;
    }
    return band;
}

// The first screen row between top and bottom with a dark (text) pixel between x0 and x1.
int firstText(const QImage& screen, int x0, int x1, int top, int bottom)
{
    for (int y = top; y < qMin(bottom, screen.height()); ++y)
        for (int x = x0; x < x1; ++x)
            if (qRed(screen.pixel(x, y)) < 110 && qGreen(screen.pixel(x, y)) < 110 && qBlue(screen.pixel(x, y)) < 110)
                return y + 3;
    return -1;
}

class QueueProgram : public ProgramOnDisplayTest {
protected:
    void SetUp() override
    {
        ProgramOnDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const MediaFixtureOptions small{.seconds = 1, .width = 160, .height = 90};
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Clips/One.mp4"_s), small);
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Clips/Two.mp4"_s), small);
        makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Film.mp4"_s), small);
    }
    void launch()
    {
        startProgram();
        ASSERT_FALSE(HasFatalFailure());
        const bool sidebar = waitForSidebar();
        if (!sidebar)
            session->saveScreenshot(u"QueueProgram.no-sidebar"_s);
        ASSERT_TRUE(sidebar) << "window at " << origin().x() << "," << origin().y();
        // The start-up operation holds the model until sharing runs; drops wait for that, as
        // a person would for the window to settle.
        ASSERT_TRUE(waitUntilServing());
        QThread::msleep(1000);
    }
    // A helper window at the bottom right offering `arguments`.
    QProcess* helper(const QString& title, const QStringList& arguments)
    {
        QProcess* process = session->start(dragSource, QStringList{u"--title"_s, title} + arguments);
        const std::optional<quint32> found = session->waitForWindow(u"^"_s + title + u"$"_s);
        EXPECT_TRUE(found) << process->readAllStandardError().toStdString();
        if (found)
            session->xdotool({u"windowmove"_s, u"--sync"_s, QString::number(*found), u"1300"_s, u"750"_s});
        QThread::msleep(300);
        return process;
    }
    // The sidebar's selected row (All Shared Items at first) and the pitch of its rows.
    bool waitForSidebar()
    {
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (!deadline.hasExpired()) {
            const QPoint at = origin();
            // Right of the row's text, inside the sidebar.
            const Band band = selectionBand(session->screenshot(), at.x() + 170, at.y() + 30, at.y() + 300);
            if (band.found() && band.height() > 10) {
                libraryRow = QPoint(at.x() + 170, band.centre());
                pitch = band.height() + 2;
                return true;
            }
            QThread::msleep(200);
        }
        return false;
    }
    QPoint queueRow() const { return libraryRow + QPoint(0, pitch); }
    // Whether the sidebar shows the row at `row` selected.
    bool selected(QPoint row) const
    {
        return isSelection(session->screenshot().pixel(row.x(), row.y()));
    }
    bool waitUntilSelected(QPoint row) const
    {
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        while (!deadline.hasExpired()) {
            if (selected(row))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    // Presses in the helper window, moves in steps to `to` and releases there, as a hand does:
    // it moves once the drag has begun, and, when the drop is to be taken, lets go once the
    // program has answered that it takes it (a person sees the pointer's shape change).
    void dragFromHelper(QProcess* source, QPoint to, bool taken = true)
    {
        const QPoint from(1300 + 100, 750 + 75);
        session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(from.x()), QString::number(from.y())});
        session->xdotool({u"mousedown"_s, u"1"_s});
        const bool dragging = waitForLine(source, u"dragging"_s) == u"dragging"_s;
        EXPECT_TRUE(dragging) << "the drag did not begin";
        QString over;
        for (int step = 1; step <= 12; ++step) {
            const QPoint at = from + (to - from) * step / 12;
            session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(at.x()), QString::number(at.y())});
            QThread::msleep(60);
            over = lastLine(source, u"over: "_s).value_or(over);
        }
        // A last small move over the target, answered before the release.
        session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(to.x() + 2), QString::number(to.y())});
        QThread::msleep(300);
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        while (dragging && taken && over != u"over: copy"_s && over != u"over: link"_s && !deadline.hasExpired()) {
            source->waitForReadyRead(100);
            over = lastLine(source, u"over: "_s).value_or(over);
        }
        session->xdotool({u"mouseup"_s, u"1"_s});
    }
    // One drag from the helper onto `to`, as a person makes it (never made again): the
    // helper's answer, "dropped: copy" when the program took the drop. The helper answers as
    // soon as its drag returns, when the drop may still wait in its connection to the display;
    // like a file manager it stays open until the drop is seen to have landed (ended earlier,
    // the drop never reaches the program).
    QString dragOnce(QProcess* source, QPoint to)
    {
        dragFromHelper(source, to);
        return waitForLine(source, u"dropped: "_s);
    }
    // The helper's next whole line starting with `start` (the lines before it are passed over),
    // or an empty string when none comes.
    static QString waitForLine(QProcess* process, const QString& start)
    {
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        while (true) {
            while (process->canReadLine()) {
                const QString line = QString::fromUtf8(process->readLine()).trimmed();
                if (line.startsWith(start))
                    return line;
            }
            if (deadline.hasExpired())
                return {};
            process->waitForReadyRead(200);
        }
    }
    // The last whole line starting with `start` that the helper has written by now, if any.
    static std::optional<QString> lastLine(QProcess* process, const QString& start)
    {
        std::optional<QString> last;
        while (process->waitForReadyRead(10)) {
        }
        while (process->canReadLine()) {
            const QString line = QString::fromUtf8(process->readLine()).trimmed();
            if (line.startsWith(start))
                last = line;
        }
        return last;
    }
    void key(const QString& keys)
    {
        session->xdotool({u"key"_s, u"--clearmodifiers"_s, keys});
        QThread::msleep(200);
    }

    // The names in the saved queue ("PlaybackQueue" in the property list), in order.
    QStringList savedQueue() const
    {
        QFile file(session->folder() + u"/config/com.vossikhq.Corvane.plist"_s);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QString text = QString::fromUtf8(file.readAll());
        const QRegularExpressionMatch match =
            QRegularExpression(u"<key>PlaybackQueue</key>\\s*<data>([^<]*)</data>"_s).match(text);
        if (!match.hasMatch())
            return {};
        const QString json = QString::fromUtf8(QByteArray::fromBase64(match.captured(1).simplified().toLatin1()));
        QStringList names;
        const QRegularExpression name(u"\"name\"\\s*:\\s*\"([^\"]*)\""_s);
        for (auto it = name.globalMatch(json); it.hasNext();)
            names << it.next().captured(1);
        return names;
    }
    bool waitForSavedQueue(const QStringList& names) const
    {
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (!deadline.hasExpired()) {
            if (savedQueue() == names)
                return true;
            QThread::msleep(200);
        }
        return false;
    }
    QString url(const QString& relative) const { return QUrl::fromLocalFile(media.filePath(relative)).toString(); }

    TemporaryFolder media;
    QPoint libraryRow;
    int pitch = 0;
};

TEST_F(QueueProgram, FilesDraggedOntoQueueAreQueuedAndAForeignFavoriteIsRefused)
{
    launch();
    ASSERT_FALSE(HasFailure());
    session->saveScreenshot(u"QueueProgram.start"_s);

    // Another program offering the favorites' type (a coded favorite): refused on both rows.
    QProcess* foreign = helper(u"Foreign Source"_s, {u"--type"_s, u"com.vossikhq.corvane.favorite"_s, u"--data"_s,
                                                       u"{\"favorite\":{\"_0\":\"2F0C8E4E-9E0A-4F3A-8D7E-4B1A4C0E7A11\"}}"_s});
    dragFromHelper(foreign, queueRow(), false);
    EXPECT_EQ(waitForLine(foreign, u"dropped: "_s), u"dropped: ignore"_s);
    EXPECT_TRUE(savedQueue().isEmpty());
    EXPECT_TRUE(selected(libraryRow)); // the queue was not shown
    foreign->kill();

    // A file manager's drag of two files onto Queue: accepted, queued in order, the queue shown.
    QProcess* files = helper(u"File Source"_s, {u"--urls"_s, url(u"Clips/One.mp4"_s), url(u"Clips/Two.mp4"_s)});
    EXPECT_EQ(dragOnce(files, queueRow()), u"dropped: copy"_s);
    EXPECT_TRUE(waitForSavedQueue({u"One.mp4"_s, u"Two.mp4"_s})) << savedQueue().join(u", "_s).toStdString();
    EXPECT_TRUE(waitUntilSelected(queueRow()));
    session->saveScreenshot(u"QueueProgram.dropped-on-queue"_s);
}

TEST_F(QueueProgram, AddToQueueFromTheTableShowsTheQueueAndAllSharedItemsBringsTheLibraryBack)
{
    launch();
    ASSERT_FALSE(HasFailure());
    // A file shared by dropping it onto All Shared Items.
    QProcess* files = helper(u"File Source"_s, {u"--urls"_s, url(u"Film.mp4"_s)});
    // A movie added alone is offered its folder for nearby subtitles and artwork: declined.
    const QString offerTitle = u"^Allow Subtitles and Artwork$"_s;
    EXPECT_EQ(dragOnce(files, libraryRow), u"dropped: copy"_s);
    const std::optional<quint32> offer = session->waitForWindow(offerTitle);
    files->kill();
    ASSERT_TRUE(offer) << session->saveScreenshot(u"QueueProgram.no-folder-offer"_s).toStdString();
    session->xdotool({u"windowactivate"_s, u"--sync"_s, QString::number(*offer)});
    // Typed through XTEST, press and release alike: xdotool's --window sends a key by XTEST only
    // while that window has the focus, so the release would go elsewhere once the press had
    // closed the dialog, and the server would repeat Escape until the end of the session.
    session->xdotool({u"key"_s, u"--clearmodifiers"_s, u"Escape"_s});
    QThread::msleep(1000);

    // Its row: the first line of dark text in the name column below the menu bar, the toolbar,
    // the header and the column headers.
    const QPoint at = origin();
    int rowY = -1;
    const QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!deadline.hasExpired() && rowY < 0) {
        rowY = firstText(session->screenshot(), at.x() + 240, at.x() + 320, at.y() + 160, at.y() + 400);
        QThread::msleep(200);
    }
    session->saveScreenshot(u"QueueProgram.library-row"_s);
    ASSERT_GE(rowY, 0);

    // Its menu: "Add to Queue" is the first entry a file row offers. The keys wait for the menu
    // to show (its text below the row, where the table is empty): before it, Return would go to
    // the table. The table takes no clicks while the model is busy (the declined offer's
    // refresh may still run), so a click that opened nothing is made again, as a person would.
    const auto menuShown = [&] {
        return firstText(session->screenshot(), at.x() + 300, at.x() + 400, rowY + 12, rowY + 120) >= 0;
    };
    const QDeadlineTimer menuDeadline(std::chrono::seconds(20));
    bool shown = false;
    while (!shown && !menuDeadline.hasExpired()) {
        click(QPoint(at.x() + 280, rowY), u"3"_s);
        const QDeadlineTimer look(std::chrono::seconds(2));
        while (!(shown = menuShown()) && !look.hasExpired())
            QThread::msleep(100);
    }
    session->saveScreenshot(u"QueueProgram.row-menu"_s);
    ASSERT_TRUE(shown);
    key(u"Down"_s);
    key(u"Return"_s);
    EXPECT_TRUE(waitForSavedQueue({u"Film.mp4"_s})) << savedQueue().join(u", "_s).toStdString();
    EXPECT_TRUE(waitUntilSelected(queueRow()));
    session->saveScreenshot(u"QueueProgram.queue-after-add"_s);

    // All Shared Items: the library again, its row still there.
    click(libraryRow);
    EXPECT_TRUE(waitUntilSelected(libraryRow));
    QThread::msleep(500);
    session->saveScreenshot(u"QueueProgram.library-again"_s);
    EXPECT_FALSE(selected(queueRow()));
}

// A pattern matching `text` exactly.
QString exactly(const QString& text)
{
    return u"^"_s + QRegularExpression::escape(text) + u"$"_s;
}

TEST_F(QueueProgram, OneDragLandsOnFavoritesAndQueueWhileATVIsConnectedAndPlaying)
{
    // The desktop's keyring, unlocked as after a login, holding the pairing with the TV of the
    // rig, which knows the session.
    QProcess* keyring = session->start(u"gnome-keyring-daemon"_s, keyringArguments());
    unlockKeyring(*keyring);
    ASSERT_TRUE(waitFor([&] { return secretServiceAnswers(session->environment()); }))
        << keyring->readAllStandardError().toStdString();
    TemporaryFolder tvFolder;
    FakeTV tv(*rig, tvFolder.path(), FakeTV::Mode::android, FakeTV::Player::simulated);
    const QString token = u"0123456789abcdef0123456789abcdef"_s;
    tv.addSession(token);
    const QJsonObject pairing{{u"origin"_s, tv.httpsOrigin()}, {u"fingerprint"_s, tv.certificate().fingerprint},
                              {u"kind"_s, u"android"_s}, {u"token"_s, token}};
    QProcess store;
    store.setProcessEnvironment(session->environment());
    store.start(u"secret-tool"_s, {u"store"_s, u"--label=Corvane TV"_s, u"service"_s, u"com.vossikhq.Corvane.VLC"_s,
                                    u"account"_s, u"paired-tv"_s});
    ASSERT_TRUE(store.waitForStarted());
    store.write(QJsonDocument(pairing).toJson(QJsonDocument::Compact));
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(20000));
    ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().toStdString();
    AccessibleDesktop desktop(*session, mainTitle);
    ASSERT_TRUE(desktop.error().isEmpty()) << desktop.error().toStdString();

    // A folder with a movie, the movie's subtitle elsewhere, and a file to keep.
    makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Movies/Feature.mp4"_s),
                     {.seconds = 20, .width = 160, .height = 90});
    QDir().mkpath(media.filePath(u"Subtitles"_s));
    QFile subtitle(media.filePath(u"Subtitles/Feature.srt"_s));
    ASSERT_TRUE(subtitle.open(QIODevice::WriteOnly));
    subtitle.write("1\n00:00:01,000 --> 00:00:04,000\nHello.\n");
    subtitle.close();

    launch();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(desktop.waitFor({mainTitle, u"label"_s, exactly(u"Connected to VLC"_s)}, {}, 60s))
        << session->saveScreenshot(u"QueueProgram.tv-not-connected"_s).toStdString() << desktop.tree().toStdString();

    // The folder shared by a drag onto All Shared Items, opened, its movie selected.
    QProcess* folder = helper(u"Folder Source"_s, {u"--urls"_s, url(u"Movies"_s)});
    EXPECT_EQ(dragOnce(folder, libraryRow), u"dropped: copy"_s);
    const std::optional<AccessibleControl> folderRow = desktop.waitFor({mainTitle, u"table cell"_s, exactly(u"Movies"_s)});
    folder->kill();
    ASSERT_TRUE(folderRow) << session->saveScreenshot(u"QueueProgram.no-folder"_s).toStdString();
    session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(folderRow->rect.center().x()),
                      QString::number(folderRow->rect.center().y()), u"click"_s, u"--repeat"_s, u"2"_s, u"1"_s});
    std::optional<AccessibleControl> movie = desktop.waitFor({mainTitle, u"table cell"_s, exactly(u"Feature.mp4"_s)});
    ASSERT_TRUE(movie) << session->saveScreenshot(u"QueueProgram.folder-not-opened"_s).toStdString();
    click(movie->rect.center());
    movie = desktop.waitFor({mainTitle, u"table cell"_s, exactly(u"Feature.mp4"_s)},
                            [](const AccessibleControl& cell) { return cell.selected; });
    ASSERT_TRUE(movie) << session->saveScreenshot(u"QueueProgram.movie-not-selected"_s).toStdString();

    // Its subtitle attached by a drag onto the table.
    QProcess* subtitles = helper(u"Subtitle Source"_s, {u"--urls"_s, url(u"Subtitles/Feature.srt"_s)});
    EXPECT_EQ(dragOnce(subtitles, movie->rect.center()), u"dropped: copy"_s);
    const bool attached = desktop.waitFor({mainTitle, u"label"_s, u"^Subtitle attached"_s}).has_value();
    subtitles->kill();
    ASSERT_TRUE(attached) << session->saveScreenshot(u"QueueProgram.subtitle-not-attached"_s).toStdString();

    // Played on the TV, whose playback the program follows.
    const std::optional<AccessibleControl> play =
        desktop.waitFor({mainTitle, u"push button"_s, exactly(u"Play selection on TV"_s)},
                        [](const AccessibleControl& button) { return button.enabled; });
    ASSERT_TRUE(play);
    click(play->rect.center());
    ASSERT_TRUE(waitFor([&] { return tv.player().value(u"playing"_s).toBool(); }, 40s));
    ASSERT_TRUE(desktop.waitFor({mainTitle, u"label"_s, exactly(u"Playing on Fire TV"_s)}));
    session->saveScreenshot(u"QueueProgram.tv-playing"_s);

    // One drag of a file manager's file onto the favorites' drop row: a favorite.
    makeMediaFixture(MediaFixture::mp4IndexAtFront, media.filePath(u"Kept/Extra.mp4"_s),
                     {.seconds = 1, .width = 160, .height = 90});
    const std::optional<AccessibleControl> dropRow =
        desktop.waitFor({mainTitle, u"list item"_s, exactly(u"Drop files or folders here"_s)});
    ASSERT_TRUE(dropRow);
    QProcess* files = helper(u"File Source"_s, {u"--urls"_s, url(u"Kept/Extra.mp4"_s)});
    EXPECT_EQ(dragOnce(files, dropRow->rect.center()), u"dropped: copy"_s);
    EXPECT_TRUE(desktop.waitFor({mainTitle, u"list item"_s, exactly(u"Extra.mp4"_s)}))
        << session->saveScreenshot(u"QueueProgram.no-favorite"_s).toStdString();
    session->saveScreenshot(u"QueueProgram.favorite-dropped-while-playing"_s);

    // And one onto Queue: queued.
    const std::optional<AccessibleControl> queueRow = desktop.waitFor({mainTitle, u"list item"_s, exactly(u"Queue"_s)});
    ASSERT_TRUE(queueRow);
    EXPECT_EQ(dragOnce(files, queueRow->rect.center()), u"dropped: copy"_s);
    EXPECT_TRUE(waitForSavedQueue({u"Extra.mp4"_s})) << savedQueue().join(u", "_s).toStdString();
    session->saveScreenshot(u"QueueProgram.queued-while-playing"_s);
    EXPECT_EQ(tv.violations(), QStringList());
}

} // namespace
} // namespace corvane::test
