"""File transfers of the real agent on the simulated router: Download from
Debian's lighttpd with Digest and Basic authentication (deferred: fetched
after the session, written to flash, reported after the reboot; at once:
fetched in the session), the failures a deferred download reports after its
reboot, Upload of the configuration and of the log, and the malformed
answers of our own server, each ending in its fault without a flash write;
bodies in the chunked coding, and file servers on IPv6."""

import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

from file_servers import Lighttpd, MalformedServer, chunked, lighttpd_available
from harness import SOURCE, ipv6_loopback, wait_until
from session_support import DEADLINE, SessionTestCase
from test_acs import Step, default_session, download, inform_response, no_content, transfer_complete_response, upload

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from narv_image import make_image  # noqa: E402

ITEM_ALLOW_BASIC_OVER_HTTP = "0x300070"
FILE_USER = "fs-user"
FILE_PASSWORD = "fs-Pw-7a41c2"
FIRMWARE = "1 Firmware Upgrade Image"
SOFTWARE_VERSION = "InternetGatewayDevice.DeviceInfo.SoftwareVersion"


def stored_hex(router, item):
    """A store item's bytes in hex; "" when it is empty or not held."""
    return router.root.vexta("get", item, "--hex", check=False).stdout.strip()


def events(inform):
    return [(e["code"], e["command_key"] or "") for e in inform.soap["events"]]


def inform_value(inform, name):
    for p in inform.soap.get("parameters") or []:
        if p.get("name") == name:
            return p.get("value")
    return None


def firmware(version, payload=b""):
    return make_image("firmware", version, payload or (b"firmware %s\n" % version.encode()) * 8)


def small_firmware(version):
    """An image short enough (< 100 bytes) to be fetched at once."""
    return make_image("firmware", version, b"x" * 8)


class TransferTestCase(SessionTestCase):
    def journal(self, router, name):
        path = router.root.file("var", "lib", "narv", "journal")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return [line for line in f if line.startswith(name + " ")]

    def inject(self, router, text):
        path = router.root.file("var", "lib", "narv", "fail")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def exchanges(self, acs, method):
        return [e for e in acs.exchanges if e.method_name == method]


