// A window whose picture tells the time: a row of 32 black or white squares (16 px each,
// most significant bit first) holds the wall clock in milliseconds modulo 2^32, under it
// the same time as text, on a background that changes colour every frame. A reader of a
// captured or decoded picture recovers when it was drawn (clockwindow::read).
//
// clock-window [--title T] [--size WxH] [--class NAME] [--fps N] [--no-pid]
#include "tests/support/xvfb/ClockCode.h"

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <time.h>

namespace {

class ClockWidget : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        ++m_frame;
        painter.fillRect(rect(), QColor::fromHsv(int(m_frame * 7 % 360), 120, 160));
        const quint32 now = corvane::test::clockwindow::nowMilliseconds();
        corvane::test::clockwindow::paint(painter, now);
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPixelSize(40);
        painter.setFont(font);
        painter.drawText(QRect(0, 2 * corvane::test::clockwindow::blockSize, width(), 60), Qt::AlignCenter,
                         QString::number(now));
    }

private:
    quint64 m_frame = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QString title = QStringLiteral("Clock");
    QSize size(640, 360);
    int fps = 60;
    QByteArray windowClass;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i];
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--title")
            title = value;
        else if (option == "--size")
            size = QSize(value.section(u'x', 0, 0).toInt(), value.section(u'x', 1, 1).toInt());
        else if (option == "--fps")
            fps = value.toInt();
        else if (option == "--class")
            windowClass = argv[i + 1];
    }
    if (!windowClass.isEmpty())
        qputenv("RESOURCE_NAME", windowClass);
    QApplication app(argc, argv);
    if (!windowClass.isEmpty())
        QApplication::setApplicationName(QString::fromLocal8Bit(windowClass));
    ClockWidget window;
    window.setWindowTitle(title);
    window.resize(size);
    window.move(40, 40);
    window.show();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &window, [&] { window.update(); });
    timer.start(1000 / std::max(1, fps));
    return app.exec();
}
