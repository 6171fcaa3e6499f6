#include "tests/support/gui/GuiTestSupport.h"

#include "tests/support/UiShots.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QTabBar>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

namespace corvane::test {

QString saveGrab(QWidget* widget, const QString& name)
{
    if (!widget)
        return {};
    widget->ensurePolished();
    // A widget never shown nor resized gets its preferred size; a test's own size stays.
    if (!widget->isVisible() && !widget->testAttribute(Qt::WA_Resized))
        widget->adjustSize();
    processEvents();
    const QString path = uiShotPath(name);
    return widget->grab().save(path, "PNG") ? path : QString();
}

QColor inkColour(QWidget* widget)
{
    widget->ensurePolished();
    processEvents();
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    QColor ink;
    int farthest = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const QRgb p = it.key();
        const int distance = std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background))
            + std::abs(qBlue(p) - qBlue(background));
        if (distance > farthest) {
            farthest = distance;
            ink = QColor(p);
        }
    }
    return ink;
}

bool closeColours(const QColor& a, const QColor& b, int tolerance)
{
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance
        && std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

namespace {

bool isControl(const QWidget* widget)
{
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    // The program's own strips and segmented pickers are named by class, not linked here.
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget)
        || qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QLineEdit*>(widget)
        || qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QTabBar*>(widget)
        || widget->inherits("corvane::ui::NativeActionStrip");
}

QString controlKey(const QWidget* widget)
{
    if (!widget->objectName().isEmpty())
        return widget->objectName();
    const QObject* named = widget->parent();
    while (named && named->objectName().isEmpty())
        named = named->parent();
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" in ")
        + (named ? named->objectName() : QStringLiteral("?"));
}

} // namespace

QHash<QString, QPoint> visibleControlPlaces(QWidget* root, const QList<QPointer<QWidget>>& ignored)
{
    processEvents();
    QHash<QString, QPoint> places;
    QHash<QString, int> seen;
    QList<QWidget*> widgets {root};
    widgets += root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisible() || !isControl(widget))
            continue;
        if (std::any_of(ignored.cbegin(), ignored.cend(), [widget](const QPointer<QWidget>& outer) {
                return outer && outer->isAncestorOf(widget);
            }))
            continue;
        QString key = controlKey(widget);
        if (const int count = ++seen[key]; count > 1)
            key += QStringLiteral("#%1").arg(count);
        places.insert(key, widget->mapToGlobal(QPoint(0, 0)));
    }
    return places;
}

ControlPlaces::ControlPlaces(QWidget* root) : m_root(root)
{
    m_places = look();
}

void ControlPlaces::ignoreInside(QWidget* message)
{
    // Keys are made again without the message's controls: what was recorded is looked at anew.
    m_ignored << message;
    m_places = look();
}

QHash<QString, QPoint> ControlPlaces::look() const
{
    return visibleControlPlaces(m_root, m_ignored);
}

QStringList ControlPlaces::names() const
{
    QStringList names = m_places.keys();
    names.sort();
    return names;
}

QStringList ControlPlaces::moved()
{
    QStringList moved;
    const QHash<QString, QPoint> now = look();
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto first = m_places.constFind(it.key());
        if (first == m_places.cend())
            m_places.insert(it.key(), it.value());
        else if (*first != it.value())
            moved << QStringLiteral("%1: (%2, %3) -> (%4, %5)")
                         .arg(it.key())
                         .arg(first->x())
                         .arg(first->y())
                         .arg(it.value().x())
                         .arg(it.value().y());
    }
    moved.sort();
    return moved;
}

namespace {

// Whether the item shows nothing: a hidden widget, or a layout all of whose items show nothing.
bool showsNothing(QLayoutItem* item)
{
    if (!item)
        return true;
    if (QWidget* widget = item->widget())
        return widget->isHidden();
    if (QLayout* layout = item->layout()) {
        for (int i = 0; i < layout->count(); ++i)
            if (!showsNothing(layout->itemAt(i)))
                return false;
        return true;
    }
    return item->isEmpty();
}

void collectFormsEndingInAHiddenRow(QLayout* layout, QStringList& found)
{
    if (!layout)
        return;
    if (auto* form = qobject_cast<QFormLayout*>(layout); form && form->rowCount() > 0) {
        const int last = form->rowCount() - 1;
        QLayoutItem* const items[] = {form->itemAt(last, QFormLayout::LabelRole), form->itemAt(last, QFormLayout::FieldRole),
                                      form->itemAt(last, QFormLayout::SpanningRole)};
        if (std::all_of(std::begin(items), std::end(items), showsNothing)) {
            QString row;
            for (QLayoutItem* item : items)
                if (item && item->widget())
                    row = item->widget()->objectName();
            found << QStringLiteral("%1: %2").arg(form->parentWidget() ? form->parentWidget()->objectName() : QString(), row);
        }
    }
    for (int i = 0; i < layout->count(); ++i)
        if (QLayoutItem* item = layout->itemAt(i); item && item->layout())
            collectFormsEndingInAHiddenRow(item->layout(), found);
}

} // namespace

QStringList formsEndingInAHiddenRow(QWidget* root)
{
    QStringList found;
    collectFormsEndingInAHiddenRow(root->layout(), found);
    for (QWidget* widget : root->findChildren<QWidget*>())
        collectFormsEndingInAHiddenRow(widget->layout(), found);
    return found;
}

} // namespace corvane::test
