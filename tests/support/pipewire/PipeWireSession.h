#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace corvane::test {

// A private PipeWire daemon and WirePlumber (which links streams to the nodes they ask for) in
// a runtime folder of their own, on the session bus at `busAddress`; and video source nodes
// (pipewire-video-source) on it. Nothing of this machine's own sound or video is touched.
// Everything stops when the object goes (or the test process dies).
class PipeWireSession {
public:
    explicit PipeWireSession(const QString& busAddress);
    ~PipeWireSession();

    // Empty when PipeWire runs; otherwise why not (for GTEST_SKIP).
    QString failure() const { return m_failure; }
    // The daemon's socket: what a client connects to.
    QString socketPath() const;

    // Starts `program` (pipewire-video-source) with the arguments; its node id, or 0.
    quint32 startSource(const QString& program, const QStringList& arguments);
    // Ends the source started last (its node goes away).
    void stopSource();

private:
    QTemporaryDir m_runtime;
    QProcess m_daemon;
    QProcess m_manager;
    QProcess m_source;
    QString m_failure;
};

} // namespace corvane::test
