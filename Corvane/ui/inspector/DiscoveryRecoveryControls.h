#pragma once

// The discovery problem the model reports (the media server's discovery warning) with the
// button that retries discovery and, while the library is shared, the advice to play a copied
// stream URL directly. The Fire TV inspector's sharing section and the Settings window embed
// it. Linux has no per-program Local Network permission, so there is no settings page to send
// the user to: the settings button of other systems is never offered and `offerSettings`
// changes nothing here. Without a message the controls take no space.

#include <QWidget>

class QLabel;
class QPushButton;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class ViewRenderer;

class DiscoveryRecoveryControls : public QWidget {
    Q_OBJECT
public:
    DiscoveryRecoveryControls(AppModel& model, bool offerSettings, QWidget* parent = nullptr);

    bool offerSettings() const { return m_offerSettings; }
    // Shows the model's current state (the controls also follow every change by themselves).
    void render();

    QLabel* messageLabel() const { return m_message; }
    QPushButton* retryButton() const { return m_retry; }
    QLabel* hintLabel() const { return m_hint; }

private:
    AppModel& m_model;
    const bool m_offerSettings;
    ViewRenderer* m_renderer;
    QLabel* m_message;
    QPushButton* m_retry;
    QLabel* m_hint;
};

} // namespace corvane::ui
