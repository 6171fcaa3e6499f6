#pragma once

// The framework's settings panes: updates, news and privacy (with the usage-reporting consent)
// and the one-row diagnostics pane, the fixed-width host view that wraps either, and the
// four settings-view factories of the menu actions. Main thread only.

#include "maker-framework/VossikSettingsModel.h"

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace vossik {

class VossikMenuActions;
class VossikUsageReporting;

// The consent switch for usage reports, its disclosure and, after a failed save, the red
// line; nothing for a channel that does not report.
class VossikUsageReportingControl : public QWidget {
    Q_OBJECT
public:
    static inline const QString saveFailedText =
        QStringLiteral("Reporting is stopped for this session. The setting could not be saved.");

    // `saveFailed` is the failed-save flag of whoever keeps it across redraws (the settings
    // pane); none: the control's own.
    explicit VossikUsageReportingControl(std::shared_ptr<VossikUsageReporting> reporting, QWidget* parent = nullptr,
                                         std::shared_ptr<bool> saveFailed = {});

    bool saveFailed() const { return *m_saveFailed; }

private:
    void render();

    std::shared_ptr<VossikUsageReporting> m_reporting;
    std::shared_ptr<bool> m_saveFailed;
    QCheckBox* m_switch = nullptr;
    QLabel* m_failure = nullptr;
};

// Updates, the maker's news and privacy, over the menu actions' one settings model. Redrawn
// whenever the model changes; refreshes the model each time it comes on screen.
class VossikSettingsPane : public QWidget {
    Q_OBJECT
public:
    // Without `checkForUpdates` the pane runs the actions' own check (holding them weakly).
    VossikSettingsPane(VossikMenuActions& actions, VossikSettingsConfiguration configuration,
                       std::function<void()> checkForUpdates = {}, QWidget* parent = nullptr);

    VossikSettingsModel& model() const { return *m_model; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void openPrivacyPolicy();

    QPointer<VossikSettingsModel> m_model;
    VossikSettingsConfiguration m_configuration;
    std::shared_ptr<VossikUsageReporting> m_usageReporting;
    std::function<void()> m_checkForUpdates;
    QPointer<VossikMenuActions> m_actions;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_body = nullptr;
    bool m_detailsExpanded = false;
    // A failed consent save stops reporting for the session; its line survives redraws.
    std::shared_ptr<bool> m_usageSaveFailed = std::make_shared<bool>(false);
};

// "Diagnostics": a button that opens the debug log.
class VossikDebugSettingsPane : public QWidget {
    Q_OBJECT
public:
    explicit VossikDebugSettingsPane(std::function<void()> showLog, QWidget* parent = nullptr);
};

// A pane in a view 560 points wide that reports `preferredHeight` as its height whatever its
// content needs, and may be made shorter by its window.
class VossikSettingsHostView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 560;

    VossikSettingsHostView(QWidget* content, int preferredHeight, QWidget* parent = nullptr);

    int preferredHeight() const { return m_preferredHeight; }
    QWidget* content() const { return m_content; }
    QSize sizeHint() const override { return {width, m_preferredHeight}; }
    QSize minimumSizeHint() const override { return {width, 0}; }

private:
    const int m_preferredHeight;
    QWidget* m_content;
};

// A host view with the size a preferences window should give it.
class VossikSettingsViewController {
public:
    explicit VossikSettingsViewController(VossikSettingsHostView* view);
    ~VossikSettingsViewController();
    VossikSettingsViewController(const VossikSettingsViewController&) = delete;
    VossikSettingsViewController& operator=(const VossikSettingsViewController&) = delete;

    VossikSettingsHostView* view() const { return m_view; }
    QSize preferredContentSize() const { return m_preferredContentSize; }

private:
    QPointer<VossikSettingsHostView> m_view;
    QSize m_preferredContentSize;
};

// The settings views of the menu actions for a preferences window built by hand: the updates
// pane (no check action of its own) at 480 points and the diagnostics pane at 160.
VossikSettingsHostView* vossikMakeUpdatesSettingsView(VossikMenuActions& actions, const VossikSettingsConfiguration& configuration);
std::unique_ptr<VossikSettingsViewController> vossikMakeUpdatesSettingsViewController(
    VossikMenuActions& actions, const VossikSettingsConfiguration& configuration);
VossikSettingsHostView* vossikMakeDebugSettingsView(VossikMenuActions& actions);
std::unique_ptr<VossikSettingsViewController> vossikMakeDebugSettingsViewController(VossikMenuActions& actions);

} // namespace vossik
