/*
 * Feeds three small update views from the shared update service, which holds the state they show.
 * The modern window wraps the software update pane and hands it a fresh configuration on each
 * refresh, with callbacks that lead back to the service or the window. The settings view copies
 * the service's state into its widgets and takes in controls that the host assigns to its public
 * pointers. The classic window shows the service's message as it was at construction and notes
 * when it is closed. Nothing here subscribes to the service, so the host must call refresh() when
 * its state changes.
 */
#include "maker-framework/ui/VossikUpdateWindows.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikUpdateService.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikSoftwareUpdatePane.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vossik {

QString vossikLastCheckText(const std::optional<QDateTime>& lastCheck)
{
    if (!lastCheck)
        return QStringLiteral("Never");
    const QLocale locale;
    // Converted before it is split, so date and time belong to the same local moment. A check at
    // 23:30 UTC reads as 01:30 on the next day in a zone two hours ahead.
    const QDateTime local = lastCheck->toLocalTime();
    return locale.toString(local.date(), QLocale::ShortFormat) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

VossikModernUpdateWindow::VossikModernUpdateWindow(VossikProduct product, std::shared_ptr<VossikUpdateService> service,
                                                   std::function<void()> check, std::function<void()> releaseNotes, QObject* parent)
    : QObject(parent)
    , m_product(std::move(product))
    , m_service(std::move(service))
    , m_check(std::move(check))
    , m_releaseNotes(std::move(releaseNotes))
{
    m_window = new QWidget;
    m_window->setObjectName(QStringLiteral("softwareUpdateWindow"));
    m_window->setWindowTitle(QStringLiteral("Software Update"));
    // Titled and closable only; its size is the pane's.
    m_window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    vossikCloseOnKeys(m_window);
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the window to the layout's size hint: it follows the pane when that changes size, and
    // the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_pane = new VossikSoftwareUpdatePane(m_product, m_window);
    layout->addWidget(m_pane);
    // Gives the pane its first configuration before the window can be shown. It needs both the
    // pane and a non-null service.
    refresh();
}

VossikModernUpdateWindow::~VossikModernUpdateWindow()
{
    // The window has no parent, so it is deleted here, and the pane goes with it as its child.
    delete m_window;
}

void VossikModernUpdateWindow::refresh()
{
    // Read once, so that the update, the flag and the message in one configuration agree with each
    // other.
    const bool checking = m_service->checking();
    QPointer<VossikModernUpdateWindow> self(this);
    // The callbacks hold the service weakly: the pane does not keep it alive, and a callback that
    // comes too late does nothing.
    const std::weak_ptr<VossikUpdateService> service = m_service;
    VossikSoftwareUpdatePane::Configuration c;
    // While a check runs no update is passed on, even if the service still holds one from before.
    c.update = checking ? std::nullopt : m_service->availableUpdate();
    c.checking = checking;
    c.statusMessage = checking ? QStringLiteral("Checking for updates…") : m_service->lastMessage();
    // Asks the service again at the time of the call, since the pane may be showing an older
    // configuration. It is true only if the service exists, is not checking and still holds an
    // equal update; an empty optional compares unequal.
    c.isCurrentUpdate = [service](const VossikUpdate& update) {
        const auto held = service.lock();
        return held && !held->checking() && held->availableUpdate() == update;
    };
    c.check = m_check;
    c.ignore = [service](const QString& version) {
        if (const auto held = service.lock())
            held->ignore(version, true);
    };
    c.close = [self] {
        if (self)
            self->m_window->close();
    };
    c.releaseNotes = m_releaseNotes;
    m_pane->setConfiguration(std::move(c));
}

void VossikModernUpdateWindow::present()
{
    refresh();
    // Placed before it shows, so the window manager keeps the place.
    if (!m_window->isVisible())
        vossikPlaceWindow(m_window);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

VossikUpdateWindow::VossikUpdateWindow(VossikProduct product, VossikUpdate update, std::shared_ptr<VossikUpdateService> service,
                                       QObject* parent)
    : QObject(parent), m_product(std::move(product)), m_update(std::move(update)), m_service(std::move(service))
{
    m_window = new QWidget;
    m_window->setObjectName(QStringLiteral("classicUpdateWindow"));
    m_window->setWindowTitle(QStringLiteral("Software Update"));
    vossikCloseOnKeys(m_window);
    m_status = new QLabel(m_service->lastMessage(), m_window);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setFont(vossikFont(13));
    auto* layout = new QVBoxLayout(m_window);
    layout->addWidget(m_status);
    // The window is a plain QWidget, so its close event is observed through this filter rather
    // than an override.
    m_window->installEventFilter(this);
}

VossikUpdateWindow::~VossikUpdateWindow()
{
    delete m_window;
}

bool VossikUpdateWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The flag is set when the close event arrives, before the window handles it. The event is
    // passed on, so closing proceeds as usual.
    if (watched == m_window && event->type() == QEvent::Close)
        m_closing = true;
    return QObject::eventFilter(watched, event);
}

VossikUpdatesSettingsView::VossikUpdatesSettingsView(std::shared_ptr<VossikUpdateService> service,
                                                     std::shared_ptr<VossikAnnouncementService> announcements, QWidget* parent)
    : QWidget(parent), m_service(std::move(service)), m_announcements(std::move(announcements))
{
    const auto makeLabel = [this](const QString& name) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setFont(vossikFont(13));
        return label;
    };
    m_status = makeLabel(QStringLiteral("status"));
    m_date = makeLabel(QStringLiteral("date"));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setTextVisible(false);
    setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_status);
    layout->addWidget(m_date);
    layout->addWidget(m_progress);
}

