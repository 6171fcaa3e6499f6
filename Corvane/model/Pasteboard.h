#pragma once

#include <QString>

namespace corvane {

// The desktop's clipboard as the model uses it: emptied, then given one plain text. The model
// links no GUI library; the interface layer implements this on the system clipboard and tests
// script it.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Drops whatever the clipboard holds.
    virtual void clearContents() = 0;
    // Puts the text on the clipboard as plain text.
    virtual void setString(const QString& text) = 0;
};

} // namespace corvane
