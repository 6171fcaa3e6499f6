/*
 * Builds the settings panes for updates, news, privacy and diagnostics, and the host view and
 * controller that carry them. VossikSettingsPane draws itself from the model's snapshot: when the
 * model signals a change, render() discards the old body and builds a new one. Switch clicks go to
 * the model or to the usage reporting, which hold the settings; what else must survive a redraw,
 * such as the opened privacy details, is kept in the pane. The helpers in the unnamed namespace
 * make the labels, switches, buttons and rows, and the vossikMake functions put a pane into a host
 * view.
 */
#include "maker-framework/ui/VossikSettingsPanes.h"

#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikMenuActions.h"
#include "maker-framework/VossikUsageReporting.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikUpdateWindows.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace vossik {
namespace {

// The plain text format makes markup characters in a message appear as written. Wrapping is on for
// each label made here; labelled() turns it off again for its value.
QLabel* textLabel(const QString& text, const QString& name, QWidget* parent, bool caption = false, bool secondary = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (caption)
        label->setFont(vossikFont(10));
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The text can be selected, so that a user can copy an error. The colour is set in the label's own
// palette and leaves other labels as they are.
QLabel* redLine(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = textLabel(text, name, parent, true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
    return label;
}

// `changed` gets the state after the click and must hold a function, since it is called without a
// test. The box has already switched by then, so a handler whose change fails has to set it back,
// as VossikUsageReportingControl does through render().
QCheckBox* switchBox(const QString& title, const QString& name, bool on, QWidget* parent, std::function<void(bool)> changed)
{
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(name);
    box->setChecked(on);
    // Only the user's clicks change a setting; a redraw setting the state does not.
    QObject::connect(box, &QCheckBox::clicked, box, [changed = std::move(changed)](bool checked) { changed(checked); });
    return box;
}

// The wrapping lambda drops the checked argument that clicked() carries. `action` must hold a
// function; an empty one would throw std::bad_function_call at the click.
QPushButton* pushButton(const QString& title, const QString& name, QWidget* parent, std::function<void()> action)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

// The layout is a QVBoxLayout in each section, and callers rely on that when they static_cast
// group->layout() to add rows.
QGroupBox* section(const QString& header, const QString& name, QWidget* parent)
{
    auto* group = new QGroupBox(header, parent);
    group->setObjectName(name);
    auto* layout = new QVBoxLayout(group);
    layout->setSpacing(8);
    return group;
}

// A row: the items, a flexible space of at least 8 points, then the trailing item.
QHBoxLayout* row(const QList<QWidget*>& leading, QWidget* trailing)
{
    // The layout has no parent yet; the caller must add it to another layout, which then owns it.
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // A text takes the free width (wrapping in it); otherwise the space stretches.
    bool textStretches = false;
    // With a progress bar and a label, the bar gets stretch 0 and keeps its size, while the label
    // gets 1 and takes the free width.
    for (QWidget* item : leading) {
        const bool text = qobject_cast<QLabel*>(item) != nullptr;
        layout->addWidget(item, text ? 1 : 0, Qt::AlignVCenter);
        textStretches = textStretches || text;
    }
    layout->addSpacing(8);
    // With only fixed items this pushes the trailing item to the far edge. Beside a label it would
    // compete with the text for the free width.
    if (!textStretches)
        layout->addStretch(1);
    if (trailing)
        layout->addWidget(trailing, 0, Qt::AlignVCenter);
    return layout;
}

// A label and its value on one line.
QHBoxLayout* labelled(const QString& label, QLabel* value, QWidget* parent)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textLabel(label, {}, parent));
    layout->addStretch(1);
    // textLabel() turned wrapping on, and a wrapping value could be squeezed onto several lines.
    value->setWordWrap(false);
    layout->addWidget(value);
    return layout;
}

} // namespace

