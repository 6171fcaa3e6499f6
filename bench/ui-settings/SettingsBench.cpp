// Times opening the Settings window on the real model: from making the window (its four panes,
// the maker framework's settings pane included) to its first paint, beside a plain QDialog
// with a tab widget of four empty tabs shown the same way. Each run makes a new window, as
// opening Settings after closing it does. Prints figures; never fails.
//
//   bench_ui_settings [runs]
#include "bench/BenchHome.h"
#include "bench/BenchTiming.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/settings/SettingsWindow.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QDialog>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace corvane;

namespace {

// Notes the first paint of the watched window.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

// Milliseconds from calling `make` to the first paint of the window it returns, shown.
template <typename Make>
double openToFirstPaint(Make make)
{
    FirstPaint paint;
    const auto start = bench::Clock::now();
    std::unique_ptr<QWidget> window = make();
    window->installEventFilter(&paint);
    window->show();
    while (!paint.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double elapsed = bench::millisecondsSince(start);
    window.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return elapsed;
}

void report(const char* what, std::vector<double> times)
{
    const bench::Summary s = bench::summarize(std::move(times));
    std::printf("%-48s median %7.2f ms   p95 %7.2f ms   mean %7.2f ms\n", what, s.median, s.p95, s.mean);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;
    bench::usePrivateHome(home);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;

    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no Secret Service in the bench");
    };
    AppModel model(environment);
    QCoreApplication::processEvents();

    std::vector<double> settings, plain;
    // The first opening (fonts, icons and styles loaded) is reported on its own.
    const double first = openToFirstPaint([&] { return std::make_unique<ui::SettingsWindow>(model, [](const QString&) {}); });
    for (int i = 0; i < runs; ++i) {
        settings.push_back(openToFirstPaint([&] { return std::make_unique<ui::SettingsWindow>(model, [](const QString&) {}); }));
        plain.push_back(openToFirstPaint([] {
            auto dialog = std::make_unique<QDialog>();
            dialog->setFixedSize(ui::SettingsWindow::width, ui::SettingsWindow::height);
            auto* layout = new QVBoxLayout(dialog.get());
            auto* tabs = new QTabWidget;
            for (const char* title : {"General", "Sharing", "Storage", "Updates"})
                tabs->addTab(new QWidget, QString::fromLatin1(title));
            layout->addWidget(tabs);
            return dialog;
        }));
    }

    std::printf("Settings opened to its first paint (offscreen), %d runs; the first opening took %.2f ms\n", runs, first);
    report("Settings window (four panes on the model)", settings);
    report("plain QDialog with four empty tabs", plain);
    return 0;
}
