/*
 * Keeps a combo box in step with a list of interfaces and an address owned elsewhere. Each call of
 * setInputs() stores the new binding, rebuilds the items if the list changed, then selects the
 * item whose address the binding reads. A user's choice goes back through the same binding, and
 * the next update shows what it then reads. Display names are worked out from entries in the
 * system's interface folder while the items are being built.
 */
#include "Corvane/ui/settings/NetworkInterfacePicker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvane::ui {

NetworkInterfacePicker::NetworkInterfacePicker(QWidget* parent, NameSource names)
    : QComboBox(parent), m_names(names ? std::move(names) : NameSource([] { return interfaceNames(); }))
{
    setObjectName(QStringLiteral("networkInterfacePicker"));
    setAccessibleName(tr("Network interface"));
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // This signal comes from a user's choice and not from setCurrentIndex(), so selecting an item
    // in setInputs() writes no address back.
    connect(this, &QComboBox::activated, this, &NetworkInterfacePicker::choose);
}

void NetworkInterfacePicker::setInputs(const QList<NetworkInterface>& interfaces, Binding selection, bool enabled)
{
    m_selection = std::move(selection);
    if (!m_interfaces || *m_interfaces != interfaces) {
        rebuild(interfaces);
        m_interfaces = interfaces;
    }
    // An address found in no entry leaves index 0, the first interface or the placeholder; the
    // binding is not written to.
    int index = 0;
    const QString current = m_selection.read ? m_selection.read() : QString();
    for (qsizetype i = 0; i < interfaces.size(); ++i)
        if (interfaces[i].address == current) {
            index = int(i);
            break;
        }
    if (currentIndex() != index)
        setCurrentIndex(index);
    const bool on = !interfaces.isEmpty() && enabled;
    if (isEnabled() != on)
        setEnabled(on);
}

void NetworkInterfacePicker::rebuild(const QList<NetworkInterface>& interfaces)
{
    // Emptying and refilling the box moves its current index, which listeners would otherwise see
    // as changes.
    const QSignalBlocker blocker(this);
    clear();
    if (interfaces.isEmpty()) {
        // The placeholder carries no address: choosing it writes nothing.
        addItem(tr("No local network available"));
        return;
    }
    const NameTable names = m_names();
    for (const NetworkInterface& interface : interfaces)
        addItem(title(names, interface), interface.address);
}

void NetworkInterfacePicker::choose(int index)
{
    const QVariant address = itemData(index);
    if (address.typeId() == QMetaType::QString && m_selection.write)
        m_selection.write(address.toString());
}

NetworkInterfacePicker::NameTable NetworkInterfacePicker::interfaceNames(const QString& classFolder)
{
    NameTable names;
    const QDir folder(classFolder);
    for (const QString& name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString path = folder.filePath(name);
        const auto has = [&](const char* entry) { return QFileInfo::exists(path + u'/' + QLatin1String(entry)); };
        // Tested before the hardware case: a wireless adapter usually has a device entry and link
        // type 1 too, and would be named Ethernet.
        if (has("wireless") || has("phy80211"))
            names.insert(name, tr("Wi-Fi"));
        else if (has("bridge"))
            names.insert(name, tr("Network Bridge"));
        else if (has("device")) {
            // Hardware with the Ethernet link type (ARPHRD_ETHER).
            QFile type(path + QStringLiteral("/type"));
            // The kernel ends the value with a newline, so it is trimmed before the comparison.
            if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "1")
                names.insert(name, tr("Ethernet"));
        }
    }
    return names;
}

QString NetworkInterfacePicker::displayName(const NameTable& names, const NetworkInterface& interface)
{
    const QString known = names.value(interface.name);
    if (!known.isEmpty())
        return known;
    return interface.name.startsWith(QLatin1String("bridge")) ? tr("Network Bridge") : tr("Network Adapter");
}

QString NetworkInterfacePicker::title(const NameTable& names, const NetworkInterface& interface)
{
    return QStringLiteral("%1 (%2) \u2014 %3").arg(displayName(names, interface), interface.name, interface.address);
}

} // namespace corvane::ui
