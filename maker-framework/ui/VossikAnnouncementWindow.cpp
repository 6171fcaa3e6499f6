/*
 * Builds the window for one announcement and sends the user's choice to the service. The
 * constructor lays out a fixed canvas and wires the buttons; Ignore, Remind Later and Done go
 * through answer to record, and the window closes only once the choice is stored. Closing by other
 * means reaches windowShouldClose through the hook set on VossikWindow, which records "Done"
 * unless an answer is already saved or the window is being withdrawn. A failed save keeps the
 * window open under an alert.
 */
#include "maker-framework/ui/VossikAnnouncementWindow.h"

#include "maker-framework/VossikAnnouncementService.h"
#include "maker-framework/VossikError.h"
#include "maker-framework/ui/VossikForm.h"
#include "maker-framework/ui/VossikHTMLView.h"

#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <QPointer>

namespace vossik {
namespace {

// A tooltip that shows `plain` literally: escaped and marked as rich text, so Qt's guess at
// markup never applies.
QString literalToolTip(const QString& plain)
{
    // Without text the result is a null string, so no empty tool tip appears. A title such as
    // "a<b" becomes "<qt>a&lt;b</qt>" and reads as written.
    return plain.isEmpty() ? QString() : QStringLiteral("<qt>") + plain.toHtmlEscaped() + QStringLiteral("</qt>");
}

} // namespace

VossikAnnouncementWindow::VossikAnnouncementWindow(const VossikAnnouncement& announcement,
                                                   std::shared_ptr<VossikAnnouncementService> service, QObject* parent)
    : QObject(parent), m_service(std::move(service))
{
    auto* canvas = new VossikFormCanvas;
    canvas->setObjectName(QStringLiteral("announcement"));
    canvas->setFixedSize(contentWidth, contentHeight);

    // One line, cut at the end; the whole title as the tool tip. The feed's text is plain.
    auto* title = new QLabel(canvas);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    title->setFont(vossikFont(13, true));
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, QColor(0xff, 0x3b, 0x30));
    title->setPalette(palette);
    title->setGeometry(20, 14, 660, 20);
    // The text is measured with the label's own font, so the font must be set before this. 660 is
    // also the label's width in setGeometry; change both together.
    title->setText(QFontMetrics(title->font()).elidedText(announcement.title, Qt::ElideRight, 660));
    title->setToolTip(literalToolTip(announcement.title));
    title->setAccessibleName(announcement.title);

    auto* message = new VossikHTMLView(announcement.messageHTML, canvas);
    message->setObjectName(QStringLiteral("message"));
    message->setGeometry(20, 43, 660, 446);

    // The callbacks below are held by widgets and test this guarded pointer, which turns null when
    // the object is destroyed.
    QPointer<VossikAnnouncementWindow> self(this);
    const auto button = [&](const QString& text, const QString& name, const QRect& frame, std::function<void()> action) {
        auto* item = new VossikActionButton(text, false, std::move(action), canvas);
        item->setObjectName(name);
        item->setGeometry(frame);
        return item;
    };
    // Makes the click handler for one answer; the dismissal is copied into it.
    const auto answering = [self](VossikAnnouncementDismissal dismissal) {
        return [self, dismissal] {
            if (self)
                self->answer(dismissal);
        };
    };
    button(QStringLiteral("Ignore"), QStringLiteral("ignore"), {14, 506, 92, 28}, answering(VossikAnnouncementDismissal::ignore));
    if (announcement.link) {
        // The link is copied into the handler because the announcement is only a reference and may
        // be gone by the time of a click. m_window is still null here, but the handler reads it
        // only when clicked.
        button(QStringLiteral("Learn More…"), QStringLiteral("learnMore"), {114, 506, 120, 28}, [self, link = *announcement.link] {
            // Opening the page records no answer; the window stays.
            if (self && !vossikOpenURL(link))
                vossikAlert(self->m_window, QStringLiteral("Link Could Not Be Opened"),
                            QStringLiteral("Check that a web browser is available."));
        });
    }
    button(QStringLiteral("Remind Later"), QStringLiteral("remindLater"), {467, 506, 127, 28},
           answering(VossikAnnouncementDismissal::remindLater));
    VossikActionButton* done =
        button(QStringLiteral("Done"), QStringLiteral("done"), {594, 506, 92, 28}, answering(VossikAnnouncementDismissal::done));

    // Created without a parent, so the destructor has to delete it.
    m_window = new VossikWindow(QStringLiteral("Vossik Software Announcement"), contentWidth, contentHeight);
    m_window->setObjectName(QStringLiteral("announcementWindow"));
    m_window->setContent(canvas);
    m_window->setDefaultButton(done);
    // Once this object is gone nothing can be recorded, so the close is allowed.
    m_window->setShouldClose([self] { return !self || self->windowShouldClose(); });
}

VossikAnnouncementWindow::~VossikAnnouncementWindow()
{
    // Deleting the window sends it no close event, so destruction records no answer.
    delete m_window;
}

void VossikAnnouncementWindow::present()
{
    // VossikWindow::present may place the window over the active one; the move below overrides
    // that. On an available area of 1920 by 1080 at the origin, a 700 by 550 window goes to (959 -
    // 349, 539 - 274) = (610, 265).
    m_window->present();
    // Centred on its screen, as a new window of its own.
    if (const QScreen* screen = m_window->screen())
        m_window->move(screen->availableGeometry().center() - m_window->rect().center());
}

void VossikAnnouncementWindow::withdraw()
{
    // Must be set before close(), which asks windowShouldClose before it returns and would
    // otherwise record "Done".
    closingWithoutAcknowledgement = true;
    m_window->close();
}

bool VossikAnnouncementWindow::record(VossikAnnouncementDismissal dismissal)
{
    try {
        m_service->dismiss(dismissal);
    } catch (const VossikError& error) {
        vossikAlert(m_window, QStringLiteral("Announcement Choice Could Not Be Saved"), error.errorDescription());
        return false;
    }
    // Reached only when dismiss did not throw, so a failed save can be tried again.
    m_choiceSaved = true;
    return true;
}

void VossikAnnouncementWindow::answer(VossikAnnouncementDismissal dismissal)
{
    // record has set m_choiceSaved by now, so the close that follows does not record "Done" over
    // this answer.
    if (record(dismissal))
        m_window->close();
}

// The order matters: record runs only if neither flag is set. When it fails it returns false,
// which refuses the close and leaves the window open with the alert.
bool VossikAnnouncementWindow::windowShouldClose()
{
    // Closing an unanswered window counts as "Done".
    return closingWithoutAcknowledgement || m_choiceSaved || record(VossikAnnouncementDismissal::done);
}

} // namespace vossik
