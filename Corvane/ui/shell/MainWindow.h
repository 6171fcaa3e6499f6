#pragma once

// The main window: a three-column splitter (sidebar, library content, Fire TV inspector),
// the toolbar with Back, the search field, Refresh and the inspector button, the Quit
// shortcut and the play-setup alert. The sidebar and the inspector are filled by their own
// views. The window keeps no state: it shows the model's fields and the TV client's, turns
// their changes into the model's operations, and every control ends in one model operation
// or one assignment of a model field.

#include <QMainWindow>
#include <QSize>

#include <functional>
#include <optional>

class QAction;
class QLineEdit;
class QMessageBox;
class QSplitter;
class QToolBar;

namespace corvane {
class AppModel;
class VlcRemote;
class VossikService;
}

namespace corvane::ui {

class DialogPresenter;
class FireTVInspector;
class LibraryContent;
class LibraryTable;
class MediaFileDrop;
class PlaybackLibraryView;
class PreparationControls;
class SelectionActions;
class Sidebar;
class ViewRenderer;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int sidebarMinimum = 175, sidebarIdeal = 205, sidebarMaximum = 290;
    static constexpr int inspectorMinimum = 280, inspectorIdeal = 300, inspectorMaximum = 360;
    static constexpr QSize minimumContentSize{900, 650};

    // Opens a window by its identifier ("main"): the application's open-window action.
    using OpenWindow = std::function<void(const QString& identifier)>;

    MainWindow(AppModel& model, OpenWindow openWindow, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The play-setup alert's texts for a row's name.
    static QString playSetupMessage(const QString& name);

    // The filter's segment labels, in the order of the media filter's values.
    static QStringList mediaFilterLabels();

    QSplitter* splitter() const { return m_splitter; }
    QWidget* sidebarColumn() const { return m_sidebar; }
    Sidebar* sidebar() const { return m_sidebarView; }
    // The queue and Continue Watching panel while the queue is shown (a new one each time).
    PlaybackLibraryView* playbackLibraryView() const { return m_queueView; }
    LibraryContent* libraryContent() const { return m_content; }
    LibraryTable* libraryTable() const { return m_table; }
    SelectionActions* selectionActions() const { return m_selectionActions; }
    PreparationControls* preparationControls() const { return m_preparationControls; }
    QWidget* inspectorColumn() const { return m_inspector; }
    // The Fire TV panel while the inspector column shows it (a new one each time it opens).
    FireTVInspector* fireTVInspector() const { return m_fireTV; }
    QToolBar* mainToolbar() const { return m_toolbar; }
    QAction* backAction() const { return m_back; }
    QAction* refreshAction() const { return m_refresh; }
    QAction* inspectorAction() const { return m_inspectorToggle; }
    QAction* quitAction() const { return m_quit; }
    QLineEdit* searchField() const { return m_search; }
    QAction* searchFieldAction() const { return m_searchAction; }

    bool isInspectorShown() const;
    ViewRenderer* renderer() const { return m_renderer; }
    // The play-setup alert while it is shown.
    QMessageBox* playSetupAlert() const;

Q_SIGNALS:
    void quitRequested();
    void shown();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildToolbar();
    void buildLibraryArea();
    void bindModel();
    void render();
    void showInspector(bool shown);
    void showQueueView(bool shown);
    void renderMakerViews();
    QDialog* makePlaySetupAlert(QWidget* window);

    AppModel& m_model;
    VlcRemote& m_remote;
    VossikService& m_vossik;
    OpenWindow m_openWindow;
    ViewRenderer* m_renderer = nullptr;
    DialogPresenter* m_playSetup = nullptr;
    DialogPresenter* m_connectionCheck = nullptr;
    DialogPresenter* m_subtitles = nullptr;
    DialogPresenter* m_mirroring = nullptr;

    QSplitter* m_splitter = nullptr;
    QWidget* m_sidebar = nullptr;
    Sidebar* m_sidebarView = nullptr;
    PlaybackLibraryView* m_queueView = nullptr;
    MediaFileDrop* m_tableDrop = nullptr;
    LibraryContent* m_content = nullptr;
    LibraryTable* m_table = nullptr;
    SelectionActions* m_selectionActions = nullptr;
    PreparationControls* m_preparationControls = nullptr;
    QWidget* m_inspector = nullptr;
    FireTVInspector* m_fireTV = nullptr;
    QToolBar* m_toolbar = nullptr;
    QAction* m_back = nullptr;
    QAction* m_refresh = nullptr;
    QAction* m_inspectorToggle = nullptr;
    QAction* m_quit = nullptr;
    QAction* m_searchAction = nullptr;
    QLineEdit* m_search = nullptr;
    // The recommendation the banner was last made for (or found without a picture).
    std::optional<QString> m_bannerProductID;
};

} // namespace corvane::ui
