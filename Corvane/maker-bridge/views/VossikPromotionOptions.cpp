#include "Corvane/maker-bridge/views/VossikPromotionOptions.h"

#include "Corvane/maker-bridge/VossikService.h"

#include "maker-framework/ui/VossikForm.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace corvane {
namespace {

// A symbol of the theme, else a character that stands for it.
void setSymbol(QToolButton* button, const QString& symbol, const QString& fallback)
{
    const QIcon icon = vossik::vossikSymbol(symbol);
    if (icon.isNull())
        button->setText(fallback);
    else
        button->setIcon(icon);
}

QFont headlineFont(const QWidget* widget)
{
    QFont font = widget->font();
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

// ---- VossikLinesLabel -----------------------------------------------------------------------

VossikLinesLabel::VossikLinesLabel(const QString& text, int maximumLines, QWidget* parent)
    : QLabel(parent), m_text(text), m_maximumLines(maximumLines)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setMinimumWidth(60);
    QLabel::setText(text);
}

QString VossikLinesLabel::shown(int width, int* lineCount) const
{
    width = std::max(width, 20);
    const QFontMetricsF metrics(font());
    // A line feed of the text ends a line.
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        QString part = text.mid(line.textStart(), line.textLength());
        if (lines.size() + 1 == m_maximumLines && line.textStart() + line.textLength() < text.size()) {
            // The last line allowed: the rest of the text, cut with an ellipsis.
            part = metrics.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            lines << part;
            break;
        }
        part.remove(QChar::LineSeparator);
        lines << part.trimmed();
    }
    layout.endLayout();
    if (lineCount)
        *lineCount = std::max<int>(1, lines.size());
    return lines.join(QLatin1Char('\n'));
}

int VossikLinesLabel::heightForWidth(int width) const
{
    int lines = 1;
    shown(width - contentsMargins().left() - contentsMargins().right(), &lines);
    return lines * QFontMetrics(font()).lineSpacing() + contentsMargins().top() + contentsMargins().bottom();
}

QSize VossikLinesLabel::sizeHint() const
{
    const int width = std::min(QFontMetrics(font()).horizontalAdvance(m_text) + 2, 480);
    return {width, heightForWidth(width)};
}

QSize VossikLinesLabel::minimumSizeHint() const
{
    return {minimumWidth(), QFontMetrics(font()).lineSpacing()};
}

void VossikLinesLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void VossikLinesLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        relayout();
}

void VossikLinesLabel::relayout()
{
    const QString text = shown(contentsRect().width());
    if (text != QLabel::text())
        QLabel::setText(text);
    updateGeometry();
}

// ---- Shared pieces --------------------------------------------------------------------------

QToolButton* vossikLinkButton(const QString& label, const QUrl& url, QWidget* parent)
{
    auto* link = new QToolButton(parent);
    link->setText(label);
    link->setAutoRaise(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setAccessibleName(label);
    QPalette palette = link->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    link->setPalette(palette);
    QObject::connect(link, &QToolButton::clicked, link, [url] { vossik::vossikOpenURLOrOffer(url); });
    return link;
}

QToolButton* vossikHideButton(VossikService& service, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("vossikHideButton"));
    button->setAutoRaise(true);
    setSymbol(button, QStringLiteral("xmark"), QStringLiteral("\u2715"));
    button->setToolTip(VossikPromotionOptions::hideText);
    button->setAccessibleName(VossikPromotionOptions::hideText);
    QObject::connect(button, &QToolButton::clicked, &service, [service = QPointer<VossikService>(&service)] {
        if (service)
            service->hideNewsAndRecommendations();
    });
    return button;
}

QFrame* vossikDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    line->setFixedHeight(1);
    return line;
}

// ---- VossikPromotionOptions -----------------------------------------------------------------

