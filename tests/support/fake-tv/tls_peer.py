"""The TLS side shared by the fake TV and the HTTPS test peer: each connection loads the
certificate files anew (so a test can replace them while the server runs), and a refused
handshake is reported to the handler's tls_refused() instead of serving the connection."""
import ssl
from http.server import BaseHTTPRequestHandler


class TLSPeerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.refused = False
        if self.server.tls:
            try:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(self.server.cert, self.server.key)
                self.request = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                self.tls_refused(type(error).__name__)
                self.refused = True
        super().setup()

    def tls_refused(self, reason):
        pass

    def log_message(self, *args):
        pass
