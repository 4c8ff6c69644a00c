"""Authentication and cookies in whole sessions of the real agent: the 401
answered on the same connection (the ACS checks the digest with its own
computation), wrong credentials (an ACS that closes, one that challenges for
ever), cookies sent back, and no secret in the agent's log."""

import unittest

from session_support import ACS_PASSWORD, ACS_USER, DEADLINE, RETRY_SCHEDULED, SESSION_END, SessionTestCase
from test_acs import AuthConfig, Step, challenge, default_session, inform_response, no_content


def authorized_exchanges(acs):
    return [ex for ex in acs.exchanges if ex.header("Authorization") is not None]


class Authentication(SessionTestCase):
    def test_challenge_is_answered_on_the_same_connection(self):
        cases = [
            ("digest qop=auth", AuthConfig("digest", ACS_USER, ACS_PASSWORD)),
            ("digest without qop, with opaque",
             AuthConfig("digest", ACS_USER, ACS_PASSWORD, qop=None, opaque="0p4qu3-v4lu3")),
            ("basic", AuthConfig("basic", ACS_USER, ACS_PASSWORD)),
            # Only auth-int offered: the answer covers each request's body
            # (the Inform, then the empty bodies of both empty POSTs).
            ("digest qop=auth-int only", AuthConfig("digest", ACS_USER, ACS_PASSWORD, qop="auth-int")),
        ]
        for what, auth in cases:
            with self.subTest(what):
                acs = self.new_acs(default_script=default_session, auth=auth)
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)

                first, *rest = conn.exchanges
                self.assertEqual(first.method_name, "Inform")
                self.assertIsNone(first.header("Authorization"))
                self.assertEqual(first.response["status"], 401)
                # The Inform again, then both empty POSTs, all authenticated.
                self.assertEqual([ex.method_name for ex in rest], ["Inform", "empty", "empty"])
                for ex in rest:
                    self.assertTrue(ex.auth and ex.auth["ok"], ex.auth)
                    self.assertEqual(ex.auth["scheme"], auth.scheme)
                if auth.scheme == "digest":
                    # The nonce count goes with qop only.
                    self.assertEqual([ex.auth["nc"] for ex in rest],
                                     ["00000001", "00000002", "00000003"] if auth.qop else [None] * 3)
                    fields = rest[0].auth["fields"]
                    self.assertEqual(fields["uri"], "/acs")
                    self.assertEqual(fields["algorithm"], "MD5")
                    self.assertEqual([ex.auth["fields"].get("qop") for ex in rest], [auth.qop] * 3)
                    if auth.opaque:
                        self.assertEqual(fields["opaque"], auth.opaque)
                self.assertEqual(len(acs.connections), 1)
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                self.assert_clean_log(router, acs)
                router.stop()

    def test_wrong_credentials_are_challenged_until_the_acs_closes_then_retried(self):
        auth = AuthConfig("digest", ACS_USER, "not-the-agents-password", max_failures=3)

        def give_in(ex):
            # When the ACS gives up on the connection it starts taking the
            # agent's password, before the agent can come back.
            if ex.response and ex.response.get("status") == 401 and ex.response.get("closed"):
                auth.password = ACS_PASSWORD
        acs = self.new_acs(default_script=default_session, auth=auth, on_exchange=give_in)
        router = self.new_router(acs)
        router.start()
        failed, = acs.wait_for_sessions(1, DEADLINE)
        # Every challenge is answered with a new Inform on the same connection
        # until the ACS gives up.
        self.assertEqual([ex.method_name for ex in failed.exchanges], ["Inform"] * 3)
        self.assertEqual([ex.response["status"] for ex in failed.exchanges], [401] * 3)
        answers = failed.exchanges[1:]
        self.assertTrue(all(ex.auth and ex.auth["ok"] is False for ex in answers))
        self.assertTrue(all(ex.auth["reason"] == "wrong response" for ex in answers),
                        [ex.auth["reason"] for ex in answers])
        self.assertEqual([ex.auth["nc"] for ex in answers], ["00000001", "00000001"])  # one per challenge

        # The closed connection ends in a retry, which goes through.
        retry = acs.wait_for(lambda a: len(a.connections) > 1 and a.connections[1].completed
                             and a.connections[1], DEADLINE, "a completed retry session")
        informs = [ex for ex in retry.exchanges if ex.method_name == "Inform"]
        self.assertTrue(informs)
        self.assertTrue(all(ex.soap["RetryCount"] == "1" for ex in informs))
        self.assertTrue(retry.exchanges[-1].auth["ok"])
        self.assertEqual(router.count_in_log("(post_retry): inform_retry = 1,"), 1)
        self.assert_clean_log(router, acs, password=ACS_PASSWORD)
        self.assert_clean_log(router, acs, password="not-the-agents-password")


    def test_an_acs_that_never_accepts_gets_three_informs_per_session(self):
        # Wrong credentials and an ACS that keeps the connection open: the
        # agent stops after three challenges in a row, as if the ACS had
        # closed, and retries with the normal back-off.
        auth = AuthConfig("digest", ACS_USER, "not-the-agents-password", max_failures=1000)
        acs = self.new_acs(default_script=default_session, auth=auth)
        router = self.new_router(acs)
        router.start()
        first, second = acs.wait_for_sessions(2, DEADLINE)
        for conn in (first, second):
            self.assertEqual([ex.method_name for ex in conn.exchanges], ["Inform"] * 3)
            self.assertEqual([ex.response["status"] for ex in conn.exchanges], [401] * 3)
            self.assertFalse(any(ex.response["closed"] for ex in conn.exchanges))
            self.assertEqual(conn.end_reason, "peer closed")  # the agent closed
        self.assertEqual(second.exchanges[0].soap["RetryCount"], "1")
        router.stop()
        log = router.log()
        failed = log.count("Authentication with the ACS failed: 3 challenges in a row")
        self.assertEqual(failed, log.count(RETRY_SCHEDULED))
        self.assertGreaterEqual(failed, 2)
        self.assertIn("(check_event): retry_interval = 5\n", log)
        self.assert_clean_log(router, acs, password="not-the-agents-password")


