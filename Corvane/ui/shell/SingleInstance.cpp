#include "Corvane/ui/shell/SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace corvane::ui {
namespace {

// The exported object: its one method takes no argument, so no caller's data is ever read.
class ActivationPoint : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vossikhq.Corvane")
public:
    explicit ActivationPoint(SingleInstance* owner) : QObject(owner), m_owner(owner) {}

public Q_SLOTS:
    Q_SCRIPTABLE void Activate()
    {
        // Posted: the answer goes back to the caller at once, whatever showing the window costs.
        QMetaObject::invokeMethod(m_owner, &SingleInstance::activated, Qt::QueuedConnection);
    }

private:
    SingleInstance* m_owner;
};

// The interface that desktop launchers call on a program whose desktop entry says
// DBusActivatable (the bus starts the installed program first when no one owns the name). The
// platform data, addresses and action names a caller sends are never read: every call only
// brings the main window back, as Activate above does.
class FreedesktopApplication : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit FreedesktopApplication(QObject* point, SingleInstance* owner) : QDBusAbstractAdaptor(point), m_owner(owner) {}

public Q_SLOTS:
    void Activate(const QVariantMap&) { show(); }
    void Open(const QStringList&, const QVariantMap&) { show(); }
    void ActivateAction(const QString&, const QVariantList&, const QVariantMap&) { show(); }

private:
    void show() { QMetaObject::invokeMethod(m_owner, &SingleInstance::activated, Qt::QueuedConnection); }
    SingleInstance* m_owner;
};

} // namespace

const QString SingleInstance::serviceName = QStringLiteral("com.vossikhq.Corvane");
const QString SingleInstance::objectPath = QStringLiteral("/com/vossikhq/Corvane");
const QString SingleInstance::interfaceName = QStringLiteral("com.vossikhq.Corvane");

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (!m_owner)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath);
    bus.unregisterService(serviceName);
}

SingleInstance::Claim SingleInstance::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        m_owner = true;
        return Claim::owner;
    }
    // The object first, so a second launch that sees the name finds the method behind it.
    if (!m_exported) {
        m_exported = new ActivationPoint(this);
        new FreedesktopApplication(m_exported, this);
        bus.registerObject(objectPath, m_exported, QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAdaptors);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus.registerService(serviceName)) {
            m_owner = true;
            return Claim::owner;
        }
        const QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("Activate"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return Claim::activated;
    }
    // The name is held by something that does not answer: run on our own rather than not at all.
    bus.unregisterObject(objectPath);
    m_owner = false;
    return Claim::owner;
}

} // namespace corvane::ui

#include "SingleInstance.moc"