// `saveFailed` lets the owner keep the failure flag beyond the life of this control, which
// VossikSettingsPane needs because it makes a new control at each redraw. Without one the control
// gets its own flag, starting at false. `reporting` must not be null, as it is used at once.
VossikUsageReportingControl::VossikUsageReportingControl(std::shared_ptr<VossikUsageReporting> reporting, QWidget* parent,
                                                         std::shared_ptr<bool> saveFailed)
    : QWidget(parent)
    , m_reporting(std::move(reporting))
    , m_saveFailed(saveFailed ? std::move(saveFailed) : std::make_shared<bool>(false))
{
    setObjectName(QStringLiteral("usageReportingControl"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Where reporting is unavailable the control stays empty and hidden, with no switch and no
    // connection to the signal.
    if (!m_reporting->isAvailable()) {
        hide();
        return;
    }
    m_switch = switchBox(QStringLiteral("Share app usage statistics"), QStringLiteral("usageSwitch"), m_reporting->isEnabled(), this,
                         [this](bool on) {
                             *m_saveFailed = !m_reporting->setEnabled(on);
                             // Drawn once the flag is stored: a redraw set off by the signal
                             // during setEnabled() would still have used the old flag.
                             render();
                         });
    layout->addWidget(m_switch);
    auto* disclosure = textLabel(VossikUsageReporting::disclosure(), QStringLiteral("usageDisclosure"), this, true, true);
    layout->addWidget(disclosure);
    m_failure = redLine(saveFailedText, QStringLiteral("usageSaveFailed"), this);
    layout->addWidget(m_failure);
    // With the control as receiver, Qt ends the connection when the control is deleted, although
    // the reporting object lives on.
    connect(m_reporting.get(), &VossikUsageReporting::objectWillChange, this, &VossikUsageReportingControl::render);
    render();
}

void VossikUsageReportingControl::render()
{
    if (!m_switch)
        return;
    // The stored value wins over the click. If reporting is on and switching it off fails with the
    // setting unchanged, the box is checked again and the red line appears. setChecked() emits no
    // clicked(), so this starts no further change.
    m_switch->setChecked(m_reporting->isEnabled());
    m_failure->setVisible(*m_saveFailed);
}

// m_checkForUpdates and m_layout must both be set before the final render(), which copies the one
// into the buttons and adds the body to the other. An empty `checkForUpdates` stands for the
// actions' own check.
VossikSettingsPane::VossikSettingsPane(VossikMenuActions& actions, VossikSettingsConfiguration configuration,
                                       std::function<void()> checkForUpdates, QWidget* parent)
    : QWidget(parent)
    , m_model(&actions.settingsPresentationModel())
    , m_configuration(std::move(configuration))
    , m_usageReporting(actions.usageReporting())
    , m_actions(&actions)
{
    setObjectName(QStringLiteral("settingsPane"));
    if (checkForUpdates) {
        m_checkForUpdates = std::move(checkForUpdates);
    } else {
        // Held weakly, because the pane may outlive the actions; the button then does nothing.
        const QPointer<VossikMenuActions> weak(&actions);
        m_checkForUpdates = [weak] {
            if (weak)
                weak->checkForUpdates();
        };
    }
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(20, 20, 20, 20);
    connect(m_model, &VossikSettingsModel::objectWillChange, this, &VossikSettingsPane::render);
    render();
}

// The model is asked to refresh whenever the pane is shown, since values may have changed while it
// was hidden. A change it signals then arrives through render().
void VossikSettingsPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_model)
        m_model->refresh();
}

void VossikSettingsPane::openPrivacyPolicy()
{
    const QUrl address(QStringLiteral("https://") + VossikHTTPClient::serviceHost() + QStringLiteral("/privacy.php"));
    // Without actions or a workspace the link is opened directly, so the button does not depend on
    // either.
    if (m_actions && m_actions->workspace())
        m_actions->workspace()->open(address);
    else
        vossikOpenURLOrOffer(address);
}

