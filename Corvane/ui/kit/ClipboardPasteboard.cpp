#include "Corvane/ui/kit/ClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace corvane::ui {

void ClipboardPasteboard::clearContents()
{
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}

void ClipboardPasteboard::setString(const QString& text)
{
    // setText offers the text as "text/plain" (and the platform's plain-text targets).
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

} // namespace corvane::ui
