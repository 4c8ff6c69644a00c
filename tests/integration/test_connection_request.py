"""The TCP connection-request server of the real agent, with curl --digest as
the ACS's connection-request client and a hand-made client for the requests
curl does not send. Every case is checked on the bytes that came back and on
whether a session with "6 CONNECTION REQUEST" followed."""

import re
import secrets
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import ipv6_loopback, wait_until
from session_support import DEADLINE, ITEM_CR_PASSWORD, ITEM_CR_USER, SESSION_END, SessionTestCase
from test_acs import Step, close_after_read, digest_ha1, digest_response, inform_response, no_content

CR_USER = "cr-user-0123456789"          # longer than the fields some clients assume
CR_PASSWORD = "Cr-pw-" + secrets.token_hex(6)
EVENT = "6 CONNECTION REQUEST"
LISTENING = re.compile(r"Connection request server listening on port (\d+)\n")

DATE = rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}"
ANSWER_401 = re.compile(
    rb"HTTP/1\.1 401 Authorization Required\r\nDate: " + DATE + rb"\r\n"
    rb"Server: Apache/2\.0\.40 \(Red Hat Linux\)\r\n"
    rb'WWW-Authenticate: Digest realm="DigAuth", nonce="(?P<nonce>[A-Za-z0-9+/]{63})", algorithm=MD5, '
    rb'domain="/", qop="auth"\r\n'
    rb"Vary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
    rb"Content-Type: text/html; charset=ISO-8859-1\r\n\r\n")
ANSWER_200 = re.compile(
    rb"HTTP/1\.1 200 OK\r\nDate: " + DATE + rb"\r\nServer: Apache/2\.0\.40 \(Red Hat Linux\)\r\n"
    rb"Content-Length: 21\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
    rb"Connection Request OK")


