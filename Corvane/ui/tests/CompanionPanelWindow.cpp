// A helper for the quit test on an X display: the program as `corvane` runs it (the
// application object, its quit handshake and the real open panel), with a movie saved as a
// source of its own before it starts. Once the library is up it selects the movie and asks
// for its folder; when the companion panel is on the screen it prints "panel". It exits with
// the application's exit code.
//
//   companion-panel-window --movie <file>

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/FileDialogPanel.h"
#include "Corvane/vlc/VlcRemote.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <stdexcept>

using namespace corvane;

namespace {

std::unique_ptr<AppModel> makeModel()
{
    AppModel::Environment environment;
    environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
        throw std::runtime_error("no keychain here");
    };
    return std::make_unique<AppModel>(std::move(environment));
}

template <typename T>
T settle(QFuture<T> future)
{
    return QCoro::waitFor([](QFuture<T> f) -> QCoro::Task<T> { co_return co_await f; }(std::move(future)));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    const qsizetype at = arguments.indexOf(QStringLiteral("--movie"));
    if (at < 0 || at + 1 >= arguments.size())
        return 2;
    QString movieID;
    {
        const std::unique_ptr<AppModel> saver = makeModel();
        settle(saver->sourceAccess().load());
        const QList<SourceBookmark> added =
            settle(saver->sourceAccess().add({QUrl::fromLocalFile(arguments.at(at + 1))}, false));
        if (added.size() != 1)
            return 2;
        movieID = added.constFirst().id;
    }
    ui::CorvaneApp corvane(makeModel());
    AppModel& model = corvane.model();
    model.openPanelHandler = &ui::FileDialogPanel::chooseForModel;
    QObject::connect(&corvane, &ui::CorvaneApp::finished, &application, &QApplication::exit, Qt::QueuedConnection);
    corvane.openWindow(QStringLiteral("main"));

    // Once start-up has listed the movie: select it and ask for its folder.
    bool asked = false;
    bool told = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!asked) {
            if (model.isBusy() || model.rows().isEmpty())
                return;
            model.setSelectedIDs({movieID});
            if (!model.canAllowCompanionFolder())
                return;
            asked = true;
            // Not awaited: the operation holds the gate while its panel is open.
            [](AppModel* model) -> QCoro::Task<void> { co_await model->allowCompanionFolder(); }(&model);
            return;
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* panel = qobject_cast<QFileDialog*>(widget);
            if (!told && panel && panel->isVisible() && panel->windowHandle() && panel->windowHandle()->isExposed()) {
                told = true;
                std::printf("panel\n");
                std::fflush(stdout);
            }
        }
    });
    poll.start(50);
    return QApplication::exec();
}
