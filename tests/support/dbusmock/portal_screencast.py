'''The desktop portal's ScreenCast interface, for python3-dbusmock.

Each request answers with a Response signal on the Request object whose path the caller's
handle_token names. The Start answer waits until the test calls AnswerStart (on the mock
interface) with the response code to give (or, after AnswerEveryStart, at once): 0 grants one monitor stream and a new restore token,
anything else is a refusal. A SelectSources that hands back a token a grant gave (once) makes
its session's Start answer at once with a grant, as a portal restoring the user's earlier choice
does. UseRemote names the node a grant hands out and the PipeWire socket
that OpenPipeWireRemote connects to (else it hands out /dev/null). Calls lists what was asked: (method, restore token or cursor mode).
'''

import os
import socket

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.ScreenCast'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'version': dbus.UInt32(4),
        'AvailableSourceTypes': dbus.UInt32(parameters.get('source_types', 3)),
        'AvailableCursorModes': dbus.UInt32(3),
    })
    mockobject.cast_calls = []
    mockobject.cast_pending = None
    mockobject.cast_tokens = 0
    mockobject.cast_closed = []
    mockobject.cast_node = 42
    mockobject.cast_socket = ''
    mockobject.cast_auto = None
    mockobject.cast_handle_type = 'o'
    mockobject.cast_granted = set()
    mockobject.cast_restoring = set()


def sender_part(sender):
    return sender[1:].replace('.', '_')


def new_request(self, sender, options):
    path = '%s/request/%s/%s' % (MAIN_OBJ, sender_part(sender), options['handle_token'])
    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    return path


def respond(path, code, results):
    mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}', [dbus.UInt32(code), results])


def respond_soon(path, code, results):
    from gi.repository import GLib
    GLib.idle_add(lambda: respond(path, code, results) and False)


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    path = new_request(self, sender, options)
    session = '%s/session/%s/%s' % (MAIN_OBJ, sender_part(sender), options['session_handle_token'])
    self.AddObject(session, SESSION_IFACE, {}, [('Close', '', '', 'cast_closed.append(self.path)')])
    mockobject.cast_calls.append(('CreateSession', ''))
    handle = dbus.ObjectPath(session) if mockobject.cast_handle_type == 'o' else dbus.String(session)
    respond_soon(path, 0, {'session_handle': handle})
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def SelectSources(self, session, options, sender=None):
    path = new_request(self, sender, options)
    mockobject.cast_calls.append(('SelectSources', '%d/%d/%s' % (
        int(options.get('types', 0)), int(options.get('cursor_mode', 0)), str(options.get('restore_token', '')))))
    token = str(options.get('restore_token', ''))
    if token in mockobject.cast_granted:
        # A grant the user made before: Start answers without showing the chooser; the token is spent.
        mockobject.cast_granted.discard(token)
        mockobject.cast_restoring.add(str(session))
    respond_soon(path, 0, {})
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
def Start(self, session, parent, options, sender=None):
    path = new_request(self, sender, options)
    if str(session) in mockobject.cast_restoring:
        mockobject.cast_restoring.discard(str(session))
        mockobject.cast_calls.append(('Start', 'restored'))
        respond_soon(path, 0, start_results(0))
        return dbus.ObjectPath(path)
    mockobject.cast_calls.append(('Start', ''))
    if mockobject.cast_auto is None:
        mockobject.cast_pending = path
    else:
        respond_soon(path, mockobject.cast_auto, start_results(mockobject.cast_auto))
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='h')
def OpenPipeWireRemote(self, session, options):
    mockobject.cast_calls.append(('OpenPipeWireRemote', ''))
    if not mockobject.cast_socket:
        null = os.open('/dev/null', os.O_RDONLY)
        fd = dbus.types.UnixFd(null)  # a copy
        os.close(null)
        return fd
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    remote.connect(mockobject.cast_socket)
    fd = dbus.types.UnixFd(remote.fileno())
    remote.close()
    return fd


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')
def UseRemote(self, node, path):
    '''Grants hand out this PipeWire node; OpenPipeWireRemote connects to the socket at path.'''
    mockobject.cast_node = int(node)
    mockobject.cast_socket = str(path)


def start_results(code):
    if code != 0:
        return {}
    mockobject.cast_tokens += 1
    token = 'token-%d' % mockobject.cast_tokens
    mockobject.cast_granted.add(token)
    return {
        'streams': dbus.Array([dbus.Struct((dbus.UInt32(mockobject.cast_node), {
            'size': dbus.Struct((dbus.Int32(1920), dbus.Int32(1080)), signature=None, variant_level=1),
            'source_type': dbus.UInt32(1, variant_level=1)}), signature='ua{sv}')], signature='(ua{sv})'),
        'restore_token': token,
    }


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='b')
def AnswerStart(self, code):
    path = mockobject.cast_pending
    if path is None:
        return False
    mockobject.cast_pending = None
    respond(path, code, start_results(code))
    return True


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def AnswerEveryStart(self, code):
    '''From now on every Start is answered at once with code.'''
    mockobject.cast_auto = int(code)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SessionHandleAs(self, signature):
    '''CreateSession answers with the session handle as an object path ('o', as documented) or a string ('s').'''
    mockobject.cast_handle_type = str(signature)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def PendingRequest(self):
    return mockobject.cast_pending or ''


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Calls(self):
    return [(m, d) for m, d in mockobject.cast_calls]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def ClosedSessions(self):
    return mockobject.cast_closed
