/*
 * Shows the session's diagnostics in a window that follows the log while it is open, with actions
 * to save or clear it, ask for crash reports and switch the debug preference. present() fills the
 * view and starts a one-second timer, refresh() polls the log's change counter on each tick, and
 * closing the window stops the timer. m_shownChange and m_shownText describe what the view holds,
 * so code that replaces the view's text must keep them in step. The window is built once and
 * reused for each showing.
 */
#include "maker-framework/ui/VossikLogWindow.h"

#include "maker-framework/VossikDiagnostics.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/ui/VossikForm.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QToolBar>

namespace vossik {

VossikLogWindow::VossikLogWindow(std::shared_ptr<VossikPreferences> preferences, std::function<void()> checkReports,
                                 QObject* parent)
    : QObject(parent)
    , m_checkReports(std::move(checkReports))
    , m_timer(new QTimer(this))
    , m_preferences(std::move(preferences))
{
    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("logText"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->setFont(vossikMonospacedFont(11));
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Of the 560 points of content height, the top margin of 20, these 420 and two gaps of 12
    // leave 96 for the title, the check box and the space below. A taller view has to be matched
    // by a taller window.
    m_text->setFixedHeight(420);

    auto* title = new QLabel(QStringLiteral("Diagnostics for this application session"));
    title->setWordWrap(true);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    title->setFont(vossikFont(13));

    // The button holds a plain function, which Qt does not disconnect when this object dies; the
    // guarded pointer turns a late call into nothing.
    QPointer<VossikLogWindow> self(this);
    m_debugCheckbox = new VossikActionButton(QStringLiteral("Debug Mode"), true, [self] {
        if (self)
            self->changeDebugMode();
    });
    m_debugCheckbox->setObjectName(QStringLiteral("debugMode"));

    m_window = vossikWindow(QStringLiteral("Debug Log"), 760, 560, vossikColumn({title, m_text, m_debugCheckbox}, 12));
    m_window->setObjectName(QStringLiteral("debugLogWindow"));
    vossikCloseOnKeys(m_window);
    connect(m_window, &VossikWindow::willClose, this, &VossikLogWindow::windowWillClose);

    auto* toolbar = new QToolBar;
    toolbar->setObjectName(QStringLiteral("Vossik.DebugLog"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // A main window's context menu lists its toolbars for hiding; the disabled action keeps this
    // one in view.
    toolbar->toggleViewAction()->setEnabled(false);
    // Captures by reference, so it may only be used while the constructor runs. The connections it
    // makes outlive it and end with this object, their receiver.
    const auto addItem = [&](const char* identifier, const QString& text, const char* symbol, void (VossikLogWindow::*action)()) {
        QAction* item = toolbar->addAction(vossikSymbol(QString::fromLatin1(symbol)), text);
        item->setObjectName(QString::fromLatin1(identifier));
        item->setToolTip(text);
        connect(item, &QAction::triggered, this, action);
    };
    addItem("Vossik.DebugLog.Save", QStringLiteral("Save Log…"), "square.and.arrow.down", &VossikLogWindow::save);
    addItem("Vossik.DebugLog.Clear", QStringLiteral("Clear Log"), "trash", &VossikLogWindow::clearLog);
    // The expanding widget takes the spare width and pushes the crash report item to the far end.
    auto* space = new QWidget;
    space->setObjectName(QStringLiteral("flexibleSpace"));
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(space);
    addItem("Vossik.DebugLog.CheckCrashReports", QStringLiteral("Check for Crash Reports…"), "ladybug",
            &VossikLogWindow::checkForCrashReports);
    m_window->addToolBar(toolbar);

    // Common modes have no meaning here: Qt's timers fire while menus and resizes run.
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &VossikLogWindow::refresh);
}

VossikLogWindow::~VossikLogWindow()
{
    // A widget's parent must be a widget, which this object is not, so Qt's ownership tree would
    // not free the window.
    delete m_window;
}

void VossikLogWindow::present()
{
    // Read on every showing, since the stored value may have changed meanwhile. Setting the state
    // is not a click, so changeDebugMode does not run.
    m_debugCheckbox->setChecked(m_preferences->boolValue(QString::fromLatin1(debugModeKey), false));
    // The count first: a line recorded in between then shows at the next tick.
    m_shownChange = VossikDiagnostics::shared().changeCount();
    m_shownText = VossikDiagnostics::shared().text();
    m_text->setPlainText(m_shownText);
    m_window->present();
    // Starting a timer that already runs only restarts its interval, so presenting an open window
    // is harmless.
    m_timer->start();
}

void VossikLogWindow::refresh()
{
    // An idle log costs one number comparison; the texts are compared only after a change.
    const std::uint64_t change = VossikDiagnostics::shared().changeCount();
    if (change == m_shownChange)
        return;
    // Taken before the text is read. If the count is 7 and a line arrives before text(), that line
    // is shown now, and the next tick sees 8, finds equal texts and stops there. In the reverse
    // order the line could be counted as shown yet be missing until a later change.
    m_shownChange = change;
    QString text = VossikDiagnostics::shared().text();
    if (text == m_shownText)
        return;
    m_shownText = std::move(text);
    // Replacing the text drops the reader's selection and cursor, which is why equal texts return
    // earlier.
    m_text->setPlainText(m_shownText);
}

void VossikLogWindow::clearLog()
{
    VossikDiagnostics::shared().clear();
    // The log is read back instead of the view simply being blanked, so a line recorded just after
    // the clear still appears.
    m_shownChange = VossikDiagnostics::shared().changeCount();
    m_shownText = VossikDiagnostics::shared().text();
    m_text->setPlainText(m_shownText);
}

void VossikLogWindow::checkForCrashReports()
{
    // Calling an empty std::function throws, so without a callback the toolbar item does nothing.
    if (m_checkReports)
        m_checkReports();
}

void VossikLogWindow::save()
{
    if (!m_window)
        return;
    auto* panel = new QFileDialog(m_window);
    panel->setObjectName(QStringLiteral("saveLogPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setNameFilter(QStringLiteral("Plain text (*.txt)"));
    // A typed name without an extension gets this one: "session" becomes "session.txt".
    panel->setDefaultSuffix(QStringLiteral("txt"));
    panel->selectFile(QString::fromLatin1(suggestedFileName));
    QPointer<VossikLogWindow> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString& path) {
        if (self && !path.isEmpty())
            self->writeLog(path);
    });
    // Returns at once, and the log behind the panel goes on refreshing. Cancelling emits no
    // fileSelected, so nothing is written, and the panel deletes itself when closed.
    panel->open();
}

void VossikLogWindow::writeLog(const QString& path)
{
    // The log as it is now, not the view's (maybe a second old) copy.
    const QByteArray text = VossikDiagnostics::shared().text().toUtf8();
    QSaveFile file(path);
    // Without the fallback, a folder that cannot take the temporary file makes open() fail instead
    // of the target being overwritten in place.
    file.setDirectWriteFallback(false);
    // The target is replaced only by commit(), which is reached only after every byte was
    // accepted. On failure an existing file keeps its old content.
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    if (!saved)
        vossikAlert(m_window, QStringLiteral("Log Could Not Be Saved"), file.errorString());
}

void VossikLogWindow::changeDebugMode()
{
    // The check box has already flipped when its handler runs, so its state is the value the user
    // wants.
    const bool wanted = m_debugCheckbox->isChecked();
    const QString key = QString::fromLatin1(debugModeKey);
    if (m_preferences->applyValues({{key, wanted}})) {
        vossikAlert(m_window, QStringLiteral("Restart to Apply Debug Mode"),
                    wanted ? QStringLiteral("Restart the app to begin detailed logging.")
                           : QStringLiteral("Restart the app to end detailed logging."));
    } else {
        // The save failed, so the box goes back to the stored value instead of showing a setting
        // that is not in effect.
        m_debugCheckbox->setChecked(m_preferences->boolValue(key, false));
        vossikAlert(m_window, QStringLiteral("Debug Mode Could Not Be Saved"), QStringLiteral("Try changing this setting again."));
    }
}

void VossikLogWindow::windowWillClose()
{
    // Lines recorded while the window is closed are picked up by the next present(), which reads
    // the whole log again.
    m_timer->stop();
}

} // namespace vossik
