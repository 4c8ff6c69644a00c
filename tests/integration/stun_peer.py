"""STUN peers for the tests of the agent's STUN client, written apart from the
agent's code (standard library only):

- StunPeer: a scripted STUN server on loopback that records every request and
  answers as the test says (Binding Responses with or without
  MESSAGE-INTEGRITY, error responses, silence, forged answers from another
  port);
- Coturn: Debian's coturn started on loopback as a real STUN server, stopped by
  its pid;
- Stund: Debian's stund (package stun-server), likewise; its Binding Responses
  carry XOR-MAPPED-ADDRESS (0x0020) beside MAPPED-ADDRESS.

Messages use the RFC 3489 layout: type, length of the attributes, a 16-byte
transaction ID, then type-length-value attributes."""

import hashlib
import hmac
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
BINDING_ERROR_RESPONSE = 0x0111

MAPPED_ADDRESS = 0x0001
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
USERNAME = 0x0006
MESSAGE_INTEGRITY = 0x0008
ERROR_CODE = 0x0009
CONNECTION_REQUEST_BINDING = 0xC001
BINDING_CHANGE = 0xC002


def attribute(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def address_value(ip, port):
    return struct.pack(">BBH", 0, 1, port) + socket.inet_aton(ip)


def message(kind, tid, attrs, integrity_key=None):
    """A message of the given type; with integrity_key, MESSAGE-INTEGRITY
    last: HMAC-SHA1 over everything before it, the length already counting
    its 24 bytes."""
    body = b"".join(attrs)
    if integrity_key is None:
        return struct.pack(">HH", kind, len(body)) + tid + body
    head = struct.pack(">HH", kind, len(body) + 24) + tid + body
    mac = hmac.new(integrity_key.encode(), head, hashlib.sha1).digest()
    return head + attribute(MESSAGE_INTEGRITY, mac)


def binding_response(tid, mapped, source=("127.0.0.1", 3478), integrity_key=None, extra=()):
    attrs = [attribute(MAPPED_ADDRESS, address_value(*mapped)),
             attribute(SOURCE_ADDRESS, address_value(*source)),
             attribute(CHANGED_ADDRESS, address_value(*source)), *extra]
    return message(BINDING_RESPONSE, tid, attrs, integrity_key)


def error_response(tid, code, reason=b"Unauthorized"):
    reason = reason + b"\0" * (-len(reason) % 4)
    value = struct.pack(">HBB", 0, code // 100, code % 100) + reason
    return message(BINDING_ERROR_RESPONSE, tid, [attribute(ERROR_CODE, value)])


class Request:
    """One datagram the peer received, split into its parts."""

    def __init__(self, data, sender, when):
        self.data = data
        self.sender = sender
        self.time = when
        self.type, self.length = struct.unpack(">HH", data[:4]) if len(data) >= 4 else (None, None)
        self.tid = data[4:20]
        self.attrs = []            # (type, value) in order
        self.well_formed = len(data) >= 20 and self.length == len(data) - 20
        pos = 20
        while self.well_formed and pos < len(data):
            if len(data) - pos < 4:
                self.well_formed = False
                break
            kind, n = struct.unpack(">HH", data[pos:pos + 4])
            if pos + 4 + n > len(data):
                self.well_formed = False
                break
            self.attrs.append((kind, data[pos + 4:pos + 4 + n]))
            pos += 4 + n

    def attr(self, kind):
        for k, v in self.attrs:
            if k == kind:
                return v
        return None

    def types(self):
        return [k for k, _ in self.attrs]

    def integrity_ok(self, key):
        """MESSAGE-INTEGRITY is the last attribute and its HMAC holds."""
        if not self.attrs or self.attrs[-1][0] != MESSAGE_INTEGRITY:
            return False
        mac = hmac.new(key.encode(), self.data[:-24], hashlib.sha1).digest()
        return hmac.compare_digest(mac, self.attrs[-1][1])


class StunPeer:
    """A STUN server on 127.0.0.1 with a kernel-chosen port. `answer(peer,
    request)` decides what happens to each request: it may call
    peer.reply(...) and peer.forge(...), or do nothing (silence). A second
    socket (`forger`, another port) sends answers that must be ignored."""

    def __init__(self, answer=None, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.forger.bind(("127.0.0.1", 0))
        self.answer = answer
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"", ("127.0.0.1", self.port))
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()
        self.forger.close()

    def _serve(self):
        while not self.stopping:
            try:
                data, sender = self.sock.recvfrom(4096)
            except OSError:
                return
            if self.stopping:
                return
            req = Request(data, sender, time.time())
            with self.lock:
                self.requests.append(req)
            if self.answer is not None:
                self.answer(self, req)

    def reply(self, req, data):
        self.sock.sendto(data, req.sender)

    def forge(self, req, data):
        self.forger.sendto(data, req.sender)

    def count(self):
        with self.lock:
            return len(self.requests)

    def snapshot(self):
        with self.lock:
            return list(self.requests)

    def transcript(self):
        lines = [f"--- STUN peer 127.0.0.1:{self.port} ---"]
        for i, r in enumerate(self.snapshot()):
            lines.append(f"#{i + 1} from {r.sender} type={r.type} attrs={[hex(t) for t in r.types()]}")
        return "\n".join(lines)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(port, timeout=0.3):
    """One Binding Request to 127.0.0.1:port; the answer or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        tid = os.urandom(16)
        s.sendto(message(BINDING_REQUEST, tid, []), ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(2048)
        except OSError:
            return None
        return data if data[4:20] == tid else None


class Coturn:
    """Debian's coturn as a plain STUN server on 127.0.0.1, with its files in
    a temporary directory."""

    def __init__(self):
        self.binary = shutil.which("turnserver")
        if self.binary is None:
            raise AssertionError("turnserver (Debian package coturn) is missing; run scripts/deps.sh")
        self.dir = tempfile.mkdtemp(prefix="cpe_coturn_")
        self.proc = None
        self.port = None

    def start(self, deadline=30.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.port = free_udp_port()
            log = open(os.path.join(self.dir, "turnserver.out"), "ab")
            self.proc = subprocess.Popen(
                [self.binary, "-n", "--stun-only", "--listening-ip", "127.0.0.1",
                 "--listening-port", str(self.port), "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
                 "--no-rfc5780", "--no-auth", "--pidfile", os.path.join(self.dir, "turnserver.pid"),
                 "--userdb", os.path.join(self.dir, "turndb"), "--log-file", "stdout",
                 "--simple-log"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            while time.monotonic() < end and self.proc.poll() is None:
                if probe(self.port) is not None:
                    return self
                time.sleep(0.1)
            self.stop_process()  # the port was taken meanwhile, or it did not come up
        raise AssertionError("coturn did not answer on loopback\n" + self.output())

    def output(self):
        try:
            with open(os.path.join(self.dir, "turnserver.out"), "r", errors="replace") as f:
                return f.read()[-3000:]
        except FileNotFoundError:
            return ""

    def stop_process(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self):
        self.stop_process()
        shutil.rmtree(self.dir, ignore_errors=True)


class Stund(Coturn):
    """Debian's stund (package stun-server) on loopback: it needs two
    addresses and two ports (127.0.0.1 and 127.0.0.2, two free ports)."""

    def __init__(self):
        self.binary = shutil.which("stund")
        if self.binary is None:
            raise unittest.SkipTest("stund (Debian package stun-server) is missing; run scripts/deps.sh")
        self.dir = tempfile.mkdtemp(prefix="cpe_stund_")
        self.proc = None
        self.port = None

    def start(self, deadline=30.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.port = free_udp_port()
            other = free_udp_port()
            log = open(os.path.join(self.dir, "turnserver.out"), "ab")
            self.proc = subprocess.Popen(
                [self.binary, "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", str(self.port), "-o", str(other)],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)
            log.close()
            while time.monotonic() < end and self.proc.poll() is None:
                if probe(self.port) is not None:
                    return self
                time.sleep(0.1)
            self.stop_process()
        raise AssertionError("stund did not answer on loopback\n" + self.output())
