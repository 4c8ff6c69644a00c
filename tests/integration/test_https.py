"""The agent against an ACS reached over https: a whole Digest session
through TLS (messages cut into many records), the server certificates it
must refuse before it sends a byte, the client certificate, and Debian's own
TLS server (openssl s_server) as the peer. Certificates are made by the tests
(tls_certs.py); the trusted CA file is where the shipped definition files'
ca_cert slot points, under the router's root."""

import os
import re
import shutil
import subprocess
import time
import sys
import unittest

from harness import SOURCE, deadline, wait_until
from session_support import (ACS_PASSWORD, ACS_USER, DEADLINE, ITEM_ACS_URL, RETRY_SCHEDULED, SESSION_END,
                             SessionTestCase)
import tls_certs
from file_servers import MalformedServer, chunked
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from narv_image import make_image  # noqa: E402
from test_acs import AuthConfig, Step, default_session, download, inform_response, no_content, redirect, upload

# The shipped definition files' certificate slots.
CA_SLOT = ("etc", "Tolvaneer", "certs", "ca.pem")
CLIENT_CERT_SLOT = ("etc", "Tolvaneer", "certs", "client.pem")
CLIENT_KEY_SLOT = ("etc", "Tolvaneer", "certs", "client.key")

REFUSED = "HTTPS connection to the ACS localhost refused: "


def install(router, slot, source):
    path = router.root.file(*slot)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(source, path)


class WithCertificates(SessionTestCase):
    """A test CA, another CA the router does not trust, and a good server
    certificate for localhost; routers trust the first CA."""

    @classmethod
    def setUpClass(cls):
        cls.work = tls_certs.Workdir()
        cls.ca = tls_certs.Ca(cls.work.path, "CPE Test Root CA")
        cls.other_ca = tls_certs.Ca(cls.work.path, "Other CA")
        cls.server = cls.ca.issue("localhost", ["DNS:localhost"])

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def router_for(self, acs, ca=None, client=None):
        router = self.new_router(acs)
        install(router, CA_SLOT, ca or self.ca.cert)
        if client:
            install(router, CLIENT_CERT_SLOT, client[0])
            install(router, CLIENT_KEY_SLOT, client[1])
        return router


