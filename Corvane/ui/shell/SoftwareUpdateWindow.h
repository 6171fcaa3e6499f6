#pragma once

// The Software Update window ("software-update"): the maker framework's update pane connected
// to the program's bridge. The pane shows the installed version, the update found or the last
// check's outcome; its actions check again, ignore the shown version, close (which clears the
// bridge's available update, so a later find opens the window again) and open the release
// notes. Every change of the bridge gives the pane its state afresh; the window keeps none.

#include <QWidget>

namespace vossik {
class VossikSoftwareUpdatePane;
struct VossikUpdate;
} // namespace vossik

namespace corvane {
class VossikService;
}

namespace corvane::ui {

class ViewRenderer;

class SoftwareUpdateWindow : public QWidget {
    Q_OBJECT
public:
    explicit SoftwareUpdateWindow(VossikService& vossik, QWidget* parent = nullptr);

    vossik::VossikSoftwareUpdatePane* pane() const { return m_pane; }
    // Whether the pane's update is still the one on offer: never while a check runs.
    bool isCurrentUpdate(const vossik::VossikUpdate& update) const;

private:
    void render();

    VossikService& m_vossik;
    vossik::VossikSoftwareUpdatePane* m_pane = nullptr;
    ViewRenderer* m_renderer = nullptr;
};

} // namespace corvane::ui
