/*
 * Draws the head of the library column and its segmented filter. The filter leans on an exclusive
 * button group whose ids are the positions of the labels, so selecting, reading and reporting a
 * choice all use the same index. The header keeps no state beyond its child widgets; its setters
 * pass straight on to them.
 */
#include "Corvane/ui/shell/LibraryHeader.h"

#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/ElidedLabel.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/Typography.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {

MediaFilterPicker::MediaFilterPicker(const QStringList& labels, QWidget* parent)
    : QWidget(parent), m_group(new QButtonGroup(this))
{
    setObjectName(QStringLiteral("mediaFilter"));
    setAccessibleName(tr("Media type"));
    setMaximumWidth(350);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group->setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new QToolButton(this);
        segment->setObjectName(QStringLiteral("mediaFilterSegment%1").arg(i));
        segment->setText(mnemonicFreeText(labels.at(i)));
        segment->setCheckable(true);
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The id is the label's position. Without it the group would assign negative ids of its
        // own, and button(index) and chosen() would no longer match the labels.
        m_group->addButton(segment, i);
        layout->addWidget(segment);
    }
    // An empty list has no button 0 to check; selected() then returns -1.
    if (!labels.isEmpty())
        m_group->button(0)->setChecked(true);
    // idClicked follows clicks and not setChecked(), which keeps setSelected() silent. A click on
    // the segment already checked is reported again.
    connect(m_group, &QButtonGroup::idClicked, this, &MediaFilterPicker::chosen);
}

void MediaFilterPicker::setSelected(int index)
{
    // An index without a segment is ignored and the present choice stays. Checking one segment
    // unchecks the other through the exclusive group.
    if (QAbstractButton* button = m_group->button(index))
        button->setChecked(true);
}

int MediaFilterPicker::selected() const
{
    return m_group->checkedId();
}

QToolButton* MediaFilterPicker::segment(int index) const
{
    return qobject_cast<QToolButton*>(m_group->button(index));
}

int MediaFilterPicker::count() const
{
    return int(m_group->buttons().size());
}

LibraryHeader::LibraryHeader(const QStringList& filterLabels, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("libraryHeader"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    m_title = new ElidedLabel(this);
    m_title->setObjectName(QStringLiteral("libraryTitle"));
    m_title->setFont(textFont(TextStyle::title2));
    m_spinner = new BusySpinner(16, this);
    m_spinner->setObjectName(QStringLiteral("libraryBusySpinner"));
    m_spinner->setAccessibleName(tr("Updating library"));
    m_spinner->hide();
    // The stretch gives the title all spare width and so holds the spinner at the right edge.
    titleRow->addWidget(m_title, 1);
    titleRow->addWidget(m_spinner, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    m_filter = new MediaFilterPicker(filterLabels, this);
    column->addWidget(m_filter, 0, Qt::AlignHCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void LibraryHeader::setTitle(const QString& title)
{
    m_title->setFullText(title);
}

void LibraryHeader::setBusy(bool busy)
{
    m_spinner->setVisible(busy);
}

void LibraryHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Built from the current rectangle at each paint, so the gradient runs from corner to corner
    // at any size. The low alpha values let the background show through.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    QColor purple(0xaf, 0x52, 0xde);
    purple.setAlphaF(0.07);
    QColor teal(0x30, 0xb0, 0xc7);
    teal.setAlphaF(0.05);
    gradient.setColorAt(0, purple);
    gradient.setColorAt(1, teal);
    painter.fillRect(rect(), gradient);
}

} // namespace corvane::ui
