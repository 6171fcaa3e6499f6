/*
 * Draws the software update pane and carries an offered update from its button to the browser. The
 * owner hands in state and callbacks through setConfiguration, and render rebuilds the whole body
 * from them plus the pane's own handoff state. Get Update goes through requestDownload, which asks
 * first when the system requirements are not met, and then openDownload, which opens the address
 * and shows instructions. Both steps ask stillCurrent again, because the update can be replaced or
 * the pane hidden in between. The pane itself installs nothing: it ends with instructions, a way
 * to find the running program and a quit button.
 */
#include "maker-framework/ui/VossikSoftwareUpdatePane.h"

#include "maker-framework/VossikPublicFeeds.h"
#include "maker-framework/ui/VossikForm.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace vossik {
namespace {

constexpr int paneWidth = 510;

// Plain text format keeps version strings and messages from being read as markup. The text can be
// selected with the mouse for copying.
QLabel* textLabel(const QString& text, const QString& name, const QFont& font, QWidget* parent, bool secondary = false)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setFont(font);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

VossikActionButton* button(const QString& title, const QString& name, std::function<void()> action, QWidget* parent)
{
    auto* item = new VossikActionButton(title, false, std::move(action), parent);
    item->setObjectName(name);
    return item;
}

// Puts the leading widgets at the left and the trailing ones at the right, with the stretch
// between them taking the spare width. The layout is returned without a parent, so the caller must
// add it to another layout, which then owns it.
QHBoxLayout* row(const QList<QWidget*>& leading, const QList<QWidget*>& trailing)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* item : leading)
        layout->addWidget(item);
    layout->addStretch(1);
    for (QWidget* item : trailing)
        layout->addWidget(item);
    return layout;
}

} // namespace

// Decides whether an update can be downloaded from here, and gives its address if so. The same
// rule enables Get Update in render and is applied again in openDownload, so the button and the
// action agree.
std::optional<QUrl> VossikUpdatePresentationRules::downloadURL(const VossikProduct& product, const std::optional<VossikUpdate>& update)
{
    const QString& channel = product.distributionChannel();
    if (channel != QLatin1String("retail") && channel != QLatin1String("development"))
        return std::nullopt;
    if (!update || !update->downloadURL)
        return std::nullopt;
    const QUrl& url = *update->downloadURL;
    if (url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty() || !url.userName().isEmpty()
        || !url.password().isEmpty())
        return std::nullopt;
    return url;
}

QString VossikUpdatePresentationRules::installationInstructions(const QString& productName, const QUrl& source)
{
    // Taking the suffix from the path leaves out any query, and lower case makes the match ignore
    // case: /App-2.1.DMG?x=1 gives "dmg". Just the part after the last dot counts, so app.tar.gz
    // gives "gz" and gets the general text at the end.
    const QString extension = QFileInfo(source.path()).suffix().toLower();
    if (extension == QLatin1String("dmg"))
        return QStringLiteral("When the download finishes, open the disk image, quit ") + productName
            + QStringLiteral(", and drag the new app into its current folder. Choose Replace, then reopen the app.");
    if (extension == QLatin1String("pkg"))
        return QStringLiteral("When the download finishes, open the installer and follow its instructions. Quit ") + productName
            + QStringLiteral(" if asked, then reopen the updated app.");
    if (extension == QLatin1String("zip"))
        return QStringLiteral("When the download finishes, expand the archive, quit ") + productName
            + QStringLiteral(", and replace the current app with the downloaded copy. Then reopen it.");
    return QStringLiteral("When the download finishes, open the file and follow its installation instructions. Quit ") + productName
        + QStringLiteral(" before replacing the current app, then reopen it.");
}

