#include "Corvane/ui/shell/AboutWindow.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/Typography.h"
#include "maker-framework/ui/VossikForm.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

// Takes the text before the object name, the reverse of plainLabel; both are QStrings, so a
// swapped pair would still compile.
QLabel* centredLabel(const QString& text, const QString& name, QWidget* parent)
{
    QLabel* label = plainLabel(name, text, parent);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

} // namespace

QString AboutWindow::description()
{
    return tr("Your media library, ready for VLC on your Fire TV.");
}

AboutWindow::AboutWindow(VossikService& vossik, QWidget* parent) : QWidget(parent), m_vossik(vossik)
{
    setObjectName(QStringLiteral("aboutWindow"));
    vossik::vossikCloseOnKeys(this);
    // The name goes in as an argument, so it stays the same in every translation of the title.
    setWindowTitle(tr("About %1").arg(QStringLiteral("Corvane")));
    const VossikConfiguration& configuration = vossik.configuration();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(14);
    // The width is fixed; the height is the content's.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setAlignment(Qt::AlignHCenter);
    // The program's icon as the desktop has it installed, else the one compiled in.
    const QIcon programIcon = QApplication::windowIcon().isNull() ? QIcon(QStringLiteral(":/corvane/program-icon.svg"))
                                                                  : QApplication::windowIcon();
    icon->setPixmap(programIcon.pixmap(96, 96));
    icon->setAccessibleName(QString());
    icon->setFocusPolicy(Qt::NoFocus);
    column->addWidget(icon);

    // Name and version sit 6 apart in a layout of their own, against the column's 14; addLayout
    // then hands that layout to the column.
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    // The product's name is not translated.
    auto* name = centredLabel(QStringLiteral("Corvane"), QStringLiteral("aboutName"), this);
    QFont large = textFont(TextStyle::largeTitle);
    large.setWeight(QFont::DemiBold);
    name->setFont(large);
    titles->addWidget(name);
    auto* version = centredLabel(tr("Version %1").arg(configuration.version), QStringLiteral("aboutVersion"), this);
    applyTextStyle(version, TextStyle::body, true);
    titles->addWidget(version);
    column->addLayout(titles);

    auto* line = centredLabel(description(), QStringLiteral("aboutDescription"), this);
    line->setWordWrap(true);
    applyTextStyle(line, TextStyle::callout);
    column->addWidget(line);

    // The build's notice as it stands.
    auto* notice = centredLabel(configuration.copyright, QStringLiteral("aboutCopyright"), this);
    notice->setWordWrap(true);
    applyTextStyle(notice, TextStyle::caption, true);
    column->addWidget(notice);

    auto* acknowledgments = new QPushButton(tr("Acknowledgments"), this);
    acknowledgments->setObjectName(QStringLiteral("acknowledgmentsButton"));
    acknowledgments->setFont(textFont(TextStyle::caption));
    acknowledgments->setAutoDefault(false);
    column->addWidget(acknowledgments, 0, Qt::AlignHCenter);
    // The website is read at the click, not when the window is built. With this as context, the
    // connection ends when the window is destroyed.
    connect(acknowledgments, &QPushButton::clicked, this, [this] {
        m_vossik.openBundledDocument(QStringLiteral("ThirdPartyNotices"), m_vossik.configuration().website,
                                     QStringLiteral("txt"));
    });

    // The labels wrap within the window's fixed width.
    const int inner = windowWidth - 60;
    // 380 less the 30 margins on both sides leaves 320; change the margins and the 60 must follow,
    // or the window is no longer windowWidth wide.
    for (QLabel* label : {name, version, line, notice})
        label->setFixedWidth(inner);
    icon->setFixedWidth(inner);
}

void AboutWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // A faint diagonal wash over the window's background: purple at the top-left corner to
    // teal at the bottom-right.
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    // The alphas round to 15 and 10 of 255, so the background painted beneath still shows through.
    gradient.setColorAt(0, QColor(175, 82, 222, qRound(255 * 0.06)));
    gradient.setColorAt(1, QColor(48, 176, 199, qRound(255 * 0.04)));
    painter.fillRect(rect(), gradient);
}

} // namespace corvane::ui
