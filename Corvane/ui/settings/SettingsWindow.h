#pragma once

// The Settings window ("settings"): four panes in tabs, 580 × 535 with a 12-point inset.
// General holds the keep-awake switch; Sharing the library's advertised name, the network
// interface picker, the sharing state with the discovery recovery and "Check Connection…";
// Storage the prepared-copy limit, its figures and warning, and the clearing of prepared
// copies, previews and Continue Watching positions; Updates the maker framework's settings
// pane. Every setting lives in the model or the framework and every action is one of their
// operations; the window keeps only the clearing flags, the Continue Watching confirmation and
// the pane shown, which is stored under "CorvaneSettingsPane" and titles the window.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QTabWidget;

namespace corvane {
class AppModel;
class VossikService;
} // namespace corvane

namespace corvane::ui {

class BusySpinner;
class DialogPresenter;
class NetworkInterfacePicker;
class SymbolLabel;
class ViewRenderer;

enum class CorvaneSettingsPane { general, sharing, storage, vossik };

// The pane's stored text, and the pane a stored text names (none for any other text).
QString rawValue(CorvaneSettingsPane pane);
std::optional<CorvaneSettingsPane> settingsPane(const QString& rawValue);

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    using OpenWindow = std::function<void(const QString& identifier)>;

    static inline const QString paneKey = QStringLiteral("CorvaneSettingsPane");
    static constexpr int width = 580;
    static constexpr int height = 535;
    static constexpr int storageLimits[] = {5, 10, 20, 50, 100, 200};

    SettingsWindow(AppModel& model, OpenWindow openWindow, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // The privacy summary of the Updates pane for this edition and channel.
    static QString privacySummary(bool appStore, bool retailServices);

private:
    QWidget* makeGeneral();
    QWidget* makeSharing();
    QWidget* makeStorage();
    QWidget* makeUpdates();
    void render();
    void selectPane(int index);
    // The interface picker's binding: an unchanged value does nothing; a new one is set at
    // once and applied when the model is next idle, unless another choice replaced it.
    void chooseAddress(const QString& address);
    // A clear of the model's: `flag` shows its spinner and disables its button until it returns.
    void runClearing(bool SettingsWindow::*flag, QCoro::Task<void> (AppModel::*operation)());
    QDialog* confirmHistoryClear(QWidget* window);

    AppModel& m_model;
    VossikService& m_vossik;
    OpenWindow m_openWindow;
    bool m_clearingPreviews = false;
    bool m_clearingPrepared = false;
    bool m_confirmingHistoryClear = false;

    QTabWidget* m_tabs = nullptr;
    QCheckBox* m_keepAwake = nullptr;
    QLabel* m_libraryName = nullptr;
    NetworkInterfacePicker* m_picker = nullptr;
    SymbolLabel* m_sharingState = nullptr;
    QPushButton* m_checkConnection = nullptr;
    QComboBox* m_storageLimit = nullptr;
    QWidget* m_figures = nullptr;
    QLabel* m_used = nullptr;
    QLabel* m_completed = nullptr;
    QLabel* m_protected = nullptr;
    QLabel* m_overLimit = nullptr;
    BusySpinner* m_preparedSpinner = nullptr;
    QPushButton* m_clearPrepared = nullptr;
    BusySpinner* m_previewsSpinner = nullptr;
    QPushButton* m_clearPreviews = nullptr;
    QPushButton* m_clearHistory = nullptr;
    DialogPresenter* m_historyConfirmation = nullptr;
    ViewRenderer* m_renderer = nullptr;
};

} // namespace corvane::ui
