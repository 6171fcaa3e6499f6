#include "Corvane/ui/kit/LayoutRows.h"

#include <QBoxLayout>
#include <QWidget>

namespace corvane::ui {

void clearRows(QBoxLayout* layout)
{
    while (layout->count() > 1) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* row = item->widget()) {
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
}

} // namespace corvane::ui
