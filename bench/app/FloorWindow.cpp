// The floor for the program bench: the least a Qt Widgets program does to show a window of
// the main window's size and to end on SIGTERM through the same signal path as corvane.
#include "Corvane/ui/shell/TerminationSignals.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    corvane::ui::TerminationSignals signals_;
    QObject::connect(&signals_, &corvane::ui::TerminationSignals::requested, &application, [] { QApplication::exit(0); });
    QWidget window;
    window.setWindowTitle(QStringLiteral("Corvane floor"));
    window.resize(1160, 800);
    window.show();
    return QApplication::exec();
}
