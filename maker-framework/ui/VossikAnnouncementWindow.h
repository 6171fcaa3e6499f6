#pragma once

#include "maker-framework/VossikAnnouncement.h"

#include <QObject>

#include <memory>

namespace vossik {

class VossikActionButton;
class VossikAnnouncementService;
class VossikWindow;

// The framework's own window for one announcement: its title, its message in a
// VossikHTMLView, and "Ignore", "Learn More…" (with a link only), "Remind Later" and "Done",
// each answer recorded through the service. Closing it counts as "Done"; an owner withdraws
// it without an answer by setting closingWithoutAcknowledgement first. Kept after closing.
class VossikAnnouncementWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int contentWidth = 700;
    static constexpr int contentHeight = 550;

    VossikAnnouncementWindow(const VossikAnnouncement& announcement, std::shared_ptr<VossikAnnouncementService> service,
                             QObject* parent = nullptr);
    ~VossikAnnouncementWindow() override;

    VossikWindow* window() const { return m_window; }
    const std::shared_ptr<VossikAnnouncementService>& service() const { return m_service; }
    bool choiceSaved() const { return m_choiceSaved; }

    // Set by the owner before it closes the window itself: the close then records nothing.
    bool closingWithoutAcknowledgement = false;

    // Shows the window in front.
    void present();
    // Withdraws the window without recording an answer.
    void withdraw();

private:
    // Records the answer; on failure shows the alert and returns false (the window stays).
    bool record(VossikAnnouncementDismissal dismissal);
    void answer(VossikAnnouncementDismissal dismissal);
    bool windowShouldClose();

    std::shared_ptr<VossikAnnouncementService> m_service;
    bool m_choiceSaved = false;
    VossikWindow* m_window = nullptr;
};

} // namespace vossik
