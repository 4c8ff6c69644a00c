"""Sessions of the real agent against an ACS that misbehaves or steers it:
failed sessions and their retries, an ACS that cannot be reached, an
InformResponse split in pieces or with an odd MaxEnvelopes or cwmp:ID,
answers written in pieces of a few bytes, an unknown method, and redirects."""

import socket
import unittest

from harness import EMULATOR

from session_support import (ACS_PASSWORD, ACS_USER, DEADLINE, ITEM_ACS_URL, RETRY_SCHEDULED, SESSION_END,
                             SessionTestCase)
from test_acs import (AuthConfig, Step, default_session, inform_response, malformed_body, no_content, raw_body,
                      redirect, rpc_raw, set_parameter_values, status_reply)

BOOT_EVENTS = ["0 BOOTSTRAP", "1 BOOT"]


def plain_session(inform_reply=None):
    return [Step("Inform", inform_reply or inform_response()),
            Step("empty", no_content()),
            Step("empty", no_content(close=True))]


class Retry(SessionTestCase):
    scale = 10   # retry waits of 0.5 s and 1.1 s, a silent ACS costs 3 s

    def test_failed_sessions_are_retried_with_growing_waits(self):
        cases = [
            ("silent ACS", lambda: Step("Inform", action="silent")),
            ("connection closed before the answer", lambda: Step("Inform", action="close_after_read")),
            ("500", lambda: Step("Inform", status_reply(500))),
            ("malformed body", lambda: Step("Inform", malformed_body())),
            ("an error page instead of SOAP", lambda: Step("Inform", raw_body(
                "<html><body><h1>Service Unavailable</h1></body></html>", content_type="text/html"))),
        ]
        for what, failure in cases:
            with self.subTest(what):
                acs = self.new_acs([failure()], [failure()], plain_session())
                router = self.new_router(acs)
                router.start()
                acs.wait_for(lambda a: len(a.connections) >= 3 and a.connections[2].completed,
                             DEADLINE, "a successful third session")
                router.wait_for_log_count(SESSION_END, 3, diagnostics=acs.format_transcript)
                conns = acs.connections[:3]
                informs = [c.exchanges[0] for c in conns]
                self.assertEqual([len(c.exchanges) for c in conns[:2]], [1, 1])
                self.assertEqual([i.method_name for i in informs], ["Inform"] * 3)
                self.assertEqual([i.soap["RetryCount"] for i in informs], ["0", "1", "2"])
                for i in informs:
                    self.assertEqual(i.events, BOOT_EVENTS)   # not lost, and no "M RETRY CONNECT"

                # The waits the agent chose, and their order of magnitude seen
                # from the ACS (lower bounds only matter; load makes them longer).
                log = router.log()
                self.assertEqual(log.count("(check_event): retry_interval = 5\n"), 1)
                self.assertEqual(log.count("(check_event): retry_interval = 11\n"), 1)
                for n, wait in ((0, 5), (1, 11)):
                    gap = conns[n + 1].accepted_at - conns[n].closed_at
                    self.assertGreater(gap, 0.5 * self.real(wait), f"wait before retry {n + 1}")
                    self.assertLess(gap, 10 * self.real(wait) + 10, f"wait before retry {n + 1}")

                # The accepted InformResponse ends the retrying.
                self.assert_no_new_connection(router, acs, retries=2)
                self.assert_no_script_errors(acs)
                router.stop()


class UnreachableAcs(SessionTestCase):
    def test_the_log_names_address_port_and_reason(self):
        # A port held by a socket that does not listen: connections are refused.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        # Under user-mode emulation the socket's pending error comes back
        # in the host's numbering (qemu does not translate SO_ERROR), so only
        # a native build can name it.
        refused = "" if EMULATOR else "Connection refused\n"
        cases = [
            ("connection refused", f"http://127.0.0.1:{port}/acs",
             ["(init_socket_http_mode): error\n",
              f"(init_socket_http_mode): Can't connect to 127.0.0.1 port {port}: {refused}"]),
            # A name under .invalid never resolves.
            ("name not found", "http://cpe-test.invalid:7547/acs",
             ["(dev_get_acs_ip_path): gethostname unsuccessfully.\n",
              "(dev_get_acs_ip_path): Can't resolve cpe-test.invalid (port 7547): "]),
        ]
        for what, url, lines in cases:
            with self.subTest(what):
                router = self.new_router()
                router.provision(url)
                router.start()
                router.wait_for_log_count(RETRY_SCHEDULED, 1)
                log = router.log()
                for line in lines:
                    self.assertIn(line, log)
                # The resolver's reason follows the host and port.
                reason = log.split(lines[-1], 1)[1].split("\n", 1)[0]
                self.assertTrue(reason.strip(), "no reason given")
                router.stop()