class Cookies(SessionTestCase):
    def test_cookies_are_sent_back_for_the_rest_of_the_session(self):
        cases = [
            # As the corpus ACS does it: one cookie without any attribute,
            # which every later request must carry or the ACS answers 400.
            ("set with the InformResponse", None,
             [Step("Inform", inform_response(set_cookies=["session=b6774c0c97d41be9"])),
              Step("empty", no_content()),
              Step("empty", no_content(close=True))],
             {"session": "b6774c0c97d41be9"}),
            # Cookies of a 401 come back with the answer to the challenge and
            # stay, next to the ones set later.
            ("set with the 401", AuthConfig("digest", ACS_USER, ACS_PASSWORD, enforce=False),
             [Step("Inform", challenge("digest", set_cookies=["lb=node-7", "auth_t=Zm9v; Path=/acs"])),
              Step("Inform", inform_response(set_cookies=["session=f347be896a6280cf"])),
              Step("empty", no_content()),
              Step("empty", no_content(close=True))],
             {"lb": "node-7", "auth_t": "Zm9v", "session": "f347be896a6280cf"}),
        ]
        for what, auth, script, final_cookies in cases:
            with self.subTest(what):
                acs = self.new_acs(script, auth=auth, require_cookies=True, default_script=default_session)
                # A periodic Inform opens the next session.
                router = self.new_router(acs, periodic_enable=1, periodic_interval=40)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                self.assertIsNone(conn.exchanges[0].cookies_sent)
                for ex in conn.exchanges[1:]:
                    self.assertTrue(ex.cookie_ok, (ex.seq, ex.cookies_sent, ex.cookies_expected))
                    self.assertEqual(len(ex.headers_named("Cookie")), 1)
                self.assertEqual(conn.exchanges[-1].cookies_sent, final_cookies)
                if auth is not None:
                    self.assertTrue(all(ex.auth["ok"] for ex in conn.exchanges[1:]))

                # They belong to that session: the next one starts without.
                nxt = acs.wait_for_inform("2 PERIODIC", DEADLINE, since=len(conn.exchanges))
                self.assertEqual(nxt.headers_named("Cookie"), [])
                self.assertIsNone(nxt.header("Authorization"))
                self.assert_no_script_errors(acs)
                router.stop()


if __name__ == "__main__":
    unittest.main()
