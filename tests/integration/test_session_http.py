"""Sessions of the real agent with an ACS that speaks HTTP as servers in
service do: answers in the chunked coding, a connection closed in the middle
of a session, answers far beyond the usual buffer, the ACS on IPv6, and
CWMP versions 1.1 to 1.4."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import SOURCE, ipv6_loopback
from session_support import (ACS_PASSWORD, ACS_USER, DEADLINE, NARV_PLUGIN, RETRY_SCHEDULED, SESSION_END,
                             SessionTestCase)
from test_acs import (AuthConfig, Step, challenge, cwmp_namespace, get_parameter_values, inform_response,
                      no_content, raw_response, rpc_raw, transfer_complete_response, upload)

IGD = "InternetGatewayDevice."
SERIAL = "InternetGatewayDevice.DeviceInfo.SerialNumber"
COOKIE = "JSESSIONID=4f1c7a9e0b2d"
ITEM_MAX_MESSAGE = "0x300071"


def end_steps():
    return [Step("empty", no_content()), Step("empty", no_content(close=True))]


def gpv_session(names, answer="GetParameterValuesResponse", **gpv):
    return [Step("Inform", inform_response()), Step("empty", get_parameter_values(names, **gpv)),
            Step(answer, no_content()), Step("empty", no_content(close=True))]



class Chunked(SessionTestCase):
    def test_chunked_answers_are_read_whole(self):
        cases = [
            ("InformResponse in chunks of 1 byte", [Step("Inform", inform_response(chunked=1))] + end_steps()),
            ("InformResponse in one chunk, with extensions and a trailer",
             [Step("Inform", inform_response(chunked=1 << 20, chunk_extension=";name=\"v\"",
                                             trailers=[("X-Checksum", "0")]))] + end_steps()),
            ("GetParameterValues in chunks of 1 byte, written 3 bytes at a time",
             gpv_session([SERIAL], chunked=1, chunk=3)),
            ("GetParameterValues in chunks of 64 KiB", gpv_session([SERIAL], chunked=65536)),
            ("a 401 with a chunked error page, then the InformResponse",
             [Step("Inform", challenge(body=b"<html><body>401</body></html>" * 40, chunked=16,
                                       content_type="text/html")),
              Step("Inform", inform_response(chunked=100))] + end_steps()),
        ]
        for what, script in cases:
            with self.subTest(what):
                acs = self.new_acs(script, auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD, enforce=False))
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                self.assert_no_script_errors(acs)
                for ex in conn.exchanges:
                    if ex.method_name == "GetParameterValuesResponse":
                        self.assertEqual([p["name"] for p in ex.soap["parameters"]], [SERIAL])
                    if ex.auth:
                        self.assertTrue(ex.auth["ok"], ex.auth)
                self.assertEqual(router.count_in_log("Unreadable chunked body"), 0)
                self.assert_no_new_connection(router, acs)
                router.stop()

    def test_a_malformed_chunk_fails_the_session(self):
        bad = ("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
               "zz\r\n<soap-env:Envelope/>\r\n0\r\n\r\n")
        acs = self.new_acs([Step("Inform", raw_response(bad, close=True))],
                           [Step("Inform", inform_response())] + end_steps())
        router = self.new_router(acs)
        router.start()
        acs.wait_for(lambda a: len(a.connections) >= 2 and a.connections[1].completed, DEADLINE,
                     "the retried session")
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        self.assertEqual([c.exchanges[0].soap["RetryCount"] for c in acs.connections[:2]], ["0", "1"])
        self.assertEqual(router.count_in_log("Unreadable chunked body from the ACS (malformed after 0 bytes)"), 1)
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 1)
        router.stop()


class ClosedConnection(SessionTestCase):
    scale = 10   # a retry would come 0.5 s later: too soon to tell from a new connection, so none may come at all

    def test_close_after_get_parameter_values(self):
        """The ACS closes after its GetParameterValues (saying so, or not): the
        answer goes over a new connection at once, with the session's cookie
        and Authorization; no retry."""
        for what, close_header in (("announced", True), ("without a word", False)):
            with self.subTest(what):
                acs = self.new_acs([Step("Inform", inform_response(set_cookies=[COOKIE + "; Path=/"])),
                                    Step("empty", get_parameter_values([SERIAL], close=True,
                                                                       close_header=close_header)),
                                    Step("GetParameterValuesResponse", no_content()),
                                    Step("empty", no_content(close=True))],
                                   auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD), continue_sessions=True)
                router = self.new_router(acs)
                router.start()
                acs.wait_for(lambda a: len(a.connections) >= 2 and a.connections[1].completed, DEADLINE,
                             "the session to end on its second connection")
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                first, second = acs.connections[:2]
                self.assertEqual(second.continued_from, first.id)
                self.assertEqual([e.method_name for e in first.exchanges], ["Inform", "Inform", "empty"])
                self.assertEqual([e.method_name for e in second.exchanges],
                                 ["GetParameterValuesResponse", "empty"])
                answer = second.exchanges[0]
                self.assertEqual(answer.cookies_sent, {"JSESSIONID": "4f1c7a9e0b2d"})
                self.assertTrue(answer.auth and answer.auth["ok"], answer.auth)
                request_id = re.search(r"<cwmp:ID[^>]*>([^<]*)<", first.exchanges[-1].response["raw"]).group(1)
                self.assertEqual(answer.soap["id"], request_id)
                self.assertEqual([p["name"] for p in answer.soap["parameters"]], [SERIAL])
                self.assertLess(second.accepted_at - first.exchanges[-1].response["time"], 1.0)
                self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 0)
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                router.stop()

    def test_challenge_then_close(self):
        """A 401 and a close: within a second the Inform with the Authorization
        for that challenge comes on a new connection, RetryCount unchanged."""
        acs = self.new_acs([Step("Inform", challenge(nonce="fresh-nonce-1", close=True))],
                           [Step("Inform", inform_response())] + end_steps(),
                           auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD, enforce=False))
        router = self.new_router(acs)
        router.start()
        acs.wait_for(lambda a: len(a.connections) >= 2 and a.connections[1].completed, DEADLINE,
                     "the session on the second connection")
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        first, second = acs.connections[:2]
        plain, authorised = first.exchanges[0], second.exchanges[0]
        self.assertIsNone(plain.header("Authorization"))
        self.assertTrue(authorised.auth["ok"], authorised.auth)
        self.assertEqual(authorised.auth["fields"]["nonce"], "fresh-nonce-1")
        self.assertEqual(authorised.auth["nc"], "00000001")
        self.assertEqual(plain.soap["RetryCount"], authorised.soap["RetryCount"])
        self.assertEqual(authorised.soap["RetryCount"], "0")
        self.assertLess(second.accepted_at - plain.response["time"], 1.0)
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 0)
        self.assert_no_new_connection(router, acs)
        router.stop()

    def test_a_new_connection_that_fails_is_a_failed_session(self):
        """Nobody answers on the new connection: the usual retry."""
        acs = self.new_acs([Step("Inform", inform_response(set_cookies=[COOKIE])),
                            Step("empty", get_parameter_values([SERIAL], close=True))],
                           [Step("GetParameterValuesResponse", action="close_after_read")],
                           [Step("Inform", inform_response())] + end_steps())
        router = self.new_router(acs)
        router.start()
        acs.wait_for(lambda a: len(a.connections) >= 3 and a.connections[2].completed, DEADLINE,
                     "the retried session")
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        self.assertEqual(acs.connections[2].exchanges[0].soap["RetryCount"], "1")
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 1)
        router.stop()


class BigAnswers(SessionTestCase):
    """A whole-tree GetParameterValues of models far beyond the usual 320000
    bytes of a message: answered whole, up to the limit of the store item."""

    scale = 1   # the test ACS takes seconds to read an answer of megabytes: the agent waits as long as it would

    def big_router(self, acs, params, **provision):
        model = tempfile.mkdtemp(prefix="cpe_big_")
        self.addCleanup(shutil.rmtree, model, True)
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "narv_model.py"), "--big", str(params),
                        "--out", model], check=True, stdout=subprocess.DEVNULL)
        router = self.new_router(acs, **provision)
        router.root.install_data_model(NARV_PLUGIN, model)
        return router

    def whole_tree(self, params, **provision):
        acs = self.new_acs(gpv_session([IGD], answer=["GetParameterValuesResponse", "Fault"]))
        router = self.big_router(acs, params, **provision)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE * 2, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assert_no_script_errors(acs)
        return router, conn.exchanges[2]

    def test_whole_tree_of_10000_and_50000_parameters(self):
        for params in (10000, 50000):
            with self.subTest(params=params):
                router, answer = self.whole_tree(params)
                self.assertEqual(answer.method_name, "GetParameterValuesResponse")
                names = [p["name"] for p in answer.soap["parameters"]]
                # The model's parameters and those of the instances the
                # router adds to its tables.
                self.assertGreaterEqual(len(names), params)
                self.assertLess(len(names), params + 100)
                self.assertEqual(len(set(names)), len(names))
                self.assertEqual(answer.soap["tree"]["children"][0]["attrs"]["arrayType"],
                                 f"cwmp:ParameterValueStruct[{len(names)}]")
                self.assertGreater(len(answer.body), 320000)
                router.stop()

    def test_beyond_the_configured_limit_the_answer_is_9004(self):
        router, answer = self.whole_tree(10000, extra=[(ITEM_MAX_MESSAGE, "u32", "1000000")])
        self.assertEqual(answer.method_name, "Fault")
        self.assertEqual(answer.soap["fault"]["FaultCode"], "9004")
        router.stop()


class Ipv6(SessionTestCase):
    def setUp(self):
        if not ipv6_loopback():
            self.skipTest("this machine has no IPv6 loopback (::1)")

    def test_acs_on_ipv6_loopback(self):
        acs = self.new_acs([Step("Inform", inform_response()), Step("empty", get_parameter_values([SERIAL])),
                            Step("GetParameterValuesResponse", no_content()), Step("empty", no_content(close=True))],
                           host="::1", auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD))
        self.assertTrue(acs.url.startswith("http://[::1]:"), acs.url)
        router = self.new_router(acs)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assertEqual(conn.peer[0], "::1")
        for ex in conn.exchanges:
            self.assertEqual(ex.header("Host"), f"[::1]:{acs.port}")
        authorised = [ex for ex in conn.exchanges if ex.auth]
        self.assertTrue(authorised)
        for ex in authorised:
            self.assertTrue(ex.auth["ok"], ex.auth)
            self.assertEqual(ex.auth["fields"]["uri"], "/acs")
        self.assert_no_script_errors(acs)
        router.stop()

    def test_acs_name_with_an_ipv6_address_only(self):
        """A name that resolves to ::1 alone: the agent runs with a hosts file
        of its own (a private mount namespace), which names nothing else."""
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs unshare and root for a private mount namespace with its own hosts file")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        acs = self.new_acs([Step("Inform", inform_response())] + end_steps(), host="::1",
                           url_host="acs6.cpe-test")
        router = self.new_router(acs)
        hosts = router.root.file("hosts")
        with open(hosts, "w") as f:
            f.write("::1 acs6.cpe-test\n")
        router.start(prefix=["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts])
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assertEqual(conn.exchanges[0].header("Host"), f"acs6.cpe-test:{acs.port}")
        self.assert_no_script_errors(acs)
        router.stop()

    def test_connection_request_url_of_an_ipv6_wan_address(self):
        acs = self.new_acs([Step("Inform", inform_response()), Step("empty", no_content(close=True))],
                           [Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        router.stop()
        first = acs.exchanges[0].soap["parameters"]
        wan = next(p["name"] for p in first if p["name"].endswith(".ExternalIPAddress"))
        state_file = router.root.file("var", "lib", "narv", "state")
        with open(state_file) as f:
            lines = [ln for ln in f.read().split("\n") if ln and not ln.startswith(wan + "=")]
        with open(state_file, "w") as f:
            f.write("\n".join(lines + [wan + "=2001:db8::7"]) + "\n")
        router.start()
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        second = {p["name"]: p["value"] for p in acs.connections[1].exchanges[0].soap["parameters"]}
        self.assertEqual(second[wan], "2001:db8::7")
        url = second[IGD + "ManagementServer.ConnectionRequestURL"]
        self.assertRegex(url, r"^http://\[2001:db8::7\]:\d+/0$")
        router.stop()


class CwmpVersions(SessionTestCase):
    def test_acs_speaking_cwmp_1_2(self):
        """The Inform goes out in 1.0; everything after the ACS's first message
        speaks the ACS's version; a namespace the agent does not know gets
        fault 9000."""
        v12 = cwmp_namespace(2)
        acs = self.new_acs([Step("Inform", inform_response(cwmp_ns=v12)),
                            Step("empty", get_parameter_values([SERIAL], cwmp_ns=v12)),
                            Step("GetParameterValuesResponse",
                                 rpc_raw("<cwmp:GetRPCMethods/>", cwmp_ns="urn:dslforum-org:cwmp-1-9")),
                            Step("Fault", no_content()),
                            Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assert_no_script_errors(acs)
        inform, _, answer, fault, _ = conn.exchanges
        self.assertEqual(inform.soap["method_ns"], cwmp_namespace(0))
        self.assertEqual(answer.soap["method_ns"], v12)
        self.assertEqual([p["name"] for p in answer.soap["parameters"]], [SERIAL])
        self.assertEqual(fault.soap["fault"]["FaultCode"], "9000")
        self.assertIn(f'xmlns:cwmp="{v12}"', fault.body.decode())
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 0)
        router.stop()

    def test_owed_requests_speak_the_version_of_the_acs(self):
        """The TransferComplete a failed Upload leaves owed goes out in the
        version of the InformResponse before it."""
        v14 = cwmp_namespace(4)
        acs = self.new_acs([Step("Inform", inform_response(cwmp_ns=v14)),
                            Step("empty", upload("http://127.0.0.1:9/upload", command_key="v14", cwmp_ns=v14)),
                            Step("UploadResponse", no_content(close=True))],
                           [Step("Inform", inform_response(cwmp_ns=v14)),
                            Step("TransferComplete", transfer_complete_response(cwmp_ns=v14)),
                            Step("empty", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        self.assert_no_script_errors(acs)
        first, second = acs.connections[:2]
        self.assertEqual(first.exchanges[2].soap["method_ns"], v14)
        self.assertEqual(second.exchanges[0].soap["method_ns"], cwmp_namespace(0))
        transfer = second.exchanges[1]
        self.assertEqual(transfer.soap["method_ns"], v14)
        self.assertEqual(transfer.soap["fields"]["CommandKey"], "v14")
        router.stop()


if __name__ == "__main__":
    unittest.main()
