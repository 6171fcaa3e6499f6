/*
 * Wraps one update pane in a window of its own and feeds it from the bridge. Each render gathers
 * the bridge's offer, checking flag and status text into a new configuration, together with
 * callbacks that lead back to the bridge. The renderer watches the bridge's changed signal for the
 * next render, so the pane has to be in place before the renderer is set going.
 */
#include "Corvane/ui/shell/SoftwareUpdateWindow.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikSoftwareUpdatePane.h"

#include <QPointer>
#include <QVBoxLayout>

namespace corvane::ui {

SoftwareUpdateWindow::SoftwareUpdateWindow(VossikService& vossik, QWidget* parent) : QWidget(parent), m_vossik(vossik)
{
    setObjectName(QStringLiteral("softwareUpdateWindow"));
    vossik::vossikCloseOnKeys(this);
    setWindowTitle(tr("Software Update"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window is the pane's size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_pane = new vossik::VossikSoftwareUpdatePane(vossik.actions().product(), this);
    layout->addWidget(m_pane);

    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_vossik, &VossikService::changed);
    m_renderer->setRender([this] { render(); });
    // Fills the pane for the first time without waiting for a change; render() uses m_pane
    // unchecked, so this must stay below its creation.
    m_renderer->renderNow();
}

bool SoftwareUpdateWindow::isCurrentUpdate(const vossik::VossikUpdate& update) const
{
    // The offer is tested before it is dereferenced, so having none gives false, as does an offer
    // that compares unequal to the one passed in.
    return !m_vossik.isChecking() && m_vossik.availableUpdate() && *m_vossik.availableUpdate() == update;
}

void SoftwareUpdateWindow::render()
{
    vossik::VossikSoftwareUpdatePane::Configuration configuration;
    configuration.update = m_vossik.availableUpdate();
    configuration.checking = m_vossik.isChecking();
    configuration.statusMessage = m_vossik.statusMessage();
    // The pointer turns null when the window is destroyed, so a callback that outlives it does
    // nothing, and isCurrentUpdate answers false, instead of reaching through a dangling pointer.
    const QPointer<SoftwareUpdateWindow> self(this);
    configuration.isCurrentUpdate = [self](const vossik::VossikUpdate& update) { return self && self->isCurrentUpdate(update); };
    configuration.check = [self] {
        if (self)
            spawnOn(self, self->m_vossik, [](VossikService& service) { return service.checkForUpdates(true); });
    };
    configuration.ignore = [self](const QString& version) {
        if (self)
            self->m_vossik.ignoreUpdate(version);
    };
    configuration.close = [self] {
        if (!self)
            return;
        self->m_vossik.setAvailableUpdate(std::nullopt);
        self->close();
    };
    configuration.releaseNotes = [self] {
        if (self)
            self->m_vossik.openBundledDocument(QStringLiteral("versionhistory"), self->m_vossik.configuration().website,
                                               QStringLiteral("html"));
    };
    m_pane->setConfiguration(std::move(configuration));
}

} // namespace corvane::ui
