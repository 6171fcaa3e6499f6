#pragma once

// The menu bar's content: the menus File, Sharing, Playback and Help (with the maker's
// submenu, Check for Updates… and About Corvane, where Linux programs keep them). The
// commands keep no state: each item's title, symbol, presence and enabled state are read from
// the model, the TV client and the maker bridge once per event-loop turn after any of them
// changed, and the items (`QAction`s made once) are updated in place. Every item ends in one
// operation of those objects, most as a posted task that the menu neither keeps nor awaits.
//
// The menus sit in the main window's bar; the About and Software Update windows take the same
// shortcuts (a disabled item's shortcut never fires), so Ctrl+N there brings back a closed
// main window.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace corvane {
class AppModel;
class VlcRemote;
class VossikService;
} // namespace corvane

namespace corvane::ui {

class ViewRenderer;

class CorvaneCommands : public QObject {
    Q_OBJECT
public:
    // Opens (or raises) the window with this identifier: "main", "about", "software-update".
    using OpenWindow = std::function<void(const QString& identifier)>;

    CorvaneCommands(AppModel& model, OpenWindow openWindow, QObject* parent = nullptr);
    ~CorvaneCommands() override;

    // Puts the four menus into a window's bar, with `quit` (the window's own Quit) last in File.
    void install(QMenuBar* bar, QAction* quit);
    // Gives a secondary window the items' shortcuts, Quit (`quit`) included.
    void installShortcuts(QWidget* window, QAction* quit);

    QMenu* fileMenu() const { return m_file.get(); }
    QMenu* sharingMenu() const { return m_sharing.get(); }
    QMenu* playbackMenu() const { return m_playback.get(); }
    QMenu* helpMenu() const { return m_help.get(); }

    // Reads the state and updates every item in place (a render pass does this).
    void render();

private:
    struct Items;
    QAction* item(QMenu* menu, const QString& name, const QString& title, const QString& symbol);
    void buildFile();
    void buildSharing();
    void buildPlayback();
    void buildHelp();
    void setSymbol(QAction* action, const QString& symbol);
    // Posts a task that awaits one operation of the model.
    template <typename Operation>
    void onModel(Operation operation);

    AppModel& m_model;
    VlcRemote& m_remote;
    VossikService& m_vossik;
    OpenWindow m_openWindow;
    ViewRenderer* m_renderer = nullptr;
    std::unique_ptr<QMenu> m_file;
    std::unique_ptr<QMenu> m_sharing;
    std::unique_ptr<QMenu> m_playback;
    std::unique_ptr<QMenu> m_help;
    std::unique_ptr<Items> m_items;
    // What the sharing item showed at the last render: true for "Stop Sharing".
    bool m_sharingItemStops = false;
};

} // namespace corvane::ui
