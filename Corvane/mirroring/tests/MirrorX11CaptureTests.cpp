// The X11 backend on a private Xvfb display with openbox: what it lists, and the pictures it
// captures of a window (the clock window) with and without the pointer, and how a window's
// capture ends when it is minimized or closed.

#include "Corvane/mirroring/MirrorCaptureError.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/mirroring/tests/MirrorCaptureTesting.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/xvfb/ClockCode.h"
#include "tests/support/xvfb/XvfbSession.h"

#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// The luma plane of an NV12 frame as a grey picture (a copy).
inline QImage lumaImage(const MirrorVideoFrame& frame)
{
    if (!frame.hasImage())
        return {};
    return QImage(reinterpret_cast<const uchar*>(frame.planes.constData()), frame.width, frame.height, frame.stride,
                  QImage::Format_Grayscale8)
        .copy();
}


class MirrorX11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_session.isUp()) << m_session.error().toStdString(); }

    // A clock window of that title and size, mapped and managed.
    quint32 clockWindow(const QString& title, const QString& size = u"640x360"_s)
    {
        QProcess* process = m_session.start(QStringLiteral(CORVANE_CLOCK_WINDOW),
                                            {u"--title"_s, title, u"--size"_s, size, u"--class"_s, u"clockapp"_s});
        const auto window = m_session.waitForWindow(QRegularExpression::escape(title) + u"$"_s);
        EXPECT_TRUE(window) << process->readAllStandardError().toStdString();
        m_processes[title] = process;
        return window.value_or(0);
    }

    MirrorSource find(const QList<MirrorSource>& sources, const QString& suffix)
    {
        for (const MirrorSource& source : sources)
            if (source.title.endsWith(suffix))
                return source;
        ADD_FAILURE() << "no source ends with " << suffix.toStdString();
        return {};
    }

    XvfbSession m_session;
    std::shared_ptr<X11MirrorCapture> m_backend = std::make_shared<X11MirrorCapture>(m_session.display());
    std::map<QString, QProcess*> m_processes;
};

TEST_F(MirrorX11CaptureTest, ListsTheDisplayAndTheManagedWindows)
{
    clockWindow(u"Win 10"_s);
    clockWindow(u"Win 2"_s);
    clockWindow(u"Tiny"_s, u"80x80"_s);
    // A window with only the old-style title (WM_NAME, no _NET_WM_NAME).
    m_session.start(u"xmessage"_s, {u"-title"_s, u"Old Style"_s, u"-geometry"_s, u"300x200"_s, u"An old window"_s});
    ASSERT_TRUE(m_session.waitForWindow(u"Old Style$"_s));
    const quint32 minimized = clockWindow(u"Minimized"_s);
    ASSERT_TRUE(m_session.xdotool({u"windowminimize"_s, u"--sync"_s, QString::number(minimized)}).ok());

    // The window manager marks the minimized window hidden a moment after it is unmapped.
    const QStringList expected {u"clockapp – Win 2"_s, u"clockapp – Win 10"_s, u"Xmessage – Old Style"_s};
    QList<MirrorSource> sources;
    QStringList windows;
    pumpUntil([&] {
        sources = waitRethrowing(MirrorSource::available(m_backend));
        windows.clear();
        for (const MirrorSource& source : sources.mid(1))
            windows.append(source.title);
        return windows == expected;
    }, 10s);
    ASSERT_FALSE(sources.isEmpty());
    EXPECT_EQ(sources[0].kind, MirrorSource::Kind::display);
    // Xvfb's one monitor carries no model name; it is called by its output's name, as the
    // desktop's own display settings call it.
    EXPECT_EQ(sources[0].title, u"screen"_s);
    EXPECT_TRUE(QRegularExpression(u"^display-\\d+$"_s).match(sources[0].id).hasMatch()) << sources[0].id;
    EXPECT_EQ(sources[0].geometry, QRect(0, 0, 1280, 800));
    for (const MirrorSource& source : sources.mid(1))
        EXPECT_EQ(source.kind, MirrorSource::Kind::window);
    // Qt names the application by the window class given; openbox lists no window of its own;
    // the tiny and the minimized windows are left out.
    EXPECT_EQ(windows, expected);
    EXPECT_EQ(m_backend->pixelSize(find(sources, u"Win 2"_s)), QSizeF(640, 360));

    // A display that cannot be opened fails the listing with the backend's sentence.
    try {
        waitRethrowing(MirrorSource::available(std::make_shared<X11MirrorCapture>(u":999"_s)));
        ADD_FAILURE() << "listed on a display that does not exist";
    } catch (const MirrorCaptureError& error) {
        EXPECT_EQ(error.message(), X11MirrorCapture::displayUnavailableText);
    }
}

