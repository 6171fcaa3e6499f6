// The Settings window's network interface picker: its items, selection and enabled state for
// each kind of input, when the menu is built again, what a choice writes, and the display
// names read from a sysfs class folder.
#include "Corvane/ui/settings/NetworkInterfacePicker.h"

#include "tests/support/QtPrinting.h"
#include "tests/support/TemporaryFolder.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

using namespace Qt::Literals::StringLiterals;

const NetworkInterface eth{u"enp3s0"_s, u"192.168.1.20"_s};
const NetworkInterface wifi{u"wlp2s0"_s, u"192.168.1.21"_s};
const NetworkInterface bridge{u"bridge0"_s, u"10.0.0.2"_s};
const NetworkInterface veth{u"veth7"_s, u"fe80::1%veth7"_s};

QStringList items(const QComboBox& picker)
{
    QStringList titles;
    for (int i = 0; i < picker.count(); ++i)
        titles << picker.itemText(i);
    return titles;
}

// A picker on a fixed name table that counts its readings, bound to `value` and recording writes.
struct PickerFixture {
    int nameReads = 0;
    QString value;
    QStringList writes;
    NetworkInterfacePicker picker{nullptr, [this] {
                                      ++nameReads;
                                      return NetworkInterfacePicker::NameTable{{u"enp3s0"_s, u"Ethernet"_s}, {u"wlp2s0"_s, u"Wi-Fi"_s}};
                                  }};
    void update(const QList<NetworkInterface>& interfaces, bool enabled = true)
    {
        picker.setInputs(interfaces, {[this] { return value; }, [this](const QString& v) { writes << v; }}, enabled);
    }
};

TEST(NetworkInterfacePickerTest, ItemsSelectionAndEnabledStateFollowTheInputs)
{
    const QList<NetworkInterface> all{eth, wifi, bridge, veth};
    struct Case {
        const char* what;
        QList<NetworkInterface> interfaces;
        QString value;
        bool enabled;
        QStringList titles;
        int selected;
        bool pickerEnabled;
    };
    const QStringList allTitles{u"Ethernet (enp3s0) \u2014 192.168.1.20"_s, u"Wi-Fi (wlp2s0) \u2014 192.168.1.21"_s,
                                u"Network Bridge (bridge0) \u2014 10.0.0.2"_s, u"Network Adapter (veth7) \u2014 fe80::1%veth7"_s};
    const Case cases[] = {
        {"empty list, enabled", {}, u"192.168.1.20"_s, true, {u"No local network available"_s}, 0, false},
        {"empty list, disabled", {}, {}, false, {u"No local network available"_s}, 0, false},
        {"third address", all, u"10.0.0.2"_s, true, allTitles, 2, true},
        {"an address that is gone", all, u"192.168.9.9"_s, true, allTitles, 0, true},
        {"no address yet", all, {}, true, allTitles, 0, true},
        {"disabled keeps the choice", all, u"192.168.1.21"_s, false, allTitles, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PickerFixture f;
        f.value = c.value;
        f.update(c.interfaces, c.enabled);
        EXPECT_EQ(items(f.picker), c.titles);
        EXPECT_EQ(f.picker.currentIndex(), c.selected);
        EXPECT_EQ(f.picker.isEnabled(), c.pickerEnabled);
        EXPECT_TRUE(f.writes.isEmpty()) << "nothing is written until the user chooses";
    }
}

TEST(NetworkInterfacePickerTest, TheMenuIsBuiltAgainOnlyWhenTheListChanges)
{
    PickerFixture f;
    f.update({eth, wifi});
    EXPECT_EQ(f.nameReads, 1);
    // The selection and the enabled state alone: the same items, re-selected and disabled.
    f.value = wifi.address;
    f.update({eth, wifi}, false);
    EXPECT_EQ(f.nameReads, 1);
    EXPECT_EQ(f.picker.currentIndex(), 1);
    EXPECT_FALSE(f.picker.isEnabled());
    // The same interfaces in another order count as a change.
    f.update({wifi, eth});
    EXPECT_EQ(f.nameReads, 2);
    EXPECT_EQ(f.picker.itemText(0), u"Wi-Fi (wlp2s0) \u2014 192.168.1.21"_s);
    EXPECT_EQ(f.picker.currentIndex(), 0);
    // A changed address of one interface, too.
    f.update({wifi, NetworkInterface{eth.name, u"192.168.1.30"_s}});
    EXPECT_EQ(f.nameReads, 3);
    // An empty list reads no names.
    f.update({});
    EXPECT_EQ(f.nameReads, 3);
}

TEST(NetworkInterfacePickerTest, AChoiceWritesItsAddressThroughTheLatestBinding)
{
    PickerFixture f;
    f.value = eth.address;
    f.update({eth, wifi, bridge});
    Q_EMIT f.picker.activated(2);
    // Choosing the shown item writes its address again; the binding decides what that means.
    Q_EMIT f.picker.activated(0);
    EXPECT_EQ(f.writes, (QStringList{bridge.address, eth.address}));

    QStringList later;
    f.picker.setInputs({eth, wifi, bridge}, {[] { return QString(); }, [&](const QString& v) { later << v; }}, true);
    Q_EMIT f.picker.activated(1);
    EXPECT_EQ(later, QStringList{wifi.address});
    EXPECT_EQ(f.writes.size(), 2);

    // The placeholder of an empty list writes nothing.
    f.update({});
    Q_EMIT f.picker.activated(0);
    EXPECT_EQ(f.writes.size(), 2);
}

TEST(NetworkInterfacePickerTest, DisplayNamesComeFromTheKindOfInterface)
{
    test::TemporaryFolder sysfs;
    sysfs.write(u"wlan0/wireless/.keep"_s);
    sysfs.write(u"wlx1/phy80211/.keep"_s);
    sysfs.write(u"br-lan/bridge/.keep"_s);
    sysfs.write(u"eno1/device/.keep"_s);
    sysfs.write(u"eno1/type"_s, "1\n");
    // Hardware of another link type, a virtual Ethernet pair, the loopback.
    sysfs.write(u"ib0/device/.keep"_s);
    sysfs.write(u"ib0/type"_s, "32\n");
    sysfs.write(u"veth7/type"_s, "1\n");
    sysfs.write(u"lo/type"_s, "772\n");
    const NetworkInterfacePicker::NameTable names = NetworkInterfacePicker::interfaceNames(sysfs.path());
    EXPECT_EQ(names, (NetworkInterfacePicker::NameTable{{u"wlan0"_s, u"Wi-Fi"_s},
                                                        {u"wlx1"_s, u"Wi-Fi"_s},
                                                        {u"br-lan"_s, u"Network Bridge"_s},
                                                        {u"eno1"_s, u"Ethernet"_s}}));
    // Without an entry: by the name's beginning.
    EXPECT_EQ(NetworkInterfacePicker::displayName(names, {u"bridge100"_s, {}}), u"Network Bridge"_s);
    EXPECT_EQ(NetworkInterfacePicker::displayName(names, {u"veth7"_s, {}}), u"Network Adapter"_s);
    EXPECT_EQ(NetworkInterfacePicker::displayName(names, {u"br-lan"_s, {}}), u"Network Bridge"_s);
    EXPECT_TRUE(NetworkInterfacePicker::interfaceNames(sysfs.filePath(u"missing"_s)).isEmpty());
}

} // namespace
} // namespace corvane::ui
