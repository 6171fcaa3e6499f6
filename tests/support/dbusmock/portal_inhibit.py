'''The desktop portal's Inhibit interface, for python3-dbusmock.

Inhibit hands back a Request object; Close on it ends that inhibitor. ListInhibitors (on the
mock interface) names the inhibitors still held as (flags, reason, handle).
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(3))
    mockobject.portal_inhibitors = {}
    mockobject.portal_counter = 0


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender=None):
    mockobject.portal_counter += 1
    token = str(options.get('handle_token', 'request%d' % mockobject.portal_counter))
    path = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)
    if path in mockobject.portal_inhibitors:
        raise dbus.exceptions.DBusException('handle already in use', name='org.freedesktop.portal.Error.Failed')
    mockobject.portal_inhibitors[path] = (int(flags), str(options.get('reason', '')))
    self.AddObject(path, REQUEST_IFACE, {}, [
        ('Close', '', '', 'portal_inhibitors.pop(self.path, None)'),
    ])
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uss)')
def ListInhibitors(self):
    return [(dbus.UInt32(f), r, p) for p, (f, r) in mockobject.portal_inhibitors.items()]
