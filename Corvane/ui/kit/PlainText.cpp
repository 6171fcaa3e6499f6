#include "Corvane/ui/kit/PlainText.h"

#include <QLabel>

namespace corvane::ui {

QString toolTipText(const QString& plain)
{
    if (plain.isEmpty())
        return {};
    // A tooltip's rich text is wrapped to a narrow width: a line that fits on a line stays one
    // (never broken mid-phrase); only a long one wraps, between words.
    constexpr qsizetype unbrokenLength = 80;
    QString html = QStringLiteral("<qt>");
    for (const QString& line : plain.split(u'\n')) {
        html += line.size() <= unbrokenLength ? QStringLiteral("<div style=\"white-space:pre\">") : QStringLiteral("<div>");
        html += line.toHtmlEscaped() + QStringLiteral("</div>");
    }
    return html + QStringLiteral("</qt>");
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

QLabel* plainLabel(const QString& objectName, const QString& plain, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    setPlainText(label, plain);
    return label;
}

} // namespace corvane::ui