@unittest.skipUnless(lighttpd_available(), "lighttpd is not installed (scripts/deps.sh)")
class WithLighttpd(TransferTestCase):
    def setUp(self):
        self.server = Lighttpd(FILE_USER, FILE_PASSWORD)
        self.addCleanup(self.server.stop)
        self.server.start()

    def test_deferred_firmware_download_with_digest_is_flashed_and_reported_after_the_boot(self):
        image = firmware("2.7.1-it")
        self.server.put("digest", "fw.img", image)
        acs = self.new_acs(
            [Step("Inform", inform_response()),
             Step("empty", download(self.server.url("digest", "fw.img"), FIRMWARE, "fw-key-1", FILE_USER,
                                    FILE_PASSWORD, file_size=len(image) + 100)),
             Step("DownloadResponse", no_content(close=True))],
            [Step("Inform", inform_response()), Step("TransferComplete", transfer_complete_response()),
             Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        first = acs.wait_for_inform(None, DEADLINE)
        self.assertNotEqual(inform_value(first, SOFTWARE_VERSION), "2.7.1-it")
        boot = acs.wait_for_inform("M Download", DEADLINE, since=1)
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        answer = self.exchanges(acs, "DownloadResponse")[0].soap["fields"]
        self.assertEqual((answer["Status"], answer["StartTime"], answer["CompleteTime"]), ("1", "", ""))
        self.assertIn(("M Download", "fw-key-1"), events(boot))
        self.assertIn(("7 TRANSFER COMPLETE", ""), events(boot))
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "2.7.1-it")
        tc = self.exchanges(acs, "TransferComplete")[0].soap
        self.assertEqual(tc["fields"]["CommandKey"], "fw-key-1")
        self.assertEqual(tc["fault_struct"], {"FaultCode": "0", "FaultString": ""})
        self.assertRegex(tc["fields"]["StartTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertGreaterEqual(tc["fields"]["CompleteTime"], tc["fields"]["StartTime"])
        self.assertEqual(len(self.journal(router, "narv_flash_image")), 1)
        # Reported once; the file server's password is not left in the store.
        wait_until(lambda: stored_hex(router, "0x300110") == "", DEADLINE, "the outcome released")
        self.assertNotIn(FILE_PASSWORD, router.log())

    def test_failed_deferred_downloads_reboot_and_report_their_fault(self):
        image = firmware("3.0.0-it")
        self.server.put("digest", "fw.img", image)
        self.server.put("basic", "fw.img", image)
        cases = [  # (URL, user, password, FileSize, fault)
            (self.server.url("plain", "missing.img"), "", "", 4096, "9010"),
            (self.server.url("digest", "fw.img"), FILE_USER, "wrong-password", 4096, "9012"),
            (self.server.url("digest", "fw.img"), FILE_USER, FILE_PASSWORD, len(image) - 1, "9002"),
            (self.server.url("plain", "x.img"), "", "", 0x7fe000 + 257, "9001"),
            # A user without a password: the plain GET, refused with 401.
            (self.server.url("basic", "fw.img"), FILE_USER, "", 4096, "9010"),
        ]
        acs, router = self.run_transfer_chain(
            [download(url, FIRMWARE, f"key-{i}", user, password, file_size=size)
             for i, (url, user, password, size, _) in enumerate(cases)], "DownloadResponse")
        self.assertEqual(self.reported(acs), [(f"key-{i}", c[4]) for i, c in enumerate(cases)])
        texts = [e.soap["fault_struct"]["FaultString"] for e in self.exchanges(acs, "TransferComplete")]
        self.assertEqual(texts[0], "Download failure")
        self.assertEqual(len(self.journal(router, "narv_reboot")), len(cases))
        self.assertEqual(self.journal(router, "narv_flash_image"), [])

    def test_a_download_cut_by_a_power_cut_runs_after_it(self):
        # The ACS got Status 1; the power goes as the end of the session
        # begins the download (right after its attempt is counted, before
        # the task file is written). The start after the cut runs it.
        image = firmware("8.0-after-cut")
        self.server.put("digest", "fw.img", image)
        acs = self.new_acs(
            [Step("Inform", inform_response()),
             Step("empty", download(self.server.url("digest", "fw.img"), FIRMWARE, "cut-1", FILE_USER,
                                    FILE_PASSWORD, file_size=len(image) + 100)),
             Step("DownloadResponse", no_content(close=True))],
            [Step("Inform", inform_response()), Step("TransferComplete", transfer_complete_response()),
             Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.root.env["VEXTA_CUT_AFTER"] = "300110:2"
        proc = router.start()
        proc.wait(timeout=DEADLINE)
        self.assertEqual(proc.returncode, 137, router.log()[-3000:])
        router.proc = None
        self.assertEqual(self.journal(router, "narv_flash_image"), [])
        del router.root.env["VEXTA_CUT_AFTER"]
        router.start()
        boot = acs.wait_for_inform("M Download", DEADLINE)
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        self.assertIn(("M Download", "cut-1"), events(boot))
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "8.0-after-cut")
        self.assertEqual(self.reported(acs), [("cut-1", "0")])

    def test_an_uploads_transfer_complete_survives_the_downloads_reboot(self):
        image = firmware("8.1-both")
        self.server.put("digest", "fw.img", image)
        acs = self.new_acs(
            [Step("Inform", inform_response()),
             Step("empty", upload(self.server.url("digest", "up.py"), "2 Vendor Log File", "up-both", FILE_USER,
                                  FILE_PASSWORD)),
             Step("UploadResponse", download(self.server.url("digest", "fw.img"), FIRMWARE, "dl-both", FILE_USER,
                                             FILE_PASSWORD, file_size=len(image) + 100)),
             Step("DownloadResponse", no_content(close=True))],
            [Step("Inform", inform_response()), Step("TransferComplete", transfer_complete_response()),
             Step("TransferComplete", transfer_complete_response()), Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        self.assertEqual(sorted(self.reported(acs)), [("dl-both", "0"), ("up-both", "0")])
        # Settled: nothing is owed any more, across a restart too.
        self.assertEqual(stored_hex(router, "0x300111"), "")

    def test_web_content_and_configuration_file_go_to_their_writers(self):
        self.server.put("plain", "web.img", make_image("web", "web-42", b"<html>narv</html>\n" * 4))
        self.server.put("plain", "not-web.img", firmware("6.0"))
        ssid = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"
        config = f"#NARVCFG1\n[{ssid.rsplit('.', 1)[0]}.]\nSSID=from-a-download\n".encode()
        self.server.put("plain", "cfg.txt", config)
        downloads = [("web.img", "2 Web Content", "0"), ("not-web.img", "2", "9010"),
                     ("cfg.txt", "3 Vendor Configuration File", "0")]
        acs, router = self.run_transfer_chain(
            [download(self.server.url("plain", name), ftype, f"k-{i}", file_size=4096)
             for i, (name, ftype, _) in enumerate(downloads)], "DownloadResponse")
        self.assertEqual(self.reported(acs), [(f"k-{i}", d[2]) for i, d in enumerate(downloads)])
        self.assertEqual(len(self.journal(router, "narv_write_web")), 1)
        self.assertEqual(len(self.journal(router, "narv_write_config")), 1)
        self.assertEqual(router.state().get("narv.web.version"), "web-42")
        self.assertEqual(router.state().get(ssid), "from-a-download")

    def test_deferred_download_pending_at_start_up_runs_then(self):
        """A restart (here: the agent stopped) after the Download was
        acknowledged: the task file and the stored arguments bring it back."""
        image = firmware("7.0-startup")
        self.server.put("digest", "fw.img", image)
        acs = self.new_acs([Step("Inform", inform_response()), Step("TransferComplete", transfer_complete_response()),
                            Step("empty", no_content(close=True))])
        pending = [("0x300100", "text", "0"), ("0x300101", "text", "at-start"), ("0x300102", "u32", "0"),
                   ("0x300104", "text", FIRMWARE), ("0x300105", "u32", str(len(image))),
                   ("0x300106", "text", FILE_PASSWORD), ("0x300109", "text", self.server.url("digest", "fw.img")),
                   ("0x30010A", "text", FILE_USER)]
        router = self.new_router(acs, extra=pending)
        with open(os.path.join(router.conf, "tasklist_conf.conf"), "wb") as f:
            f.write((1).to_bytes(4, "big") + b"trf_download".ljust(256, b"\0") + bytes(12))
        router.start()
        boot = acs.wait_for_inform("M Download", DEADLINE)
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        self.assertIn(("M Download", "at-start"), events(boot))
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "7.0-startup")
        tc = self.exchanges(acs, "TransferComplete")[0].soap
        self.assertEqual((tc["fields"]["CommandKey"], tc["fault_struct"]["FaultCode"]), ("at-start", "0"))
        self.assertEqual(router.vexta_get("0x300106"), "")

    def test_immediate_download_writes_and_reboots_without_transfer_complete(self):
        image = small_firmware("4.1-now")
        self.assertLess(len(image), 100)
        self.server.put("digest", "now.img", image)
        acs = self.new_acs(
            [Step("Inform", inform_response()),
             Step("empty", download(self.server.url("digest", "now.img"), FIRMWARE, "now-1", FILE_USER,
                                    FILE_PASSWORD, file_size=99, delay_seconds=9)),
             Step("DownloadResponse", no_content(close=True))],
            default_session())
        router = self.new_router(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        answer = self.exchanges(acs, "DownloadResponse")[0].soap["fields"]
        self.assertEqual(answer["Status"], "0")
        self.assertRegex(answer["StartTime"], r"^\d{4}-")
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "4.1-now")
        self.assertNotIn("M Download", [c for c, _ in events(boot)])
        self.assertEqual(self.exchanges(acs, "TransferComplete"), [])
        self.assertEqual(stored_hex(router, "0x300110"), "")

    def test_immediate_download_whose_flash_write_fails_is_answered_with_its_fault(self):
        # Status 0 says "completed and applied": the write comes before the
        # answer, and a write that fails is the answer.
        image = small_firmware("4.2-bad")
        self.server.put("plain", "now.img", image)
        acs = self.new_acs(
            [Step("Inform", inform_response()),
             Step("empty", download(self.server.url("plain", "now.img"), FIRMWARE, "now-2", file_size=99)),
             Step("Fault", no_content(close=True))])
        router = self.new_router(acs)
        # A writer result the fault table lacks.
        self.inject(router, "narv_flash_image=77\n")
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        fault = self.exchanges(acs, "Fault")[0].soap["fault"]
        self.assertEqual((fault["FaultCode"], fault["FaultString"]), ("9002", "Internal error"))
        self.assert_no_new_connection(router, acs)
        self.assertEqual(self.journal(router, "narv_reboot"), [])
        self.assertEqual(stored_hex(router, "0x300110"), "")

    def test_uploads_of_configuration_and_log_reach_the_server_with_basic_and_digest(self):
        cases = [  # (area, file type, key)
            ("basic", "1 Vendor Configuration File", "up-cfg-basic"),
            ("digest", "2 Vendor Log File", "up-log-digest"),
            ("digest", "1 Vendor Configuration File", "up-cfg-digest"),
            ("basic", "2 Vendor Log File", "up-log-basic"),
        ]
        # The operator allows Basic over plain http (it is refused by default).
        acs, router = self.run_transfer_chain(
            [upload(self.server.url(area, "up.py"), ftype, key, FILE_USER, FILE_PASSWORD)
             for area, ftype, key in cases], "UploadResponse",
            router_for=lambda a: self.new_router(a, extra=[(ITEM_ALLOW_BASIC_OVER_HTTP, "u32", "1")]))
        answer = self.exchanges(acs, "UploadResponse")[0].soap["fields"]
        self.assertEqual((answer["Status"], answer["StartTime"], answer["CompleteTime"]), ("1", "", ""))
        self.assertEqual(self.reported(acs), [(key, "0") for _, _, key in cases])
        for i, (_, _, key) in enumerate(cases[:-1]):
            self.assertIn(("7 TRANSFER COMPLETE", key), events(acs.connections[i + 1].exchanges[0]))
        bodies = self.server.uploads()
        self.assertEqual(len(bodies), len(cases))
        self.assertTrue(bodies[0].startswith(b"#NARVCFG1\n"))  # the router's configuration
        # The agent's log: its lines as cpe.log has them.
        self.assertRegex(bodies[1], re.compile(rb"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4},\w+\.c\[", re.M))
        self.assertNotIn(FILE_PASSWORD, router.log())

    def test_upload_refused_by_the_server_reports_its_fault(self):
        acs, _ = self.run_transfer_chain([
            upload(self.server.url("digest", "up.py"), "1 Vendor Configuration File", "bad-pw",
                   FILE_USER, "not-the-password"),
            upload(self.server.url("plain", "up.py"), "1", "short-type"),
            # No credentials for a Basic area: its challenge is not answered.
            upload(self.server.url("basic", "up.py"), "2 Vendor Log File", "basic-challenge"),
            # Basic over plain http is refused unless the operator allows it.
            upload(self.server.url("basic", "up.py"), "2 Vendor Log File", "basic-over-http", FILE_USER, FILE_PASSWORD),
        ], "UploadResponse")
        self.assertEqual(self.reported(acs), [("bad-pw", "9012"), ("short-type", "9003"), ("basic-challenge", "9012"),
                                              ("basic-over-http", "9012")])
        self.assertEqual(self.server.uploads(), [])


def split_status_line(conn, stopping):
    """The rest of the status line follows only when the agent has not given
    up on the first part within 10 s (its close ends the wait at once)."""
    body = small_firmware("5.0-split")
    conn.sendall(b"HTTP/1.1 2")
    conn.settimeout(10)
    try:
        if conn.recv(1) == b"":
            return
    except socket.timeout:
        pass
    conn.sendall(b"00 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def short_body(conn, stopping):
    body = small_firmware("5.0-short")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body[:-5])


def stall_mid_body(conn, stopping):
    body = small_firmware("5.0-stall")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:30])
    stopping.wait(30)


def keeps_the_connection_open(conn, stopping):
    body = small_firmware("5.0-open")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    stopping.wait(30)


def trickle(conn, stopping):
    """A byte every 0.2 s: each read gets something in time, the whole
    body never does (4096 bytes take 819 s, beyond the limit however slowly
    the agent's clock runs under emulation)."""
    body = small_firmware("5.0-trickle").ljust(4096, b"\0")
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
    for b in body:
        if stopping.wait(0.2):
            return
        try:
            conn.sendall(bytes([b]))
        except OSError:
            return


def config_without_length(conn, stopping):
    """A configuration file whose end only the closing connection tells: a
    cut one would read the same."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n#NARVCFG1\n")


def challenging(scheme, body):
    """A file server that asks for credentials: a 401 with a `scheme`
    challenge to a request without Authorization, the file otherwise."""
    def answer(conn, stopping):
        # The request head was read by the server already (MalformedServer
        # keeps the heads); only its Authorization matters.
        if b"\r\nauthorization:" not in answer.heads[-1].lower():
            challenge = (b'Digest realm="files", nonce="n0nce", qop="auth", algorithm=MD5' if scheme == "digest"
                         else b'Basic realm="files"')
            conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
                         b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    answer.heads = []
    return answer


class FileServerCredentials(TransferTestCase):
    """Credentials reach a file server only when it asks for them, and a
    password never crosses plain http in the clear unless the operator says so."""

    def run_downloads(self, servers, router_extra=()):
        steps = [Step("Inform", inform_response())]
        for i, server in enumerate(servers):
            steps.append(Step("empty" if i == 0 else ["DownloadResponse", "Fault"],
                              download(server.url("fw.img"), FIRMWARE, f"c-{i}", "fs-user", "fs-pw", file_size=99)))
        steps.append(Step(["DownloadResponse", "Fault"], no_content(close=True)))
        acs = self.new_acs(steps)
        router = self.new_router(acs, extra=list(router_extra))
        router.root.env["NARV_REBOOT"] = "none"
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        answers = [e for e in acs.connections[0].exchanges[2:] if e.method_name in ("DownloadResponse", "Fault")]
        return router, [a.soap["fault"]["FaultCode"] if a.method_name == "Fault" else "0" for a in answers]

    def serve(self, scheme):
        answer = challenging(scheme, small_firmware("6.0-auth"))
        server = MalformedServer(answer)
        # The heads as they come, for the answer to look at.
        server.requests = answer.heads
        self.addCleanup(server.stop)
        return server

    def test_no_credentials_before_a_challenge_and_basic_only_when_allowed(self):
        # One download per session may be queued: the refused one first.
        basic, digest = self.serve("basic"), self.serve("digest")
        router, results = self.run_downloads([basic, digest])
        self.assertEqual(results, ["9012", "0"])
        for server in (digest, basic):
            self.assertNotIn(b"authorization:", server.requests[0].lower())
        self.assertIn(b"Authorization: Digest ", digest.requests[1])
        self.assertEqual(len(basic.requests), 1)  # the password never went out
        self.assertIn("Basic authentication over plain http refused", router.log())

        allowed = self.serve("basic")
        _, results = self.run_downloads([allowed], router_extra=[(ITEM_ALLOW_BASIC_OVER_HTTP, "u32", "1")])
        self.assertEqual(results, ["0"])
        self.assertNotIn(b"authorization:", allowed.requests[0].lower())
        self.assertIn(b"Authorization: Basic ", allowed.requests[1])


class MalformedAnswers(TransferTestCase):
    def test_a_server_too_slow_for_the_whole_fetch_ends_in_9010(self):
        # Every read gets a byte in time; the fetch as a whole does not end
        # within its limit (a minute and the size at the slowest rate).
        server = MalformedServer(trickle)
        self.addCleanup(server.stop)
        acs, router = self.run_transfer_chain([download(server.url("fw.img"), FIRMWARE, "slow-1", file_size=4096)],
                                              "DownloadResponse")
        self.assertEqual(self.reported(acs), [("slow-1", "9010")])
        # The time limit ended it, long before the body was through.
        self.assertLess(len(server.requests), 2)
        self.assertEqual(self.journal(router, "narv_flash_image"), [])

    def test_a_download_record_that_does_not_check_is_reported_once(self):
        # What a cut in the middle of an old-style record write left: it is
        # reported once as a failed transfer, not read as an outcome.
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("TransferComplete", transfer_complete_response()),
                            Step("empty", no_content(close=True))], default_session())
        router = self.new_router(acs)
        router.vexta_set("0x300110", "--hex", "444c523100000009deadbeef")
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        tc = self.exchanges(acs, "TransferComplete")[0].soap
        self.assertEqual(tc["fault_struct"]["FaultCode"], "9002")
        self.assertEqual(tc["fields"]["StartTime"], "0001-01-01T00:00:00Z")
        self.assert_no_new_connection(router, acs)

    def test_a_complete_body_is_not_waited_beyond(self):
        server = MalformedServer(keeps_the_connection_open)
        self.addCleanup(server.stop)
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("empty", download(server.url("fw.img"), FIRMWARE, "open-1", file_size=99)),
                            Step("DownloadResponse", no_content(close=True))], default_session())
        router = self.new_router(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assertEqual(self.exchanges(acs, "DownloadResponse")[0].soap["fields"]["Status"], "0")
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "5.0-open")

    def test_each_ends_in_its_fault_without_a_flash_write(self):
        # The last two: a server too slow for the whole fetch's time limit,
        # and a configuration file without a length.
        servers = [MalformedServer(a) for a in (split_status_line, short_body, stall_mid_body,
                                                config_without_length)]
        for s in servers:
            self.addCleanup(s.stop)
        urls = [s.url("fw.img") for s in servers] + ["https://127.0.0.1:1/fw.img"]
        types = [FIRMWARE] * 3 + ["3 Vendor Configuration File", FIRMWARE]
        steps = [Step("Inform", inform_response())]
        for i, (url, file_type) in enumerate(zip(urls, types)):
            steps.append(Step("empty" if i == 0 else "Fault", download(url, file_type, f"m-{i}", file_size=99)))
        steps.append(Step("Fault", no_content(close=True)))
        acs = self.new_acs(steps)
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)
        faults = [e.soap["fault"]["FaultCode"] for e in self.exchanges(acs, "Fault")]
        self.assertEqual(faults, ["9010", "9010", "9010", "9010", "9002"])
        self.assertIn("The file server gives no length for a configuration file: refused", router.log())
        self.assertTrue(all(len(s.requests) == 1 for s in servers))
        self.assertEqual(self.journal(router, "narv_flash_image"), [])
        self.assertEqual(self.journal(router, "narv_reboot"), [])



def serve_chunked(body, size, extension=b"", trailers=b"", piece=0, coding=b"chunked", cut=0, stay_open=False,
                  coded=None):
    """body in chunks of `size` (or the bytes `coded` as they are), written
    `piece` bytes at a time (0: at once), the last `cut` bytes left out; the
    connection kept open after it when `stay_open`."""
    def answer(conn, stopping):
        data = coded if coded is not None else chunked(body, size, extension, trailers)
        data = data[:len(data) - cut]
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + b"\r\n\r\n")
        step = piece or len(data)
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
        if stay_open:
            stopping.wait(30)
    return answer


class ChunkedFileServers(TransferTestCase):
    """A file server answering in the chunked coding: what reaches the
    flash writer is the decoded file, and a broken coding fails the
    download before anything is written."""

    def test_decoded_bodies_reach_their_writers(self):
        ssid = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"
        config = f"#NARVCFG1\n[{ssid.rsplit('.', 1)[0]}.]\nSSID=from-chunks\n".encode()
        cases = [  # (what, answer, file type, version the next boot reports)
            ("1-byte chunks written 1000 bytes at a time",
             serve_chunked(firmware("9.1-bytes"), 1, piece=1000), FIRMWARE, "9.1-bytes"),
            ("one large chunk with extensions and trailers, the connection left open",
             serve_chunked(firmware("9.2-large", b"L" * 65536), 1 << 20, extension=b';sig="a;b"',
                           trailers=b"X-Checksum: 0\r\nExpires: never\r\n", stay_open=True), FIRMWARE, "9.2-large"),
            # Its end is the last chunk, not a closing connection.
            ("a configuration file in chunks", serve_chunked(config, 7), "3 Vendor Configuration File", None),
        ]
        servers = [MalformedServer(answer) for _, answer, _, _ in cases]
        for server in servers:
            self.addCleanup(server.stop)
        acs, router = self.run_transfer_chain(
            [download(server.url("f"), ftype, f"ch-{i}", file_size=200000)
             for i, (server, (_, _, ftype, _)) in enumerate(zip(servers, cases))], "DownloadResponse")
        self.assertEqual(self.reported(acs), [(f"ch-{i}", "0") for i in range(len(cases))])
        for i, (what, _, _, version) in enumerate(cases):
            if version:
                boot = acs.connections[i + 1].exchanges[0]
                self.assertEqual(inform_value(boot, SOFTWARE_VERSION), version, what)
        self.assertEqual(len(self.journal(router, "narv_flash_image")), 2)
        self.assertEqual(router.state().get(ssid), "from-chunks")

    def test_broken_codings_fail_without_a_write(self):
        body = small_firmware("9.3-now")
        cases = [  # (what, answer, fault)
            ("a size that is no hex number", serve_chunked(body, 0, coded=b"zz\r\n" + body + b"\r\n0\r\n\r\n"), "9010"),
            ("data longer than its size", serve_chunked(body, 0, coded=b"2\r\nabc\r\n0\r\n\r\n"), "9010"),
            ("the connection ends before the last chunk", serve_chunked(body, 10, cut=5), "9010"),
            ("a size line beyond the line limit",
             serve_chunked(body, 0, coded=b"1;" + b"e" * 5000 + b"\r\nx\r\n0\r\n\r\n"), "9010"),
            ("gzip under the chunks", serve_chunked(body, 10, coding=b"gzip, chunked"), "9010"),
            # The decoded size counts against FileSize, as a plain body's does.
            ("decoded beyond FileSize", serve_chunked(body * 2, 16), "9002"),
        ]
        good = MalformedServer(serve_chunked(body, 1, piece=3))
        servers = [MalformedServer(answer) for _, answer, _ in cases]
        for server in servers + [good]:
            self.addCleanup(server.stop)
        steps = [Step("Inform", inform_response())]
        for i, server in enumerate(servers + [good]):
            steps.append(Step("empty" if i == 0 else "Fault", download(server.url("fw.img"), FIRMWARE, f"b-{i}",
                                                                      file_size=99)))
        steps.append(Step("DownloadResponse", no_content(close=True)))
        acs = self.new_acs(steps, default_session())
        router = self.new_router(acs)
        router.start()
        boot = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assert_no_script_errors(acs)
        faults = [e.soap["fault"]["FaultCode"] for e in self.exchanges(acs, "Fault")]
        self.assertEqual(list(zip([c[0] for c in cases], faults)), [(c[0], c[2]) for c in cases])
        self.assertIn("Unreadable chunked body from the file server (malformed after", router.log())
        self.assertIn("The file server's chunked body ended before its last chunk", router.log())
        # Only the good one, last, was written.
        self.assertEqual(len(self.journal(router, "narv_flash_image")), 1)
        self.assertEqual(inform_value(boot, SOFTWARE_VERSION), "9.3-now")

    @unittest.skipUnless(lighttpd_available(), "lighttpd is not installed (scripts/deps.sh)")
    def test_lighttpd_streams_a_cgi_answer_in_chunks(self):
        server = Lighttpd(FILE_USER, FILE_PASSWORD)
        self.addCleanup(server.stop)
        server.start()
        image = firmware("9.4-cgi", b"C" * 20000)
        server.put("plain", "fw.img", image)
        acs, router = self.run_transfer_chain(
            [download(server.url("plain", "stream.py?fw.img"), FIRMWARE, "cgi-1", file_size=len(image) + 100)],
            "DownloadResponse")
        self.assertEqual(self.reported(acs), [("cgi-1", "0")])
        self.assertEqual(inform_value(acs.connections[1].exchanges[0], SOFTWARE_VERSION), "9.4-cgi")
        # The answer came chunked indeed: the CGI gives no length.
        self.assertIn("Transfer-Encoding: chunked", fetch_head(server.url("plain", "stream.py?fw.img")))


def fetch_head(url):
    """The head of the answer to a plain GET of url, read with our own
    socket (no client library decodes it first)."""
    host, _, rest = url.removeprefix("http://").partition("/")
    name, _, port = host.rpartition(":")
    name = name.strip("[]")
    with socket.create_connection((name, int(port)), timeout=DEADLINE) as s:
        s.sendall(f"GET /{rest} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode(errors="replace")


def digest_files(body):
    """A file server that asks for Digest credentials: to an authorised GET
    it sends `body`, an authorised POST it takes (204). The request heads are
    in answer.heads (the server's own list)."""
    def answer(conn, stopping):
        head = answer.heads[-1]
        if head.startswith(b"POST "):
            # The rest of the body is read before the answer, so that closing
            # does not reset the connection.
            conn.settimeout(0.5)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        if b"\r\nauthorization:" not in head.lower():
            conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="files", nonce="n6", '
                         b'qop="auth", algorithm=MD5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        elif head.startswith(b"POST "):
            conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    answer.heads = []
    return answer


def header(request, name):
    for line in request.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return None


def digest_uri(request):
    m = re.search(r'\buri="([^"]*)"', header(request, b"authorization") or "")
    return m.group(1) if m else None


class Ipv6FileServers(TransferTestCase):
    """File servers on ::1, by address and by a name that has an IPv6
    address only: connected over IPv6, the Host header as a URL writes the
    host (an address in brackets), the digest uri the request's path."""

    def setUp(self):
        if not ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback (::1)")

    def serve(self, body):
        answer = digest_files(body)
        server = MalformedServer(answer, host="::1")
        server.requests = answer.heads
        self.addCleanup(server.stop)
        return server

    def check_requests(self, server, host_field):
        self.assertTrue(server.requests)
        self.assertEqual(set(server.peers), {"::1"})
        for request in server.requests:
            self.assertEqual(header(request, b"host"), host_field, request)
        authorised = [r for r in server.requests if header(r, b"authorization")]
        self.assertTrue(authorised)
        for request in authorised:
            self.assertEqual(digest_uri(request), request.split(b" ")[1].decode())

    def test_download_and_upload_on_the_ipv6_loopback(self):
        image = firmware("9.5-v6")
        server = self.serve(image)
        self.assertTrue(server.url("fw.img").startswith("http://[::1]:"))
        acs, router = self.run_transfer_chain([
            upload(server.url("up"), "2 Vendor Log File", "v6-up", FILE_USER, FILE_PASSWORD),
            download(server.url("fw.img"), FIRMWARE, "v6-dl", FILE_USER, FILE_PASSWORD, file_size=4096),
        ], ["UploadResponse", "DownloadResponse"])
        self.assertEqual(self.reported(acs), [("v6-up", "0"), ("v6-dl", "0")])
        self.assertEqual(inform_value(acs.connections[2].exchanges[0], SOFTWARE_VERSION), "9.5-v6")
        self.check_requests(server, "[::1]")
        self.assertEqual([r.split(b" ")[0] for r in server.requests], [b"POST", b"POST", b"GET", b"GET"])

    @unittest.skipUnless(lighttpd_available(), "lighttpd is not installed (scripts/deps.sh)")
    def test_lighttpd_on_the_ipv6_loopback_checks_the_digest(self):
        server = Lighttpd(FILE_USER, FILE_PASSWORD, host="::1")
        self.addCleanup(server.stop)
        server.start()
        image = firmware("9.6-v6", b"6" * 8000)
        server.put("digest", "fw.img", image)
        server.put("plain", "fw.img", firmware("9.7-v6-chunks", b"7" * 8000))
        acs, _ = self.run_transfer_chain([
            upload(server.url("digest", "up.py"), "1 Vendor Configuration File", "l6-up", FILE_USER, FILE_PASSWORD),
            download(server.url("digest", "fw.img"), FIRMWARE, "l6-dl", FILE_USER, FILE_PASSWORD, file_size=20000),
            download(server.url("plain", "stream.py?fw.img"), FIRMWARE, "l6-chunks", file_size=20000),
        ], ["UploadResponse", "DownloadResponse"])
        self.assertEqual(self.reported(acs), [("l6-up", "0"), ("l6-dl", "0"), ("l6-chunks", "0")])
        self.assertEqual(inform_value(acs.connections[2].exchanges[0], SOFTWARE_VERSION), "9.6-v6")
        self.assertEqual(inform_value(acs.connections[3].exchanges[0], SOFTWARE_VERSION), "9.7-v6-chunks")
        self.assertEqual(len(server.uploads()), 1)

    def test_a_name_with_an_ipv6_address_only(self):
        """The agent runs with a hosts file of its own (a private mount
        namespace) where the name has ::1 alone."""
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs unshare and root for a private mount namespace with its own hosts file")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        server = self.serve(firmware("9.8-name6"))
        url = f"http://files6.cpe-test:{server.port}/"

        def router_for(acs):
            router = self.new_router(acs)
            hosts = router.root.file("hosts")
            with open(hosts, "w") as f:
                f.write("::1 files6.cpe-test\n")
            start = router.start
            router.start = lambda: start(prefix=["unshare", "-m", "sh", "-c",
                                                 'mount --bind "$0" /etc/hosts && exec "$@"', hosts])
            return router

        acs, _ = self.run_transfer_chain([
            upload(url + "up", "2 Vendor Log File", "n6-up", FILE_USER, FILE_PASSWORD),
            download(url + "fw.img", FIRMWARE, "n6-dl", FILE_USER, FILE_PASSWORD, file_size=4096),
        ], ["UploadResponse", "DownloadResponse"], router_for=router_for)
        self.assertEqual(self.reported(acs), [("n6-up", "0"), ("n6-dl", "0")])
        self.check_requests(server, "files6.cpe-test")


if __name__ == "__main__":
    unittest.main()
