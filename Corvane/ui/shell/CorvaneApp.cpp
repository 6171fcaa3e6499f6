#include "Corvane/ui/shell/CorvaneApp.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/shell/CorvaneCommands.h"
#include "Corvane/ui/shell/DesktopPresence.h"
#include "Corvane/ui/shell/FileDialogPanel.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include "maker-framework/ui/VossikForm.h"

#include <QApplication>
#include <QIcon>

namespace corvane::ui {

CorvaneApp::CorvaneApp(std::unique_ptr<AppModel> model, QObject* parent) : QObject(parent), m_model(std::move(model))
{
    // Closing the main window leaves the program running; it comes back through activation.
    QGuiApplication::setQuitOnLastWindowClosed(m_delegate.applicationShouldTerminateAfterLastWindowClosed());
    // Without an installed icon theme entry (a build run where it was made) the compiled-in icon
    // is the program's, so no window that shows it (Software Update, About) shows a blank.
    if (QApplication::windowIcon().isNull())
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/corvane/program-icon.svg")));
    m_model->openPanelHandler = &FileDialogPanel::chooseForModel;
    m_commands = std::make_unique<CorvaneCommands>(*m_model, [this](const QString& identifier) { openWindow(identifier); });
    m_quitAction.setText(tr("Quit Corvane"));
    m_quitAction.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(&m_quitAction, &QAction::triggered, this, &CorvaneApp::requestTermination);
    connect(&m_delegate, &CorvaneAppDelegate::replyToApplicationShouldTerminate, this, [this](bool terminate) {
        if (terminate)
            Q_EMIT finished(0);
    });
    m_presence = std::make_unique<DesktopPresence>(*m_model, m_commands->sharingMenu(), &m_quitAction,
                                                   [this] { openWindow(QStringLiteral("main")); });
}

CorvaneApp::~CorvaneApp()
{
    // The windows and the menus read the model: they go first (the main window's going is no
    // closing by the user then).
    if (m_main)
        disconnect(m_main, nullptr, this, nullptr);
    delete m_main;
    delete m_about;
    delete m_softwareUpdate;
    delete m_settings;
    m_presence.reset();
    m_commands.reset();
}

void CorvaneApp::openWindow(const QString& identifier)
{
    if (identifier == QLatin1String("main"))
        openMainWindow();
    else if (identifier == QLatin1String("about"))
        openSecondary(m_about, [this] { return new AboutWindow(m_model->vossik()); });
    else if (identifier == QLatin1String("software-update"))
        openSecondary(m_softwareUpdate, [this] { return new SoftwareUpdateWindow(m_model->vossik()); });
    else if (identifier == QLatin1String("settings"))
        openSecondary(m_settings, [this] {
            return new SettingsWindow(*m_model, [this](const QString& identifier) { openWindow(identifier); });
        });
}

template <typename Window, typename Make>
void CorvaneApp::openSecondary(QPointer<Window>& window, Make make)
{
    if (!window) {
        window = make();
        window->setAttribute(Qt::WA_DeleteOnClose);
        // No Maximize: the window is its content's size.
        window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        m_commands->installShortcuts(window, &m_quitAction);
    }
    // Each opening centred on the main window (the screen when it is closed), on the screen.
    if (!window->isVisible())
        vossik::vossikPlaceWindow(window, m_main);
    window->show();
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

void CorvaneApp::openMainWindow()
{
    if (!m_main) {
        m_main = new MainWindow(*m_model, [this](const QString& identifier) { openWindow(identifier); });
        m_main->setAttribute(Qt::WA_DeleteOnClose);
        m_main->resize(defaultMainWindowSize);
        connect(m_main, &MainWindow::quitRequested, this, &CorvaneApp::requestTermination);
        connect(m_main, &MainWindow::shown, this, &CorvaneApp::mainWindowShown);
        // Closed by the user (the program runs on): the desktop is told, where it needs to be.
        connect(m_main, &QObject::destroyed, this, [this] {
            if (!m_delegate.isTerminating())
                m_presence->mainWindowClosed();
        });
        m_commands->install(m_main->menuBar(), m_main->quitAction());
        if (m_presence)
            m_presence->mainWindowOpened();
    }
    m_main->show();
    m_main->setWindowState(m_main->windowState() & ~Qt::WindowMinimized);
    m_main->raise();
    m_main->activateWindow();
}

void CorvaneApp::mainWindowShown()
{
    // The show action: hand the model to the delegate (weakly) and start the model's
    // start-up, which does its work the first time only.
    m_delegate.model = m_model.get();
    spawn(this, [model = QPointer<AppModel>(m_model.get())](std::stop_token) -> QCoro::Task<void> {
        if (model)
            co_await model->startup();
    });
}

void CorvaneApp::requestTermination()
{
    switch (m_delegate.applicationShouldTerminate()) {
    case CorvaneAppDelegate::TerminateReply::now:
        Q_EMIT finished(0);
        break;
    case CorvaneAppDelegate::TerminateReply::later:
    case CorvaneAppDelegate::TerminateReply::cancel:
        break;
    }
}

void CorvaneApp::activate()
{
    if (m_delegate.applicationShouldHandleReopen())
        m_delegate.applicationOpenUntitledFile();
    if (m_main && m_main->isVisible()) {
        m_main->setWindowState(m_main->windowState() & ~Qt::WindowMinimized);
        m_main->raise();
        m_main->activateWindow();
    }
}

} // namespace corvane::ui
