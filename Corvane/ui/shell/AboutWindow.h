#pragma once

// The About window ("about"): the program's icon, name and version, a one-line description,
// the build's rights notice and the Acknowledgments button, which opens the installed
// third-party notices (the maker's website when they are missing). 380 px wide, its height
// follows the content; it keeps no state and changes nothing in the model.

#include <QWidget>

namespace corvane {
class VossikService;
}

namespace corvane::ui {

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int windowWidth = 380;

    explicit AboutWindow(VossikService& vossik, QWidget* parent = nullptr);

    // The one-line description under the version.
    static QString description();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VossikService& m_vossik;
};

} // namespace corvane::ui
