#pragma once

// A label with a symbol in front of its text, the way the panels show a state ("Connected to
// VLC" with its shield): the symbol at the text's height, both in one colour. The text is
// shown literally and wraps; it can be made selectable.

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;

namespace corvane::ui {

class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    explicit SymbolLabel(QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    void setText(const QString& plain);
    // The colour of the symbol and the text; none: the palette's text colour.
    void setColor(std::optional<QColor> color);
    void setTextFont(const QFont& font);
    void setSelectable(bool selectable);

    const QString& symbol() const { return m_symbol; }
    QString text() const;
    const std::optional<QColor>& color() const { return m_color; }
    bool isSelectable() const;
    QLabel* textLabel() const { return m_text; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    QLabel* m_icon;
    QLabel* m_text;
    QString m_symbol;
    std::optional<QColor> m_color;
};

} // namespace corvane::ui