class InformResponse(SessionTestCase):
    def test_split_inform_response_is_joined(self):
        cases = [
            ("header and half the body, then the rest", ["body/2"]),
            ("header alone, then the body", ["header"]),
            ("cut inside the header, then twice more", [30, "header", "body/2"]),
        ]
        for what, split in cases:
            with self.subTest(what):
                acs = self.new_acs(plain_session(inform_response(split=split, pause=0.3)))
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                self.assertEqual(len(conn.exchanges[0].response["writes"]), len(split) + 1)
                self.assertEqual([ex.method_name for ex in conn.exchanges], ["Inform", "empty", "empty"])
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                router.stop()

    def test_unknown_method_is_answered_with_fault_9000_whatever_max_envelopes_said(self):
        # MaxEnvelopes 0 or none at all counts as 1: the session goes on.
        for max_envelopes in (1, 0, None):
            with self.subTest(max_envelopes=max_envelopes):
                acs = self.new_acs([
                    Step("Inform", inform_response(max_envelopes)),
                    Step("empty", rpc_raw("<cwmp:X_Vendor_Foo><Level>3</Level></cwmp:X_Vendor_Foo>",
                                          cwmp_id="vendor-7")),
                    Step("Fault", no_content()),
                    Step("empty", no_content(close=True))])
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                fault = conn.exchanges[2]
                self.assertEqual(fault.soap["id"], "vendor-7")
                self.assertEqual(fault.soap["fault"], {
                    "faultcode": "Client", "faultstring": "CWMP fault", "FaultCode": "9000",
                    "FaultString": "X_Vendor_Foo Method not supported", "SetParameterValuesFault": []})
                self.assertIn("text/xml", fault.header("Content-Type"))
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                router.stop()

    def test_wrong_cwmp_id_is_rejected_and_the_events_stay(self):
        acs = self.new_acs([Step("Inform", inform_response(cwmp_id="not-the-inform")),
                            Step("empty", no_content(), optional=True)],
                           default_script=default_session)
        # A periodic Inform shows what the agent still has to report. Its
        # first one comes after the start-up events are queued, also when a
        # loaded machine makes the start-up (the WAN instance alignment
        # writes the router's state a dozen times) take seconds.
        router = self.new_router(acs, periodic_enable=1, periodic_interval=100)
        router.start()
        rejected, = acs.wait_for_sessions(1, DEADLINE)
        self.assertEqual([ex.method_name for ex in rejected.exchanges], ["Inform"])  # no empty POST
        self.assertEqual(rejected.end_reason, "peer closed")
        self.assertIn("(process_inform_resp): ID value is error in inform response\n", router.log())

        later = acs.wait_for_inform(None, DEADLINE, since=1)
        self.assertEqual(later.events[:2], BOOT_EVENTS)
        self.assertIn("2 PERIODIC", later.events)
        self.assert_no_script_errors(acs)


class AnswersInPieces(SessionTestCase):
    def test_sessions_complete_when_every_answer_comes_in_small_pieces(self):
        # Slow links, proxies and TLS records cut answers anywhere, the status
        # line included. The challenges come in pieces too.
        for chunk in (1, 5, 12):
            with self.subTest(chunk=chunk):
                acs = self.new_acs(default_script=default_session, chunk=chunk,
                                   auth=AuthConfig("digest", ACS_USER, ACS_PASSWORD))
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                self.assertEqual([ex.method_name for ex in conn.exchanges], ["Inform", "Inform", "empty", "empty"])
                self.assertTrue(all(max(ex.response["writes"]) <= chunk for ex in conn.exchanges))
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                self.assert_clean_log(router, acs)
                router.stop()


