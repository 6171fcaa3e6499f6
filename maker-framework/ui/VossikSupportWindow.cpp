/*
 * Runs the support form from filling in to receipt: one fixed-size canvas holds the fields, and a
 * temporary sending or received page takes its place in the same window. submit() copies the
 * fields into a report and hands it to a coroutine that can outlive the window, and the outcome
 * comes back through finish(). A request serial links the two: closing the window or starting
 * another send changes it, so a late result cannot alter what is on screen. The flags for sending,
 * submitted and closing decide what present() shows and whether submit() does anything. With a
 * pending crash report the same form is pre-filled and can dismiss the report, and a successful
 * send also marks it as submitted.
 */
#include "maker-framework/ui/VossikSupportWindow.h"

#include "maker-framework/VossikError.h"
#include "maker-framework/VossikSystemInfo.h"
#include "maker-framework/ui/VossikForm.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QTimer>
#include <QTextEdit>

#include <QCoro/QCoroTask>

namespace vossik {
namespace {

// The window and its three pages share this size, and the frames below are absolute positions
// within it. For example, the wide rows start at 96 and are 484 wide, ending at 580 and leaving 20
// at the right edge.
constexpr int formWidth = 600;
constexpr int formHeight = 550;

// The parent owns the label; it is returned so that callers can set its object name. Plain text
// format keeps characters such as < or & in a product name from being read as markup.
QLabel* label(const QString& text, QWidget* parent, const QRect& frame, const QFont& font,
              Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop)
{
    auto* item = new QLabel(text, parent);
    item->setWordWrap(true);
    item->setTextFormat(Qt::PlainText);
    item->setTextInteractionFlags(Qt::TextSelectableByMouse);
    item->setFont(font);
    item->setAlignment(alignment);
    item->setGeometry(frame);
    return item;
}

// Looks up the named symbol and, if asked, falls back to the application's icon. With neither, the
// label stays empty but keeps its frame and its accessible name.
QLabel* symbolView(const QString& symbol, const QString& description, QWidget* parent, const QRect& frame,
                   bool applicationIconFallback)
{
    QIcon icon = vossikSymbol(symbol);
    if (icon.isNull() && applicationIconFallback)
        icon = QApplication::windowIcon();
    auto* view = new QLabel(parent);
    view->setAccessibleName(description);
    view->setGeometry(frame);
    view->setAlignment(Qt::AlignCenter);
    if (!icon.isNull())
        view->setPixmap(icon.pixmap(frame.size()));
    return view;
}

// "Crash time: " in the user's locale with a medium date and time: the locale's short date
// with the full year, and the time with seconds but without a time-zone name.
QString mediumDateTime(const QDateTime& when)
{
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    // The check comes first because a format that already has "yyyy" also contains "yy" twice and
    // would grow to eight letters. "dd.MM.yy" becomes "dd.MM.yyyy".
    if (!dateFormat.contains(QLatin1String("yyyy")))
        dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // In Qt's time formats "t" stands for the time zone. Removing it from "HH:mm:ss t" leaves a
    // trailing space, which simplified() drops below.
    timeFormat.remove(QLatin1Char('t'));
    const QDateTime local = when.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ")
        + locale.toString(local.time(), timeFormat.simplified());
}

// An indeterminate, spinning progress indicator: twelve spokes whose brightness turns.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            // The step runs from 0 to 11 and moves every 80 ms, so one full turn takes about a
            // second. The timer is a child of the widget and ends with it.
            m_step = (m_step + 1) % 12;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the centre so that each rotate(30) below turns the next spoke around
        // it; twelve spokes make 360 degrees.
        painter.translate(width() / 2.0, height() / 2.0);
        const double radius = std::min(width(), height()) / 2.0;
        QColor color = palette().color(QPalette::WindowText);
        for (int i = 0; i < 12; ++i) {
            // Adding 12 keeps the left operand of % from going negative. At step 3, spoke 3 gives
            // 0 and the faintest alpha of 0.15, while spoke 2 gives 11 and full alpha, so the
            // bright spoke moves round as the step grows.
            color.setAlphaF(0.15 + 0.85 * double((i + 12 - m_step) % 12) / 11.0);
            // The round cap adds half the pen width, a tenth of the radius, to the spoke's outer
            // end at 0.9, so the stroke just reaches the full radius.
            painter.setPen(QPen(color, radius / 5.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
            painter.rotate(30);
        }
    }

private:
    int m_step = 0;
};

} // namespace

// The outcome of one send, filled by the coroutine in submit() and read by finish(). Success means
// that neither failure nor cancelled is set; an empty receipt is still a success, only without a
// link to show. savedReceipt starts true because a plain request has no marker to write, and it
// turns false only when marking a crash report fails.
struct VossikSupportWindow::Sent {
    std::optional<QUrl> receipt;
    bool savedReceipt = true;
    std::optional<QString> failure; // the error's sentence
    bool cancelled = false;
};

// The order matters: the input fields must exist before buildForm() places them, and buildForm()
// creates the form and the submit button that the window needs further down. A null service is
// replaced by one made for the product.
VossikSupportWindow::VossikSupportWindow(const VossikProduct& product, const QString& email,
                                         std::optional<VossikPendingCrashReport> incident,
                                         std::shared_ptr<VossikSupportService> service, QObject* parent)
    : QObject(parent)
    , m_product(product)
    , m_incident(std::move(incident))
    , m_service(service ? std::move(service) : std::make_shared<VossikSupportService>(product))
{
    m_name = vossikField(QStringLiteral("Your name"));
    m_name->setObjectName(QStringLiteral("name"));
    m_email = vossikField(QStringLiteral("Reply email"));
    m_email->setObjectName(QStringLiteral("email"));
    m_subject = vossikField(QStringLiteral("Subject"));
    m_subject->setObjectName(QStringLiteral("subject"));
    m_report = new QTextEdit;
    m_report->setObjectName(QStringLiteral("report"));
    m_report->setAcceptRichText(false);
    m_report->setFont(vossikFont(13));
    m_report->setAccessibleName(QStringLiteral("Support message"));
    m_report->setLineWrapMode(QTextEdit::WidgetWidth);
    m_report->document()->setDocumentMargin(6);
    m_report->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab leaves the message field instead of inserting a tab character, which the tab order set
    // in buildForm() relies on.
    m_report->setTabChangesFocus(true);

    m_email->setText(email);
    buildForm();
    // The blank line after the diagnostic leaves room for the user to add what they were doing.
    if (m_incident) {
        m_subject->setText(m_product.displayName() + QStringLiteral(" quit unexpectedly"));
        m_report->setPlainText(QStringLiteral("Crash time: ") + mediumDateTime(m_incident->date) + QLatin1Char('\n')
                               + m_incident->diagnostic + QStringLiteral("\n\n"));
    }

    m_window = new VossikWindow(m_incident ? QStringLiteral("Crash Report") : QStringLiteral("Contact Support"), formWidth,
                                formHeight);
    m_window->setObjectName(QStringLiteral("supportWindow"));
    m_window->setContent(m_form);
    m_window->setDefaultButton(m_submitButton);
    connect(m_window, &VossikWindow::willClose, this, &VossikSupportWindow::windowWillClose);
}

VossikSupportWindow::~VossikSupportWindow()
{
    // A plain request still running ends with its window; a crash report's send runs on to
    // write its marker.
    if (m_submission && !m_incident)
        m_submission->request_stop();
    // The window was created without this object as its parent, so it has to be deleted here.
    delete m_window;
}

// Lays out the page that holds the user's input. It is built once and kept, so a failed send can
// return to it with the text intact. The wording and the extra dismiss button depend on whether
// there is a crash report.
void VossikSupportWindow::buildForm()
{
    m_form = new VossikFormCanvas;
    m_form->setObjectName(QStringLiteral("formPage"));
    m_form->setFixedSize(formWidth, formHeight);
    auto* icon = symbolView(QStringLiteral("envelope"), QStringLiteral("Contact Support"), m_form, {20, 14, 64, 64}, true);
    icon->setObjectName(QStringLiteral("icon"));

    label(m_incident ? m_product.displayName() + QStringLiteral(" quit unexpectedly.")
                     : QStringLiteral("Create a technical support ticket."),
          m_form, {96, 14, 484, 20}, vossikFont(13, true))
        ->setObjectName(QStringLiteral("title"));
    label(m_incident ? QStringLiteral("Review the summary and add what you were doing before sending.")
                     : QStringLiteral("Providing as much information as possible can help dramatically reduce the time "
                                      "required to isolate and fix bugs."),
          m_form, {96, 39, 484, 32}, vossikFont(11))
        ->setObjectName(QStringLiteral("explanation"));

    label(QStringLiteral("Name:"), m_form, {96, 99, 57, 20}, vossikFont(13), Qt::AlignRight | Qt::AlignTop);
    m_name->setParent(m_form);
    m_name->setMinimumWidth(0); // the form places it with its own frame
    m_name->setGeometry(161, 96, 419, 22);
    label(QStringLiteral("E-Mail:"), m_form, {96, 133, 57, 20}, vossikFont(13), Qt::AlignRight | Qt::AlignTop);
    m_email->setParent(m_form);
    m_email->setMinimumWidth(0);
    m_email->setGeometry(161, 130, 419, 22);

    auto* separator = new QFrame(m_form);
    separator->setObjectName(QStringLiteral("separator"));
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setGeometry(96, 164, 484, 2);

    label(QStringLiteral("Subject:"), m_form, {96, 178, 484, 20}, vossikFont(13));
    m_subject->setParent(m_form);
    m_subject->setGeometry(96, 203, 484, 22);
    label(QStringLiteral("Message:"), m_form, {96, 237, 484, 20}, vossikFont(13));
    m_report->setParent(m_form);
    m_report->setGeometry(96, 262, 484, 193);

    m_includeSystem = new VossikActionButton(QStringLiteral("Attach anonymous system information"), true, [] {}, m_form);
    m_includeSystem->setObjectName(QStringLiteral("includeSystem"));
    m_includeSystem->setGeometry(93, 465, 487, 22);

    // The button handlers hold a guarded pointer, so a click does nothing once this object is
    // gone.
    QPointer<VossikSupportWindow> self(this);
    if (m_incident) {
        auto* dismiss = new VossikActionButton(QStringLiteral("Don’t Send"), false, [self] {
            if (self)
                self->dismissIncident();
        }, m_form);
        dismiss->setObjectName(QStringLiteral("dontSend"));
        dismiss->setGeometry(16, 501, 105, 28);
    }
    m_submitButton = new VossikActionButton(QStringLiteral("Send Report"), false, [self] {
        if (self)
            self->submit();
    }, m_form);
    m_submitButton->setObjectName(QStringLiteral("submitButton"));
    m_submitButton->setGeometry(460, 501, 126, 28);

    QWidget::setTabOrder(m_name, m_email);
    QWidget::setTabOrder(m_email, m_subject);
    QWidget::setTabOrder(m_subject, m_report);
    QWidget::setTabOrder(m_report, m_includeSystem);
    QWidget::setTabOrder(m_includeSystem, m_submitButton);
}

// The window closes only when dismiss() returns normally. If it throws, close() is skipped, and
// the user sees the alert with the form still open.
void VossikSupportWindow::dismissIncident()
{
    if (!m_incident)
        return;
    const VossikPendingCrashReport incident = *m_incident;
    try {
        incident.dismiss();
        m_window->close();
    } catch (const std::exception&) {
        vossikAlert(m_window, QStringLiteral("Could Not Dismiss Report"),
                    QStringLiteral("This report will remain available on the next launch."));
    }
}

// Read at the moment of sending. Unticked, it yields an empty string; ticked, it yields four
// lines: product with version and build, operating system, processor count and memory in bytes.
QString VossikSupportWindow::systemProfile() const
{
    if (!m_includeSystem->isChecked())
        return QString();
    return m_product.displayName() + QLatin1Char(' ') + m_product.version() + QStringLiteral(" (") + m_product.buildNumber()
        + QStringLiteral(")\n") + VossikSystemInfo::operatingSystemVersionString() + QStringLiteral("\nProcessors: ")
        + QString::number(VossikSystemInfo::processorCount()) + QStringLiteral("\nMemory bytes: ")
        + QString::number(VossikSystemInfo::physicalMemoryBytes());
}

void VossikSupportWindow::submit()
{
    // Ignores a repeated click while a send is running, and any further submit after a report was
    // accepted, until present() clears that state for a reopened window.
    if (m_sending || m_submitted)
        return;
    // The values are copied before the page changes, so the send does not depend on the widgets.
    // Only the reply address is trimmed.
    VossikSupportReport report{m_name->text(), m_email->text().trimmed(), m_subject->text(), m_report->toPlainText(),
                               systemProfile()};
    // This number identifies the send. finish() compares it with the current one to tell whether
    // its result still matters.
    const std::int64_t serial = ++m_requestSerial;
    // This state and m_submission are set before the coroutine is called, because a QCoro task
    // starts running at once and could reach finish() before the call returns.
    m_sending = true;
    showSending();

    std::stop_source stop;
    // Copies of a stop_source share one stop state, so a stop requested through the member reaches
    // the token handed to the coroutine.
    m_submission = stop;
    QPointer<VossikSupportWindow> self(this);
    // These copies go in as parameters, which live in the coroutine's own frame. Lambda captures
    // would live in the temporary closure, which is gone after this statement while the coroutine
    // may still be suspended.
    const std::shared_ptr<VossikSupportService> service = m_service;
    const std::optional<VossikPendingCrashReport> incident = m_incident;
    // The send owns what it needs (the window may close or go away meanwhile): a crash
    // report the maker accepted gets its marker whatever became of the window.
    [[maybe_unused]] QCoro::Task<void> detached = [](QPointer<VossikSupportWindow> self, std::shared_ptr<VossikSupportService> service, VossikSupportReport report,
       std::optional<VossikPendingCrashReport> incident, std::stop_token stop, std::int64_t serial) -> QCoro::Task<void> {
        Sent sent;
        try {
            sent.receipt = co_await service->submit(std::move(report), stop);
            if (incident) {
                // A marker that cannot be written is caught separately, because the report has
                // already been accepted. Letting the error reach the outer handlers would present
                // it as a failed send and invite a duplicate.
                try {
                    incident->markSubmitted();
                } catch (const std::exception&) {
                    sent.savedReceipt = false;
                }
            }
        } catch (const VossikError& error) {
            sent.failure = error.errorDescription();
        } catch (const VossikCancelled&) {
            sent.cancelled = true;
        } catch (const std::exception&) {
            sent.failure = QStringLiteral("The support report could not be submitted. Please try again.");
        }
        // The object may have been destroyed during the await, so the guarded pointer is tested
        // only now.
        if (self)
            self->finish(serial, sent);
    }(self, service, std::move(report), incident, stop.get_token(), serial);
}

void VossikSupportWindow::finish(std::int64_t serial, const Sent& sent)
{
    // Nothing is shown for a cancelled send, a closed window or an outdated serial. If send 1 is
    // running and the window closes, the serial becomes 2 and the result of send 1 leaves the
    // pages alone.
    const bool current = !sent.cancelled && !m_closing && serial == m_requestSerial;
    if (current) {
        if (!sent.failure) {
            m_submitted = true;
            showReceived(sent.receipt, sent.savedReceipt);
        } else {
            // Brings back the same form with the user's text, ready for another try.
            showPage(m_form);
            vossikAlert(m_window, QStringLiteral("Support Request Could Not Be Sent"), *sent.failure);
        }
    }
    // Tested apart from the condition above: a cancelled send that is still the latest must also
    // clear the sending state, while an outdated one must not. After send 1, a close and send 3,
    // the end of send 1 leaves the state of send 3 untouched.
    if (serial == m_requestSerial) {
        m_sending = false;
        m_submission.reset();
    }
}

// Swaps the window's content and disposes of the temporary page it replaces. The form is never
// recorded as temporary, so it is not deleted here and keeps its text. The old page is remembered
// before the member is overwritten and removed through the event loop after the new one is in
// place.
void VossikSupportWindow::showPage(QWidget* page)
{
    QWidget* previous = m_transientPage;
    m_window->setContent(page);
    m_transientPage = page == m_form ? nullptr : page;
    if (previous && previous != page)
        previous->deleteLater();
}

void VossikSupportWindow::showSending()
{
    auto* page = new VossikFormCanvas;
    page->setObjectName(QStringLiteral("sendingPage"));
    page->setFixedSize(formWidth, formHeight);
    auto* spinner = new Spinner(page);
    spinner->setObjectName(QStringLiteral("progress"));
    // Centred across the 600 wide page: (600 - 32) / 2 is 284.
    spinner->setGeometry(284, 228, 32, 32);
    label(QStringLiteral("Uploading report…"), page, {100, 272, 400, 24}, vossikFont(13), Qt::AlignHCenter | Qt::AlignTop)
        ->setObjectName(QStringLiteral("sendingLabel"));
    showPage(page);
}

void VossikSupportWindow::showReceived(const std::optional<QUrl>& receipt, bool savedReceipt)
{
    auto* page = new VossikFormCanvas;
    page->setObjectName(QStringLiteral("receivedPage"));
    page->setFixedSize(formWidth, formHeight);
    // No fallback here: without the symbol the place stays empty rather than showing the
    // application's icon as if it were the confirmation.
    symbolView(QStringLiteral("checkmark.circle"), QStringLiteral("Report received"), page, {268, 206, 64, 64}, false);
    label(savedReceipt ? QStringLiteral("Report received. Thank you!")
                       : QStringLiteral("Report received. The local receipt could not be saved."),
          page, {100, 276, 400, 24}, vossikFont(13, true), Qt::AlignHCenter | Qt::AlignTop)
        ->setObjectName(QStringLiteral("receivedLabel"));
    if (receipt) {
        QPointer<VossikSupportWindow> self(this);
        // The address is copied into the handler, and the window serves only as the alert's
        // parent, so the link does not depend on this object still existing.
        auto* view = new VossikActionButton(QStringLiteral("View Report Online"), false, [self, address = *receipt] {
            // Like every other link: the desktop's URL handling, else xdg-open.
            if (!vossikOpenURL(address))
                vossikAlert(self ? self->m_window : nullptr, QStringLiteral("Report Could Not Be Opened"),
                            QStringLiteral("Check that a web browser is available."));
        }, page);
        view->setObjectName(QStringLiteral("viewReportOnline"));
        view->setGeometry(222, 308, 156, 28);
    }
    showPage(page);
}

void VossikSupportWindow::present()
{
    // Starts a new request only when the last one was accepted and the window was closed since.
    // Name and reply address are kept. If the received page is still open, both flags are not set
    // and that page simply comes forward again.
    if (m_closing && m_submitted) {
        m_subject->clear();
        m_report->clear();
        m_submitted = false;
    }
    m_closing = false;
    // Evaluated after the reset above, so a reopened window counts as editing. During a send, or
    // on the received page, the current page stays.
    const bool editing = !m_submitted && !m_sending;
    if (editing)
        showPage(m_form);
    m_window->present();
    if (editing)
        m_name->setFocus(Qt::OtherFocusReason);
}

// Detaches the window from a running send. Raising the serial makes finish() disregard the result,
// so the sending state has to be cleared here as well.
void VossikSupportWindow::windowWillClose()
{
    m_closing = true;
    ++m_requestSerial;
    // A plain request ends here; a crash report's send goes on unseen so that the marker
    // of a report the maker accepted is written (else the report would be offered again).
    if (m_submission && !m_incident)
        m_submission->request_stop();
    // Dropping the stop source does not request a stop; a crash report's send keeps its token and
    // runs on.
    m_submission.reset();
    m_sending = false;
}

} // namespace vossik
