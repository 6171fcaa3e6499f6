// The main window's library table over a shared folder of 10,000 files (the real model and
// library, in a private home): the model's reset, each sort, a search keystroke, select-all
// and a scrolling paint, each timed from the action to the painted table; then the resident
// memory. Beside it, in a process of its own, a plain QTableView over a QStandardItemModel of
// the same rows doing the same (sorting by the view, searching through a filter proxy).
// Aims: 100 ms per action, 16 ms per paint, 120 MB. Prints figures; never fails.
//
//   bench_ui_table [files]        both, side by side
#include "bench/BenchTiming.h"

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvane;

namespace {

constexpr int rounds = 7;

struct Figure {
    std::string label;
    double median = 0, p95 = 0;
};

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Times `work` followed by the event loop's turn and a synchronous paint of `view`.
Figure timed(const std::string& label, QAbstractItemView* view, const std::function<void(int)>& work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = bench::Clock::now();
        work(i);
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        times.push_back(bench::millisecondsSince(start));
        settle();
    }
    const bench::Summary s = bench::summarize(times);
    return {label, s.median, s.p95};
}

// The folder's names: episodes, songs, photos and notes, numbered.
void makeFolder(const QString& folder, int files)
{
    const char* kinds[] = {"Episode %1.mkv", "Song %1.mp3", "Photo %1.jpg", "Talk %1.m4a", "Clip %1.mp4"};
    QDir().mkpath(folder);
    for (int i = 0; i < files; ++i) {
        QFile file(folder + u'/' + QString::fromLatin1(kinds[i % 5]).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the bench folder");
        file.write(QByteArray(i % 7, 'x'));
    }
}

template <typename T>
T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

std::vector<Figure> benchCorvane(const QString& base, const QString& folder)
{
    qputenv("HOME", base.toUtf8());
    qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (base + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/.cache")).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no Secret Service in the bench");
    };
    AppModel model(environment);
    // The store publishes on this thread before its future finishes: wait in the event loop.
    QFuture<void> loaded = model.sourceAccess().load();
    while (!loaded.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QFuture<QList<SourceBookmark>> added = model.sourceAccess().add({QUrl::fromLocalFile(folder)}, false);
    while (!added.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const QString id = added.result().constFirst().id;
    model.setFolders({FolderLocation{id, id, QStringLiteral("Bench")}});
    wait(model.refreshLibrary());

    ui::MainWindow window(model, {});
    window.resize(1160, 800);
    window.show();
    settle();
    ui::LibraryTable* table = window.libraryTable();
    std::printf("corvane: %lld rows in the table\n", (long long)table->model()->rowCount());
    const QList<LibraryRow> rows = model.rows();

    std::vector<Figure> figures;
    figures.push_back(timed("model reset (rows assigned anew)", table, [&](int i) {
        QList<LibraryRow> copy = rows;
        copy[i].name += QLatin1Char(' '); // a different list, as a reload gives
        model.setRows(copy);
    }));
    model.setRows(rows);
    settle();
    const QList<std::pair<std::string, QList<RowComparator>>> sorts = {
        {"sort Name descending", {{RowComparator::Key::name, false}}},
        {"sort Kind ascending", {{RowComparator::Key::kind, true}, {RowComparator::Key::name, true}}},
        {"sort Name ascending", {{RowComparator::Key::name, true}}},
    };
    for (const auto& [label, order] : sorts) {
        figures.push_back(timed(label, table, [&](int i) {
            // Alternate with another order so every round really sorts.
            model.setSortOrder(i % 2 ? QList<RowComparator>{{RowComparator::Key::size, true}} : order);
        }));
    }
    model.setSortOrder({RowComparator{}});
    settle();
    figures.push_back(timed("search keystroke (\"Episode 0001\" one key more)", table, [&](int i) {
        const QString text = QStringLiteral("Episode 0001");
        model.setSearchText(text.left(8 + i % 5));
    }));
    model.setSearchText({});
    settle();
    figures.push_back(timed("select all (Ctrl+A), then none", table, [&](int i) {
        if (i % 2 == 0)
            table->selectAll();
        else
            model.setSelectedIDs({});
    }));
    std::vector<double> paints;
    QScrollBar* bar = table->verticalScrollBar();
    for (int i = 0; i < 40; ++i) {
        bar->setValue((i * bar->pageStep()) % qMax(1, bar->maximum()));
        const auto start = bench::Clock::now();
        table->viewport()->repaint();
        paints.push_back(bench::millisecondsSince(start));
    }
    const bench::Summary p = bench::summarize(paints);
    figures.push_back({"scrolling paint (one page on)", p.median, p.p95});
    figures.push_back({"resident memory (MB)", residentKiB() / 1024.0, residentKiB() / 1024.0});
    return figures;
}

std::vector<Figure> benchFloor(const QString& folder)
{
    // The plain table: the proxy filters by name and the view sorts through it.
    auto items = std::make_unique<QStandardItemModel>();
    QSortFilterProxyModel proxy;
    proxy.setFilterKeyColumn(0);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QTableView view;
    view.setModel(&proxy);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setAlternatingRowColors(true);
    view.verticalHeader()->hide();
    view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view.resize(655, 560);
    view.show();

    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    // A reload: a new item model filled apart from the view, then put in place.
    const auto fill = [&](int variant) {
        auto fresh = std::make_unique<QStandardItemModel>(int(entries.size()), 4);
        fresh->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Kind"), QStringLiteral("Size"), QStringLiteral("Access")});
        for (int i = 0; i < entries.size(); ++i) {
            const QFileInfo& entry = entries.at(i);
            fresh->setItem(i, 0, new QStandardItem(entry.fileName() + (i == variant ? QStringLiteral(" ") : QString())));
            fresh->setItem(i, 1, new QStandardItem(entry.suffix()));
            fresh->setItem(i, 2, new QStandardItem(QString::number(entry.size()) + QStringLiteral(" bytes")));
            fresh->setItem(i, 3, new QStandardItem(QStringLiteral("Ready")));
        }
        proxy.setSourceModel(fresh.get());
        items = std::move(fresh);
    };
    fill(-1);
    settle();
    std::printf("floor: %d rows in the table\n", proxy.rowCount());

    std::vector<Figure> figures;
    figures.push_back(timed("model reset (rows assigned anew)", &view, [&](int i) { fill(i); }));
    figures.push_back(timed("sort Name descending", &view, [&](int i) { view.sortByColumn(i % 2 ? 2 : 0, i % 2 ? Qt::AscendingOrder : Qt::DescendingOrder); }));
    figures.push_back(timed("sort Kind ascending", &view, [&](int i) { view.sortByColumn(i % 2 ? 2 : 1, Qt::AscendingOrder); }));
    figures.push_back(timed("sort Name ascending", &view, [&](int i) { view.sortByColumn(i % 2 ? 2 : 0, Qt::AscendingOrder); }));
    figures.push_back(timed("search keystroke (\"Episode 0001\" one key more)", &view, [&](int i) {
        proxy.setFilterFixedString(QStringLiteral("Episode 0001").left(8 + i % 5));
    }));
    proxy.setFilterFixedString({});
    settle();
    figures.push_back(timed("select all (Ctrl+A), then none", &view, [&](int i) {
        if (i % 2 == 0)
            view.selectAll();
        else
            view.clearSelection();
    }));
    std::vector<double> paints;
    QScrollBar* bar = view.verticalScrollBar();
    for (int i = 0; i < 40; ++i) {
        bar->setValue((i * bar->pageStep()) % qMax(1, bar->maximum()));
        const auto start = bench::Clock::now();
        view.viewport()->repaint();
        paints.push_back(bench::millisecondsSince(start));
    }
    const bench::Summary p = bench::summarize(paints);
    figures.push_back({"scrolling paint (one page on)", p.median, p.p95});
    figures.push_back({"resident memory (MB)", residentKiB() / 1024.0, residentKiB() / 1024.0});
    return figures;
}

void print(const std::vector<Figure>& figures)
{
    for (const Figure& f : figures)
        std::printf("%s\t%.2f\t%.2f\n", f.label.c_str(), f.median, f.p95);
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // A side's own run: `--side corvane|floor <base>`, figures as tab-separated lines.
    if (arguments.size() >= 4 && arguments.at(1) == QStringLiteral("--side")) {
        const QString base = arguments.at(3);
        const QString folder = base + QStringLiteral("/Bench");
        print(arguments.at(2) == QStringLiteral("floor") ? benchFloor(folder) : benchCorvane(base, folder));
        return 0;
    }

    const int files = arguments.size() > 1 ? arguments.at(1).toInt() : 10000;
    QTemporaryDir base;
    makeFolder(base.path() + QStringLiteral("/Bench"), files);
    std::printf("library table, a folder of %d files (%d rounds each; ms, paint and actions include the paint)\n", files, rounds);
    std::map<std::string, std::pair<Figure, Figure>> table;
    std::vector<std::string> order;
    for (const QString side : {QStringLiteral("corvane"), QStringLiteral("floor")}) {
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--side"), side, base.path()});
        run.waitForFinished(-1);
        for (const QByteArray& line : run.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() != 3) {
                if (!line.isEmpty())
                    std::printf("%s\n", line.constData());
                continue;
            }
            const std::string label = parts[0].toStdString();
            Figure figure{label, parts[1].toDouble(), parts[2].toDouble()};
            if (!table.count(label))
                order.push_back(label);
            (side == QStringLiteral("floor") ? table[label].second : table[label].first) = figure;
        }
    }
    std::printf("%-50s %22s %22s\n", "", "corvane median / p95", "plain view median / p95");
    for (const std::string& label : order) {
        const auto& [ours, floor] = table[label];
        std::printf("%-50s %10.2f / %9.2f %10.2f / %9.2f\n", label.c_str(), ours.median, ours.p95, floor.median, floor.p95);
    }
    std::printf("aims: 100 ms per action, 16 ms per paint, 120 MB resident\n");
    return 0;
}