class Redirect(SessionTestCase):
    def test_302_moves_the_agent_to_the_new_acs(self):
        target = self.new_acs(default_script=default_session)
        acs = self.new_acs([Step("Inform", redirect(target.url))])
        router = self.new_router(acs)
        router.start()
        inform = target.wait_for_inform(None, DEADLINE)
        self.assertEqual(inform.events, BOOT_EVENTS + ["6 CONNECTION REQUEST"])
        self.assertEqual(inform.soap["RetryCount"], "0")
        target.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        self.assertEqual(len(acs.exchanges), 1)
        # Later sessions, and the agent after a restart, use the new URL.
        self.assertEqual(router.agent_conf()[0], target.url)
        self.assertEqual(router.vexta_get(ITEM_ACS_URL), target.url)
        self.assert_no_new_connection(router, acs, target)
        self.assert_no_script_errors(acs, target)

    def test_307_is_followed_for_this_session_only(self):
        target = self.new_acs(default_script=default_session)
        acs = self.new_acs([Step("Inform", redirect(target.url, status=307))], default_script=default_session)
        router = self.new_router(acs)
        router.start()
        # The same session goes on at the temporary URL: the same events.
        inform = target.wait_for_inform(None, DEADLINE)
        self.assertEqual(inform.events, BOOT_EVENTS)
        self.assertEqual(inform.soap["RetryCount"], "0")
        target.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)
        # Nothing was stored: the next session goes to the configured ACS.
        self.assertEqual(router.agent_conf()[0], acs.url)
        self.assertEqual(router.vexta_get(ITEM_ACS_URL), acs.url)
        router.root.notify("1", check=True)
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assertEqual(len(target.connections), 1)
        self.assertNotIn(RETRY_SCHEDULED, router.log())
        self.assert_no_script_errors(acs, target)

    def test_a_redirect_loop_is_followed_five_times_then_retried(self):
        # An ACS that redirects every Inform to itself.
        acs = self.new_acs()
        acs.set_default(lambda: [Step("Inform", redirect(acs.url))])
        router = self.new_router(acs, scale=50)
        router.start()
        acs.wait_for_sessions(7, DEADLINE)
        informs = [c.exchanges[0].soap for c in acs.connections[:7]]
        # Five redirects followed at once, then the attempt failed: the next
        # session is the retry, after its back-off.
        self.assertEqual([i["RetryCount"] for i in informs], ["0"] * 6 + ["1"], acs.format_transcript())
        self.assertEqual(router.count_in_log("Redirected more than 5 times in one session attempt, not followed"), 1)
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), 1)


class AcsUrlChange(SessionTestCase):
    """A new ACS URL is used from the next session on, with "0 BOOTSTRAP" and
    the credentials then in force, whoever changed it."""

    def check_moved(self, router, old, target):
        target.wait_for_inform("0 BOOTSTRAP", DEADLINE)
        target.wait_for_sessions(1, DEADLINE, completed=True)
        self.assertEqual(router.agent_conf()[0], target.url)
        self.assertEqual(router.vexta_get(ITEM_ACS_URL), target.url)
        self.assert_no_script_errors(old, target)

    def test_the_acs_sets_a_new_url_and_credentials(self):
        target = self.new_acs(auth=AuthConfig("digest", "new-user", "new-password"), default_script=default_session)
        mgmt = "InternetGatewayDevice.ManagementServer."
        acs = self.new_acs([Step("Inform", inform_response()),
                            Step("empty", set_parameter_values([(mgmt + "Username", "new-user"),
                                                                (mgmt + "Password", "new-password"),
                                                                (mgmt + "URL", target.url)], "moved")),
                            Step("SetParameterValuesResponse", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.check_moved(router, acs, target)
        self.assertEqual(len(acs.connections), 1)
        # The new credentials answered the new ACS's challenge.
        self.assertTrue(any(ex.auth and ex.auth["ok"] for ex in target.exchanges if ex.method_name == "Inform"),
                        target.format_transcript())

    def test_the_router_changes_the_url(self):
        target = self.new_acs(default_script=default_session)
        acs = self.new_acs(default_script=default_session)
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        # The router's own software: the store, then its announcement.
        router.vexta_set(ITEM_ACS_URL, "--text", target.url)
        router.root.notify("1", check=True)
        self.check_moved(router, acs, target)
        self.assertEqual(len(acs.connections), 1)


if __name__ == "__main__":
    unittest.main()
