// A drag reorder in the queue panel of the main window over a queue of 1,000 files (the real
// model and library, in a private home): from the drop on the list to the queue saved (the
// document written by the saved-state writer), and to the list repainted. Beside it a plain
// QListView over a QStringListModel of the same names taking the same drop, its list written
// to a file, and repainted. Aim: under 50 ms from the drop to saved. Prints figures; never
// fails on a number.
//
//   bench_ui_queue [rounds]
#include "bench/BenchHome.h"
#include "bench/BenchTiming.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/playback/PlaybackLibraryView.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListView>
#include <QMimeData>
#include <QSaveFile>
#include <QStringListModel>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace corvane;

namespace {

constexpr int queueLength = 1000;

QString episode(int i)
{
    return QStringLiteral("A Long Running Series - S01E%1 - The Episode Title.mkv").arg(i, 4, 10, QLatin1Char('0'));
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// A drop of `data` on `viewport` at `at`, as the drag's last move and release deliver it.
bool drop(QWidget* viewport, QPoint at, QMimeData* data)
{
    QDragEnterEvent enter(at, Qt::MoveAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(at, Qt::MoveAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &move);
    QDropEvent released(at, Qt::MoveAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(viewport, &released);
    return released.isAccepted();
}

// The first row dragged below the tenth, then the tenth back above the first, alternately.
QPoint target(QAbstractItemView* view, int round)
{
    const QRect row = view->visualRect(view->model()->index(round % 2 == 0 ? 10 : 0, 0));
    return round % 2 == 0 ? QPoint(row.center().x(), row.bottom() - 2) : QPoint(row.center().x(), row.top() + 2);
}
int dragged(int round)
{
    return round % 2 == 0 ? 0 : 10;
}

void report(const char* label, const std::vector<double>& values)
{
    const bench::Summary s = bench::summarize(values);
    std::printf("  %-44s median %7.2f ms   p95 %7.2f ms   (%zu rounds)\n", label, s.median, s.p95, values.size());
}

void benchCorvane(const QTemporaryDir& scratch, const QString& folder, int rounds)
{
    bench::usePrivateHome(scratch);
    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no Secret Service in the bench");
    };
    AppModel model(environment);
    QFuture<void> loaded = model.sourceAccess().load();
    while (!loaded.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The folder dropped on the queue: its 1,000 files are queued.
    QCoro::waitFor(model.addDroppedItems({MediaDropItem::file(QUrl::fromLocalFile(folder))}, MediaDropTarget::queue));
    if (model.queueRows().size() != queueLength) {
        std::printf("corvane: the queue did not come up (%lld rows)\n", qlonglong(model.queueRows().size()));
        return;
    }
    ui::MainWindow window(model, {});
    window.resize(1160, 800);
    window.show();
    settle();
    auto* view = window.findChild<ui::PlaybackLibraryView*>(QStringLiteral("playbackLibraryView"));
    auto* list = view ? view->findChild<ui::QueueTable*>(QStringLiteral("queueList")) : nullptr;
    if (!list) {
        std::printf("corvane: no queue panel\n");
        return;
    }
    model.drainSavedState();

    std::vector<double> saved, painted;
    for (int round = -2; round < rounds; ++round) {
        const QModelIndex source = list->model()->index(dragged(round), 0);
        std::unique_ptr<QMimeData> data(list->model()->mimeData({source}));
        const QString moved = model.queueRows().at(dragged(round)).id;
        const auto start = bench::Clock::now();
        if (!drop(list->viewport(), target(list, round), data.get()) || model.queueRows().at(dragged(round)).id == moved) {
            std::printf("corvane: the drop did not move the row\n");
            return;
        }
        model.drainSavedState();
        const double toSaved = bench::millisecondsSince(start);
        QCoreApplication::processEvents();
        list->viewport()->repaint();
        const double toPainted = bench::millisecondsSince(start);
        if (round >= 0) {
            saved.push_back(toSaved);
            painted.push_back(toPainted);
        }
        settle();
    }
    std::printf("corvane: the queue panel over %d rows\n", queueLength);
    report("drop to queue saved (aim: under 50 ms)", saved);
    report("drop to list repainted", painted);
}

void benchFloor(const QTemporaryDir& scratch, int rounds)
{
    QStringList names;
    for (int i = 0; i < queueLength; ++i)
        names << episode(i);
    QStringListModel strings(names);
    QListView list;
    list.setModel(&strings);
    list.setDragDropMode(QAbstractItemView::InternalMove);
    list.setDefaultDropAction(Qt::MoveAction);
    list.resize(700, 600);
    list.show();
    settle();
    const QString file = scratch.filePath(QStringLiteral("floor.json"));

    std::vector<double> saved, painted;
    for (int round = -2; round < rounds; ++round) {
        std::unique_ptr<QMimeData> data(strings.mimeData({strings.index(dragged(round), 0)}));
        const int before = strings.rowCount();
        const auto start = bench::Clock::now();
        drop(list.viewport(), target(&list, round), data.get());
        // Without a drag of its own the view inserts the copy; the move removes the original.
        const int original = round % 2 == 0 ? 0 : 11;
        if (strings.rowCount() == before + 1)
            strings.removeRows(original, 1);
        QSaveFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(QJsonDocument(QJsonArray::fromStringList(strings.stringList())).toJson(QJsonDocument::Compact));
        out.commit();
        const double toSaved = bench::millisecondsSince(start);
        QCoreApplication::processEvents();
        list.viewport()->repaint();
        const double toPainted = bench::millisecondsSince(start);
        if (round >= 0) {
            saved.push_back(toSaved);
            painted.push_back(toPainted);
        }
        settle();
    }
    std::printf("floor: a QListView over a QStringListModel of %d names\n", queueLength);
    report("drop to list written to a file", saved);
    report("drop to list repainted", painted);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    QTemporaryDir scratch;
    const QString folder = scratch.filePath(QStringLiteral("Season 01"));
    QDir().mkpath(folder);
    for (int i = 0; i < queueLength; ++i) {
        QFile file(folder + u'/' + episode(i));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    benchCorvane(scratch, folder, rounds);
    benchFloor(scratch, rounds);
    return 0;
}
