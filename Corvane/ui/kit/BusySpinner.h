#pragma once

// An indeterminate activity indicator: a ring of ticks that turns while the widget is shown.
// It has no text; its accessible name says what is going on.

#include <QBasicTimer>
#include <QWidget>

namespace corvane::ui {

class BusySpinner : public QWidget {
    Q_OBJECT
public:
    // `side` in pixels: 16 for the small control size, 12 for the mini size.
    explicit BusySpinner(int side, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool isTurning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_side;
    int m_step = 0;
    QBasicTimer m_timer;
};

} // namespace corvane::ui
