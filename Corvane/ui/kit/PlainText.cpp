#include "Corvane/ui/kit/PlainText.h"

#include <QLabel>

namespace corvane::ui {

QString toolTipText(const QString& plain)
{
    if (plain.isEmpty())
        return {};
    QString escaped = plain.toHtmlEscaped();
    escaped.replace(u'\n', QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

QString mnemonicFreeText(const QString& plain)
{
    QString text = plain;
    return text.replace(u'&', QStringLiteral("&&"));
}

void setPlainText(QLabel* label, const QString& plain)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(plain);
}

} // namespace corvane::ui
