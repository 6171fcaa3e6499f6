#include "Corvane/ui/kit/ViewRenderer.h"

#include <QMetaObject>

namespace corvane::ui {

ViewRenderer::ViewRenderer(QObject* parent)
    : QObject(parent)
{
}

void ViewRenderer::schedule()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &ViewRenderer::pass, Qt::QueuedConnection);
}

void ViewRenderer::renderNow()
{
    pass();
}

void ViewRenderer::pass()
{
    // Changes made by the pass itself ask for the next one.
    m_scheduled = false;
    ++m_passes;
    const QPointer<ViewRenderer> alive(this);
    for (std::size_t i = 0; i < m_reactions.size(); ++i) {
        m_reactions[i]();
        if (!alive)
            return; // a reaction closed the view
    }
    if (m_render)
        m_render();
}

} // namespace corvane::ui
