#include "Corvane/ui/shell/CorvaneApp.h"

#include "Corvane/ui/shell/MainWindow.h"

#include <QGuiApplication>

namespace corvane::ui {

CorvaneApp::CorvaneApp(QObject* parent) : QObject(parent)
{
    // Closing the main window leaves the program running; it comes back through activation.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

CorvaneApp::~CorvaneApp()
{
    delete m_main;
}

void CorvaneApp::openWindow(const QString& identifier)
{
    if (identifier == QLatin1String("main"))
        openMainWindow();
}

void CorvaneApp::openMainWindow()
{
    if (!m_main) {
        m_main = new MainWindow;
        m_main->setAttribute(Qt::WA_DeleteOnClose);
        m_main->resize(defaultMainWindowSize);
        connect(m_main, &MainWindow::quitRequested, this, &CorvaneApp::requestTermination);
    }
    m_main->show();
    m_main->setWindowState((m_main->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_main->raise();
    m_main->activateWindow();
}

void CorvaneApp::requestTermination()
{
    Q_EMIT finished(0);
}

void CorvaneApp::activate()
{
    openWindow(QStringLiteral("main"));
}

} // namespace corvane::ui
