/*
 * Negotiates a Wayland screen cast over D-Bus in blocking steps and returns the PipeWire nodes to
 * read. start() reads the portal's capabilities, then runs CreateSession, SelectSources and Start
 * through request(), which places a call and sits in a local event loop until that call's Response
 * signal arrives. openPipeWireRemote() needs the session path that start() stored, and close()
 * gives it up. abort() may come from another thread and touches just the atomic flag and the
 * mutex-guarded waiter. The session path has no lock, so the other calls must not overlap. The
 * abort flag is never reset, so an aborted object cannot cast again.
 */
#include "Corvane/mirroring/MirrorScreenCastPortal.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/mirroring/MirrorCaptureError.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QObject>

#include <mutex>

#include <fcntl.h>

Q_LOGGING_CATEGORY(portalLog, "com.vossikhq.corvane.mirror.portal")

namespace corvane {

using namespace Qt::Literals::StringLiterals;

const QString MirrorScreenCastPortal::unavailableText =
    u"Corvane could not reach the desktop\u2019s screen sharing. Screen mirroring on Wayland needs "
    "xdg-desktop-portal with a backend for this desktop."_s;
const QString MirrorScreenCastPortal::refusedText =
    u"Allow Corvane to share the screen when this computer asks, then start mirroring again."_s;
const QString MirrorScreenCastPortal::failedText =
    u"This computer’s screen sharing could not start. Try again, or choose another screen or window."_s;

namespace {

const QString service = u"org.freedesktop.portal.Desktop"_s;
const QString desktopPath = u"/org/freedesktop/portal/desktop"_s;
const QString screenCastInterface = u"org.freedesktop.portal.ScreenCast"_s;
const QString requestInterface = u"org.freedesktop.portal.Request"_s;
const QString sessionInterface = u"org.freedesktop.portal.Session"_s;

// Shared by the whole process and atomic, so that portals used on different threads do not get the
// same token. Both kinds draw from it: the first start() uses corvane_session_1, then
// corvane_cast_2, corvane_cast_3 and corvane_cast_4.
std::atomic<unsigned> tokenCounter {0};

QString newToken(const char* kind)
{
    return u"corvane_%1_%2"_s.arg(QLatin1String(kind)).arg(++tokenCounter);
}

// Our unique bus name as the portal writes it into object paths: ":1.42" -> "1_42".
QString senderPart(const QDBusConnection& bus)
{
    return bus.baseService().mid(1).replace(u'.', u'_');
}

// An object path of an answer, as the documented object path or as the string some portals send.
QString pathOrText(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.metaType() == QMetaType::fromType<QString>() ? value.toString() : QString();
}

} // namespace

// The answer of one request, awaited on the calling thread's own event loop.
class PortalResponse : public QObject {
    Q_OBJECT
public:
    std::optional<uint> code;
    QVariantMap results;
    bool ended = false; // aborted, or the portal left the bus
    QEventLoop loop;

public Q_SLOTS:
    void response(uint answer, const QVariantMap& values)
    {
        if (code || ended)
            return;
        code = answer;
        results = values;
        loop.quit();
    }
    void end()
    {
        // An answer already stored is left alone; request() looks at the code first, so an answer
        // that came before the end still counts.
        ended = true;
        loop.quit();
    }
};

struct MirrorScreenCastPortal::Waiter {
    // abort() holds this while it posts to the request, and request() takes it to clear the
    // pointer, so the request cannot be destroyed in between.
    std::mutex mutex;
    PortalResponse* current = nullptr; // the request being awaited; cleared before it goes
};

MirrorScreenCastPortal::MirrorScreenCastPortal(QDBusConnection bus)
    : m_bus(std::move(bus)), m_waiter(std::make_shared<Waiter>())
{
}

MirrorScreenCastPortal::~MirrorScreenCastPortal()
{
    close();
}

MirrorScreenCastPortal::Capabilities MirrorScreenCastPortal::capabilities() const
{
    if (!m_bus.isConnected()) {
        qCWarning(portalLog) << "no session bus";
        throw MirrorCaptureError(unavailableText);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, u"org.freedesktop.DBus.Properties"_s,
                                                       u"GetAll"_s);
    call << screenCastInterface;
    // An error reply leaves the map empty, and its missing properties read as 0, so the one check
    // below covers both a missing portal and a missing interface.
    const QDBusMessage reply = m_bus.call(call);
    const QVariantMap properties = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        ? qdbus_cast<QVariantMap>(reply.arguments().constFirst())
        : QVariantMap();
    Capabilities result;
    result.version = properties.value(u"version"_s).toUInt();
    result.sourceTypes = properties.value(u"AvailableSourceTypes"_s).toUInt();
    result.cursorModes = properties.value(u"AvailableCursorModes"_s).toUInt();
    // The mask is 3, so a portal that offers only some other source type, say 4, counts as having
    // no ScreenCast at all.
    if (!result.version || !(result.sourceTypes & (monitor | window))) {
        qCWarning(portalLog) << "no ScreenCast portal:" << reply.errorName() << reply.errorMessage();
        throw MirrorCaptureError(unavailableText);
    }
    return result;
}

QVariantMap MirrorScreenCastPortal::request(const QString& method, const QList<QVariant>& arguments,
                                            const QString& token)
{
    const QString expected = u"/org/freedesktop/portal/desktop/request/"_s + senderPart(m_bus) + u'/' + token;
    PortalResponse waiter;
    // Subscribed before the call, so that an answer sent at once is not missed; with the
    // portal's name, only its own connection's signals are delivered.
    m_bus.connect(service, expected, requestInterface, u"Response"_s, &waiter, SLOT(response(uint, QVariantMap)));
    // Without this, a portal that crashes while its chooser is open would leave the loop below
    // waiting forever.
    QDBusServiceWatcher watcher(service, m_bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &waiter, &PortalResponse::end);
    {
        // Published before the flag is tested: an abort() that came earlier is caught by the test,
        // and a later one finds this request and ends it. In the other order an abort between the
        // two steps would be lost.
        std::lock_guard lock(m_waiter->mutex);
        m_waiter->current = &waiter;
    }
    // Runs on every way out, the throws included. Declared after the waiter, it is destroyed
    // first, so abort() and the bus have let go of the waiter before it dies.
    struct Forget {
        MirrorScreenCastPortal* portal;
        PortalResponse* waiter;
        QString path;
        ~Forget()
        {
            std::lock_guard lock(portal->m_waiter->mutex);
            portal->m_waiter->current = nullptr;
            portal->m_bus.disconnect(service, path, requestInterface, u"Response"_s, waiter,
                                     SLOT(response(uint, QVariantMap)));
        }
    } forget {this, &waiter, expected};

    if (m_aborted)
        throw OperationCancelled();
    QDBusMessage call = QDBusMessage::createMethodCall(service, desktopPath, screenCastInterface, method);
    call.setArguments(arguments);
    // This reply just carries the request's path; the user's decision comes later as the Response
    // signal, so time spent in the chooser does not count against this call's timeout.
    const QDBusMessage reply = m_bus.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCWarning(portalLog) << method << "failed:" << reply.errorName() << reply.errorMessage();
        throw MirrorCaptureError(unavailableText);
    }
    const QString handle = qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    if (handle != expected) {
        // A portal that chose its own path (older than handle tokens) is not one we can trust
        // to match its answers to our requests.
        qCWarning(portalLog) << method << "answered on an unexpected request path" << handle;
        throw MirrorCaptureError(unavailableText);
    }
    // A quit() before exec() has no effect, so entering the loop with the outcome already known
    // would wait for a signal that does not come again.
    if (!waiter.code && !waiter.ended)
        waiter.loop.exec();
    if (!waiter.code) {
        // The portal closes its chooser with the request.
        m_bus.call(QDBusMessage::createMethodCall(service, handle, requestInterface, u"Close"_s), QDBus::NoBlock);
        if (m_aborted)
            throw OperationCancelled();
        qCWarning(portalLog) << method << "ended without an answer";
        throw MirrorCaptureError(unavailableText);
    }
    if (*waiter.code != 0) {
        // 1: the user cancelled; 2: ended some other way (a backend that could not cast).
        qCInfo(portalLog) << method << "refused with" << *waiter.code;
        throw MirrorCaptureError(*waiter.code == 1 ? refusedText : failedText);
    }
    return waiter.results;
}

