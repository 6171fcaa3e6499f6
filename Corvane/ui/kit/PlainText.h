#pragma once

// Text from outside the program (file and TV names, hosts, the model's and the remote's
// texts) is shown as plain text, never interpreted as markup. Every widget that shows such
// text goes through these helpers.

#include <QString>

class QLabel;
class QWidget;

namespace corvane::ui {

// A tooltip that shows `plain` literally: escaped and marked as rich text so that
// Qt's guess at markup never applies; line breaks are kept, and a line of up to 80 characters
// is never wrapped.
QString toolTipText(const QString& plain);

// A menu item or button text that shows `plain` literally ('&' is not a mnemonic).
QString mnemonicFreeText(const QString& plain);

// A name that came from the network (a TV's friendly name) as shown beside other text: control
// characters and the bidirectional marks, embeddings, overrides and isolates are removed, so
// the name cannot reorder or hide what follows it ("name — address" keeps the address last).
QString visibleName(const QString& name);

// Sets `label` to show `plain` literally.
void setPlainText(QLabel* label, const QString& plain);
// A new label named `objectName` that shows `plain` literally.
QLabel* plainLabel(const QString& objectName, const QString& plain, QWidget* parent);

} // namespace corvane::ui
