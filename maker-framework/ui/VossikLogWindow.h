#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

class QFileDialog;
class QPlainTextEdit;
class QToolBar;

namespace vossik {

class VossikActionButton;
class VossikPreferences;
class VossikWindow;

// The window in which the user reads the framework's diagnostic log while the program runs,
// saves or clears it, starts the check for crash reports and switches debug mode for the
// next launch. Created once and kept; closing keeps it, present() shows it again.
class VossikLogWindow : public QObject {
    Q_OBJECT
public:
    static constexpr const char* debugModeKey = "ShowDebugMenu";
    static constexpr const char* suggestedFileName = "Vossik-Debug-Log.txt";

    VossikLogWindow(std::shared_ptr<VossikPreferences> preferences, std::function<void()> checkReports,
                    QObject* parent = nullptr);
    ~VossikLogWindow() override;

    VossikWindow* window() const { return m_window; }

    // Shows the window with the current log and refreshes it once a second while open.
    void present();
    // Toolbar actions.
    void save();
    void clearLog();
    void checkForCrashReports();

    bool isRefreshing() const { return m_timer->isActive(); }
    // One tick of the refresh timer (public for the benchmark).
    void refresh();

private:
    void changeDebugMode();
    void windowWillClose();
    void writeLog(const QString& path);

    std::function<void()> m_checkReports;
    QPlainTextEdit* m_text = nullptr;
    QTimer* m_timer;
    std::shared_ptr<VossikPreferences> m_preferences;
    VossikActionButton* m_debugCheckbox = nullptr;
    VossikWindow* m_window = nullptr;
    // What the view shows, and the log's change count when it was taken.
    QString m_shownText;
    std::uint64_t m_shownChange = 0;
};

} // namespace vossik
