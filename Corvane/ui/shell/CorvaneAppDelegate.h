#pragma once

// The application's answers to the desktop: whether to quit now, later or not at all, whether
// the last window's closing ends the program, and what a reopen (a second launch) does. It
// holds the model weakly: the application owns the model, the delegate only uses it once the
// main window has handed it over.

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class CorvaneAppDelegate : public QObject {
    Q_OBJECT
public:
    enum class TerminateReply { cancel, now, later };

    explicit CorvaneAppDelegate(QObject* parent = nullptr);

    // Set by the main window's show action.
    QPointer<AppModel> model;
    // The orderly stop the first termination request awaits: the model's shutdown. Whatever it
    // throws, the request is answered and the program ends.
    std::function<QCoro::Task<void>(AppModel&)> stopModel;
    // Set by the first termination request that starts the shutdown; never reset.
    bool isTerminating() const { return m_terminating; }

    // The termination handshake. "later" means: wait for replyToApplicationShouldTerminate.
    TerminateReply applicationShouldTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // True: leave it to the default handling.
    bool applicationShouldHandleReopen();
    bool applicationOpenUntitledFile();

Q_SIGNALS:
    // The shutdown started by the first request has ended; true lets the program quit.
    void replyToApplicationShouldTerminate(bool terminate);

private:
    bool m_terminating = false;
};

} // namespace corvane::ui