// Replaces the whole body instead of updating single widgets. State that lives only in a widget is
// lost at the next redraw, so anything new that has to last belongs in the model or in a member of
// the pane.
void VossikSettingsPane::render()
{
    if (!m_model)
        return;
    // The old body may hold the control whose click caused this redraw: it goes later.
    if (m_body) {
        // A hidden widget takes no room in the layout, so the old body does not push the new one
        // down while it waits for deletion.
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("settingsBody"));
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    VossikSettingsModel* model = m_model;
    const VossikSettingsSnapshot& snapshot = model->snapshot();
    // The switches' handlers hold the model and the actions weakly: a pane that outlives
    // them does nothing when clicked.
    const QPointer<VossikSettingsModel> weakModel = m_model;
    const QPointer<VossikMenuActions> actions = m_actions;
    // Turns a setter of the model into a handler for switchBox(). Everything is captured by value,
    // because the handler runs after render() has returned and its locals are gone.
    auto whileAlive = [weakModel, actions](void (VossikSettingsModel::*change)(bool)) {
        return [weakModel, actions, change](bool on) {
            if (weakModel && actions)
                ((*weakModel).*change)(on);
        };
    };

    QGroupBox* updates = section(QStringLiteral("Software Updates"), QStringLiteral("updatesSection"), m_body);
    auto* updatesLayout = static_cast<QVBoxLayout*>(updates->layout());
    updatesLayout->addLayout(labelled(QStringLiteral("Installed version"),
                                      textLabel(snapshot.version, QStringLiteral("installedVersion"), updates), updates));
    // Only the vossik provider gets the automatic switch, the time of the last check and a
    // progress line; the other two show a sentence on who manages updates.
    switch (snapshot.provider) {
    case VossikSettingsSnapshot::UpdateProvider::vossik: {
        updatesLayout->addWidget(switchBox(QStringLiteral("Automatically check for updates"), QStringLiteral("automaticUpdates"),
                                           snapshot.automaticUpdates, updates,
                                           whileAlive(&VossikSettingsModel::setAutomaticUpdates)));
        updatesLayout->addLayout(labelled(
            QStringLiteral("Last checked"),
            textLabel(vossikLastCheckText(snapshot.lastCheck), QStringLiteral("lastChecked"), updates, false, true), updates));
        QList<QWidget*> leading;
        if (snapshot.checking) {
            auto* progress = new QProgressBar(updates);
            progress->setObjectName(QStringLiteral("checkProgress"));
            // A range of 0 to 0 makes QProgressBar show a busy indicator, as no amount of progress
            // is known.
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            progress->setFixedSize(60, 10);
            leading << progress;
        }
        auto* message = textLabel(snapshot.checking ? QStringLiteral("Checking for updates…") : snapshot.updateMessage,
                                  QStringLiteral("updateMessage"), updates, true, true);
        // The label is limited to three lines, so the tooltip carries the whole message. The qt
        // element makes it rich text, which Qt wraps, and toHtmlEscaped() keeps a less-than sign
        // in the message from being read as markup. During a check the label says so, while the
        // tooltip still holds the snapshot's message.
        message->setToolTip(snapshot.updateMessage.isEmpty() ? QString()
                                                             : QStringLiteral("<qt>") + snapshot.updateMessage.toHtmlEscaped()
                                                                   + QStringLiteral("</qt>"));
        // Measured in the caption font that textLabel() has already set: a line spacing of 14
        // gives a limit of 42 pixels.
        message->setMaximumHeight(message->fontMetrics().lineSpacing() * 3);
        leading << message;
        auto* check = pushButton(QStringLiteral("Check for Updates…"), QStringLiteral("checkForUpdates"), updates, m_checkForUpdates);
        // Keeps a second check from being started here while one is running.
        check->setEnabled(!snapshot.checking);
        updatesLayout->addLayout(row(leading, check));
        break;
    }
    case VossikSettingsSnapshot::UpdateProvider::appStore:
        // The button runs the same m_checkForUpdates as in the case above; only its title differs,
        // so what opens is up to that callback.
        updatesLayout->addLayout(
            row({textLabel(QStringLiteral("Updates are managed by the Mac App Store."), QStringLiteral("updatesManaged"), updates,
                           false, true)},
                pushButton(QStringLiteral("Open App Store Updates"), QStringLiteral("openAppStoreUpdates"), updates,
                           m_checkForUpdates)));
        break;
    case VossikSettingsSnapshot::UpdateProvider::external:
        updatesLayout->addWidget(textLabel(QStringLiteral("Updates are managed by this edition\u2019s provider."),
                                           QStringLiteral("updatesManaged"), updates, false, true));
        break;
    }
    column->addWidget(updates);

    if (snapshot.showsAnnouncements) {
        QGroupBox* news = section(QStringLiteral("Vossik News"), QStringLiteral("newsSection"), m_body);
        // Both the configuration and the snapshot must allow recommendations. This changes the
        // wording only: the switch drives setAnnouncements either way.
        const bool recommendations = m_configuration.showsRecommendations && snapshot.permitsRecommendations;
        auto* newsSwitch = switchBox(recommendations ? QStringLiteral("Show Vossik news and app recommendations")
                                                     : QStringLiteral("Show Vossik announcements"),
                                     QStringLiteral("announcements"), snapshot.announcementsEnabled, news,
                                     whileAlive(&VossikSettingsModel::setAnnouncements));
        newsSwitch->setToolTip(QStringLiteral("Choose whether to show Vossik announcements")
                               + (recommendations ? QStringLiteral(" and recommendations") : QString()) + QLatin1Char('.'));
        news->layout()->addWidget(newsSwitch);
        column->addWidget(news);
    }

    QGroupBox* privacy = section(QStringLiteral("Privacy"), QStringLiteral("privacySection"), m_body);
    // The flag comes from the pane, so a failed save noted by one control can still be shown by
    // the control that replaces it.
    privacy->layout()->addWidget(new VossikUsageReportingControl(m_usageReporting, privacy, m_usageSaveFailed));
    if (!m_configuration.privacySummary.isEmpty()) {
        auto* disclosure = new QToolButton(privacy);
        disclosure->setObjectName(QStringLiteral("privacyDetails"));
        disclosure->setText(QStringLiteral("Privacy Details"));
        disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        disclosure->setAutoRaise(true);
        disclosure->setCheckable(true);
        // Set before toggled() is connected, so restoring the state runs no handler.
        disclosure->setChecked(m_detailsExpanded);
        disclosure->setArrowType(m_detailsExpanded ? Qt::DownArrow : Qt::RightArrow);
        auto* summary = textLabel(m_configuration.privacySummary, QStringLiteral("privacySummary"), privacy, true, true);
        summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
        summary->setVisible(m_detailsExpanded);
        // Stores the state in the pane for the next redraw, then updates the widgets of this body.
        // With `summary` as context object the connection ends when the body is deleted.
        connect(disclosure, &QToolButton::toggled, summary, [this, disclosure, summary](bool expanded) {
            m_detailsExpanded = expanded;
            disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
            summary->setVisible(expanded);
        });
        privacy->layout()->addWidget(disclosure);
        privacy->layout()->addWidget(summary);
    }
    auto* policy = pushButton(QStringLiteral("Privacy Policy"), QStringLiteral("privacyPolicy"), privacy, [this] { openPrivacyPolicy(); });
    policy->setFlat(true);
    policy->setCursor(Qt::PointingHandCursor);
    QPalette linkPalette = policy->palette();
    linkPalette.setColor(QPalette::ButtonText, linkPalette.color(QPalette::Link));
    policy->setPalette(linkPalette);
    auto* policyRow = new QHBoxLayout;
    policyRow->addWidget(policy);
    policyRow->addStretch(1);
    // QLayout itself has no addLayout(), hence the cast to the type that section() creates.
    static_cast<QVBoxLayout*>(privacy->layout())->addLayout(policyRow);
    column->addWidget(privacy);

    if (const auto& error = model->preferenceError())
        column->addWidget(redLine(*error, QStringLiteral("preferenceError"), m_body));
    // Takes the spare height, so the sections stay together at the top.
    column->addStretch(1);
    m_layout->addWidget(m_body);
}