MirrorScreenCastPortal::Started MirrorScreenCastPortal::start(const Selection& selection)
{
    const Capabilities offered = capabilities();

    const QString sessionToken = newToken("session");
    const QString expectedSession =
        u"/org/freedesktop/portal/desktop/session/"_s + senderPart(m_bus) + u'/' + sessionToken;
    QString token = newToken("cast");
    const QVariantMap created = request(
        u"CreateSession"_s,
        {QVariantMap {{u"handle_token"_s, token}, {u"session_handle_token"_s, sessionToken}}}, token);
    const QString session = pathOrText(created.value(u"session_handle"_s));
    if (session != expectedSession) {
        qCWarning(portalLog) << "the portal made an unexpected session" << session;
        // m_session is not set yet, so close() would not reach this session; it has to be closed
        // here.
        if (!session.isEmpty())
            m_bus.call(QDBusMessage::createMethodCall(service, session, sessionInterface, u"Close"_s), QDBus::NoBlock);
        throw MirrorCaptureError(unavailableText);
    }
    // Stored before the next requests: if one of them throws, close() or the destructor can still
    // end the session.
    m_session = session;

    token = newToken("cast");
    // Types the portal does not offer are masked out: asking for 3 where it offers 1 sends 1.
    QVariantMap options {{u"handle_token"_s, token},
                         {u"types"_s, uint(selection.types & offered.sourceTypes)},
                         {u"multiple"_s, false}};
    if (offered.version >= 2) {
        const unsigned wanted = selection.cursor ? embedded : hidden;
        if (offered.cursorModes & wanted)
            options.insert(u"cursor_mode"_s, uint(wanted));
    }
    if (offered.version >= 4) {
        options.insert(u"persist_mode"_s, uint(2)); // until the user revokes it
        if (!selection.restoreToken.isEmpty())
            options.insert(u"restore_token"_s, selection.restoreToken);
    }
    request(u"SelectSources"_s, {QVariant::fromValue(QDBusObjectPath(m_session)), options}, token);

    token = newToken("cast");
    const QVariantMap started = request(
        u"Start"_s,
        {QVariant::fromValue(QDBusObjectPath(m_session)), QString(), QVariantMap {{u"handle_token"_s, token}}},
        token);

    Started result;
    result.restoreToken = started.value(u"restore_token"_s).toString();
    // Each entry is a structure of node id and property map. A missing list has an unknown
    // argument type, skips the loop and ends in the empty-list error below. Reading moves the
    // argument's cursor, so each begin needs its matching end.
    const QDBusArgument streams = started.value(u"streams"_s).value<QDBusArgument>();
    if (streams.currentType() == QDBusArgument::ArrayType) {
        streams.beginArray();
        while (!streams.atEnd()) {
            Stream stream;
            QVariantMap properties;
            streams.beginStructure();
            streams >> stream.node >> properties;
            streams.endStructure();
            stream.sourceType = properties.value(u"source_type"_s).toUInt();
            const QDBusArgument size = properties.value(u"size"_s).value<QDBusArgument>();
            if (size.currentType() == QDBusArgument::StructureType) {
                int width = 0;
                int height = 0;
                size.beginStructure();
                size >> width >> height;
                size.endStructure();
                stream.size = QSize(width, height);
            }
            result.streams.append(stream);
        }
        streams.endArray();
    }
    if (result.streams.isEmpty()) {
        qCWarning(portalLog) << "the portal started no stream";
        throw MirrorCaptureError(refusedText);
    }
    return result;
}

