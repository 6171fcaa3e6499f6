#include "tests/support/xvfb/XvfbSession.h"

#include "tests/support/UiShots.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::test {
namespace {

constexpr auto startDeadline = std::chrono::seconds(30);

// Reads one line from a starting child's output, giving up when it ends or the deadline passes.
QByteArray readFirstLine(QProcess& process, std::chrono::milliseconds deadline)
{
    const QDeadlineTimer timer(deadline);
    while (!process.canReadLine()) {
        if (process.state() == QProcess::NotRunning || timer.hasExpired())
            return {};
        process.waitForReadyRead(100);
    }
    return process.readLine().trimmed();
}

void stop(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
}

// Maps a small window of our own and waits until the window manager has framed it, mapping it
// again every two seconds: openbox names itself on the root window before it has finished
// starting, and a map request that reaches it during that time can stay unanswered, leaving the
// first window of a test unmapped for good. Once a window has been framed, openbox answers map
// requests. Returns how many map requests it took, or 0 when none was answered in time.
int frameOneWindow(const QString& display, QDeadlineTimer deadline)
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return 0;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 8, 8, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screens.data->root_visual, 0, nullptr);
    int requests = 0;
    bool framed = false;
    QDeadlineTimer nextMap(0);
    while (!framed && !deadline.hasExpired()) {
        if (nextMap.hasExpired()) {
            xcb_map_window(connection, window);
            ++requests;
            nextMap.setRemainingTime(2000);
        }
        if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)) {
            framed = tree->parent != root;
            std::free(tree);
        }
        if (!framed)
            QThread::msleep(20);
    }
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    xcb_disconnect(connection);
    return framed ? requests : 0;
}

} // namespace

XvfbSession::XvfbSession()
    : XvfbSession(Options{})
{
}

XvfbSession::XvfbSession(Options options)
{
    for (const char* tool : {"Xvfb", "dbus-daemon", "openbox", "xdotool", "xprop"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            m_error = QStringLiteral("%1 is not installed (scripts/setup.sh installs it)").arg(QLatin1String(tool));
            return;
        }
    }
    for (const char* sub : {"runtime", "config", "data", "cache"})
        m_folder.mkdir(QString::fromLatin1(sub));
    ::chmod(QFile::encodeName(m_folder.filePath(QStringLiteral("runtime"))).constData(), 0700);

    if (!startServer(options) || !startBus() || (options.windowManager && !startWindowManager()))
        stopAll();
}

XvfbSession::~XvfbSession()
{
    stopAll();
}

QProcess* XvfbSession::spawn(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    auto* process = new QProcess;
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(m_folder.path());
    // A crashed test must not leave a display or a bus behind.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(program, arguments);
    // Without an event loop the state moves to Running only here.
    process->waitForStarted(30000);
    return process;
}

bool XvfbSession::startServer(const Options& options)
{
    // Xvfb's -displayfd would pick a free number itself, but then it takes no lock file, and
    // with path sockets alone two servers can end up on one number. So numbers are tried in
    // turn from a random start: the lock file makes a second server on the same number give
    // up at once, and we move on to the next.
    const int first = 100 + int(QRandomGenerator::global()->bounded(800));
    for (int number = first; number < first + 64; ++number) {
        const QString display = u':' + QString::number(number);
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))
            || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            continue;
        const QStringList arguments{display, QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("%1x%2x24").arg(options.screen.width()).arg(options.screen.height()),
            QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-nolisten"), QStringLiteral("local"),
            QStringLiteral("-noreset")};
        m_server.reset(spawn(QStringLiteral("Xvfb"), arguments, QProcessEnvironment::systemEnvironment()));
        const QDeadlineTimer timer(startDeadline);
        while (m_server->state() != QProcess::NotRunning && !timer.hasExpired()) {
            // The server that holds the lock is the one that answers; a loser has exited.
            xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
            const bool answered = connection && !xcb_connection_has_error(connection);
            if (connection)
                xcb_disconnect(connection);
            if (answered && m_server->state() == QProcess::Running) {
                m_display = display;
                return true;
            }
            QThread::msleep(50);
        }
        stop(m_server.get());
        if (timer.hasExpired())
            break;
    }
    m_error = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(m_server ? m_server->readAllStandardError() : QByteArray());
    return false;
}

bool XvfbSession::startBus()
{
    m_busAddress = QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("runtime/bus"));
    m_bus.reset(spawn(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
            QStringLiteral("--address=") + m_busAddress, QStringLiteral("--print-address=1")},
        environment()));
    const QByteArray printed = readFirstLine(*m_bus, startDeadline);
    if (!printed.startsWith("unix:path=")) {
        m_error = QStringLiteral("the session bus did not start: ") + QString::fromLocal8Bit(m_bus->readAllStandardError());
        return false;
    }
    return true;
}

