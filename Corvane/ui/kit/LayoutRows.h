#pragma once

// Lists of rows laid out in a box layout that ends in a stretch, and areas that keep their
// height so that the controls below them stay where they are.

#include <QWidget>

class QBoxLayout;
class QVBoxLayout;

namespace corvane::ui {

// Takes every item but the last (the stretch) out of `layout`; their widgets are hidden at once
// and deleted from the event loop, so the rows that replace them appear in one step.
void clearRows(QBoxLayout* layout);

// A column of texts that change while a control sits below them (a button under a status
// line): the column is never lower than its floor, and never lower than the tallest it has
// needed since it was last reset, so a shorter text, a text that wraps on fewer lines or a line
// that goes away does not move the control up, and the next taller one does not move it down
// again.
class ReservedArea : public QWidget {
    Q_OBJECT
public:
    explicit ReservedArea(QWidget* parent = nullptr);

    QVBoxLayout* column() const;
    // The least height, in pixels.
    void setFloor(int height);
    // Back to the floor (the texts it was reserved for have gone).
    void reset();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void reserve();

    int m_floor = 0;
    int m_reserved = 0;
};

} // namespace corvane::ui
