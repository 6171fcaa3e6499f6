#pragma once

#include "Corvane/model/Pasteboard.h"

namespace corvane::ui {

// The model's pasteboard on the desktop's clipboard (QClipboard's Clipboard mode, not the
// X11 selection), holding plain text. Needs a QGuiApplication.
class ClipboardPasteboard final : public Pasteboard {
public:
    void clearContents() override;
    void setString(const QString& text) override;
};

} // namespace corvane::ui
