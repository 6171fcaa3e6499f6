// The sidebar and the queue as a user meets them in the whole program on an X display (run in
// the network rig's server host, so sharing stays inside the rig): files dragged from another
// program onto Queue are queued, Add to Queue in the library table shows the queue with the
// new row and All Shared Items brings the library back, and a drag of the favorites' type
// from another program is refused. The pointer and keys are XTEST input from xdotool; rows
// are found on the screen by the selection colour; the saved queue is read from the program's
// property list.
#include "Corvane/app/tests/ProgramOnDisplay.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TemporaryFolder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;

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

    // Presses in the helper window, moves in steps to `to` and releases there, as a hand does.
    void dragFromHelper(QPoint to)
    {
        const QPoint from(1300 + 100, 750 + 75);
        session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(from.x()), QString::number(from.y())});
        session->xdotool({u"mousedown"_s, u"1"_s});
        for (int step = 1; step <= 12; ++step) {
            const QPoint at = from + (to - from) * step / 12;
            session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(at.x()), QString::number(at.y())});
            QThread::msleep(60);
        }
        // A last small move over the target lets it answer before the release.
        session->xdotool({u"mousemove"_s, u"--sync"_s, QString::number(to.x() + 2), QString::number(to.y())});
        QThread::msleep(300);
        session->xdotool({u"mouseup"_s, u"1"_s});
    }
    // Drags files from the helper onto `to` until `landed` holds, and gives the helper's answer
    // to the first drag. Under load the helper can end a drag whose drop never reached the
    // program and still report the target's last answer ("copy"), so a drag that changes
    // nothing within 15 s is made again, as a person would. A second drop cannot add twice:
    // while the first one is being added the program is busy or asking about the movie's
    // folder, and turns drags away.
    QString dragUntil(QProcess* source, QPoint to, const std::function<bool()>& landed)
    {
        QString first;
        for (int attempt = 0; attempt < 3; ++attempt) {
            dragFromHelper(to);
            const QString line = waitForLine(source);
            if (attempt == 0)
                first = line;
            if (waitFor(landed, std::chrono::seconds(15)))
                break;
        }
        return first;
    }
    static QString waitForLine(QProcess* process)
    {
        QString all;
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        while (!deadline.hasExpired() && !all.contains(u'\n')) {
            process->waitForReadyRead(200);
            all += QString::fromUtf8(process->readAllStandardOutput());
        }
        return all.trimmed();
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
    dragFromHelper(queueRow());
    EXPECT_EQ(waitForLine(foreign), u"dropped: ignore"_s);
    EXPECT_TRUE(savedQueue().isEmpty());
    EXPECT_TRUE(selected(libraryRow)); // the queue was not shown
    foreign->kill();

    // A file manager's drag of two files onto Queue: accepted, queued in order, the queue shown.
    QProcess* files = helper(u"File Source"_s, {u"--urls"_s, url(u"Clips/One.mp4"_s), url(u"Clips/Two.mp4"_s)});
    EXPECT_EQ(dragUntil(files, queueRow(), [&] { return !savedQueue().isEmpty(); }), u"dropped: copy"_s);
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
    const auto offered = [&] { return session->waitForWindow(offerTitle, std::chrono::milliseconds(0)).has_value(); };
    EXPECT_EQ(dragUntil(files, libraryRow, offered), u"dropped: copy"_s);
    files->kill();
    const std::optional<quint32> offer = session->waitForWindow(offerTitle);
    ASSERT_TRUE(offer);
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

} // namespace
} // namespace corvane::test
