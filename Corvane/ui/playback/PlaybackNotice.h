#pragma once

// A one-message warning banner with a dismiss button. It knows nothing of the model: it
// shows the text it is given and calls the action it is given. A long message wraps and
// makes the banner taller; the warning icon and the dismiss button stay level with the
// message's first line.

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace corvane::ui {

class PlaybackNotice : public QWidget {
    Q_OBJECT
public:
    PlaybackNotice(const QString& message, std::function<void()> dismiss, QWidget* parent = nullptr);

    QLabel* iconLabel() const { return m_icon; }
    QLabel* messageLabel() const { return m_message; }
    QToolButton* dismissButton() const { return m_dismiss; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void alignToFirstLine();

    QLabel* m_icon = nullptr;
    QLabel* m_message = nullptr;
    QToolButton* m_dismiss = nullptr;
    std::function<void()> m_action;
};

} // namespace corvane::ui
