#pragma once

// The framework's own update windows for hosts that build no update interface of their own:
// the "Software Update" window around the pane, and the classic settings view and window.
// This program hosts the pane in its own window instead; these stay thin.

#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikUpdate.h"

#include <QDateTime>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace vossik {

// The time of the last check as "<date>, <time>" in the user's short formats, or "Never".
QString vossikLastCheckText(const std::optional<QDateTime>& lastCheck);

class VossikAnnouncementService;
class VossikSoftwareUpdatePane;
class VossikUpdateService;

// The "Software Update" window: the pane fed from the update service. Closing hides it;
// present() shows the same window again with fresh content.
class VossikModernUpdateWindow : public QObject {
    Q_OBJECT
public:
    VossikModernUpdateWindow(VossikProduct product, std::shared_ptr<VossikUpdateService> service, std::function<void()> check,
                             std::function<void()> releaseNotes, QObject* parent = nullptr);
    ~VossikModernUpdateWindow() override;

    QWidget* window() const { return m_window; }
    VossikSoftwareUpdatePane* pane() const { return m_pane; }

    // Gives the pane the service's current state.
    void refresh();
    // Refreshes, shows and raises the window.
    void present();

private:
    VossikProduct m_product;
    std::shared_ptr<VossikUpdateService> m_service;
    std::function<void()> m_check;
    std::function<void()> m_releaseNotes;
    QWidget* m_window = nullptr;
    VossikSoftwareUpdatePane* m_pane = nullptr;
};

// A settings view that mirrors the update service: the last result or "Checking for
// updates…", the time of the last check, a progress bar, and the three controls the host
// installs (automatic checks, check now, the maker's news).
class VossikUpdatesSettingsView : public QWidget {
    Q_OBJECT
public:
    VossikUpdatesSettingsView(std::shared_ptr<VossikUpdateService> service, std::shared_ptr<VossikAnnouncementService> announcements,
                              QWidget* parent = nullptr);

    QCheckBox* enabled = nullptr;
    QPushButton* check = nullptr;
    QCheckBox* news = nullptr;

    QLabel* status() const { return m_status; }
    QLabel* date() const { return m_date; }
    QProgressBar* progress() const { return m_progress; }

    void refresh();

private:
    std::shared_ptr<VossikUpdateService> m_service;
    std::shared_ptr<VossikAnnouncementService> m_announcements;
    QLabel* m_status;
    QLabel* m_date;
    QProgressBar* m_progress;
};

// The classic window for one found update: a status line and the buttons its host installs
// (ignore, reveal, quit). It only notes that it is closing.
class VossikUpdateWindow : public QObject {
    Q_OBJECT
public:
    VossikUpdateWindow(VossikProduct product, VossikUpdate update, std::shared_ptr<VossikUpdateService> service,
                       QObject* parent = nullptr);
    ~VossikUpdateWindow() override;

    QWidget* window() const { return m_window; }
    QLabel* status() const { return m_status; }
    const VossikUpdate& update() const { return m_update; }
    bool closing() const { return m_closing; }

    QPushButton* ignoreButton = nullptr;
    QPushButton* revealButton = nullptr;
    QPushButton* quitButton = nullptr;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    VossikProduct m_product;
    VossikUpdate m_update;
    std::shared_ptr<VossikUpdateService> m_service;
    QWidget* m_window = nullptr;
    QLabel* m_status = nullptr;
    bool m_closing = false;
};

} // namespace vossik
