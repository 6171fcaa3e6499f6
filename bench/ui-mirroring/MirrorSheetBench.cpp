// The screen-mirroring sheet on a private X display (Xvfb with openbox) holding 100 helper
// windows and the clock window: one refresh of the sheet (a new sheet, shown, until its source
// picker lists everything) beside the capture's listing alone; then the X11 capture's frame
// timer at 30 fps, its intervals measured from the frames' capture times, while the sheet is
// closed and while it refreshes every 3 s, with how late the GUI thread's own 5 ms timer ran.
// Prints figures; never fails on a number.
//
// bench_ui_mirroring [--runs N] [--seconds S]
#include "bench/BenchHome.h"
#include "bench/BenchTiming.h"

#include "Corvane/mirroring/MirrorCaptureBackend.h"
#include "Corvane/mirroring/MirrorSource.h"
#include "Corvane/mirroring/X11MirrorCapture.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/mirroring/ScreenMirrorView.h"

#include "tests/support/xvfb/XvfbSession.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace corvane;
using namespace std::chrono_literals;

namespace {

constexpr int helperCount = 100;

QByteArray option(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == name)
            return argv[i + 1];
    return fallback;
}

// 100 ordinary top-level windows with a title and an application class, made by one X client.
class HelperWindows {
public:
    explicit HelperWindows(const QString& display) : m_x(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {}
    ~HelperWindows() { xcb_disconnect(m_x); }
    bool open()
    {
        if (xcb_connection_has_error(m_x))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        const QByteArray wmClass = QByteArray("helper") + '\0' + "Helper" + '\0';
        for (int i = 0; i < helperCount; ++i) {
            const xcb_window_t window = xcb_generate_id(m_x);
            const uint32_t values[] = {screen->white_pixel};
            xcb_create_window(m_x, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(i % 10 * 100), int16_t(i / 10 * 70),
                              220, 160, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
            const QByteArray title = "Helper " + QByteArray::number(i + 1);
            xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                uint32_t(title.size()), title.constData());
            xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(wmClass.size()), wmClass.constData());
            xcb_map_window(m_x, window);
        }
        return xcb_flush(m_x) > 0;
    }

private:
    xcb_connection_t* m_x;
};

QList<MirrorSource> listed(const std::shared_ptr<MirrorCaptureBackend>& backend)
{
    return QCoro::waitFor(MirrorSource::available(backend));
}

