#include "maker-framework/ui/VossikForm.h"
#include "tests/support/QtPrinting.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace vossik;
using corvane::test::processEvents;
using corvane::test::saveGrab;

TEST(VossikForm, ColumnSpansFieldsAndScrollViewsAndKeepsNaturalWidths)
{
    auto* label = new QLabel(QStringLiteral("Diagnostics"));
    auto* hidden = new QLabel(QStringLiteral("hidden"));
    hidden->hide();
    auto* scroll = new QPlainTextEdit;
    scroll->setFixedHeight(100);
    auto* field = vossikField(QStringLiteral("Your name"));
    auto* box = new VossikActionButton(QStringLiteral("Debug Mode"), true, [] {});
    QWidget* column = vossikColumn({label, hidden, scroll, field, box}, 12);
    column->resize(500, 300);
    column->show();
    processEvents();

    EXPECT_EQ(scroll->width(), 500);
    EXPECT_EQ(field->width(), 500);
    EXPECT_EQ(label->width(), label->sizeHint().width());
    EXPECT_EQ(box->width(), box->sizeHint().width());
    EXPECT_LE(box->width(), 500);
    EXPECT_EQ(label->x(), 0);
    EXPECT_EQ(box->x(), 0);
    // The hidden label takes no space: the scroll view follows the first label directly.
    EXPECT_EQ(scroll->y(), label->geometry().bottom() + 1 + 12);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Your name"));
    EXPECT_EQ(field->accessibleName(), QStringLiteral("Your name"));
    EXPECT_EQ(field->text(), QString());
    EXPECT_GE(field->minimumWidth(), 300);
    delete column;
}

TEST(VossikForm, WindowKeepsMarginsCannotBeResizedAndSurvivesClosing)
{
    auto* content = new QLabel(QStringLiteral("Short content"));
    VossikWindow* window = vossikWindow(QStringLiteral("Title"), 400, 300, content);
    window->present();
    processEvents();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Title"));
    QWidget* background = window->content();
    EXPECT_NE(qobject_cast<VossikWindowBackgroundView*>(background), nullptr);
    EXPECT_EQ(background->size(), QSize(400, 300));
    EXPECT_EQ(content->geometry().left(), 20);
    EXPECT_EQ(content->geometry().top(), 20);
    EXPECT_EQ(content->width(), 400 - 40);
    EXPECT_LT(content->geometry().bottom(), 300 - 20); // empty space below the content
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);

    int closes = 0;
    QObject::connect(window, &VossikWindow::willClose, [&] { ++closes; });
    window->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    window->present();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->content(), background);
    delete window;
}

TEST(VossikForm, CanvasPlacesFromTheTopAndButtonsCallTheirHandlerPerClick)
{
    VossikFormCanvas canvas;
    canvas.resize(200, 100);
    auto* child = new QLabel(QStringLiteral("x"), &canvas);
    child->setGeometry(20, 14, 50, 20);
    EXPECT_EQ(child->mapTo(&canvas, QPoint(0, 0)), QPoint(20, 14));

    int pushes = 0;
    VossikActionButton push(QStringLiteral("Send Report"), false, [&] { ++pushes; }, &canvas);
    push.setGeometry(100, 60, 90, 28);
    bool stateSeen = false;
    int toggles = 0;
    VossikActionButton* check = nullptr;
    check = new VossikActionButton(QStringLiteral("Attach"), true, [&] {
        ++toggles;
        stateSeen = check->isChecked();
    }, &canvas);
    check->setGeometry(10, 60, 80, 22);
    canvas.show();
    processEvents();

    QTest::mouseClick(&push, Qt::LeftButton);
    QTest::mouseClick(&push, Qt::LeftButton);
    EXPECT_EQ(pushes, 2);
    EXPECT_FALSE(push.isCheckable());
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(stateSeen); // the state changed before the handler ran
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(toggles, 2);
    EXPECT_FALSE(stateSeen);

    // The default button of a window answers Return that no control takes.
    auto* field = vossikField(QStringLiteral("Name"));
    VossikWindow* window = vossikWindow(QStringLiteral("Keys"), 360, 120, field);
    int sends = 0;
    auto* send = new VossikActionButton(QStringLiteral("Send"), false, [&] { ++sends; }, window->content());
    send->setGeometry(260, 80, 80, 28);
    window->setDefaultButton(send);
    window->present();
    processEvents();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(send->isDefault());
    EXPECT_FALSE(saveGrab(window, QStringLiteral("vossik-form-default-button")).isEmpty());
    delete window;
}