class Https(WithCertificates):
    def https_acs(self, cert, *sessions, client_ca=None, **kw):
        ctx = tls_certs.server_context(*cert, client_ca=client_ca)
        return self.new_acs(*sessions, tls=ctx, url_host="localhost", **kw)

    def test_whole_digest_session_over_https(self):
        # Answers go out in writes of 300 bytes: every TLS record is a piece
        # of a message the agent has to join.
        acs = self.https_acs(self.server, default_script=default_session, chunk=300,
                             auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD))
        router = self.router_for(acs)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assertIsNone(conn.tls_error)
        self.assertEqual([ex.method_name for ex in conn.exchanges], ["Inform", "Inform", "empty", "empty"])
        self.assertEqual(conn.exchanges[0].response["status"], 401)
        for ex in conn.exchanges[1:]:
            self.assertTrue(ex.auth and ex.auth["ok"], ex.auth)
        self.assertIn("1 BOOT", conn.exchanges[1].events)
        self.assertEqual(conn.exchanges[1].header("Host"), f"localhost:{acs.port}")
        self.assertEqual(len(acs.connections), 1)
        self.assert_no_new_connection(router, acs)
        self.assert_no_script_errors(acs)
        self.assert_clean_log(router, acs)
        # The TLS module was loaded for this session (OpenSSL shows by name
        # only where it is a shared library, not in the cross build).
        mapped = router.mapped_files()
        self.assertIn("libcpe_tls.so", mapped)
        if not os.environ.get("CPE_EMULATOR"):
            self.assertTrue(any(name.startswith("libssl") for name in mapped), sorted(mapped))
        router.stop()

    def test_a_tls_module_that_cannot_be_loaded_fails_the_connection(self):
        # Not a refused certificate: the session fails and is retried, the
        # reason names the file, and the agent lives on.
        acs = self.https_acs(self.server, default_script=default_session)
        router = self.router_for(acs)
        missing = router.root.file("nowhere", "libcpe_tls.so")
        router.root.env["CPE_TLS_MODULE"] = missing
        router.start()
        router.wait_for_log_count(RETRY_SCHEDULED, 2, diagnostics=acs.format_transcript)
        refused = [line for line in router.log().splitlines() if REFUSED in line]
        self.assertGreaterEqual(len(refused), 2)
        for line in refused:
            self.assertIn(f"{REFUSED}the TLS module {missing} cannot be loaded (", line)
        self.assertEqual([c for c in acs.connections if c.exchanges], [])
        router.stop()

    def test_bad_server_certificates_are_refused_before_anything_is_sent(self):
        cases = [
            ("expired", self.ca.issue("localhost", ["DNS:localhost"], start="-60d", end="-1d"), None,
             "the server's certificate has expired"),
            ("not yet valid", self.ca.issue("localhost", ["DNS:localhost"], start="+10d", end="+40d"), None,
             "the server's certificate is not valid yet"),
            ("wrong name", self.ca.issue("acs.other.example", ["DNS:acs.other.example"]), None,
             "the server's certificate does not name the host localhost"),
            ("unknown CA", self.other_ca.issue("localhost", ["DNS:localhost"]), None,
             "the server's certificate was issued by an unknown CA"),
            ("self-signed", tls_certs.self_signed(self.work.path, "localhost", ["DNS:localhost"]), None,
             "the server's certificate is self-signed and not in the trusted CA file"),
            ("a client certificate for a server", self.ca.issue("localhost", ["DNS:localhost"], client=True), None,
             "the server's certificate is not meant for a TLS server"),
            ("CA file missing", self.server, "missing",
             "the CA file "),
        ]
        # All routers at once: each refuses, retries, refuses again.
        running = []
        for what, cert, ca, reason in cases:
            acs = self.https_acs(cert)
            router = self.new_router(acs)
            if ca != "missing":
                install(router, CA_SLOT, self.ca.cert)
            router.start()
            running.append((what, acs, router, reason))
        for what, acs, router, reason in running:
            with self.subTest(what):
                router.wait_for_log_count(REFUSED + reason, 2, diagnostics=acs.format_transcript)
                router.wait_for_log_count(RETRY_SCHEDULED, 2, diagnostics=acs.format_transcript)
                # The server saw connections whose handshake failed, and not
                # one request.
                self.assertEqual(acs.exchanges, [])
                if ca != "missing":
                    acs.wait_for(lambda a: any(c.tls_error for c in a.connections), DEADLINE,
                                 "a failed handshake")
                    self.assertTrue(all(c.tls_error or not c.closed for c in acs.connections),
                                    [c.end_reason for c in acs.connections])
                self.assertNotIn("send data successful.", router.log())
        for _, _, router, _ in running:
            router.stop()

    def test_redirects_to_https_and_within_it(self):
        # http -> https by a full URL; then, from the https ACS, a Location
        # without a scheme keeps https.
        target = self.https_acs(self.server, default_script=default_session)
        middle = self.https_acs(self.server, [Step("Inform", redirect(f"//localhost:{target.port}/acs"))])
        first = self.new_acs([Step("Inform", redirect(middle.url))])
        router = self.router_for(first)
        router.start()
        target.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 3, diagnostics=target.format_transcript)
        self.assertEqual([len(a.exchanges) for a in (first, middle)], [1, 1])
        self.assertIsNone(middle.connections[0].tls_error)
        self.assertIsNone(target.connections[0].tls_error)
        self.assertEqual(router.agent_conf()[0], target.url)
        self.assert_no_script_errors(first, middle, target)
        router.stop()

    def test_a_redirect_to_plain_http_is_refused(self):
        # Followed, it would send the credentials to whoever answers there,
        # unchecked, and for good after a 302.
        plain = self.new_acs(default_script=default_session)
        for status in (302, 307):
            with self.subTest(status=status):
                acs = self.https_acs(self.server, [Step("Inform", redirect(plain.url, status=status))])
                router = self.router_for(acs)
                router.start()
                acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(RETRY_SCHEDULED, 1, diagnostics=acs.format_transcript)
                self.assertIn(f"Redirect from https to plain http refused: {plain.url}\n", router.log())
                self.assertEqual(router.agent_conf()[0], acs.url)
                self.assertEqual(router.vexta_get(ITEM_ACS_URL), acs.url)
                self.assertEqual(len(plain.connections), 0)
                router.stop()

    def test_client_certificate(self):
        client = self.ca.issue("cpe-0001", client=True)
        with self.subTest("presented and accepted"):
            acs = self.https_acs(self.server, client_ca=self.ca.cert, default_script=default_session)
            router = self.router_for(acs, client=client)
            router.start()
            conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
            router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
            subject = dict(pair for rdn in conn.tls_peer_cert["subject"] for pair in rdn)
            self.assertEqual(subject["commonName"], "cpe-0001")
            self.assertEqual([ex.method_name for ex in conn.exchanges], ["Inform", "empty", "empty"])
            self.assert_no_script_errors(acs)
            router.stop()
        with self.subTest("required and not there"):
            acs = self.https_acs(self.server, client_ca=self.ca.cert, default_script=default_session)
            router = self.router_for(acs)
            router.start()
            acs.wait_for(lambda a: sum(1 for c in a.connections if c.tls_error) >= 2, DEADLINE,
                         "two refused handshakes")
            router.wait_for_log_count(RETRY_SCHEDULED, 2, diagnostics=acs.format_transcript)
            self.assertEqual(acs.exchanges, [])
            self.assertIn("certificate", acs.connections[0].tls_error)
            router.stop()


