#include "tests/support/gui/GuiTestSupport.h"

#include "tests/support/UiShots.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QWidget>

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

} // namespace corvane::test