int MirrorScreenCastPortal::openPipeWireRemote() const
{
    if (m_session.isEmpty() || m_aborted)
        return -1;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, desktopPath, screenCastInterface, u"OpenPipeWireRemote"_s);
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap();
    const QDBusMessage reply = m_bus.call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCWarning(portalLog) << "OpenPipeWireRemote failed:" << reply.errorName() << reply.errorMessage();
        return -1;
    }
    const QDBusUnixFileDescriptor descriptor = qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    // The D-Bus wrapper closes its own descriptor when it goes out of scope, so the caller gets a
    // duplicate. It is numbered 3 or higher, clear of standard input, output and error, and is
    // closed on exec. A failed fcntl gives -1, like the other failures.
    return descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
}

void MirrorScreenCastPortal::abort()
{
    m_aborted = true;
    std::lock_guard lock(m_waiter->mutex);
    // Queued, so that end() runs on the thread that owns the request and its members need no lock;
    // if that thread has not entered its loop yet, the event waits for it.
    if (m_waiter->current)
        QMetaObject::invokeMethod(m_waiter->current, &PortalResponse::end, Qt::QueuedConnection);
}

void MirrorScreenCastPortal::close()
{
    if (m_session.isEmpty())
        return;
    // The path is emptied as the message is built, so a second close(), such as the destructor's,
    // returns early. No reply is awaited.
    m_bus.call(QDBusMessage::createMethodCall(service, std::exchange(m_session, QString()), sessionInterface,
                                              u"Close"_s),
               QDBus::NoBlock);
}

} // namespace corvane

#include "MirrorScreenCastPortal.moc"
