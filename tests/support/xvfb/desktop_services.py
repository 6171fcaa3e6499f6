#!/usr/bin/python3
'''A desktop's services on a private session bus, for whole-program tests.

--tray: a status-notifier watcher with a host (what a panel with a system tray offers), at
  org.kde.StatusNotifierWatcher /StatusNotifierWatcher; ending the process takes the tray away.
--notifications: a notification service, org.freedesktop.Notifications, that shows nothing.

Every call it takes is written to standard output as one JSON line:
  {"call": "RegisterStatusNotifierItem", "service": ":1.5"}
  {"call": "Notify", "app": ..., "summary": ..., "body": ..., "id": 1}
"ready" is written once the names are owned.
'''

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
NOTIFICATIONS = 'org.freedesktop.Notifications'


def record(entry):
    print(json.dumps(entry), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A path alone names an object of the caller's connection.
        name = sender if service.startswith('/') else service
        self.items.append(name)
        record({'call': 'RegisterStatusNotifierItem', 'service': name, 'sender': sender})
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    # Its properties are described too: a client that builds its proxy from the description
    # (Qt's QDBusInterface) reads only the properties named there.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature='', out_signature='s')
    def Introspect(self):
        return '''<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>'''

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
                'IsStatusNotifierHostRegistered': dbus.Boolean(True),
                'ProtocolVersion': dbus.Int32(0)}


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.count = 0

    @dbus.service.method(NOTIFICATIONS, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        record({'call': 'Notify', 'app': str(app), 'icon': str(icon), 'summary': str(summary), 'body': str(body),
                'id': self.count})
        return dbus.UInt32(self.count)

    @dbus.service.method(NOTIFICATIONS, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(NOTIFICATIONS, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('test-notifications', 'test', '1', '1.2')

    @dbus.service.method(NOTIFICATIONS, in_signature='u', out_signature='')
    def CloseNotification(self, number):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    kept = []
    # Each object is there before its name is: a client that sees the name appear finds it.
    if '--tray' in sys.argv:
        kept.append(Watcher(bus))
        kept.append(dbus.service.BusName(WATCHER, bus))
    if '--notifications' in sys.argv:
        kept.append(Notifications(bus))
        kept.append(dbus.service.BusName(NOTIFICATIONS, bus))
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
