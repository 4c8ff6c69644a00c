"""Whole CWMP sessions of the real agent on the simulated router against the
test ACS: the first session after a device boot, what a restart reports,
periodic Informs and a changed WAN address, and the ways a session ends
normally. Everything is checked on the bytes that reached the ACS."""

import datetime
import re
import secrets
import unittest

from session_support import (ACS_PASSWORD, ACS_USER, ITEM_ACS_URL, ITEM_CR_PORT, ITEM_KNOWN_WAN_ADDRESS,
                             ITEM_PERIODIC_ENABLE, ITEM_PERIODIC_INTERVAL, ITEM_WAN_ADDRESS, ITEM_WAN_STATUS,
                             DEADLINE, RETRY_SCHEDULED, SESSION_END, SessionTestCase)
from test_acs import AuthConfig, Step, default_session, inform_response, no_content

FIXED_NAMES = [
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.Description",
    "InternetGatewayDevice.DeviceInfo.Customerid",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
]
WAN_ADDRESS_NAME = re.compile(
    r"^(InternetGatewayDevice\.WANDevice\.\d+\.WANConnectionDevice\.\d+\.WAN(IP|PPP)Connection\.\d+\.)"
    r"ExternalIPAddress$")


def plain_session(last=None):
    """Inform -> InformResponse, empty POST -> 204, second empty POST -> `last`."""
    return [Step("Inform", inform_response()),
            Step("empty", no_content()),
            Step("empty", last or no_content())]


