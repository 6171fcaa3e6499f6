// The main of window tests: owns a QApplication on the offscreen platform, so widgets are
// laid out, painted and clicked without a display. Style, fonts and locale are fixed so
// that sizes and pictures are the same on every machine.
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QStyle>
#include <QStyleFactory>

#include <gmock/gmock.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // The same non-English locale as the console tests, so any locale dependence shows.
    ::setenv("LC_ALL", "de_DE.UTF-8", 0);
    std::setlocale(LC_ALL, "");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A developer's desktop settings must not change sizes or pictures.
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI",
             "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_STYLE_OVERRIDE",
             "QT_QPA_PLATFORMTHEME"})
        ::unsetenv(name);
    std::signal(SIGPIPE, SIG_IGN);

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    if (!QFontInfo(font).family().startsWith(QLatin1String("DejaVu Sans"))) {
        std::fprintf(stderr, "GUI tests need the DejaVu fonts (fonts-dejavu-core); found \"%s\"\n",
            qPrintable(QFontInfo(font).family()));
        return 1;
    }
    QApplication::setFont(font);

    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Callers parked on objects a test destroyed go on from the event loop and end; run what
    // is posted so that nothing a test started is still suspended when the process exits.
    for (int round = 0; round < 10; ++round)
        QCoreApplication::processEvents();
    return status;
}
