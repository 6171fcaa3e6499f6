// The program `corvane`: one per user, no arguments.
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/ClipboardPasteboard.h"
#include "Corvane/ui/shell/CorvaneApp.h"
#include "Corvane/ui/shell/SingleInstance.h"
#include "Corvane/ui/shell/TerminationSignals.h"
#include "Corvane/ui/shell/UserInstanceLock.h"
#include "maker-framework/ui/VossikMenuActionsHost.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setOrganizationDomain(QStringLiteral("vossikhq.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.vossikhq.Corvane"));
    // The installed icon from the hicolor theme; run from the source tree there is none and the
    // desktop's default shows.
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("com.vossikhq.Corvane")));

    // Before anything else, so a signal during start-up is a request like any other.
    corvane::ui::TerminationSignals terminationSignals;

    corvane::ui::SingleInstance instance;
    if (instance.claim() == corvane::ui::SingleInstance::Claim::activated)
        return 0;
    // A Corvane of this user under another login (another session bus) is not asked to show
    // itself; this start ends.
    corvane::ui::UserInstanceLock userLock;
    if (userLock.acquire() == corvane::ui::UserInstanceLock::Outcome::heldElsewhere) {
        std::fprintf(stderr, "%s\n", qPrintable(corvane::ui::UserInstanceLock::alreadyRunningText));
        return 1;
    }

    corvane::AppModel::Environment environment;
    environment.pasteboard = std::make_shared<corvane::ui::ClipboardPasteboard>();
    auto model = std::make_unique<corvane::AppModel>(std::move(environment));
    // The maker framework's windows, alerts and the desktop's URL handling.
    vossik::vossikInstallWidgetHost(model->vossik().actions());
    corvane::ui::CorvaneApp corvane(std::move(model));
    QObject::connect(&terminationSignals, &corvane::ui::TerminationSignals::requested, &corvane,
        &corvane::ui::CorvaneApp::requestTermination);
    QObject::connect(&instance, &corvane::ui::SingleInstance::activated, &corvane, &corvane::ui::CorvaneApp::activate);
    QObject::connect(&corvane, &corvane::ui::CorvaneApp::finished, &application, &QApplication::exit, Qt::QueuedConnection);
    corvane.openWindow(QStringLiteral("main"));
    return QApplication::exec();
}
