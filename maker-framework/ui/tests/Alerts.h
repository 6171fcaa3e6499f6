#pragma once

// The framework's alerts as window tests see them.

#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

namespace vossik::test {

// The alerts shown now, each as "message / informative text".
inline QStringList visibleAlerts()
{
    QStringList shown;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            shown << box->text() + QStringLiteral(" / ") + box->informativeText();
    return shown;
}

// Answers every alert shown now.
inline void closeAlerts()
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            box->accept();
    corvane::test::processEvents();
}

} // namespace vossik::test
