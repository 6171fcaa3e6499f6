#pragma once

// The small options menu that the product banner and the notice card share: an ellipsis
// button whose menu explains, in a popover, why the promotion is shown and what was sent for
// it, links to the maker's support form for reporting a concern, and hides maker news and
// recommendations. Also the pieces both views are built of.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QUrl>

namespace corvane {

class VossikService;

// A label that wraps its plain text and cuts it after `maximumLines` lines (the last line
// ending in "…"); its accessible name keeps the whole text.
class VossikLinesLabel : public QLabel {
    Q_OBJECT
public:
    VossikLinesLabel(const QString& text, int maximumLines, QWidget* parent = nullptr);

    const QString& fullText() const { return m_text; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The text as shown at this width, and the number of lines it takes.
    QString shown(int width, int* lines = nullptr) const;
    void relayout();

    QString m_text;
    int m_maximumLines;
};

// A text button drawn as a link that opens an address in the user's browser.
QToolButton* vossikLinkButton(const QString& label, const QUrl& url, QWidget* parent);
// The borderless "xmark" button that hides maker news and recommendations.
QToolButton* vossikHideButton(VossikService& service, QWidget* parent);
// A full-width line across the top of a card.
QFrame* vossikDivider(QWidget* parent);

class VossikPromotionOptions : public QToolButton {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 340;
    static inline const QString reportText = QStringLiteral(
        "To report a concern, open Vossik\u2019s support form and include the promotion\u2019s name and a description of the problem.");
    static inline const QString hideText = QStringLiteral("Hide Vossik News and Recommendations");

    VossikPromotionOptions(QString title, QString explanation, QString reportLabel, VossikService& service, QWidget* parent = nullptr);
    ~VossikPromotionOptions() override;

    // The explanation popover is shown.
    bool showingExplanation() const { return m_popover != nullptr && m_popover->isVisible(); }
    void setShowingExplanation(bool shown);
    // The popover while it exists.
    QFrame* popover() const { return m_popover; }

private:
    QFrame* makePopover();

    const QString m_title;
    const QString m_explanation;
    const QString m_reportLabel;
    VossikService& m_service;
    QPointer<QFrame> m_popover;
};

} // namespace corvane
