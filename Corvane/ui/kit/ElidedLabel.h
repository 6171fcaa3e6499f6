#pragma once

// A one-line label for text from outside the program: shown literally, cut with an ellipsis
// at the end when the label is narrower than the text, the whole text in its tooltip then.

#include <QLabel>

namespace corvane::ui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_text; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString m_text;
};

} // namespace corvane::ui
