// A helper for the clipboard test on an X display: the real model sharing a folder (saved as a
// source before it starts, as an earlier run would have), the main window, and a connection
// check started at once against the VLC address given. When the report is in, it prints
// "ready <x> <y> <hex>": where "Copy Diagnostics" lies on the screen and the report's
// redacted text in hex. It then keeps running, so the clipboard it will own stays readable.
//
//   connection-check-window --share <folder> --address <VLC address>

#include "Corvane/library/SourceAccess.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ClipboardPasteboard.h"
#include "Corvane/ui/shell/MainWindow.h"
#include "Corvane/vlc/VlcRemote.h"
#include "maker-framework/VossikSecurity.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <stdexcept>

using namespace corvane;

namespace {

QString option(const QStringList& arguments, const QString& name)
{
    const qsizetype at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

std::unique_ptr<AppModel> makeModel()
{
    AppModel::Environment environment;
    environment.pasteboard = std::make_shared<ui::ClipboardPasteboard>();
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
    {
        const std::unique_ptr<AppModel> saver = makeModel();
        settle(saver->sourceAccess().load());
        settle(saver->sourceAccess().add({QUrl::fromLocalFile(option(arguments, QStringLiteral("--share")))}, false));
    }
    const std::unique_ptr<AppModel> model = makeModel();
    ui::MainWindow window(*model, {});
    window.resize(1160, 800);
    window.show();
    QCoro::waitFor(model->startup());
    model->remote().editAddress(option(arguments, QStringLiteral("--address")));
    QCoro::waitFor(model->checkConnection());

    // Once the sheet is on the screen, say where its copy button is.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* sheet = window.findChild<QDialog*>(QStringLiteral("connectionCheckSheet"));
        if (!sheet || !sheet->windowHandle() || !sheet->windowHandle()->isExposed() || model->checkingConnection())
            return;
        auto* copy = sheet->findChild<QPushButton*>(QStringLiteral("copyDiagnosticsButton"));
        if (!copy || !copy->isEnabled())
            return;
        poll.stop();
        const QPoint center = copy->mapToGlobal(copy->rect().center());
        std::printf("ready %d %d %s\n", center.x(), center.y(),
                    model->diagnostics()->redactedText().toUtf8().toHex().constData());
        std::fflush(stdout);
    });
    poll.start(100);
    return QApplication::exec();
}
