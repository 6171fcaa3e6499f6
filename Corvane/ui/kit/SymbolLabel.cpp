/*
 * Sets an icon label beside a wrapping text label and keeps the two in one size and colour. A
 * pixmap does not follow a font or a palette by itself, so changes of symbol, colour or font end
 * in updateIcon(), which renders it anew from the text label's state. The setters must therefore
 * change the text label before they call it.
 */
#include "Corvane/ui/kit/SymbolLabel.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>

namespace corvane::ui {

SymbolLabel::SymbolLabel(QWidget* parent)
    : QWidget(parent), m_icon(new QLabel(this)), m_text(new QLabel(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_icon->setObjectName(QStringLiteral("symbol"));
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(m_icon, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);
}

void SymbolLabel::setSymbol(const QString& symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    updateIcon();
}

void SymbolLabel::setText(const QString& plain)
{
    if (m_text->text() != plain)
        setPlainText(m_text, plain);
}

QString SymbolLabel::text() const
{
    return m_text->text();
}

void SymbolLabel::setColor(std::optional<QColor> color)
{
    if (color == m_color)
        return;
    m_color = color;
    // A default-constructed palette removes the label's own colours, so it inherits from its
    // parent again.
    if (m_color)
        setTextColor(m_text, *m_color);
    else
        m_text->setPalette(QPalette());
    updateIcon();
}

void SymbolLabel::setTextFont(const QFont& font)
{
    m_text->setFont(font);
    updateIcon();
}

void SymbolLabel::setSelectable(bool selectable)
{
    m_text->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
    m_text->setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

bool SymbolLabel::isSelectable() const
{
    return m_text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
}

void SymbolLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // With a colour of its own the icon does not depend on the palette.
    if (event->type() == QEvent::PaletteChange && !m_color)
        updateIcon();
}

void SymbolLabel::updateIcon()
{
    // A hidden label takes no room in the layout, so the text starts at the left edge without the
    // 6 pixel gap.
    if (m_symbol.isEmpty()) {
        m_icon->clear();
        m_icon->hide();
        return;
    }
    // The height of one line, so a line height of 18 gives an 18 by 18 icon however many lines the
    // text wraps to.
    const int side = QFontMetrics(m_text->font()).height();
    const QColor tint = m_color.value_or(textColor(m_text));
    m_icon->setPixmap(SymbolIcon::icon(m_symbol, tint).pixmap(side, side));
    m_icon->setFixedSize(side, side);
    m_icon->show();
}

} // namespace corvane::ui
