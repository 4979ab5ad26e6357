"""Proxies of our own on 127.0.0.1 for tests of the HTTP client: a real tinyproxy, a proxy
that turns every request away, and the environment that points GIO's proxy resolver at one."""

import http.server
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    """Debian's tinyproxy on a port of its own; it tunnels CONNECT to any port and forwards
    plain proxied requests."""

    def __init__(self, timeout=10):
        self.dir = tempfile.TemporaryDirectory(prefix="pellmora-tinyproxy-")
        self.log = os.path.join(self.dir.name, "tinyproxy.log")
        # The port is picked before tinyproxy binds it, so another process may win the race;
        # tinyproxy then exits, and we try another.
        for _ in range(3):
            self.port = _free_port()
            if self._start(timeout):
                break
        else:
            message = "tinyproxy did not start:\n" + self._read(self.stderr) + self._read(self.log)
            self.dir.cleanup()
            raise RuntimeError(message)
        self.url = "http://127.0.0.1:%d" % self.port

    def _start(self, timeout):
        conf = os.path.join(self.dir.name, "tinyproxy.conf")
        self.stderr = os.path.join(self.dir.name, "stderr")
        # No User/Group: given one, tinyproxy drops privileges before opening its log, which
        # then cannot be written in our private temp dir; as root it only warns without them.
        # No ConnectPort: any port may be tunnelled, the test servers sit on random ones.
        with open(conf, "w") as f:
            f.write('Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n'
                    'LogFile "%s"\nLogLevel Info\n' % (self.port, self.log))
        if os.path.exists(self.log):
            os.remove(self.log)
        with open(self.stderr, "w") as err:
            self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf],
                                         stdout=subprocess.DEVNULL, stderr=err)
        # Wait for tinyproxy's own word rather than for the port to answer: whoever took the
        # port from under us would answer too.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if "Accepting connections" in self._read(self.log):
                return True
            time.sleep(0.02)
        self.proc.kill()
        self.proc.wait()
        return False

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def requests(self):
        """Request lines tinyproxy has seen so far, e.g. 'GET http://127.0.0.1:80/ HTTP/1.1'."""
        return re.findall(r"\]: Request \(file descriptor \d+\): (.+)", self._read(self.log))

    def connects(self):
        """The 'host:port' targets of CONNECT requests so far."""
        return [line.split()[1] for line in self.requests() if line.startswith("CONNECT ")]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RefusingProxy:
    """Answers every request, CONNECT or a plain proxied one, with .status and closes."""

    def __init__(self, status=403):
        self.status = status
        self.requests = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def refuse(self):
                proxy.requests.append(self.requestline)
                body = b"refused by test proxy\n"
                self.send_response(proxy.status)
                if proxy.status == 407:
                    self.send_header("Proxy-Authenticate", 'Basic realm="x"')
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
                self.close_connection = True

            do_CONNECT = do_GET = do_HEAD = do_POST = refuse

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def gnome_proxy_env(tmpdir, host, port, base=None):
    """An environment in which GIO's default resolver answers http://host:port for http and
    https addresses, 127.0.0.1 included, read from a keyfile under tmpdir."""
    keyfile_dir = os.path.join(tmpdir, "glib-2.0", "settings")
    os.makedirs(keyfile_dir, exist_ok=True)
    # GNOME's default ignore-hosts holds 127.0.0.0/8, which would send our local servers direct.
    with open(os.path.join(keyfile_dir, "keyfile"), "w") as f:
        f.write("[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                "[system/proxy/http]\nhost='%s'\nport=%d\n\n"
                "[system/proxy/https]\nhost='%s'\nport=%d\n" % (host, port, host, port))
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if k.lower() not in PROXY_VARIABLES}
    # The *_proxy variables go because libcurl and GIO's libproxy resolver would both obey
    # them. glib-networking's GNOME resolver only offers itself on a GNOME desktop, and without
    # it GIO falls back to libproxy; naming it as well keeps any other resolver module out.
    env.update(XDG_CURRENT_DESKTOP="GNOME", GIO_USE_PROXY_RESOLVER="gnome",
               GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=tmpdir)
    return env
