"""A small HTTPS server on 127.0.0.1 whose answers a test scripts per path:
files, status codes, redirects, stalls and dropped connections."""

import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time

_CERT_DIR = tempfile.mkdtemp(prefix="pellmora-cert-")
CERT_FILE = os.path.join(_CERT_DIR, "cert.pem")
KEY_FILE = os.path.join(_CERT_DIR, "key.pem")


def _make_certificate():
    if not os.path.exists(CERT_FILE):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", KEY_FILE, "-out", CERT_FILE],
                       check=True, capture_output=True)


class Route:
    def __init__(self, body=b"", status=200, headers=None, redirect=None, drop=False,
                 delay=0.0, chunk_size=None, chunk_delay=0.0, no_length=False, cut_after=None,
                 stream_size=None, script=None):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.status = status
        self.headers = headers or {}
        self.redirect = redirect
        self.drop = drop
        self.delay = delay
        self.chunk_size = chunk_size
        self.chunk_delay = chunk_delay
        self.no_length = no_length
        self.cut_after = cut_after
        self.stream_size = stream_size  # a body of this many zero bytes, made as it is sent
        # Writes the whole answer itself, given the handler: for answers no
        # well-behaved server gives (dripped heads, silence, odd headers).
        self.script = script


class ReleaseServer:
    def __init__(self, tls=True, port=0):
        _make_certificate()
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                server.requests.append((path, dict(self.headers.items())))
                route = server.routes.get(path)
                if route is None:
                    route = Route(b"not found", status=404, headers={"Content-Type": "text/plain"})
                if route.script:
                    try:
                        route.script(self)
                    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                        pass
                    self.close_connection = True
                    return
                if route.drop:
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                if route.delay:
                    time.sleep(route.delay)
                self.send_response(route.status)
                if route.redirect:
                    self.send_header("Location", route.redirect)
                for k, v in route.headers.items():
                    self.send_header(k, v)
                if route.stream_size is not None:
                    if route.no_length:
                        self.send_header("Connection", "close")
                        self.close_connection = True
                    else:
                        self.send_header("Content-Length", str(route.stream_size))
                    self.end_headers()
                    block = bytes(256 * 1024)
                    left = route.stream_size
                    try:
                        while left > 0:
                            n = min(left, len(block))
                            self.wfile.write(block[:n])
                            left -= n
                    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                        pass
                    return
                if route.no_length:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                body = route.body if route.cut_after is None else route.body[:route.cut_after]
                step = route.chunk_size or len(body) or 1
                try:
                    for i in range(0, len(body), step):
                        self.wfile.write(body[i:i + step])
                        self.wfile.flush()
                        if route.chunk_delay:
                            time.sleep(route.chunk_delay)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    return
                if route.cut_after is not None:
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True

        class Server(http.server.ThreadingHTTPServer):
            # Room for many connections at once: the default backlog of 5
            # drops the rest, and their connects wait a second to try again.
            request_queue_size = 64

        self.httpd = Server(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(CERT_FILE, KEY_FILE)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls else "http"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path="/"):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def count(self, path):
        return sum(1 for p, _ in self.requests if p == path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
