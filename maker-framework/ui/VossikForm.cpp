/*
 * Supplies the widgets and helpers from which the framework's windows are built: a style-drawn
 * button, a fixed-size window with pages, layout and font helpers, and ways to open an address or
 * show an alert. VossikWindow ties several together: present places it through vossikPlaceWindow,
 * Return clicks its default VossikActionButton, and its close event first asks an optional hook.
 * Opening an address can fail at once or later, and vossikOfferAddress then lets the user copy it.
 * The dialogs are shown without blocking the caller.
 */
#include "maker-framework/ui/VossikForm.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QShortcut>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <QFontDatabase>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vossik {

VossikFormCanvas::VossikFormCanvas(QWidget* parent) : QWidget(parent) {}

VossikActionButton::VossikActionButton(const QString& title, bool checkbox, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_handler(std::move(action)), m_checkbox(checkbox)
{
    setText(title);
    // A checkable button changes its state before clicked is emitted, so the handler already sees
    // the new isChecked().
    setCheckable(checkbox);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // clicked covers the mouse, the keyboard and click(), so the window's Return key runs the same
    // handler. An empty handler is allowed.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_handler)
            m_handler();
    });
}

void VossikActionButton::setDefault(bool isDefault)
{
    // Changes only the look. The reaction to Return belongs to VossikWindow, so use
    // VossikWindow::setDefaultButton to get both.
    m_default = isDefault;
    update();
}

void VossikActionButton::initStyleOption(QStyleOptionButton* option) const
{
    // initFrom overwrites the state, so it has to come before the flags added below.
    option->initFrom(this);
    option->text = text();
    option->icon = icon();
    option->iconSize = iconSize();
    if (m_checkbox) {
        option->state |= isChecked() ? QStyle::State_On : QStyle::State_Off;
    } else {
        option->features = m_default ? QStyleOptionButton::DefaultButton : QStyleOptionButton::None;
        option->state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    }
    if (isDown())
        option->state |= QStyle::State_Sunken;
}

QSize VossikActionButton::sizeHint() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    const QFontMetrics metrics = fontMetrics();
    if (m_checkbox) {
        const QSize textSize =
            style()->itemTextRect(metrics, QRect(), Qt::TextShowMnemonic, false, text()).size();
        return style()->sizeFromContents(QStyle::CT_CheckBox, &option, textSize, this);
    }
    // The width leaves out the mnemonic's "&", and the height is one line but at least 14 pixels.
    // The style then adds its own frame and margins.
    const QSize textSize(metrics.size(Qt::TextShowMnemonic, text()).width(), qMax(metrics.height(), 14));
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, textSize, this);
}

void VossikActionButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    // Shares the option with sizeHint, so the button is measured and drawn from the same state.
    initStyleOption(&option);
    painter.drawControl(m_checkbox ? QStyle::CE_CheckBox : QStyle::CE_PushButton, option);
}

VossikWindowBackgroundView::VossikWindowBackgroundView(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
}

VossikWindow::VossikWindow(const QString& title, int width, int height, QWidget* parent)
    : QMainWindow(parent), m_pages(new QStackedWidget)
{
    setWindowTitle(title);
    // Closing only hides the window, so it can be shown again and its owner must delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Titled, closable and minimisable; never resizable.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    // The page stack has the fixed size, and the layout constraint below makes the window follow
    // it.
    m_pages->setFixedSize(width, height);
    setCentralWidget(m_pages);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void VossikWindow::setContent(QWidget* page)
{
    // A page is added once, and the stack then owns it. Earlier pages stay in the stack, so
    // switching back keeps their state.
    if (m_pages->indexOf(page) < 0)
        m_pages->addWidget(page);
    m_pages->setCurrentWidget(page);
}

QWidget* VossikWindow::content() const
{
    return m_pages->currentWidget();
}

void VossikWindow::setDefaultButton(VossikActionButton* button)
{
    // The old button loses its mark first, so passing the same button again still ends with it
    // marked. Null leaves the window without a default.
    if (m_defaultButton)
        m_defaultButton->setDefault(false);
    m_defaultButton = button;
    if (button)
        button->setDefault(true);
}

void vossikPlaceWindow(QWidget* window, const QWidget* over)
{
    // A visible `over` wins, then the application's active window.
    const QWidget* anchor = over && over->isVisible() ? over : QApplication::activeWindow();
    // A window cannot be centred on itself, and a hidden one gives no useful place. Without an
    // anchor the screen under the cursor is used, then the primary one.
    if (anchor == window || (anchor && !anchor->isVisible()))
        anchor = nullptr;
    QScreen* screen = anchor ? anchor->screen() : QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The size the window will have: its layout settled first.
    window->ensurePolished();
    if (QLayout* layout = window->layout())
        layout->activate();
    // A size set explicitly counts as it is; otherwise the size hint is used, raised to the
    // minimum size.
    const QSize size = window->testAttribute(Qt::WA_Resized) ? window->size() : window->sizeHint().expandedTo(window->minimumSize());
    // The window's place is its frame's; the frame is not known before the window is shown,
    // so the anchor's frame, when it has one, stands for it.
    QSize framed = size;
    // Adds the anchor's borders to the size. With 2 pixels at the left, right and bottom and a 30
    // pixel title bar, 400 by 300 becomes 404 by 332.
    if (anchor) {
        const QRect inner = anchor->geometry(), outer = anchor->frameGeometry();
        framed += QSize(std::max(0, inner.left() - outer.left()) + std::max(0, outer.right() - inner.right()),
                        std::max(0, inner.top() - outer.top()) + std::max(0, outer.bottom() - inner.bottom()));
    }
    const QRect area = screen->availableGeometry();
    const QPoint centre = anchor ? anchor->frameGeometry().center() : area.center();
    QPoint place = centre - QPoint(framed.width() / 2, framed.height() / 2);
    // QRect::right() is the last pixel inside, hence the + 1: on an area from 0 to 1919 a frame
    // 700 wide may start at 1220 at most. The outer max wins when the window is larger than the
    // area, so its left and top edges stay on the screen.
    place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - framed.width())));
    place.setY(std::max(area.top(), std::min(place.y(), area.bottom() + 1 - framed.height())));
    window->move(place);
}