VossikPromotionOptions::VossikPromotionOptions(QString title, QString explanation, QString reportLabel, VossikService& service,
                                               QWidget* parent)
    : QToolButton(parent),
      m_title(std::move(title)),
      m_explanation(std::move(explanation)),
      m_reportLabel(std::move(reportLabel)),
      m_service(service)
{
    setObjectName(QStringLiteral("vossikPromotionOptions"));
    setAutoRaise(true);
    setSymbol(this, QStringLiteral("ellipsis.circle"), QStringLiteral("\u22EF"));
    setToolTip(QStringLiteral("About or report this Vossik promotion"));
    setAccessibleName(QStringLiteral("Vossik promotion options"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("vossikPromotionMenu"));
    // Menu texts are shown as they stand: an ampersand is no mnemonic.
    auto literal = [](QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); };
    QAction* about = menu->addAction(literal(m_title));
    about->setObjectName(QStringLiteral("vossikPromotionAbout"));
    connect(about, &QAction::triggered, this, [this] { setShowingExplanation(true); });
    QAction* report = menu->addAction(literal(m_reportLabel));
    report->setObjectName(QStringLiteral("vossikPromotionReport"));
    connect(report, &QAction::triggered, this, [url = m_service.configuration().supportURL] { vossik::vossikOpenURLOrOffer(url); });
    menu->addSeparator();
    QAction* hide = menu->addAction(hideText);
    hide->setObjectName(QStringLiteral("vossikPromotionHide"));
    connect(hide, &QAction::triggered, this, [service = QPointer<VossikService>(&m_service)] {
        if (service)
            service->hideNewsAndRecommendations();
    });
    // Opened below the button on a click; no menu arrow is drawn beside the symbol.
    connect(this, &QToolButton::clicked, menu, [this, menu] { menu->popup(mapToGlobal(QPoint(0, height()))); });
}

VossikPromotionOptions::~VossikPromotionOptions() = default;

void VossikPromotionOptions::setShowingExplanation(bool shown)
{
    if (!shown) {
        if (m_popover)
            m_popover->hide();
        return;
    }
    if (!m_popover)
        m_popover = makePopover();
    // The wrapped texts decide the height at the fixed width.
    m_popover->setFixedHeight(m_popover->layout()->totalHeightForWidth(popoverWidth));
    // Below the button, its right edge at the button's where the screen allows.
    const QPoint below = mapToGlobal(QPoint(width(), height()));
    m_popover->move(below.x() - m_popover->width(), below.y());
    m_popover->show();
}

QFrame* VossikPromotionOptions::makePopover()
{
    // A popup frame: a click elsewhere closes it, which is the end of the explanation.
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("vossikPromotionExplanation"));
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(popoverWidth);
    popover->setAccessibleName(m_title);
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto* heading = new QLabel(m_title, popover);
    heading->setObjectName(QStringLiteral("vossikPromotionTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setFont(headlineFont(this));
    auto* explanation = new QLabel(m_explanation, popover);
    explanation->setObjectName(QStringLiteral("vossikPromotionText"));
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    explanation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* report = new QLabel(reportText, popover);
    report->setTextFormat(Qt::PlainText);
    report->setWordWrap(true);
    report->setFont(vossik::vossikSmallFont(font()));
    report->setForegroundRole(QPalette::PlaceholderText);

    auto* row = new QHBoxLayout;
    QToolButton* link = vossikLinkButton(m_reportLabel, m_service.configuration().supportURL, popover);
    link->setObjectName(QStringLiteral("vossikPromotionReportLink"));
    auto* done = new QPushButton(QStringLiteral("Done"), popover);
    done->setObjectName(QStringLiteral("vossikPromotionDone"));
    connect(done, &QPushButton::clicked, this, [this] { setShowingExplanation(false); });
    row->addWidget(link, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(done, 0, Qt::AlignVCenter);

    column->addWidget(heading);
    column->addWidget(explanation);
    column->addWidget(report);
    column->addLayout(row);
    return popover;
}

} // namespace corvane
