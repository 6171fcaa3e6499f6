/*
 * Keeps one dialog in step with a flag that is read and written through two callbacks. sync()
 * opens or rejects the dialog to match the flag, and finished() carries a close by the user back
 * into it. The two paths share m_dialog: it is emptied before a reject that follows from the flag,
 * which is how finished() tells the cases apart.
 */
#include "Corvane/ui/kit/DialogPresenter.h"

#include <QDialog>
#include <QKeyEvent>

#include <utility>

namespace corvane::ui {

DialogPresenter::DialogPresenter(QWidget* window, std::function<bool()> isPresented,
    std::function<void(bool)> setPresented, Factory factory, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_isPresented(std::move(isPresented))
    , m_setPresented(std::move(setPresented))
    , m_factory(std::move(factory))
{
}

DialogPresenter::~DialogPresenter()
{
    if (QDialog* dialog = m_dialog.data()) {
        m_dialog = nullptr;
        // Cut off before the reject, so that closing cannot call back into a presenter that is
        // being destroyed; the flag keeps its value.
        dialog->disconnect(this);
        dialog->removeEventFilter(this);
        dialog->reject();
    }
}

void DialogPresenter::sync()
{
    const bool wanted = m_isPresented();
    if (wanted && !m_dialog && m_window) {
        QDialog* dialog = m_factory(m_window);
        if (!dialog)
            return;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->installEventFilter(this);
        connect(dialog, &QDialog::finished, this, [this, dialog] { finished(dialog); });
        m_dialog = dialog;
        dialog->open(); // window-modal, returns at once
    } else if (!wanted && m_dialog) {
        QDialog* dialog = m_dialog;
        m_dialog = nullptr;
        dialog->reject();
    }
}

void DialogPresenter::finished(QDialog* dialog)
{
    if (dialog != m_dialog)
        return; // closed because the flag was cleared
    m_dialog = nullptr;
    // The flag may already have been cleared while the dialog was closing; the setter then has
    // nothing to do.
    if (m_isPresented())
        m_setPresented(false);
}

bool DialogPresenter::eventFilter(QObject* watched, QEvent* event)
{
    // A message box would answer Escape with one of its buttons; here it always rejects.
    if (event->type() == QEvent::KeyPress && watched == m_dialog) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            m_dialog->reject();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace corvane::ui