void VossikWindow::present()
{
    // A window already on screen stays where the user put it.
    if (!isVisible())
        vossikPlaceWindow(this);
    // Brought to the front even when another application is active.
    show();
    // Clears only the minimised flag and keeps the other states, so a minimised window comes back.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void VossikWindow::closeEvent(QCloseEvent* event)
{
    // The hook may do work such as saving an answer, and it runs on every close attempt. Returning
    // false keeps the window open, and willClose is then not emitted.
    if (m_shouldClose && !m_shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    Q_EMIT willClose();
}

void VossikWindow::keyPressEvent(QKeyEvent* event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The default button is remembered across setContent, so it must be enabled, shown and on the
    // current page; otherwise Return could press a button the user cannot see. Other keys take the
    // usual path.
    if (isReturn && event->modifiers() == Qt::NoModifier && m_defaultButton && m_defaultButton->isEnabled()
        && m_defaultButton->isVisibleTo(this) && m_pages->currentWidget()->isAncestorOf(m_defaultButton)) {
        m_defaultButton->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

QWidget* vossikColumn(const QList<QWidget*>& views, int spacing)
{
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* view : views) {
        // A wrapping label wraps at the column's width, so it takes that width like a field.
        const auto* label = qobject_cast<QLabel*>(view);
        // Fields, scroll areas, wrapping labels and nested columns take the full width. Other
        // widgets keep their own width at the left edge.
        const bool spans = qobject_cast<QLineEdit*>(view) != nullptr || qobject_cast<QAbstractScrollArea*>(view) != nullptr
            || view->property("vossikColumn").toBool() || (label != nullptr && label->wordWrap());
        if (spans) {
            // Only the horizontal policy changes; the view's vertical behaviour is kept.
            view->setSizePolicy(QSizePolicy::Expanding, view->sizePolicy().verticalPolicy());
            layout->addWidget(view);
        } else {
            layout->addWidget(view, 0, Qt::AlignLeft);
        }
    }
    // Marks the result, so that a column placed inside another one spans it.
    column->setProperty("vossikColumn", true);
    return column;
}

VossikWindow* vossikWindow(const QString& title, int width, int height, QWidget* content)
{
    auto* window = new VossikWindow(title, width, height);
    auto* background = new VossikWindowBackgroundView;
    auto* layout = new QVBoxLayout(background);
    // The margins come out of the window's size: a width of 500 leaves 460 for the content. The
    // stretch below takes spare height, so the content stays at the top.
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    layout->addWidget(content);
    layout->addStretch(1);
    window->setContent(background);
    return window;
}

QLineEdit* vossikField(const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    // The placeholder disappears once text is typed; the accessible name keeps the field
    // identified for screen readers.
    field->setAccessibleName(placeholder);
    field->setMinimumWidth(300);
    return field;
}

QFont vossikFont(int size, bool bold)
{
    QFont font = QApplication::font();
    // A font sized in pixels reports no point size, which is why vossikSmallFont tests both.
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

QFont vossikMonospacedFont(int size)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(size);
    return font;
}

QFont vossikSmallFont(QFont font)
{
    // 13 pixels give 11.05, rounded to 11. The floor of 9 holds for tiny fonts too, so 8 pixels
    // become 9. Fonts sized in points are scaled without rounding or a floor.
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(9, int(std::lround(font.pixelSize() * 0.85))));
    else if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QIcon vossikSymbol(const QString& symbol)
{
    // Names of the freedesktop icon naming specification; symbols without one stay empty.
    static const QHash<QString, QString> themeNames{
        {QStringLiteral("envelope"), QStringLiteral("mail-message-new")},
        {QStringLiteral("checkmark.circle"), QStringLiteral("emblem-default")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("document-save")},
        {QStringLiteral("trash"), QStringLiteral("user-trash")},
    };
    // An unknown symbol gives an empty name and thus an empty icon. A known name can also give one
    // if the icon theme lacks it.
    const QString name = themeNames.value(symbol);
    return name.isEmpty() ? QIcon() : QIcon::fromTheme(name);
}

void vossikCloseOnKeys(QWidget* window)
{
    // Both keys go through close(), so a VossikWindow still asks its hook. The window owns the
    // shortcuts, and they work whichever of its widgets has the focus.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
}

// Returns false only when nothing could be started. True is not proof that a page opened: with
// xdg-open, a later failure shows the address dialog from the finished handler, after this
// function has returned.
bool vossikOpenURL(const QUrl& url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // Only whether it started is known of the desktop's handling.
        return QDesktopServices::openUrl(url);
    }
    // The address is one argument of the program, never read by a shell. xdg-open answers
    // whether a browser took it: it fails when it finds none, or the one it found fails.
    auto* process = new QProcess(qApp);
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, url](int code, QProcess::ExitStatus status) {
        // The process is still emitting its signal here, so it is deleted later from the event
        // loop and not at once.
        process->deleteLater();
        // An opener still running when the program ends is stopped with it: nothing to say.
        if (QCoreApplication::closingDown())
            return;
        if (status != QProcess::NormalExit || code != 0)
            vossikOfferAddress(url);
    });
    process->start();
    // Blocks briefly until the program runs or fails to start. On failure the handler is
    // disconnected, so reporting it is left to the caller.
    if (!process->waitForStarted()) {
        process->disconnect();
        process->deleteLater();
        return false;
    }
    return true;
}