VossikSoftwareUpdatePane::VossikSoftwareUpdatePane(VossikProduct product, QWidget* parent)
    : QWidget(parent), m_product(std::move(product))
{
    setObjectName(QStringLiteral("softwareUpdatePane"));
    setFixedWidth(paneWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout sizes the pane to its contents, so the pane grows and shrinks with each redraw.
    // The width therefore has to come from the body too, which render sets to the same paneWidth.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    render();
}

VossikSoftwareUpdatePane::~VossikSoftwareUpdatePane() = default;

void VossikSoftwareUpdatePane::setConfiguration(Configuration configuration)
{
    // Both comparisons need the old configuration, so they come before the move. A different
    // update or the start of a check (false to true) drops the handoff message and any open
    // question. A check that goes on or ends with the same update keeps them, as do new callbacks.
    const bool updateChanged = configuration.update != m_configuration.update;
    const bool checkStarted = configuration.checking && !m_configuration.checking;
    m_configuration = std::move(configuration);
    if (updateChanged || checkStarted)
        resetHandoff();
    render();
}

void VossikSoftwareUpdatePane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_active = true;
}

// Leaving the screen ends the handoff: stillCurrent now refuses downloads, an open question is
// closed, and the redraw removes the old message, so the pane comes back in its starting state.
void VossikSoftwareUpdatePane::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_active = false;
    resetHandoff();
    render();
}

// Return and Enter press the default button of the latest redraw, and Escape its cancel button.
// While the default button is disabled, as during a check, Return goes on to the base class
// instead.
void VossikSoftwareUpdatePane::keyPressEvent(QKeyEvent* event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn && m_defaultButton && m_defaultButton->isEnabled()) {
        m_defaultButton->click();
        return;
    }
    if (event->key() == Qt::Key_Escape && m_cancelButton) {
        m_cancelButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

// True while the pane is on screen, no check is running, the configuration still holds this very
// update and the owner confirms it. Without an isCurrentUpdate callback the answer is no, so
// nothing can be downloaded.
bool VossikSoftwareUpdatePane::stillCurrent(const VossikUpdate& update) const
{
    return m_active && !m_configuration.checking && m_configuration.update == update && m_configuration.isCurrentUpdate
        && m_configuration.isCurrentUpdate(update);
}

void VossikSoftwareUpdatePane::requestDownload(const VossikUpdate& update)
{
    if (!stillCurrent(update))
        return;
    if (update.systemRequirementsMet()) {
        openDownload(update);
        return;
    }
    // The update waits here while the question is open. open() returns at once, so the answer
    // arrives later through buttonClicked, and resetHandoff can withdraw the update in the
    // meantime.
    m_pendingDownload = update;
    auto* alert = new QMessageBox(window());
    alert->setObjectName(QStringLiteral("incompatibleUpdateAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setText(QStringLiteral("Download This Update?"));
    alert->setInformativeText(QStringLiteral("This update requires Linux %1, which this computer does not meet. You can still "
                                             "download it for a compatible computer.")
                                  .arg(update.minimumSystemVersion));
    alert->setTextFormat(Qt::PlainText);
    // Cancel also serves as the box's escape button, so pressing Escape counts as declining.
    alert->addButton(QMessageBox::Cancel);
    QPushButton* anyway = alert->addButton(QStringLiteral("Download Anyway"), QMessageBox::AcceptRole);
    anyway->setObjectName(QStringLiteral("downloadAnyway"));
    QPointer<VossikSoftwareUpdatePane> self(this);
    connect(alert, &QMessageBox::buttonClicked, this, [self, anyway](QAbstractButton* clicked) {
        if (!self)
            return;
        // A copy, because openDownload takes its argument by reference and clears
        // m_pendingDownload on the way. If resetHandoff has already emptied it, Download Anyway
        // does nothing.
        const std::optional<VossikUpdate> pending = self->m_pendingDownload;
        if (clicked == anyway && pending)
            self->openDownload(*pending);
        else
            self->m_pendingDownload.reset();
    });
    m_confirmation = alert;
    alert->open();
}

// Reached directly from requestDownload or later from the question, hence the second stillCurrent.
// Success brings the instructions and the extra buttons at the next redraw; a failure shows a
// message and leaves Get Update there for another try.
void VossikSoftwareUpdatePane::openDownload(const VossikUpdate& update)
{
    if (!stillCurrent(update))
        return;
    const std::optional<QUrl> url = VossikUpdatePresentationRules::downloadURL(m_product, update);
    if (!url)
        return;
    m_pendingDownload.reset();
    if (vossikOpenURL(*url)) {
        m_downloadOpened = true;
        m_handoffMessage = QStringLiteral("Complete the download in your browser. ")
            + VossikUpdatePresentationRules::installationInstructions(m_product.displayName(), *url);
    } else {
        m_handoffMessage = QStringLiteral(
            "The download could not be opened. Check that a browser is available and try again. The update has not been installed.");
    }
    render();
}

// Forgets the waiting update before closing the question, so a late answer finds nothing to
// download. It does not redraw: both callers call render afterwards.
void VossikSoftwareUpdatePane::resetHandoff()
{
    m_pendingDownload.reset();
    if (m_confirmation)
        m_confirmation->close();
    m_downloadOpened = false;
    m_handoffMessage.clear();
}

// Asks the desktop's file manager over D-Bus to show the running executable. With a session bus
// the result is true as soon as the call is sent, before any reply; without one it is the result
// of opening the folder.
bool VossikSoftwareUpdatePane::showCurrentApplication()
{
    const QString executable = QCoreApplication::applicationFilePath();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(executable).toString(QUrl::FullyEncoded)} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return vossikOpenURL(QUrl::fromLocalFile(QFileInfo(executable).absolutePath()));
    // The call waits up to 5000 ms without blocking the interface. The watcher belongs to the
    // application rather than to a pane, so the reply is still handled after the pane is gone.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [executable](QDBusPendingCallWatcher* finished) {
        // Without a file manager that reveals items, its folder is opened instead.
        if (finished->isError())
            vossikOpenURL(QUrl::fromLocalFile(QFileInfo(executable).absolutePath()));
        finished->deleteLater();
    });
    return true;
}

