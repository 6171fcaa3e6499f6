#pragma once

// SIGTERM and SIGINT as termination requests of the event loop. The handler only writes the
// signal's number into a pipe (the one thing a handler may safely do); a socket notifier on
// the pipe's other end turns each delivery into one requested() on the main thread, where
// the termination handshake decides what it means. One object per process.

#include <QObject>

class QSocketNotifier;

namespace corvane::ui {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override; // puts the default handlers back

    bool isInstalled() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void requested(int signalNumber);

private:
    void drain();

    int m_read = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace corvane::ui