def small_image(version):
    """A firmware image short enough (< 100 bytes) to be fetched at once."""
    return make_image("firmware", version, b"x" * 8)


def serve(body):
    def answer(conn, stopping):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    return answer


def serve_unframed(body, close_notify):
    """A body whose end only the end of the connection tells; that end
    with or without the TLS close_notify (without: what an injected FIN
    looks like)."""
    def answer(conn, stopping):
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)
        if close_notify:
            conn.settimeout(5)
            try:
                conn.unwrap()
            except OSError:
                pass
    return answer


def serve_chunked(body, cut, close_notify):
    """body in chunks of 10 bytes, the last `cut` bytes of the coding left
    out; the connection ended with or without the TLS close_notify."""
    def answer(conn, stopping):
        coded = chunked(body, 10)
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + coded[:len(coded) - cut])
        if close_notify:
            conn.settimeout(5)
            try:
                conn.unwrap()
            except OSError:
                pass
    return answer


def accept_uploads(conn, stopping):
    # Whatever of the body has not come with the head is read before the
    # answer, so that closing does not reset the connection.
    conn.settimeout(0.5)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")


class HttpsFileServers(WithCertificates):
    """Download and Upload from file servers reached over https: the same
    certificate checks as for the ACS; a refused server certificate is an
    authentication failure of the file server (9012), and nothing is sent to
    it."""

    def test_download_from_a_verified_server_only(self):
        image = small_image("6.1-tls")
        good = MalformedServer(serve(image), tls=tls_certs.server_context(*self.server), host="localhost")
        bad = MalformedServer(serve(small_image("6.1-bad")),
                              tls=tls_certs.server_context(*self.other_ca.issue("localhost", ["DNS:localhost"])),
                              host="localhost")
        for srv in (good, bad):
            self.addCleanup(srv.stop)
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("empty", download(bad.url("fw.img"), command_key="tls-bad", file_size=99)),
                            Step("Fault", download(good.url("fw.img"), command_key="tls-good", file_size=99)),
                            Step("DownloadResponse", no_content(close=True))], default_session())
        router = self.router_for(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assert_no_script_errors(acs)
        fault = [e for e in acs.exchanges if e.method_name == "Fault"][0].soap["fault"]
        self.assertEqual(fault["FaultCode"], "9012")
        self.assertEqual(bad.requests, [])
        self.assertTrue(bad.handshake_failures)
        self.assertEqual(len(good.requests), 1)
        self.assertIn("HTTPS connection to the file server localhost refused: "
                      "the server's certificate was issued by an unknown CA", router.log())
        answer = [e for e in acs.exchanges if e.method_name == "DownloadResponse"][0].soap["fields"]
        self.assertEqual(answer["Status"], "0")
        values = {p["name"]: p["value"] for p in boot.soap["parameters"]}
        self.assertEqual(values["InternetGatewayDevice.DeviceInfo.SoftwareVersion"], "6.1-tls")

    def test_a_body_without_length_needs_the_servers_close_notify(self):
        cut = MalformedServer(serve_unframed(small_image("6.2-cut"), False), tls=tls_certs.server_context(*self.server),
                              host="localhost")
        whole = MalformedServer(serve_unframed(small_image("6.2-whole"), True),
                                tls=tls_certs.server_context(*self.server), host="localhost")
        for srv in (cut, whole):
            self.addCleanup(srv.stop)
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("empty", download(cut.url("fw.img"), command_key="tls-cut", file_size=99)),
                            Step("Fault", download(whole.url("fw.img"), command_key="tls-whole", file_size=99)),
                            Step("DownloadResponse", no_content(close=True))], default_session())
        router = self.router_for(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assert_no_script_errors(acs)
        fault = [e for e in acs.exchanges if e.method_name == "Fault"][0].soap["fault"]
        self.assertEqual(fault["FaultCode"], "9010")
        values = {p["name"]: p["value"] for p in boot.soap["parameters"]}
        self.assertEqual(values["InternetGatewayDevice.DeviceInfo.SoftwareVersion"], "6.2-whole")

    def test_a_chunked_body_ends_with_its_last_chunk_not_with_close_notify(self):
        # Whole without close_notify: the last chunk ends it. Cut before the
        # last chunk: not whole, close_notify or not.
        cut = MalformedServer(serve_chunked(small_image("6.3-cut"), 5, True),
                              tls=tls_certs.server_context(*self.server), host="localhost")
        whole = MalformedServer(serve_chunked(small_image("6.3-whole"), 0, False),
                                tls=tls_certs.server_context(*self.server), host="localhost")
        for srv in (cut, whole):
            self.addCleanup(srv.stop)
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("empty", download(cut.url("fw.img"), command_key="tls-ch-cut", file_size=99)),
                            Step("Fault", download(whole.url("fw.img"), command_key="tls-ch-whole", file_size=99)),
                            Step("DownloadResponse", no_content(close=True))], default_session())
        router = self.router_for(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assert_no_script_errors(acs)
        fault = [e for e in acs.exchanges if e.method_name == "Fault"][0].soap["fault"]
        self.assertEqual(fault["FaultCode"], "9010")
        values = {p["name"]: p["value"] for p in boot.soap["parameters"]}
        self.assertEqual(values["InternetGatewayDevice.DeviceInfo.SoftwareVersion"], "6.3-whole")

    def test_upload_to_a_verified_server_only(self):
        good = MalformedServer(accept_uploads, tls=tls_certs.server_context(*self.server), host="localhost")
        bad = MalformedServer(accept_uploads,
                              tls=tls_certs.server_context(*self.ca.issue("localhost", ["DNS:localhost"],
                                                                          start="-60d", end="-1d")),
                              host="localhost")
        for srv in (good, bad):
            self.addCleanup(srv.stop)
        acs, _ = self.run_transfer_chain([
            upload(good.url("up"), "1 Vendor Configuration File", "up-tls-good"),
            upload(bad.url("up"), "2 Vendor Log File", "up-tls-bad"),
        ], "UploadResponse", router_for=self.router_for)
        self.assertEqual(self.reported(acs), [("up-tls-good", "0"), ("up-tls-bad", "9012")])
        self.assertEqual(len(good.requests), 1)
        self.assertTrue(good.requests[0].startswith(b"POST /up HTTP/1.1\r\n"))
        self.assertEqual(bad.requests, [])
        self.assertTrue(bad.handshake_failures)


class OpensslServer(SessionTestCase):
    """Debian's openssl s_server as the server: it prints what it reads."""

    @classmethod
    def setUpClass(cls):
        cls.work = tls_certs.Workdir()
        cls.ca = tls_certs.Ca(cls.work.path, "CPE Test Root CA")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def s_server(self, cert):
        out_path = os.path.join(self.work.path, f"s_server{time.monotonic_ns()}.out")
        out = open(out_path, "wb")
        proc = subprocess.Popen([tls_certs.OPENSSL, "s_server", "-accept", "127.0.0.1:0", "-cert", cert[0],
                                 "-key", cert[1], "-tls1_2"],
                                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        out.close()

        # Its input stays open: at the end of its input s_server stops.
        def stop():
            proc.stdin.close()
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)
        self.addCleanup(stop)

        def output():
            with open(out_path, "r", errors="replace") as f:
                return f.read()
        port = wait_until(lambda: (re.search(r"ACCEPT 127\.0\.0\.1:(\d+)", output()) or [None, None])[1],
                          deadline(20), "s_server's port", output)
        return f"https://localhost:{port}/acs", output

    def test_agent_talks_to_s_server_only_with_a_good_certificate(self):
        cases = [("good", self.ca.issue("localhost", ["DNS:localhost"]), True),
                 ("expired", self.ca.issue("localhost", ["DNS:localhost"], start="-60d", end="-1d"), False)]
        for what, cert, good in cases:
            with self.subTest(what):
                url, output = self.s_server(cert)
                router = self.new_router()
                router.provision(url)
                install(router, CA_SLOT, self.ca.cert)
                router.start()
                if good:
                    # s_server never answers: the Inform it printed is what
                    # came through TLS 1.2.
                    wait_until(lambda: "</soap-env:Envelope>" in output() or "Envelope>" in output(),
                               DEADLINE, "the Inform at s_server", output)
                    self.assertIn("POST /acs HTTP/1.1", output())
                    self.assertIn("Inform", output())
                else:
                    router.wait_for_log_count(REFUSED + "the server's certificate has expired", 1,
                                              diagnostics=output)
                    time.sleep(0.5)
                    self.assertNotIn("POST", output())
                router.stop()


if __name__ == "__main__":
    unittest.main()
