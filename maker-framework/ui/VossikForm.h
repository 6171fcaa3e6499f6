#pragma once

// The small kit the maker framework's classic windows (debug log, support) are built from:
// a canvas for forms placed with absolute frames, a button or check box that calls a
// function, the window with its fixed content size, a column and a labelled field with the
// framework's metrics, and the window's alerts. Main thread only.

#include <QAbstractButton>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>

class QLineEdit;
class QStyleOptionButton;
class QStackedWidget;

namespace vossik {

// A plain widget for absolute layouts: a child's position is measured from the top-left
// corner, y growing downwards (what Qt does already; the type names the intent).
class VossikFormCanvas : public QWidget {
    Q_OBJECT
public:
    explicit VossikFormCanvas(QWidget* parent = nullptr);
};

// A push button (rounded) or a check box that calls its handler once per click; a check box
// has already changed its state when the handler runs.
class VossikActionButton : public QAbstractButton {
    Q_OBJECT
public:
    VossikActionButton(const QString& title, bool checkbox, std::function<void()> action, QWidget* parent = nullptr);

    // The default button is drawn as such; its window clicks it on Return.
    void setDefault(bool isDefault);
    bool isDefault() const { return m_default; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void initStyleOption(QStyleOptionButton* option) const;

    std::function<void()> m_handler;
    bool m_checkbox;
    bool m_default = false;
};

// The window's background: the palette's window colour.
class VossikWindowBackgroundView : public QWidget {
    Q_OBJECT
public:
    explicit VossikWindowBackgroundView(QWidget* parent = nullptr);
};

// Places a top-level window that is about to be shown: centred on `over` when that window is
// shown, else on the application's active window, else on the screen under the pointer, and
// always wholly on that screen's free area (left and top edges first when it is too large).
// Moving it before it is shown also tells the window manager the place was chosen, so no
// placement policy of its own puts it in some free corner.
void vossikPlaceWindow(QWidget* window, const QWidget* over = nullptr);

// A titled, closable window whose content area has a fixed size (the user cannot resize
// it). Closing hides it and tells willClose(); the object stays for showing it again. The
// content is one page at a time.
class VossikWindow : public QMainWindow {
    Q_OBJECT
public:
    VossikWindow(const QString& title, int width, int height, QWidget* parent = nullptr);

    // Shows `page` as the content; a page shown before stays the caller's (it is kept as a
    // hidden child of the window until the caller deletes it).
    void setContent(QWidget* page);
    QWidget* content() const;
    // Return and Enter that no focused control takes click this button (when it is enabled
    // and on the shown page).
    void setDefaultButton(VossikActionButton* button);
    VossikActionButton* defaultButton() const { return m_defaultButton; }
    // Shows the window and brings it to the front with the keyboard; a window that was not
    // showing opens centred on the active window (vossikPlaceWindow).
    void present();
    // Asked before the user's close (title bar, keyboard, close()) goes through; a close it
    // refuses leaves the window open. None: every close goes through.
    void setShouldClose(std::function<bool()> shouldClose) { m_shouldClose = std::move(shouldClose); }

Q_SIGNALS:
    void willClose();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QStackedWidget* m_pages;
    QPointer<VossikActionButton> m_defaultButton;
    std::function<bool()> m_shouldClose;
};

// A vertical column of the views in order, leading-aligned, `spacing` apart; hidden views
// take no space. Text fields, columns, scroll areas and wrapping labels span the column's
// width; the others keep their natural width.
QWidget* vossikColumn(const QList<QWidget*>& views, int spacing);

// A window of the given content size whose background holds `content` 20 points from the
// left, right and top edges; the content may end above the bottom margin.
VossikWindow* vossikWindow(const QString& title, int width, int height, QWidget* content);

// An editable, empty text field whose placeholder and accessible name are `placeholder`,
// at least 300 points wide.
QLineEdit* vossikField(const QString& placeholder);

// The framework's fonts: the system font at a size in points of the original design (one
// point is one logical pixel).
QFont vossikFont(int size, bool bold = false);
QFont vossikMonospacedFont(int size);
// `font` at the smaller size of captions and secondary lines (85 %, at least 9 pixels).
QFont vossikSmallFont(QFont font);

// The icon of the theme that stands for a symbol name of the design; an empty icon when the
// theme has none.
QIcon vossikSymbol(const QString& symbol);

// Escape and Ctrl+W close `window` (through close(), so its own close rules apply), as the
// desktop's windows and dialogs do. For windows that are not dialogs (a dialog takes Escape
// as Cancel itself).
void vossikCloseOnKeys(QWidget* window);

// Opens a web page in the user's browser: through xdg-open where it is installed, followed
// until it ends, else through the desktop's URL handling (a portal, $BROWSER). False when
// nothing could start (the caller tells the user). When xdg-open started but no browser took
// the page (it failed), says so later and offers the address to copy (vossikOfferAddress).
bool vossikOpenURL(const QUrl& url);

// vossikOpenURL, and where nothing could start, vossikOfferAddress: for links whose caller
// tells the user nothing itself. False when nothing could start.
bool vossikOpenURLOrOffer(const QUrl& url);

// The one small window that says no browser could be opened, with the address to select and a
// Copy Address button. Not modal; a second address replaces the first.
void vossikOfferAddress(const QUrl& url);

// An alert with a message, an informative text and one default button: window-modal on
// `window` when it is shown, otherwise a dialog of its own in front. Opened without
// blocking; it deletes itself when answered.
void vossikAlert(QWidget* window, const QString& message, const QString& informative);

} // namespace vossik
