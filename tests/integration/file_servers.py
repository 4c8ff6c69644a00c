"""File servers of the transfer tests.

Lighttpd: Debian's web server, started by the test in a temporary directory
on a loopback socket the kernel chose (handed over as socket activation),
with Basic and Digest authentication and a small CGI that keeps the bodies
POSTed to it; stopped by its pid.

MalformedServer: a loopback server of our own for the answers a real server
never gives (a status line split across writes, a body shorter than its
Content-Length, a stall in the middle of the body)."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
REALM = "narv-files"

UPLOAD_CGI = r'''#!/usr/bin/env python3
import os, sys
store = os.environ["UPLOAD_DIR"]
n = int(os.environ.get("CONTENT_LENGTH") or 0)
data = sys.stdin.buffer.read(n) if n > 0 else b""
names = sorted(os.listdir(store))
path = os.path.join(store, "%04d" % len(names))
with open(path + ".tmp", "wb") as f:
    f.write(data)
os.rename(path + ".tmp", path)
sys.stdout.write("Status: 201 Created\r\nContent-Type: text/plain\r\n\r\nstored\n")
'''


# Sends a file of the served area without a length, in pieces: lighttpd
# passes such an answer on in the chunked coding.
STREAM_CGI = r'''#!/usr/bin/env python3
import os, sys, time
name = os.path.basename(os.environ.get("QUERY_STRING", ""))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), "rb") as f:
    data = f.read()
out = sys.stdout.buffer
out.write(b"Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
out.flush()
for i in range(0, len(data), 1000):
    out.write(data[i:i + 1000])
    out.flush()
    time.sleep(0.001)
'''


def chunked(body, size, extension=b"", trailers=b""):
    """body in the chunked coding: chunks of `size` bytes, each size line
    with `extension`, the last chunk followed by the `trailers` lines."""
    out = bytearray()
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x%s\r\n%s\r\n" % (len(piece), extension, piece)
    return bytes(out) + b"0%s\r\n%s\r\n" % (extension, trailers)


def url_host(host):
    """A host as a URL writes it: an IPv6 address in brackets."""
    return f"[{host}]" if ":" in host else host


def lighttpd_available():
    return os.access(LIGHTTPD, os.X_OK)


class Lighttpd:
    """Serves files/ at /plain/, /basic/ (Basic) and /digest/ (Digest); a
    POST to /plain/up.py, /basic/up.py or /digest/up.py is stored under
    uploads/."""

    def __init__(self, user, password, host="127.0.0.1"):
        self.host = host
        self.user = user
        self.password = password
        self.dir = tempfile.mkdtemp(prefix="cpe-lighttpd-")
        self.www = os.path.join(self.dir, "www")
        self.upload_dir = os.path.join(self.dir, "uploads")
        os.makedirs(self.upload_dir)
        for area in ("plain", "basic", "digest"):
            os.makedirs(os.path.join(self.www, area))
            path = os.path.join(self.www, area, "up.py")
            with open(path, "w") as f:
                f.write(UPLOAD_CGI)
            os.chmod(path, 0o755)
        stream = os.path.join(self.www, "plain", "stream.py")
        with open(stream, "w") as f:
            f.write(STREAM_CGI)
        os.chmod(stream, 0o755)
        with open(os.path.join(self.dir, "users.htpasswd"), "w") as f:
            f.write(f"{user}:{password}\n")
        ha1 = hashlib.md5(f"{user}:{REALM}:{password}".encode()).hexdigest()
        with open(os.path.join(self.dir, "users.htdigest"), "w") as f:
            f.write(f"{user}:{REALM}:{ha1}\n")
        conf = f'''
server.document-root = "{self.www}"
server.bind = "{url_host(host)}"
server.port = @PORT@
server.systemd-socket-activation = "enable"
server.modules = ("mod_auth", "mod_authn_file", "mod_cgi", "mod_setenv")
server.errorlog = "{self.dir}/error.log"
server.upload-dirs = ("{self.dir}")
cgi.assign = (".py" => "{sys.executable}")
setenv.add-environment = ("UPLOAD_DIR" => "{self.upload_dir}")
# The agents under test run on a sped-up clock: their receive limits are
# shorter than the pause lighttpd makes before refusing bad credentials.
server.feature-flags = ("auth.delay-invalid-creds" => "disable")
auth.backend = "plain"
# Passed on as the CGI writes it: no length is known, so in chunks.
$HTTP["url"] =~ "^/plain/stream\\.py" {{
    server.stream-response-body = 2
}}
$HTTP["url"] =~ "^/basic/" {{
    auth.backend = "plain"
    auth.backend.plain.userfile = "{self.dir}/users.htpasswd"
    auth.require = ("/basic/" => ("method" => "basic", "realm" => "{REALM}", "require" => "valid-user"))
}}
$HTTP["url"] =~ "^/digest/" {{
    auth.backend = "htdigest"
    auth.backend.htdigest.userfile = "{self.dir}/users.htdigest"
    auth.require = ("/digest/" => ("method" => "digest", "realm" => "{REALM}", "require" => "valid-user"))
}}
'''
        self.conf = os.path.join(self.dir, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None
        self.port = None

    def start(self):
        sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET)
        sock.bind((self.host, 0))
        sock.listen(16)
        self.port = sock.getsockname()[1]
        # The address lighttpd is told must be the handed-over socket's,
        # else it binds that address itself besides.
        with open(self.conf) as f:
            text = f.read()
        with open(self.conf, "w") as f:
            f.write(text.replace("@PORT@", str(self.port)))
        fd = sock.fileno()
        # Socket activation wants the socket as descriptor 3 and LISTEN_PID
        # naming lighttpd itself: the shell moves it there and execs.
        move = "" if fd == 3 else f" 3<&{fd} {fd}<&-"
        try:
            self.proc = subprocess.Popen(
                ["sh", "-c", f'LISTEN_PID=$$ LISTEN_FDS=1 exec "{LIGHTTPD}" -D -f "{self.conf}"{move}'],
                pass_fds=(fd,),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            sock.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("lighttpd ended:\n" + self.error_log())
            if "server started" in self.error_log():
                return self
            time.sleep(0.05)
        raise RuntimeError("lighttpd did not start:\n" + self.error_log())

    def url(self, area, name):
        return f"http://{url_host(self.host)}:{self.port}/{area}/{name}"

    def put(self, area, name, data):
        with open(os.path.join(self.www, area, name), "wb") as f:
            f.write(data)

    def uploads(self):
        out = []
        for name in sorted(os.listdir(self.upload_dir)):
            if not name.endswith(".tmp"):
                with open(os.path.join(self.upload_dir, name), "rb") as f:
                    out.append(f.read())
        return out

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


class MalformedServer:
    """Answers every GET with `answer(conn)`, run in its own thread per
    connection; records the requests it read and the peers' addresses. On
    an IPv6 `host` it listens there; on any other on 127.0.0.1 (the URL
    names `host`)."""

    def __init__(self, answer, tls=None, host="127.0.0.1"):
        self.answer = answer
        self.tls = tls  # an ssl.SSLContext: the server speaks https
        self.host = host
        self.requests = []
        self.peers = []
        self.handshake_failures = []
        ipv6 = ":" in host
        self.sock = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET)
        self.sock.bind((host if ipv6 else "127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, name):
        scheme = "https" if self.tls else "http"
        return f"{scheme}://{url_host(self.host)}:{self.port}/{name}"

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        self.peers.append(conn.getpeername()[0])
        if self.tls:
            conn.settimeout(30)
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (OSError, ValueError) as e:
                self.handshake_failures.append(str(e))
                conn.close()
                return
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.requests.append(data)
                self.answer(conn, self.stopping)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(5)