TEST_F(MirrorX11CaptureTest, CapturesAWindowWithThePointerOnlyWhenAsked)
{
    const quint32 window = clockWindow(u"Clock"_s);
    const QList<MirrorSource> sources = waitRethrowing(MirrorSource::available(m_backend));
    const MirrorSource clock = find(sources, u"Clock"_s);
    // The pointer rests on a square of the clock code that stays black: one of its eight top
    // bits (each lasts at least 2^24 ms, four and a half hours) that is 0 now.
    const quint32 now = clockwindow::nowMilliseconds();
    int square = 0;
    while (square < 8 && ((now >> (clockwindow::bits - 1 - square)) & 1))
        ++square;
    ASSERT_LT(square, 8);
    const int left = square * clockwindow::blockSize;
    ASSERT_TRUE(m_session
                    .xdotool({u"mousemove"_s, u"--window"_s, QString::number(window), QString::number(left + 4),
                              u"4"_s})
                    .ok());

    // The brightest luma in that square, over a few frames.
    auto brightestInSquare = [&](bool cursor) {
        MirrorStreamConfiguration configuration;
        configuration.width = 640;
        configuration.height = 360;
        configuration.fps = 15;
        configuration.cursor = cursor;
        configuration.audio = false;
        CollectedFrames frames;
        const auto stream = m_backend->createStream(clock, configuration, frames.output());
        stream->start();
        EXPECT_TRUE(pumpUntil([&] { return frames.count(MirrorFrameStatus::complete) >= 3; }, 20s));
        stream->stop();
        const std::optional<MirrorVideoFrame> frame = frames.latestPicture();
        if (!frame)
            return -1;
        const QImage luma = lumaImage(*frame);
        // The clock code reads back as a recent time (the pointer, when drawn, hides a bit).
        const std::optional<quint32> drawn = clockwindow::read(luma);
        EXPECT_TRUE(drawn);
        if (drawn && !cursor) {
            EXPECT_LT(clockwindow::nowMilliseconds() - *drawn, 10000u);
        }
        EXPECT_LE(frame->time, std::chrono::steady_clock::now().time_since_epoch().count());
        int brightest = 0;
        for (int y = 2; y < clockwindow::blockSize - 2; ++y)
            for (int x = left + 2; x < left + clockwindow::blockSize - 2; ++x)
                brightest = std::max(brightest, qGray(luma.pixel(x, y)));
        return brightest;
    };
    EXPECT_LT(brightestInSquare(false), 40) << "no pointer drawn unless asked";
    EXPECT_GT(brightestInSquare(true), 120) << "the pointer is drawn when asked";
}

TEST_F(MirrorX11CaptureTest, AMinimizedWindowIsBlankAndAClosedOneStopsTheCapture)
{
    const quint32 minimized = clockWindow(u"Going down"_s);
    clockWindow(u"Going away"_s);
    const QList<MirrorSource> sources = waitRethrowing(MirrorSource::available(m_backend));
    MirrorStreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    configuration.fps = 15;
    configuration.audio = false;

    CollectedFrames first;
    const auto down = m_backend->createStream(find(sources, u"Going down"_s), configuration, first.output());
    down->start();
    ASSERT_TRUE(pumpUntil([&] { return first.count(MirrorFrameStatus::complete) >= 1; }, 20s));
    ASSERT_TRUE(m_session.xdotool({u"windowminimize"_s, u"--sync"_s, QString::number(minimized)}).ok());
    EXPECT_TRUE(pumpUntil([&] { return first.count(MirrorFrameStatus::blank) == 1; }, 20s));
    down->stop();

    CollectedFrames second;
    const auto away = m_backend->createStream(find(sources, u"Going away"_s), configuration, second.output());
    away->start();
    ASSERT_TRUE(pumpUntil([&] { return second.count(MirrorFrameStatus::complete) >= 1; }, 20s));
    m_processes[u"Going away"_s]->kill();
    EXPECT_TRUE(pumpUntil([&] { return second.count(MirrorFrameStatus::stopped) == 1; }, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(second.count(MirrorFrameStatus::stopped), 1) << "a stopped capture reports it once";
    away->stop();
}

} // namespace
} // namespace corvane::test
