#pragma once

// The Sharing pane's network interface menu: the usable local interfaces, each shown as
// "Display (name) — address" and carrying its address, and the chosen address written through
// a binding. The menu (and the table of display names) is built again only when the list of
// interfaces differs from the one it was built from, order included; an update that changes
// only the selection or the enabled state re-selects and re-enables the items it has. A choice
// acts on `activated`, so choosing the shown item writes its address again (the binding ignores
// an unchanged value). Main thread only.

#include "Corvane/server/net/NetworkInterface.h"

#include <QComboBox>
#include <QHash>
#include <QList>

#include <functional>
#include <optional>

namespace corvane::ui {

class NetworkInterfacePicker : public QComboBox {
    Q_OBJECT
public:
    // Kernel interface name -> the name the desktop shows for its kind.
    using NameTable = QHash<QString, QString>;
    using NameSource = std::function<NameTable()>;

    // Where the picker reads and writes the chosen address.
    struct Binding {
        std::function<QString()> read;
        std::function<void(const QString&)> write;
    };

    static inline const QString emptyTitle = QStringLiteral("No local network available");

    // `names`: where the display names come from (the system's, read from sysfs, by default).
    explicit NetworkInterfacePicker(QWidget* parent = nullptr, NameSource names = {});

    // One update with the picker's inputs; a later choice goes through this `selection`.
    void setInputs(const QList<NetworkInterface>& interfaces, Binding selection, bool enabled);

    // The display names of this machine's interfaces, read from the class folder of sysfs:
    // "Wi-Fi" for a wireless interface, "Network Bridge" for a bridge, "Ethernet" for an
    // Ethernet interface on hardware; others get no entry.
    static NameTable interfaceNames(const QString& classFolder = QStringLiteral("/sys/class/net"));
    // An interface's display name: the table's, else "Network Bridge" for a name beginning
    // "bridge", else "Network Adapter".
    static QString displayName(const NameTable& names, const NetworkInterface& interface);
    // The item title: "Display (name) — address".
    static QString title(const NameTable& names, const NetworkInterface& interface);

private:
    void rebuild(const QList<NetworkInterface>& interfaces);
    void choose(int index);

    NameSource m_names;
    std::optional<QList<NetworkInterface>> m_interfaces;
    Binding m_selection;
};

} // namespace corvane::ui
