// The GUI test main fixes platform, style, font and locale; pictures land in build/ui-shots.
#include "tests/support/UiShots.h"
#include "tests/support/gui/GuiTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>
#include <QStyle>
#include <QTimer>

#include <gtest/gtest.h>

namespace corvane::test {
namespace {

TEST(GuiTestMain, FixesPlatformStyleFontAndLocale)
{
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    EXPECT_TRUE(QFontInfo(QApplication::font()).family().startsWith(QLatin1String("DejaVu Sans")));
    EXPECT_EQ(QLocale().name(), QStringLiteral("de_DE"));
}

TEST(GuiTestMain, SavesGrabsAsPNG)
{
    QLabel label(QStringLiteral("Grab me"));
    label.resize(120, 40);
    const QString path = saveGrab(&label, QStringLiteral("GuiTestMain.Saves grabs/label"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("GuiTestMain.Saves_grabs_label.png"));
    EXPECT_EQ(QFileInfo(path).path(), uiShotsDirectory());
    const QImage image(path);
    EXPECT_EQ(image.size(), QSize(120, 40) * label.devicePixelRatio());
}

TEST(GuiTestMain, WaitUntilRunsTheEventLoop)
{
    bool fired = false;
    QTimer::singleShot(50, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }));
    EXPECT_FALSE(waitUntil([] { return false; }, std::chrono::milliseconds(30)));
}

// A form whose last row shows nothing is named, with that row; a hidden row above a shown one, a
// row that shows its label only, and a row that comes and goes under a form, in the column around
// it, are not.
TEST(GuiTestMain, FormsEndingInAHiddenRowAreNamed)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // A section whose form starts with a shown row, and a hidden note for the test to place.
    struct Section {
        QFormLayout* rows;
        QLabel* note;
    };
    const auto section = [&](const QString& name, QBoxLayout* around = nullptr) {
        auto* widget = new QWidget(&window);
        widget->setObjectName(name);
        column->addWidget(widget);
        auto* rows = new QFormLayout;
        if (around) {
            widget->setLayout(around);
            around->addLayout(rows);
        } else {
            widget->setLayout(rows);
        }
        rows->addRow(QStringLiteral("Name"), new QCheckBox(widget));
        auto* note = new QLabel(QStringLiteral("A note"), widget);
        note->setObjectName(name + QStringLiteral("Note"));
        note->hide();
        return Section{rows, note};
    };
    const Section endsHidden = section(QStringLiteral("endsHidden"));
    endsHidden.rows->addRow(endsHidden.note);
    const Section labelled = section(QStringLiteral("labelledHidden"));
    labelled.rows->addRow(QStringLiteral("Field"), labelled.note);
    labelled.rows->labelForField(labelled.note)->hide();
    const Section above = section(QStringLiteral("hiddenAbove"));
    above.rows->insertRow(0, above.note);
    auto* around = new QVBoxLayout;
    const Section under = section(QStringLiteral("under"), around);
    around->addWidget(under.note);
    window.show();

    EXPECT_EQ(formsEndingInAHiddenRow(&window),
              (QStringList{QStringLiteral("endsHidden: endsHiddenNote"), QStringLiteral("labelledHidden: labelledHiddenNote")}));
    labelled.rows->labelForField(labelled.note)->show();
    EXPECT_EQ(formsEndingInAHiddenRow(&window), QStringList{QStringLiteral("endsHidden: endsHiddenNote")});
}

TEST(GuiTestMain, ControlPlacesNameTheControlsATextMoved)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* text = new QLabel(QStringLiteral("One line"), &window);
    auto* below = new QPushButton(QStringLiteral("Below"), &window);
    below->setObjectName(QStringLiteral("belowButton"));
    auto* beside = new QPushButton(QStringLiteral("Unnamed"), &window);
    column->addWidget(beside);
    column->addWidget(text);
    column->addWidget(below);
    column->addStretch(1);
    window.setObjectName(QStringLiteral("window"));
    window.resize(200, 300);
    window.show();
    ControlPlaces places(&window);
    EXPECT_EQ(places.names(), QStringList({QStringLiteral("QPushButton in window"), QStringLiteral("belowButton")}));
    EXPECT_TRUE(places.moved().isEmpty());
    text->setText(QStringLiteral("One line\nand another"));
    const QStringList moved = places.moved();
    ASSERT_EQ(moved.size(), 1);
    EXPECT_TRUE(moved.first().startsWith(QStringLiteral("belowButton: "))) << moved.first().toStdString();
    // A control that goes and comes back is held to its first place.
    below->hide();
    EXPECT_TRUE(places.moved().isEmpty());
    text->setText(QStringLiteral("One line"));
    below->show();
    EXPECT_TRUE(places.moved().isEmpty());
}

} // namespace
} // namespace corvane::test
