// Times the menu bar's update after a model change on the real model: the commands' pass alone
// (every item's title, symbol, presence and enabled state read and set where they differ),
// beside making a plain QMenuBar with the same menus, items, icons and shortcuts anew, as a
// menu bar rebuilt on every change would. The bars are shown in a window. Prints figures;
// never fails.
//
//   bench_ui_menu [runs]
#include "bench/BenchHome.h"
#include "bench/BenchTiming.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/CorvaneCommands.h"
#include "maker-framework/VossikSecurity.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace corvane;

namespace {

void settle()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void report(const char* what, std::vector<double> times)
{
    const bench::Summary s = bench::summarize(std::move(times));
    std::printf("%-56s median %7.1f µs   p95 %7.1f µs   mean %7.1f µs\n", what, s.median, s.p95, s.mean);
}

// A plain bar with copies of the commands' menus: titles, icons, shortcuts, states and
// separators, submenus made again.
void copyMenu(QMenu* from, QMenu* to)
{
    for (QAction* item : from->actions()) {
        if (item->isSeparator()) {
            to->addSeparator();
        } else if (item->menu()) {
            copyMenu(item->menu(), to->addMenu(item->icon(), item->text()));
        } else {
            QAction* copy = to->addAction(item->icon(), item->text());
            copy->setShortcut(item->shortcut());
            copy->setEnabled(item->isEnabled());
            copy->setVisible(item->isVisible());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;
    bench::usePrivateHome(home);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;

    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no Secret Service in the bench");
    };
    AppModel model(environment);
    model.setSharingRequested(true);
    model.setMediaLibraryRequested(true);
    model.setIsSharing(true);
    ui::CorvaneCommands commands(model, [](const QString&) {});
    QMainWindow window;
    QAction quit(QStringLiteral("Quit Corvane"));
    commands.install(window.menuBar(), &quit);
    window.resize(900, 600);
    window.show();
    settle();

    // A change every menu shows: the busy flag turns half the items on or off, and the mirroring
    // flag changes a title and a presence.
    std::vector<double> update, updateWithTurn, rebuild;
    for (int i = 0; i < runs; ++i) {
        model.setIsBusy(i % 2 == 0);
        model.setMirrorStarting(i % 4 == 0);
        auto start = bench::Clock::now();
        commands.render();
        update.push_back(bench::millisecondsSince(start) * 1000.0);
        settle();

        model.setIsBusy(i % 2 != 0);
        start = bench::Clock::now();
        // The pass the change schedules, run by the event loop's turn.
        settle();
        updateWithTurn.push_back(bench::millisecondsSince(start) * 1000.0);

        QMainWindow plain;
        plain.show();
        start = bench::Clock::now();
        auto* bar = new QMenuBar;
        for (QMenu* menu : {commands.fileMenu(), commands.sharingMenu(), commands.playbackMenu(), commands.helpMenu()})
            copyMenu(menu, bar->addMenu(menu->title()));
        plain.setMenuBar(bar);
        rebuild.push_back(bench::millisecondsSince(start) * 1000.0);
        settle();
    }
    model.setIsBusy(false);

    std::printf("The menu bar (File, Sharing, Playback, Help with its submenu) after a model change, %d runs\n", runs);
    report("update in place (the commands' pass)", update);
    report("update in place through the event loop's turn", updateWithTurn);
    report("plain QMenuBar of the same items made anew", rebuild);
    return 0;
}