// How far each interval between two captured frames is from the timer's period.
void printJitter(const char* what, const std::vector<qint64>& times, double periodMs)
{
    std::vector<double> deviations;
    for (std::size_t i = 1; i < times.size(); ++i)
        deviations.push_back(std::abs(double(times[i] - times[i - 1]) / 1e6 - periodMs));
    if (deviations.empty()) {
        std::printf("%-40s no frames\n", what);
        return;
    }
    std::sort(deviations.begin(), deviations.end());
    const auto at = [&](double q) { return deviations[std::min(deviations.size() - 1, std::size_t(q * double(deviations.size())))]; };
    std::printf("%-40s |interval - %.1f ms|: median %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu intervals)\n", what,
                periodMs, at(0.5), at(0.99), deviations.back(), deviations.size());
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    bench::usePrivateHome(scratch);
    QApplication app(argc, argv);
    const int runs = std::max(3, option(argc, argv, "--runs", "15").toInt());
    const int seconds = std::max(3, option(argc, argv, "--seconds", "15").toInt());

    test::XvfbSession xvfb;
    if (!xvfb.isUp()) {
        std::printf("skipped: %s\n", qPrintable(xvfb.error()));
        return 0;
    }
    // The clock window, above the helpers, keeps the screen changing, as a mirrored video would.
    HelperWindows helpers(xvfb.display());
    const bool opened = helpers.open();
    xvfb.start(QStringLiteral(CORVANE_CLOCK_WINDOW), {u"--title"_qs, u"Clock"_qs, u"--size"_qs, u"640x360"_qs, u"--fps"_qs, u"30"_qs});
    if (!opened || !xvfb.waitForWindow(u"Clock$"_qs)) {
        std::printf("skipped: the helper windows did not open\n");
        return 0;
    }
    const auto backend = std::make_shared<X11MirrorCapture>(xvfb.display());
    QElapsedTimer waited;
    waited.start();
    qsizetype count = 0;
    while ((count = listed(backend).size()) < helperCount + 2 && waited.elapsed() < 30000)
        QThread::msleep(100);
    std::printf("sources listed: %lld (1 display, the clock window and %d helpers)\n\n", qlonglong(count), helperCount);

    // The capture's listing alone.
    std::vector<double> listing;
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        listed(backend);
        listing.push_back(bench::millisecondsSince(start));
    }
    bench::printTimings("listing alone (MirrorSource::available)", listing, 44);

    // One refresh through the sheet: made, shown, listed and drawn.
    AppModel::Environment environment;
    environment.mirrorBackend = backend;
    AppModel model(environment);
    model.setIsSharing(true);
    const ui::ScreenMirrorView::StartMirroring noStart = [](MirrorSource, MirrorOptions, bool) -> QCoro::Task<void> { co_return; };
    std::vector<double> refresh;
    for (int i = 0; i < runs; ++i) {
        const auto start = bench::Clock::now();
        auto sheet = std::make_unique<ui::ScreenMirrorView>(model, model.remote(), noStart);
        sheet->show();
        auto* picker = sheet->findChild<QComboBox*>(u"sourcePicker"_qs);
        while (picker->count() < count + 1)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        sheet->repaint();
        refresh.push_back(bench::millisecondsSince(start));
        sheet.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    bench::printTimings("one sheet refresh, shown (first listing)", refresh, 44);
    std::printf("\n");

    // The capture's frame timer, the sheet closed and then refreshing.
    const QList<MirrorSource> sources = listed(backend);
    const MirrorSource display = sources.first();
    MirrorStreamConfiguration configuration;
    configuration.width = 1280;
    configuration.height = 800;
    configuration.fps = 30;
    configuration.audio = false;
    std::mutex mutex;
    std::vector<qint64> times;
    int pictures = 0;
    bool recording = false;
    MirrorCaptureOutput output;
    output.frame = [&](MirrorVideoFrame frame) {
        std::lock_guard lock(mutex);
        // Every delivery marks a tick of the timer: a picture, or the status of a still screen.
        if (recording) {
            times.push_back(frame.time);
            pictures += frame.hasImage() ? 1 : 0;
        }
    };
    output.audio = [](MirrorAudioBlock) {};
    output.stopped = [](const QString& description) { std::printf("capture stopped: %s\n", qPrintable(description)); };
    std::unique_ptr<MirrorCaptureStream> stream = backend->createStream(display, configuration, output);
    stream->start();
    const auto measure = [&](const char* what) {
        {
            std::lock_guard lock(mutex);
            times.clear();
            pictures = 0;
            recording = true;
        }
        // The GUI thread's own lateness: a 5 ms precise timer's longest wait beyond its period.
        QElapsedTimer phase;
        phase.start();
        qint64 last = phase.nsecsElapsed();
        double longestLate = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            const qint64 now = phase.nsecsElapsed();
            longestLate = std::max(longestLate, double(now - last) / 1e6 - 5.0);
            last = now;
        });
        beat.start(5);
        while (phase.elapsed() < seconds * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        beat.stop();
        std::vector<qint64> taken;
        {
            std::lock_guard lock(mutex);
            recording = false;
            taken.swap(times);
        }
        printJitter(what, taken, 1000.0 / configuration.fps);
        std::printf("%-40s %d of %zu deliveries were pictures; GUI thread at most %.1f ms late\n", "", pictures,
                    taken.size(), longestLate);
    };
    measure("capture timer, sheet closed");
    {
        ui::ScreenMirrorView sheet(model, model.remote(), noStart);
        sheet.show();
        measure("capture timer, sheet refreshing every 3 s");
    }
    measure("capture timer, sheet closed again");
    stream->stop();
    return 0;
}
