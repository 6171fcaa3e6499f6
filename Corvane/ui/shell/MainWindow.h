#pragma once

// The main window: a three-column splitter (sidebar, library content, Fire TV inspector),
// the toolbar with Back, the search field, Refresh and the inspector button, and the Quit
// shortcut. The sidebar and the inspector are filled by their own views.

#include <QMainWindow>
#include <QSize>

class QAction;
class QLineEdit;
class QSplitter;
class QToolBar;

namespace corvane::ui {

class LibraryContent;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int sidebarMinimum = 175, sidebarIdeal = 205, sidebarMaximum = 290;
    static constexpr int inspectorMinimum = 280, inspectorIdeal = 300, inspectorMaximum = 360;
    static constexpr QSize minimumContentSize{900, 650};

    explicit MainWindow(QWidget* parent = nullptr);

    // The filter's segment labels, in the order of the media filter's values.
    static QStringList mediaFilterLabels();

    QSplitter* splitter() const { return m_splitter; }
    QWidget* sidebarColumn() const { return m_sidebar; }
    LibraryContent* libraryContent() const { return m_content; }
    QWidget* inspectorColumn() const { return m_inspector; }
    QToolBar* mainToolbar() const { return m_toolbar; }
    QAction* backAction() const { return m_back; }
    QAction* refreshAction() const { return m_refresh; }
    QAction* inspectorAction() const { return m_inspectorToggle; }
    QAction* quitAction() const { return m_quit; }
    QLineEdit* searchField() const { return m_search; }
    QAction* searchFieldAction() const { return m_searchAction; }

    void setInspectorShown(bool shown);
    bool isInspectorShown() const;
    void setSearchFieldShown(bool shown);

Q_SIGNALS:
    void quitRequested();
    void shown();
    void hidden();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildToolbar();

    QSplitter* m_splitter = nullptr;
    QWidget* m_sidebar = nullptr;
    LibraryContent* m_content = nullptr;
    QWidget* m_inspector = nullptr;
    QToolBar* m_toolbar = nullptr;
    QAction* m_back = nullptr;
    QAction* m_refresh = nullptr;
    QAction* m_inspectorToggle = nullptr;
    QAction* m_quit = nullptr;
    QAction* m_searchAction = nullptr;
    QLineEdit* m_search = nullptr;
};

} // namespace corvane::ui