class FirstSession(SessionTestCase):
    def test_boot_session_reports_the_router_and_ends_without_retry(self):
        identity = {"NARV_MANUFACTURER": "Itest Works", "NARV_OUI": "0A1B2C",
                    "NARV_PRODUCT_CLASS": "IT-GW", "NARV_SERIAL": "SN-IT-" + secrets.token_hex(4).upper()}
        acs = self.new_acs(plain_session())
        router = self.new_router(acs, identity=identity, extra=[(ITEM_CR_PORT, "u32", "30005")])
        # Times are sent in UTC whatever the router's time zone (a POSIX
        # zone: no zone database needed).
        router.root.env["TZ"] = "IST-5:30"
        started = datetime.datetime.now(datetime.timezone.utc)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        self.assertEqual(conn.end_reason, "peer closed")  # the agent closed after the last 204

        inform, empty1, empty2 = conn.exchanges
        soap = inform.soap
        self.assertEqual(soap["method"], "Inform")
        self.assertEqual(soap["id"], "inform")
        self.assertEqual([(e["code"], e["command_key"] or "") for e in soap["events"]],
                         [("0 BOOTSTRAP", ""), ("1 BOOT", "")])
        self.assertEqual(soap["event_array_type"], "cwmp:EventStruct[2]")
        self.assertEqual(soap["MaxEnvelopes"], "1")
        self.assertEqual(soap["RetryCount"], "0")
        self.assertRegex(soap["CurrentTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        sent = datetime.datetime.strptime(soap["CurrentTime"][:19], "%Y-%m-%dT%H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        # Within minutes of UTC (the local time would be 5 h 30 min ahead).
        self.assertLess(abs((sent - started).total_seconds()), 600, soap["CurrentTime"])

        # The identity and the nine parameters are the router's own values.
        state = router.state()
        self.assertEqual(soap["device_id"], {
            "Manufacturer": identity["NARV_MANUFACTURER"], "OUI": identity["NARV_OUI"],
            "ProductClass": identity["NARV_PRODUCT_CLASS"], "SerialNumber": identity["NARV_SERIAL"]})
        self.assertEqual(state["InternetGatewayDevice.DeviceInfo.SerialNumber"], identity["NARV_SERIAL"])
        params = soap["parameters"]
        self.assertEqual(soap["parameter_array_type"], "cwmp:ParameterValueStruct[9]")
        self.assertEqual([p["name"] for p in params[:8]], FIXED_NAMES)
        wan_name = params[8]["name"]
        match = WAN_ADDRESS_NAME.match(wan_name)
        self.assertTrue(match, wan_name)
        self.assertEqual(state.get(match.group(1) + "ConnectionStatus"), "Connected")
        wan_address = state[wan_name]
        expected = {name: state[name] for name in FIXED_NAMES if name in state}
        expected["InternetGatewayDevice.ManagementServer.ConnectionRequestURL"] = \
            f"http://{wan_address}:30005/0"
        expected[wan_name] = wan_address
        self.assertEqual({p["name"]: p["value"] or "" for p in params}, expected)
        self.assertTrue(all(p["type"] == "xsd:string" for p in params), params)

        # The HTTP side: one connection, the Inform, the empty POST with the
        # text/xml form, then the empty POST with its own form.
        for ex in conn.exchanges:
            self.assertEqual(ex.request_line, "POST /acs HTTP/1.1")
            self.assertEqual(ex.header("Host"), f"127.0.0.1:{acs.port}")
            self.assertIsNone(ex.header("Authorization"))
        self.assertEqual(inform.header("Content-Length"), str(len(inform.body)))
        self.assertIn("text/xml", inform.header("Content-Type"))
        self.assertTrue(empty1.is_empty and empty2.is_empty)
        self.assertEqual(empty1.header("Content-Length"), "0")
        self.assertIn("text/xml", empty1.header("Content-Type"))
        self.assertEqual(empty2.header("Content-Length"), "0")
        self.assertEqual([ex.response["status"] for ex in conn.exchanges], [200, 204, 204])

        self.assert_no_new_connection(router, acs)
        self.assert_no_script_errors(acs)
        # TLS is loaded on the first https connection only: an agent talking
        # http never maps the TLS module nor the library behind it.
        tls = {name for name in router.mapped_files()
               if name.startswith(("libcpe_tls", "libssl", "libcrypto"))}
        self.assertEqual(tls, set())

    def test_restart_reports_boot_only_after_a_device_boot(self):
        acs = self.new_acs(default_script=default_session)
        router = self.new_router(acs)
        router.start()
        first = acs.wait_for_inform("1 BOOT", DEADLINE)
        self.assertEqual(first.events, ["0 BOOTSTRAP", "1 BOOT"])
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)

        # A restart has nothing to report by itself: a periodic Inform shows
        # what the agent would say.
        router.stop()
        router.vexta_set(ITEM_PERIODIC_ENABLE, "--u16", "1")
        router.vexta_set(ITEM_PERIODIC_INTERVAL, "--u32", "60")
        since = len(acs.exchanges)
        router.start()
        after_restart = acs.wait_for_inform(None, DEADLINE, since=since)
        self.assertEqual(after_restart.events, ["2 PERIODIC"])

        # A device boot (the boot marker is gone) is reported again, the
        # bootstrap is not.
        router.stop()
        router.device_boot()
        since = len(acs.exchanges)
        router.start()
        after_boot = acs.wait_for_inform(None, DEADLINE, since=since)
        self.assertIn("1 BOOT", after_boot.events)
        self.assertNotIn("0 BOOTSTRAP", after_boot.events)
        self.assert_no_script_errors(acs)

    def test_bootstrap_is_owed_until_an_acs_accepted_it(self):
        # The first start reaches no ACS (nothing listens on the URL): the
        # router has answered "first install" once and will not again.
        unreachable = self.new_acs(default_script=default_session)
        unreachable.stop()
        router = self.new_router(unreachable)
        router.start()
        router.wait_for_log_count(RETRY_SCHEDULED, 1)
        router.stop()

        acs = self.new_acs(default_script=default_session)
        router.vexta_set(ITEM_ACS_URL, "--text", acs.url)
        router.start()
        inform = acs.wait_for_inform(None, DEADLINE)
        self.assertIn("0 BOOTSTRAP", inform.events)
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)

        # Accepted: a later restart owes nothing.
        router.stop()
        router.vexta_set(ITEM_PERIODIC_ENABLE, "--u16", "1")
        router.vexta_set(ITEM_PERIODIC_INTERVAL, "--u32", "60")
        since = len(acs.exchanges)
        router.start()
        after = acs.wait_for_inform(None, DEADLINE, since=since)
        self.assertNotIn("0 BOOTSTRAP", after.events)
        self.assert_no_script_errors(acs)


