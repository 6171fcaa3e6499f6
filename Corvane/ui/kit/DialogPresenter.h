#pragma once

// Binds a model flag both ways to a window-modal dialog: while the flag is true one dialog is
// shown (opened with open(), so no event loop nests); when the dialog closes in any way the
// flag is cleared; when the model clears the flag the dialog is closed. Each presentation is
// a new dialog, made by the factory, so nothing of one presentation is kept for the next.
// Escape rejects the dialog, message boxes included.

#include <QObject>
#include <QPointer>

#include <functional>

#include <QDialog>
class QWidget;

namespace corvane::ui {

class DialogPresenter : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QDialog*(QWidget* window)>;

    DialogPresenter(QWidget* window, std::function<bool()> isPresented, std::function<void(bool)> setPresented,
        Factory factory, QObject* parent = nullptr);
    ~DialogPresenter() override;

    // Opens or closes the dialog to match the flag; call it from the view's render.
    void sync();
    QDialog* dialog() const { return m_dialog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void finished(QDialog* dialog);

    QPointer<QWidget> m_window;
    std::function<bool()> m_isPresented;
    std::function<void(bool)> m_setPresented;
    Factory m_factory;
    QPointer<QDialog> m_dialog;
};

} // namespace corvane::ui
