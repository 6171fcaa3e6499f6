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

QString visibleName(const QString& name)
{
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool bidiControl = u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E)
            || (u >= 0x2066 && u <= 0x2069);
        if (c.category() == QChar::Other_Control || bidiControl)
            continue;
        result += c;
    }
    return result;
}

void setPlainText(QLabel* label, const QString& plain)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(plain);
}

} // namespace corvane::ui