class PeriodicInform(SessionTestCase):
    def test_periodic_inform_and_a_changed_wan_address(self):
        interval = 40  # agent seconds: 2 s of real time at the default scale
        cases = [("no authentication", None),
                 # Every session starts with a 401: the Inform the ACS
                 # accepts is the one built again, and carries the change.
                 ("the ACS challenges every session", AuthConfig("digest", ACS_USER, ACS_PASSWORD))]
        for what, auth in cases:
            with self.subTest(what):
                acs = self.new_acs(default_script=default_session, auth=auth)
                router = self.new_router(acs, periodic_enable=1, periodic_interval=interval)
                router.start()
                boot = acs.wait_for_inform("1 BOOT", DEADLINE)
                self.assertNotIn("4 VALUE CHANGE", boot.events)
                # (A tick during the boot session may join its Inform built
                # again after the 401; the next session is a plain periodic one.)
                periodic = acs.wait_for(lambda a: next(
                    (ex for ex in a.exchanges if ex.method_name == "Inform" and ex.conn is not boot.conn
                     and "2 PERIODIC" in ex.events), None), DEADLINE, "a periodic Inform of a later session")
                self.assertNotIn("4 VALUE CHANGE", periodic.events)
                self.assertNotIn("1 BOOT", periodic.events)

                # The WAN link comes up with a new address (the address
                # first: a periodic check between the two writes must not see
                # a connected link without it).
                since = len(acs.exchanges)
                router.vexta_set(ITEM_WAN_ADDRESS, "--hex", "0a090807")
                router.vexta_set(ITEM_WAN_STATUS, "--u32", "2")
                changed = acs.wait_for(lambda a: next(
                    (ex for ex in a.exchanges[since:] if ex.method_name == "Inform" and "4 VALUE CHANGE" in ex.events
                     and (auth is None or (ex.auth and ex.auth["ok"]))), None), DEADLINE, "the accepted Inform")
                self.assertEqual(sorted(changed.events), ["2 PERIODIC", "4 VALUE CHANGE"])
                self.assertEqual(changed.response["status"], 200)
                self.assertTrue(WAN_ADDRESS_NAME.match(changed.soap["parameters"][8]["name"]))
                self.assertEqual(router.vexta_get(ITEM_KNOWN_WAN_ADDRESS, "--hex").lower(), "0a090807")

                # Reported once: the next periodic Inform is a plain one again.
                following = acs.wait_for_inform("2 PERIODIC", DEADLINE, since=changed.seq)
                self.assertEqual(following.events, ["2 PERIODIC"])
                for inform in acs.informs():
                    self.assertEqual(inform.soap["RetryCount"], "0")
                self.assert_no_script_errors(acs)
                router.stop()


class NormalEnd(SessionTestCase):
    def test_the_acs_closing_after_its_last_204_is_a_normal_end(self):
        cases = [
            # The final 204 says "connection: close" and the ACS closes.
            ("after the second empty POST", plain_session(last=no_content(close=True)), 3),
            # Already the 204 to the first empty POST closes: no second one.
            ("after the first empty POST", [Step("Inform", inform_response()),
                                            Step("empty", no_content(close=True))], 2),
            # A 204 without "connection: close", and the close a moment
            # later: the agent's second empty POST meets the end of the
            # connection, which ends the session normally too (the ACS
            # drains that POST unrecorded while it closes).
            ("a moment after the 204 to the first empty POST",
             [Step("Inform", inform_response()),
              Step("empty", no_content(close=True, close_header=False, close_delay=0.5))], 2),
        ]
        for what, script, requests in cases:
            with self.subTest(what):
                acs = self.new_acs(script)
                router = self.new_router(acs)
                router.start()
                conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
                router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
                self.assertEqual(len(conn.exchanges), requests)
                self.assertTrue(all(ex.is_empty for ex in conn.exchanges[1:]))
                self.assert_no_new_connection(router, acs)
                self.assert_no_script_errors(acs)
                router.stop()


if __name__ == "__main__":
    unittest.main()