// Safe to repeat: controls already in the column stay where they are, and the rest is overwritten
// with the service's current state.
void VossikUpdatesSettingsView::refresh()
{
    // Controls the host installed since the last refresh join the column, above the texts.
    int row = 0;
    for (QWidget* control : {static_cast<QWidget*>(enabled), static_cast<QWidget*>(check), static_cast<QWidget*>(news)}) {
        if (!control)
            continue;
        // The constructor installed a QVBoxLayout, which makes this cast valid.
        auto* column = static_cast<QVBoxLayout*>(layout());
        if (column->indexOf(control) < 0)
            column->insertWidget(row, control);
        // Counts installed controls, including those already placed, so the fixed order holds
        // however late one arrives. With only check and news set they take rows 0 and 1; if
        // enabled is assigned later, it goes in at row 0 and moves them down.
        ++row;
    }
    const bool checking = m_service->checking();
    // In Qt, setChecked() emits toggled() when the state changes but not clicked(), so a host
    // handler on toggled() also runs from here.
    if (enabled)
        enabled->setChecked(m_service->automaticChecksEnabled());
    if (news) {
        // The stored preference means "disabled" while the box means "enabled", hence the
        // negation. With nothing stored the default is false and the box is ticked.
        news->setChecked(!m_announcements->preferences()->boolValue(VossikAnnouncementService::checksDisabledKey, false));
        news->setEnabled(true);
    }
    if (check)
        check->setEnabled(!checking);
    const QString text = checking ? QStringLiteral("Checking for updates…") : m_service->lastMessage();
    m_status->setText(text);
    // The <qt> wrapper makes Qt treat the tooltip as rich text, which lets long messages wrap.
    // Escaping keeps characters such as < in the message literal, and an empty message gives no
    // tooltip.
    m_status->setToolTip(text.isEmpty() ? QString() : QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>"));
    m_date->setText(vossikLastCheckText(m_service->lastCheck()));
    m_date->setVisible(!checking);
    m_progress->setVisible(checking);
    m_progress->setRange(0, checking ? 0 : 1); // a busy bar moves only while checking
}

} // namespace vossik