void VossikSoftwareUpdatePane::render()
{
    // The old controls may be in the middle of their own click: they go at the next turn.
    if (m_body) {
        // Deletion waits for the event loop, so the old body is hidden and taken out of the layout
        // now; otherwise it would still show and count towards the pane's size beside the new one.
        m_body->hide();
        layout()->removeWidget(m_body);
        m_body->deleteLater();
    }
    m_body = new QWidget(this);
    layout()->addWidget(m_body);
    // Shown with all its controls once they are made, at once rather than at the layout's
    // next turn.
    struct ShowWhenBuilt {
        // The destructor runs on every way out of render, including the early return when there is
        // no update.
        QWidget* body;
        ~ShowWhenBuilt() { body->show(); }
    } showWhenBuilt{m_body};
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    m_body->setFixedWidth(paneWidth);

    const QString name = m_product.displayName();
    const Configuration& c = m_configuration;
    // The button actions hold the pane weakly and look up the callbacks when clicked, not when
    // drawn.
    QPointer<VossikSoftwareUpdatePane> self(this);

    // Header: the program's icon, the title and the installed version, and the progress.
    auto* icon = new QLabel(m_body);
    icon->setObjectName(QStringLiteral("programIcon"));
    icon->setFixedSize(56, 56);
    // Without a window icon the label stays empty but keeps its 56 by 56 space, so the titles do
    // not move.
    if (!QApplication::windowIcon().isNull())
        icon->setPixmap(QApplication::windowIcon().pixmap(56, 56));
    auto* titles = new QWidget(m_body);
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(5);
    titleColumn->addWidget(textLabel(QStringLiteral("Software Update"), QStringLiteral("title"), vossikFont(17, true), titles));
    titleColumn->addWidget(textLabel(name + QLatin1Char(' ') + m_product.version(), QStringLiteral("installed"), vossikFont(13), titles, true));
    QList<QWidget*> trailing;
    if (c.checking) {
        auto* progress = new QProgressBar(m_body);
        progress->setObjectName(QStringLiteral("progress"));
        // An equal minimum and maximum make the bar a busy indicator, as the length of a check is
        // unknown.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(48, 12);
        trailing << progress;
    }
    auto* header = row({icon, titles}, trailing);
    header->setSpacing(12);
    column->addLayout(header);

    // With no update to offer, the pane shows the owner's status message or a default line, and
    // the default button starts a check.
    if (!c.update) {
        column->addWidget(textLabel(c.statusMessage.isEmpty()
                                        ? QStringLiteral("Check whether a newer version of %1 is available.").arg(name)
                                        : c.statusMessage,
                                    QStringLiteral("statusLine"), vossikFont(13), m_body));
        auto* notes = button(QStringLiteral("Release Notes"), QStringLiteral("releaseNotesButton"), [self] {
            if (self && self->m_configuration.releaseNotes)
                self->m_configuration.releaseNotes();
        }, m_body);
        auto* close = button(QStringLiteral("Close"), QStringLiteral("closeButton"), [self] {
            if (self && self->m_configuration.close)
                self->m_configuration.close();
        }, m_body);
        auto* check = button(c.checking ? QStringLiteral("Checking…") : QStringLiteral("Check Again"), QStringLiteral("checkButton"), [self] {
            if (self && self->m_configuration.check)
                self->m_configuration.check();
        }, m_body);
        check->setEnabled(!c.checking);
        check->setDefault(true);
        column->addLayout(row({notes}, {close, check}));
        // Both branches must set these two pointers: the previous buttons are about to be deleted,
        // and keyPressEvent clicks whatever they point to.
        m_defaultButton = check;
        m_cancelButton = close;
        return;
    }

    // Get Update captures this copy, so a click names the update that was on show. If the
    // configuration has moved on to another, stillCurrent refuses it.
    const VossikUpdate update = *c.update;
    column->addWidget(textLabel(QStringLiteral("%1 %2 is available.").arg(name, update.version), QStringLiteral("headline"),
                                vossikFont(13, true), m_body));
    if (!update.minimumSystemVersion.isEmpty())
        column->addWidget(textLabel(QStringLiteral("Requires Linux %1 or later.").arg(update.minimumSystemVersion),
                                    QStringLiteral("requirement"), vossikFont(11), m_body, true));
    auto* notes = new QTextEdit(m_body);
    notes->setObjectName(QStringLiteral("notes"));
    notes->setReadOnly(true);
    notes->setAcceptRichText(false);
    notes->document()->setDocumentMargin(12);
    const QString plain = update.notes();
    notes->setPlainText(plain.isEmpty() ? QStringLiteral("See the release notes for details about this update.") : plain);
    notes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    notes->setMinimumHeight(150);
    notes->setMaximumHeight(240);
    // The height follows the text between the two limits: a document 100 high gives 104 and is
    // raised to 150, 196 gives 200, and 300 is cut to 240. Longer notes scroll.
    notes->setFixedHeight(std::clamp(int(notes->document()->size().height()) + 4, 150, 240));
    column->addWidget(notes);
    if (!m_handoffMessage.isEmpty())
        column->addWidget(textLabel(m_handoffMessage, QStringLiteral("handoff"), vossikFont(12), m_body));
    // These buttons appear once a download has been opened and go when resetHandoff clears the
    // flag.
    if (m_downloadOpened) {
        auto* show = button(QStringLiteral("Show Current Application"), QStringLiteral("showApplication"),
                            [] { showCurrentApplication(); }, m_body);
        auto* quit = button(QStringLiteral("Quit for Update"), QStringLiteral("quitForUpdate"), [self] {
            if (!self)
                return;
            if (self->m_configuration.quit)
                self->m_configuration.quit();
            else
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }, m_body);
        column->addLayout(row({show}, {quit}));
    }
    auto* ignore = button(QStringLiteral("Ignore This Version"), QStringLiteral("ignoreButton"), [self, version = update.version] {
        if (!self)
            return;
        // Copied before use, because ignore may bring a new configuration or remove the pane;
        // close can then still be called.
        const Configuration callbacks = self->m_configuration;
        if (callbacks.ignore)
            callbacks.ignore(version);
        if (callbacks.close)
            callbacks.close();
    }, m_body);
    auto* later = button(QStringLiteral("Later"), QStringLiteral("laterButton"), [self] {
        if (self && self->m_configuration.close)
            self->m_configuration.close();
    }, m_body);
    auto* get = button(QStringLiteral("Get Update"), QStringLiteral("getUpdate"), [self, update] {
        if (self)
            self->requestDownload(update);
    }, m_body);
    // An update without an accepted address is still shown with its notes, but it cannot be
    // fetched here. A running check also disables the button.
    get->setEnabled(!c.checking && VossikUpdatePresentationRules::downloadURL(m_product, update).has_value());
    get->setDefault(true);
    column->addLayout(row({ignore}, {later, get}));
    m_defaultButton = get;
    m_cancelButton = later;
}

} // namespace vossik
