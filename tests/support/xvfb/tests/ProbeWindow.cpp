// A window for the Xvfb session's tests: titled by its first argument, with one button
// that prints "pressed" on standard output each time it is clicked.
#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Probe window"));
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Press"));
    button->setObjectName(QStringLiteral("press"));
    button->setMinimumSize(200, 120);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [] {
        std::puts("pressed");
        std::fflush(stdout);
    });
    window.move(100, 100);
    window.show();
    return app.exec();
}