def exchange(port, data, timeout=DEADLINE, source="127.0.0.1"):
    """Sends data on a new connection (from the given loopback address) and
    reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return out
            out += chunk


def request_bytes(port, target="/0", method="GET", authorization=None, header_name="Authorization"):
    lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    if authorization is not None:
        lines.append(f"{header_name}: {authorization}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def get(port, target="/0", method="GET", authorization=None, header_name="Authorization"):
    return exchange(port, request_bytes(port, target, method, authorization, header_name))


def challenge(port, source="127.0.0.1"):
    """A fresh challenge: its nonce."""
    answer = exchange(port, request_bytes(port), source=source)
    m = ANSWER_401.fullmatch(answer)
    assert m, answer
    return m.group("nonce").decode()


def digest(nonce, user=CR_USER, password=CR_PASSWORD, algorithm="MD5", uri="/0", realm="DigAuth",
           qop="auth", scheme="Digest", nc="00000001"):
    cnonce = secrets.token_hex(8)
    ha1 = digest_ha1(algorithm, user, realm, password, nonce, cnonce)
    response = digest_response(ha1, nonce, nc, cnonce, qop, "GET", uri)
    return (f'{scheme} username="{user}", realm="{realm}", nonce="{nonce}", uri="{uri}", '
            f'algorithm={algorithm}, response="{response}", qop={qop}, nc={nc}, cnonce="{cnonce}"')


class ConnectionRequestServer(SessionTestCase):
    def setUp(self):
        self.curl = shutil.which("curl")
        self.assertIsNotNone(self.curl, "curl is missing; run scripts/deps.sh")
        self.acs = self.new_acs()
        self.router = self.new_router(self.acs, extra=[(ITEM_CR_USER, "text", CR_USER),
                                                       (ITEM_CR_PASSWORD, "text", CR_PASSWORD)])
        self.router.start()
        # The boot session first, so that every later session is one a
        # connection request opened.
        self.acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.router.wait_for_log_count(SESSION_END, 1)
        m = wait_until(lambda: LISTENING.search(self.router.log()), DEADLINE, "the listening port",
                       lambda: self.router.log()[-3000:])
        self.port = int(m.group(1))
        self.url = f"http://127.0.0.1:{self.port}/0"

    def assert_answer(self, answer, pattern):
        self.assertTrue(pattern.fullmatch(answer), answer)

    def run_curl(self, *args, max_time=DEADLINE):
        res = subprocess.run([self.curl, "-s", "-S", "--max-time", str(max_time), "-o", "-",
                              "-w", "\n%{http_code}", *args],
                             capture_output=True, text=True, timeout=DEADLINE + 10)
        body, _, code = res.stdout.rpartition("\n")
        return res.returncode, code, body

    def connection_request_sessions(self):
        return [i for i in self.acs.informs() if EVENT in [e["code"] for e in i.soap["events"]]]

    def test_curl_digest_opens_one_session(self):
        rc, code, body = self.run_curl("--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", self.url)
        self.assertEqual((rc, code, body), (0, "200", "Connection Request OK"))
        inform = self.acs.wait_for_inform(EVENT, timeout=DEADLINE)
        self.assertEqual([(e["code"], e["command_key"] or "") for e in inform.soap["events"]], [(EVENT, "")])
        self.router.wait_for_log_count(SESSION_END, 2)
        self.assert_no_new_connection(self.router, self.acs)
        self.assertEqual(len(self.connection_request_sessions()), 1)
        self.assertNotIn(CR_PASSWORD, self.router.log())

    def test_curl_digest_over_ipv6_opens_one_session(self):
        if not ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback (::1)")
        rc, code, body = self.run_curl("-g", "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}",
                                       f"http://[::1]:{self.port}/0")
        self.assertEqual((rc, code, body), (0, "200", "Connection Request OK"))
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)
        self.router.wait_for_log_count(SESSION_END, 2)
        self.assertEqual(len(self.connection_request_sessions()), 1)

    def test_answers_byte_for_byte(self):
        first, second = challenge(self.port), challenge(self.port)
        self.assertNotEqual(first, second)  # every challenge a new nonce
        # Header name in any case; the nonce of the last challenge.
        answer = get(self.port, authorization=digest(second), header_name="AUTHORIZATION")
        self.assert_answer(answer, ANSWER_200)
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)
        # The nonce stays good after a success, with a higher nonce count.
        self.router.wait_for_log_count(SESSION_END, 2)
        self.assert_answer(get(self.port, authorization=digest(second, nc="00000002")), ANSWER_200)

    def test_refused_requests(self):
        never_issued = "N" * 63
        nonce = challenge(self.port)
        other_user = "someone-else"
        cases = [
            # (what, request bytes or curl arguments, expected)
            ("wrong password (curl)", ["--digest", "-u", f"{CR_USER}:wrong-{CR_PASSWORD}"], "401"),
            ("no credentials (curl)", [], "401"),
            ("a nonce the server never issued", digest(never_issued), "401"),
            ("MD5-sess", digest(nonce, algorithm="MD5-sess"), "401"),
            ("another user, right digest for that user", digest(nonce, user=other_user), "401"),
            ("another realm", digest(nonce, realm="other"), "401"),
            ("no qop", digest(nonce, qop=""), "401"),
            ("POST", ("POST", "/0", None), b""),
            ("GET /1", ("GET", "/1", None), b""),
            ("scheme in lower case", digest(nonce, scheme="digest"), b""),
            ("Basic", ("GET", "/0", "Basic Y3I6cHc="), b""),
        ]
        for what, request, expected in cases:
            with self.subTest(what):
                if isinstance(request, list):
                    rc, code, _ = self.run_curl(*request, self.url)
                    self.assertEqual((rc, code), (0, expected))
                elif isinstance(request, tuple):
                    method, target, authorization = request
                    self.assertEqual(get(self.port, target, method, authorization), expected)
                else:
                    answer = get(self.port, authorization=request)
                    if expected == "401":
                        self.assert_answer(answer, ANSWER_401)
                    else:
                        self.assertEqual(answer, expected)
        self.assert_no_new_connection(self.router, self.acs)
        self.assertEqual(self.connection_request_sessions(), [])

    def test_silent_client_does_not_block_the_next_request(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as silent:
            # The server waits 10 s of the agent's time (a twentieth of it
            # here) for a request; a server that waited for ever would fail this.
            rc, code, _ = self.run_curl("--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", self.url, max_time=10)
            self.assertEqual((rc, code), (0, "200"))
            # The server gave up on the silent one: closed, no answer.
            self.assertEqual(silent.recv(100), b"")
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)

    def test_a_replayed_request_gets_a_new_challenge(self):
        nonce = challenge(self.port)
        captured = request_bytes(self.port, authorization=digest(nonce))
        self.assert_answer(exchange(self.port, captured), ANSWER_200)
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)
        self.router.wait_for_log_count(SESSION_END, 2)
        replayed = exchange(self.port, captured)
        self.assert_answer(replayed, ANSWER_401)
        self.assertNotEqual(ANSWER_401.fullmatch(replayed).group("nonce").decode(), nonce)
        self.assert_no_new_connection(self.router, self.acs)
        self.assertEqual(len(self.connection_request_sessions()), 1)

    def test_a_challenge_to_another_client_leaves_a_nonce_good(self):
        mine = challenge(self.port)
        for _ in range(3):
            challenge(self.port, source="127.0.0.2")   # another client's challenges meanwhile
        self.assert_answer(get(self.port, authorization=digest(mine)), ANSWER_200)
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)

    def test_request_arriving_in_pieces(self):
        nonce = challenge(self.port)
        request = (f"GET /0 HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                   f"Authorization: {digest(nonce)}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            for i in range(0, len(request), 40):
                s.sendall(request[i:i + 40])
                time.sleep(0.01)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assert_answer(answer, ANSWER_200)
        self.acs.wait_for_inform(EVENT, timeout=DEADLINE)


class IdleAndGreedyClients(SessionTestCase):
    """The agent's own time (scale 1), so that its waits for a request are
    10 s of real time: curl is given less than that for each request."""

    scale = 1

    def test_curl_digest_succeeds_while_others_idle_and_ask_for_challenges(self):
        curl = shutil.which("curl")
        self.assertIsNotNone(curl, "curl is missing; run scripts/deps.sh")
        acs = self.new_acs()
        router = self.new_router(acs, extra=[(ITEM_CR_USER, "text", CR_USER), (ITEM_CR_PASSWORD, "text", CR_PASSWORD)])
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        port = int(wait_until(lambda: LISTENING.search(router.log()), DEADLINE, "the listening port",
                              lambda: router.log()[-3000:]).group(1))
        stop = threading.Event()
        transcript = []

        def idle(source):
            # Connects and sends nothing; connects again when dropped.
            end = time.monotonic() + 2 * DEADLINE
            while not stop.is_set() and time.monotonic() < end:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1,
                                                  source_address=(source, 0)) as s:
                        while not stop.is_set():
                            try:
                                if s.recv(1) == b"":
                                    break
                            except socket.timeout:
                                continue
                except OSError as e:
                    transcript.append(f"idle {source}: {e}")
                    time.sleep(0.05)

        def greedy():
            # A challenge, and at once the next one.
            end = time.monotonic() + 2 * DEADLINE
            while not stop.is_set() and time.monotonic() < end:
                try:
                    challenge(port, source="127.0.0.3")
                except (OSError, AssertionError) as e:
                    transcript.append(f"greedy: {e}")
                    time.sleep(0.05)

        threads = [threading.Thread(target=idle, args=(f"127.0.0.{10 + i}",), daemon=True) for i in range(5)]
        threads.append(threading.Thread(target=greedy, daemon=True))
        for t in threads:
            t.start()
        self.addCleanup(lambda: [t.join(5) for t in threads])
        self.addCleanup(stop.set)
        time.sleep(0.5)  # all of them in place
        for i in range(5):
            with self.subTest(request=i + 1):
                res = subprocess.run([curl, "-s", "-S", "--max-time", "5", "-o", "-", "-w", "\n%{http_code}",
                                      "--digest", "-u", f"{CR_USER}:{CR_PASSWORD}", f"http://127.0.0.1:{port}/0"],
                                     capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual((res.returncode, res.stdout.rpartition("\n")[2]), (0, "200"),
                                 res.stderr + "\n".join(transcript[-5:]))
        stop.set()
        acs.wait_for_inform(EVENT, timeout=DEADLINE)


class RetryWait(SessionTestCase):
    """Scale 1: the retry waits are the agent's 5 s and 11 s of real time."""

    scale = 1

    def test_a_connection_request_ends_the_retry_wait(self):
        failed = [close_after_read("Inform"), close_after_read("Inform")]
        acs = self.new_acs(*[[f] for f in failed],
                           [Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        router = self.new_router(acs, extra=[(ITEM_CR_USER, "text", CR_USER), (ITEM_CR_PASSWORD, "text", CR_PASSWORD)])
        router.start()
        port = int(wait_until(lambda: LISTENING.search(router.log()), DEADLINE, "the listening port",
                              lambda: router.log()[-3000:]).group(1))
        # Two failed sessions: the agent now waits 11 s before the third.
        router.wait_for_log_count("(check_event): retry_interval = 11\n", 1, diagnostics=acs.format_transcript)
        waiting_since = time.monotonic()
        nonce = challenge(port)
        self.assertTrue(ANSWER_200.fullmatch(get(port, authorization=digest(nonce))))
        # The session comes now, long before the wait would have ended.
        inform = acs.wait_for_inform(EVENT, timeout=max(0.1, waiting_since + 8 - time.monotonic()))
        self.assertEqual(acs.informs().index(inform), 2)
        self.assertEqual(inform.soap["RetryCount"], "2")   # the retries so far
        self.assertIn("A connection request ends the retry wait.\n", router.log())


if __name__ == "__main__":
    unittest.main()