// Offers the address on an immediate failure. When this returns true, the offer can still appear
// later through the handler in vossikOpenURL.
bool vossikOpenURLOrOffer(const QUrl& url)
{
    if (vossikOpenURL(url))
        return true;
    vossikOfferAddress(url);
    return false;
}

void vossikOfferAddress(const QUrl& url)
{
    // One dialog serves all calls. It deletes itself when closed, which resets this pointer, and
    // the next call builds a new one; while it is open, a further call only replaces the address.
    static QPointer<QDialog> offer;
    if (!offer) {
        offer = new QDialog(QApplication::activeWindow());
        offer->setObjectName(QStringLiteral("vossikAddressOffer"));
        offer->setAttribute(Qt::WA_DeleteOnClose);
        offer->setWindowTitle(QStringLiteral("No Browser"));
        auto* message = new QLabel(QStringLiteral("No web browser could be opened. Copy the address and open it in a browser."));
        message->setObjectName(QStringLiteral("message"));
        message->setWordWrap(true);
        auto* address = new QLineEdit;
        address->setObjectName(QStringLiteral("address"));
        address->setReadOnly(true);
        address->setAccessibleName(QStringLiteral("Address"));
        auto* copy = new QPushButton(QStringLiteral("Copy Address"));
        copy->setObjectName(QStringLiteral("copyAddress"));
        copy->setDefault(true);
        auto* close = new QPushButton(QStringLiteral("Close"));
        close->setObjectName(QStringLiteral("close"));
        // Reads the field at the time of the click, so a reused dialog copies the address it shows
        // now.
        QObject::connect(copy, &QPushButton::clicked, offer, [address] {
            QGuiApplication::clipboard()->setText(address->text());
        });
        QObject::connect(close, &QPushButton::clicked, offer, &QDialog::reject);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(close);
        buttons->addWidget(copy);
        auto* column = new QVBoxLayout(offer);
        column->addWidget(message);
        column->addWidget(address);
        column->addLayout(buttons);
        offer->setMinimumWidth(420);
    }
    auto* address = offer->findChild<QLineEdit*>(QStringLiteral("address"));
    // A user name or password in the address is left out of what is shown and copied.
    address->setText(url.toString(QUrl::FullyEncoded | QUrl::RemoveUserInfo));
    address->selectAll();
    offer->show();
    offer->raise();
    offer->activateWindow();
}

void vossikAlert(QWidget* window, const QString& message, const QString& informative)
{
    // A missing or hidden window cannot carry the box, so it then gets no owner.
    QWidget* owner = window != nullptr && window->isVisible() ? window : nullptr;
    auto* box = new QMessageBox(owner);
    // The function returns while the box is still open, so the box has to delete itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("vossikAlert"));
    box->setText(message);
    box->setInformativeText(informative);
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    // open() makes it window-modal on its window; without one it stands alone in front.
    box->open();
    if (!owner) {
        box->raise();
        box->activateWindow();
    }
}

} // namespace vossik