bool XvfbSession::startWindowManager()
{
    // openbox announces itself on the root window once it manages the screen, and is ready for
    // the session's programs once it has framed a window of ours. On a loaded machine it has once
    // missed the deadline without a word: it gets a second start, and the error says what was seen.
    QString seen;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (m_windowManager)
            stop(m_windowManager.get());
        m_windowManager.reset(spawn(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, environment()));
        const QDeadlineTimer timer(startDeadline);
        Result check;
        QString framing;
        while (!timer.hasExpired() && m_windowManager->state() != QProcess::NotRunning) {
            check = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                        std::chrono::seconds(5));
            if (check.ok() && check.standardOutput.contains("window id")) {
                const int requests = frameOneWindow(m_display, timer);
                if (requests > 1)
                    qInfo("openbox framed its first window after %d map requests", requests);
                if (requests > 0)
                    return true;
                framing = QStringLiteral(" (it named itself but framed no window)");
                break;
            }
            QThread::msleep(50);
        }
        // Without an event loop, what a running openbox printed reaches its buffer only here.
        if (m_windowManager->state() != QProcess::NotRunning)
            m_windowManager->waitForReadyRead(200);
        seen += QStringLiteral("\n  start %1: openbox %2%7; the last xprop exited %3, printing \"%4\" and \"%5\"; openbox printed \"%6\"")
                    .arg(attempt)
                    .arg(m_windowManager->state() == QProcess::NotRunning
                             ? QStringLiteral("ended with %1").arg(m_windowManager->exitCode())
                             : QStringLiteral("still ran"))
                    .arg(check.exitCode)
                    .arg(QString::fromLocal8Bit(check.standardOutput.trimmed()),
                         QString::fromLocal8Bit(check.standardError.trimmed()),
                         QString::fromLocal8Bit(m_windowManager->readAllStandardError().trimmed()), framing);
    }
    m_error = QStringLiteral("openbox did not take the screen:") + seen;
    return false;
}

void XvfbSession::stopAll()
{
    // Programs first (they may still talk to the bus or the display), the server last.
    for (auto it = m_programs.rbegin(); it != m_programs.rend(); ++it)
        stop(it->get());
    stop(m_windowManager.get());
    stop(m_bus.get());
    stop(m_server.get());
}

QString XvfbSession::socketPath() const
{
    return m_display.isEmpty() ? QString() : QStringLiteral("/tmp/.X11-unix/X") + m_display.mid(1);
}

QProcessEnvironment XvfbSession::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
             "DESKTOP_SESSION", "SESSION_MANAGER", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
             "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_folder.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_folder.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(m_variables);
    return environment;
}

QProcess* XvfbSession::start(const QString& program, const QStringList& arguments)
{
    m_programs.emplace_back(spawn(program, arguments, environment()));
    return m_programs.back().get();
}

XvfbSession::Result XvfbSession::run(const QString& program, const QStringList& arguments, std::chrono::milliseconds deadline) const
{
    return runProcess(program, arguments, int(deadline.count()), environment());
}

std::optional<quint32> XvfbSession::waitForWindow(const QString& title, std::chrono::milliseconds deadline) const
{
    const QDeadlineTimer timer(deadline);
    do {
        const Result found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title});
        if (found.ok()) {
            bool ok = false;
            const quint32 id = found.standardOutput.split('\n').value(0).trimmed().toUInt(&ok);
            if (ok)
                return id;
        }
        QThread::msleep(100);
    } while (!timer.hasExpired());
    return std::nullopt;
}

bool XvfbSession::activate(quint32 window, QString* seen, std::chrono::milliseconds deadline) const
{
    const QString id = QString::number(window);
    const QDeadlineTimer timer(deadline);
    do {
        // Both ask and wait for what they ask; each is asked again until both hold together (a
        // window the program maps or focuses meanwhile may take either away).
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        if (xdotool({QStringLiteral("getactivewindow")}).standardOutput.trimmed() == id.toLatin1()
            && xdotool({QStringLiteral("getwindowfocus")}).standardOutput.trimmed() == id.toLatin1())
            return true;
        QThread::msleep(100);
    } while (!timer.hasExpired());
    if (seen)
        *seen = describeFocus(QString());
    return false;
}

QString XvfbSession::describeFocus(const QString& title) const
{
    const auto line = [](const Result& result) {
        return QString::fromLocal8Bit((result.standardOutput + result.standardError).trimmed()).replace(u'\n', u' ');
    };
    QString text = QStringLiteral("active window %1, input focus %2")
                       .arg(line(xdotool({QStringLiteral("getactivewindow")})), line(xdotool({QStringLiteral("getwindowfocus")})));
    if (!title.isEmpty())
        text += QStringLiteral(", visible windows named %1: %2")
                    .arg(title, line(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title})));
    return text;
}

QImage XvfbSession::screenshot() const
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(m_display.toLocal8Bit().constData(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return {};
    }
    QImage image;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (const xcb_screen_t* screen = screens.data; screen && screen->root_depth == 24) {
        const xcb_get_image_cookie_t cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
            0, 0, screen->width_in_pixels, screen->height_in_pixels, ~0u);
        if (xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr)) {
            const int length = xcb_get_image_data_length(reply);
            const int width = screen->width_in_pixels;
            const int height = screen->height_in_pixels;
            // Depth 24 comes in 32-bit pixels, which is QImage's RGB32 on a little-endian host.
            if (length >= width * height * 4)
                image = QImage(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32).copy();
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return image;
}

QString XvfbSession::saveScreenshot(const QString& name, const QString& folder) const
{
    const QImage image = screenshot();
    const QString path = uiShotPath(name, folder);
    return !image.isNull() && image.save(path, "PNG") ? path : QString();
}

QList<qint64> XvfbSession::processIds() const
{
    QList<qint64> ids;
    for (const QProcess* process : {m_server.get(), m_bus.get(), m_windowManager.get()})
        if (process && process->state() != QProcess::NotRunning)
            ids.append(process->processId());
    for (const auto& process : m_programs)
        if (process->state() != QProcess::NotRunning)
            ids.append(process->processId());
    return ids;
}

} // namespace corvane::test
