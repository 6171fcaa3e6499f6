#pragma once

#include <QTextBrowser>
#include <QUrl>
#include <QVariant>

namespace vossik {

// Shows an HTML fragment of the maker's feed, locked down: a text browser has no script
// engine, it opens no link itself, and it loads nothing but images given inline as data
// URLs (never a file or a network address). A clicked link goes to the user's browser when
// it is https with a host and without user name or password; any other does nothing.
// Main thread only.
class VossikHTMLView : public QTextBrowser {
    Q_OBJECT
public:
    // The fixed head of every page (330 bytes).
    static const QString pageHead;

    explicit VossikHTMLView(const QString& html, QWidget* parent = nullptr);

    // The head, the fragment unchanged, then "</body></html>".
    static QString page(const QString& fragment);
    // Whether a clicked link may go to the browser.
    static bool opensInBrowser(const QUrl& url);

    QVariant loadResource(int type, const QUrl& name) override;

private:
    void linkActivated(const QUrl& url);
};

} // namespace vossik