// `showLog` must hold a function, because the button calls it without a test. Unlike
// VossikSettingsPane, this pane is built once and has no redraw.
VossikDebugSettingsPane::VossikDebugSettingsPane(std::function<void()> showLog, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("debugSettingsPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    QGroupBox* diagnostics = section(QStringLiteral("Diagnostics"), QStringLiteral("diagnosticsSection"), this);
    static_cast<QVBoxLayout*>(diagnostics->layout())
        ->addLayout(row({textLabel(QStringLiteral("View this app\u2019s local diagnostic log."), QStringLiteral("diagnosticsText"),
                                   diagnostics, false, true)},
                        pushButton(QStringLiteral("Show Debug Log…"), QStringLiteral("showDebugLog"), diagnostics, std::move(showLog))));
    layout->addWidget(diagnostics);
    layout->addStretch(1);
}

// Becomes the parent of `content` and so its owner; the caller must pass a widget that is not null
// and must not delete it afterwards.
VossikSettingsHostView::VossikSettingsHostView(QWidget* content, int preferredHeight, QWidget* parent)
    : QWidget(parent)
    , m_preferredHeight(preferredHeight)
    , m_content(content)
{
    setObjectName(QStringLiteral("settingsHostView"));
    resize(width, preferredHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The content's own needs set no size on this view.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    content->setParent(this);
    layout->addWidget(content);
    // A window may make it shorter than it asks for.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

// `view` must not be null. Its size hint is read here once, so a later change of the hint does not
// reach m_preferredContentSize.
VossikSettingsViewController::VossikSettingsViewController(VossikSettingsHostView* view)
    : m_view(view)
    , m_preferredContentSize(view->sizeHint())
{
}

// Deletes the view only while it has no parent. Once a window has adopted it, that parent deletes
// it, and deleting it here would take it away from under the window. If the view is already gone,
// m_view is null.
VossikSettingsViewController::~VossikSettingsViewController()
{
    if (m_view && !m_view->parent())
        delete m_view.data();
}

// The pane gets no check callback and so falls back to the actions' checkForUpdates(). The
// returned view has no parent, and the caller owns it until it is given one.
VossikSettingsHostView* vossikMakeUpdatesSettingsView(VossikMenuActions& actions, const VossikSettingsConfiguration& configuration)
{
    return new VossikSettingsHostView(new VossikSettingsPane(actions, configuration), 480);
}

// The controller looks after the view here until the view gets a parent.
std::unique_ptr<VossikSettingsViewController> vossikMakeUpdatesSettingsViewController(
    VossikMenuActions& actions, const VossikSettingsConfiguration& configuration)
{
    return std::make_unique<VossikSettingsViewController>(vossikMakeUpdatesSettingsView(actions, configuration));
}

// The view can outlive the actions, so its button tests a weak pointer before it asks for the log.
// As above, the caller owns the result until it has a parent.
VossikSettingsHostView* vossikMakeDebugSettingsView(VossikMenuActions& actions)
{
    const QPointer<VossikMenuActions> weak(&actions);
    return new VossikSettingsHostView(new VossikDebugSettingsPane([weak] {
                                          if (weak)
                                              weak->showDebugLog();
                                      }),
                                      160);
}

std::unique_ptr<VossikSettingsViewController> vossikMakeDebugSettingsViewController(VossikMenuActions& actions)
{
    return std::make_unique<VossikSettingsViewController>(vossikMakeDebugSettingsView(actions));
}

} // namespace vossik
