#pragma once

#include <QDBusConnection>
#include <QList>
#include <QSize>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace corvane {

// The desktop portal's ScreenCast interface on the session bus: one screen-cast session,
// negotiated through blocking calls made off the GUI thread (the portal may ask the user in
// its own chooser, for as long as the user takes). Requests and the session are objects whose
// paths we choose through our handle tokens; their answers count only when they come from the
// portal's own connection on exactly those paths, so no other bus client can answer for it.
class MirrorScreenCastPortal {
public:
    // The portal's source types and cursor modes (bit masks).
    enum SourceType : unsigned { monitor = 1, window = 2 };
    enum CursorMode : unsigned { hidden = 1, embedded = 2, metadata = 4 };

    static const QString unavailableText; // no portal with ScreenCast on this session
    static const QString refusedText;     // the user closed the chooser or said no
    static const QString failedText;      // the portal ended the request some other way

    struct Capabilities {
        unsigned version = 0;
        unsigned sourceTypes = 0;
        unsigned cursorModes = 0;
    };
    struct Selection {
        unsigned types = monitor;    // what the chooser offers
        bool cursor = true;          // draw the pointer into the pictures
        QString restoreToken;        // a token of an earlier start: the portal may skip its chooser
    };
    struct Stream {
        quint32 node = 0; // the PipeWire node to read
        QSize size;       // as the portal states it; empty when it does not
        unsigned sourceType = 0;
    };
    struct Started {
        QList<Stream> streams;
        QString restoreToken; // empty when the portal gave none
    };

    explicit MirrorScreenCastPortal(QDBusConnection bus);
    ~MirrorScreenCastPortal(); // closes the session
    MirrorScreenCastPortal(const MirrorScreenCastPortal&) = delete;
    MirrorScreenCastPortal& operator=(const MirrorScreenCastPortal&) = delete;

    // What the portal offers; throws MirrorCaptureError(unavailableText) without a portal or
    // without its ScreenCast interface. Never prompts.
    Capabilities capabilities() const;

    // CreateSession, SelectSources and Start, waiting for each answer; throws
    // MirrorCaptureError: unavailableText, refusedText (the user cancelled the chooser),
    // failedText (the portal ended the request otherwise: its backend failed), or
    // unavailableText when the portal went away; OperationCancelled once abort() was called.
    Started start(const Selection& selection);

    // The PipeWire remote of the started session (a file descriptor the caller owns), or -1.
    int openPipeWireRemote() const;

    // Ends a start() waiting on another thread (it then throws) and, from then on, any call.
    void abort();

    // Closes the portal's session (the cast ends); safe to call more than once.
    void close();

private:
    struct Waiter;
    QVariantMap request(const QString& method, const QList<QVariant>& arguments, const QString& token);

    QDBusConnection m_bus;
    QString m_session; // the session object's path once created
    std::shared_ptr<Waiter> m_waiter;
    std::atomic<bool> m_aborted {false};
};

} // namespace corvane
