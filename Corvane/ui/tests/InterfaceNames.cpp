// Prints the picker's title of each interface named on the command line ("name address"
// pairs), one a line, with the display names read from this host's sysfs: run inside a rig
// host through `ip netns exec`, which shows that host's interfaces in /sys/class/net.
#include "Corvane/ui/settings/NetworkInterfacePicker.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const corvane::ui::NetworkInterfacePicker::NameTable names = corvane::ui::NetworkInterfacePicker::interfaceNames();
    QTextStream out(stdout);
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2)
        out << corvane::ui::NetworkInterfacePicker::title(names, {arguments[i], arguments[i + 1]}) << '\n';
    return 0;
}
