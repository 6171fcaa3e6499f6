/*
 * Builds a column of problem message, retry button and hint once, then only changes their text,
 * visibility and enabled state. Each change of the model leads through the ViewRenderer to
 * render(), which reads everything afresh from the model. A click goes the other way, straight to
 * the model, and its effect shows here with the model's next change.
 */
#include "Corvane/ui/inspector/DiscoveryRecoveryControls.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane::ui {

DiscoveryRecoveryControls::DiscoveryRecoveryControls(AppModel& model, bool offerSettings, QWidget* parent)
    : QWidget(parent), m_model(model), m_offerSettings(offerSettings), m_renderer(new ViewRenderer(this))
{
    setObjectName(QStringLiteral("discoveryRecoveryControls"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("discoveryMessage"));
    // Without this, QLabel would guess the format and could render a message containing tags as
    // rich text.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setFont(textFont(TextStyle::caption));
    setTextColor(m_message, problemColor());
    layout->addWidget(m_message);

    // The one recovery button on Linux; a row of its own, at its natural size.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_retry = new QPushButton(tr("Retry Discovery"), this);
    m_retry->setObjectName(QStringLiteral("retryDiscoveryButton"));
    // In a dialog, Enter could otherwise press this button.
    m_retry->setAutoDefault(false);
    buttons->addWidget(m_retry);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_hint = new QLabel(this);
    m_hint->setObjectName(QStringLiteral("copyStreamHint"));
    setPlainText(m_hint, tr("To try playback directly, select a library item and choose Copy Stream URL. Open the "
                            "link in VLC\u2019s network stream entry."));
    m_hint->setWordWrap(true);
    applyTextStyle(m_hint, TextStyle::caption, true);
    layout->addWidget(m_hint);

    // Runs at once: the model decides whether a retry may run now.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_model.retryDiscovery(); });

    // Comes last because render() uses the message, button and hint created above.
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

void DiscoveryRecoveryControls::render()
{
    const std::optional<QString> message = m_model.discoveryMessage();
    // Hides the whole widget explicitly, so FireTVInspector can read the outcome with
    // isVisibleTo() right after calling render(), even while the surrounding area is hidden.
    setVisible(message.has_value());
    if (!message)
        return;
    if (m_message->text() != *message)
        m_message->setText(*message);
    m_retry->setVisible(m_model.isSharing());
    // While sharing is being stopped but still on, the button stays in place, greyed out.
    m_retry->setEnabled(!m_model.isBusy() && !m_model.stoppingSharing());
    m_hint->setVisible(m_model.isSharing() && m_model.mediaLibraryRequested() && !m_model.localNetworkAccessDenied());
}

} // namespace corvane::ui
