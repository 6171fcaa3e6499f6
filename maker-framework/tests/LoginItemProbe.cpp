// Runs one step of the open-at-login control and prints its outcome, so tests can run that
// step as another user: vossik_login_item_probe <config home> <program> status|enable|disable
// prints the status number, the status text, the step's result and the last error, a line each.

#include "maker-framework/VossikLoginItemController.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4)
        return 2;
    auto preferences = std::make_shared<vossik::VossikPreferences>(QStringLiteral("com.example.Probe"), vossik::PreferenceDomain::InMemory{});
    auto entry = std::make_shared<vossik::VossikAutostartEntry>(QStringLiteral("com.example.Probe"), QStringLiteral("Probe"),
                                                                arguments[2], arguments[1]);
    vossik::VossikLoginItemController controller(preferences, QStringLiteral("Probe"), std::nullopt, QStringLiteral("Probe"),
                                                 QStringLiteral("OpenAtLogin"), true, entry);
    bool result = true;
    if (arguments[3] == QLatin1String("enable"))
        result = controller.setEnabled(true);
    else if (arguments[3] == QLatin1String("disable"))
        result = controller.setEnabled(false);
    std::printf("%d\n%s\n%d\n%s\n", int(controller.status()), qPrintable(controller.statusText()), int(result),
                qPrintable(controller.lastError()));
    return 0;
}
