"""The attribute methods and the local notification channel, end to end: the
real agent on the simulated router, the test ACS reading and setting
notifications, cpe_notify and the router's own software reporting changes
over the agent's message queue."""

import errno
import os
import socket
import subprocess
import sys
import time
import unittest

import sysv_queue
from harness import CPE_NOTIFY, PLUGIN_CALL, Root, command, deadline, wait_until
from session_support import DEADLINE, NARV_PLUGIN, SESSION_END, SessionTestCase
from test_acs import (Step, get_parameter_attributes, inform_response, no_content, rpc_raw,
                      set_parameter_attributes, set_parameter_values)

PROVISIONING = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"   # notification 2 by definition
SSID1 = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"  # notification 0 by definition
UPTIME = "InternetGatewayDevice.DeviceInfo.UpTime"  # notification 0, not to be changed
SSID2 = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.SSID"
INTERVAL = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval"

ENVELOPE_OPEN = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope '
                 'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                 'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
                 'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                 'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
                 '<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">{id}</cwmp:ID></SOAP-ENV:Header>'
                 '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">')
ENVELOPE_CLOSE = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n"

# Writes one ManagementServer value through the simulated router in a
# process of its own, as the router's web interface would.
WLAN = "InternetGatewayDevice.LANDevice.1.WLANConfiguration."


def gpa_answer(cwmp_id, structs):
    """The agent's GetParameterAttributesResponse: (name, notification, access list) each."""
    items = "".join(f"<ParameterAttributeStruct><Name>{n}</Name><Notification>{v}</Notification>"
                    f'<AccessList SOAP-ENC:arrayType="xsd:string[1]">'
                    + (f"<string>{a}</string>" if a else "<string/>") + "</AccessList></ParameterAttributeStruct>"
                    for n, v, a in structs)
    return (ENVELOPE_OPEN.format(id=cwmp_id)
            + f'<cwmp:GetParameterAttributesResponse><ParameterList SOAP-ENC:arrayType='
              f'"cwmp:ParameterAttributeStruct[{len(structs)}]">{items}</ParameterList>'
              "</cwmp:GetParameterAttributesResponse>" + ENVELOPE_CLOSE).encode()


def spa_answer(cwmp_id):
    return (ENVELOPE_OPEN.format(id=cwmp_id) + "<cwmp:SetParameterAttributesResponse/>" + ENVELOPE_CLOSE).encode()


def attri_records(root):
    """attri.conf: big-endian count, then 332-byte records (name 260,
    notification 4, access list 68)."""
    data = root.read("conf", "attri.conf")
    count = int.from_bytes(data[:4], "big", signed=True)
    out = []
    for i in range(count):
        rec = data[4 + 332 * i: 4 + 332 * (i + 1)]
        out.append((rec[:260].split(b"\0")[0].decode(), int.from_bytes(rec[260:264], "big", signed=True),
                    rec[264:].split(b"\0")[0].decode()))
    return out


def spa_in_acs_form(name, access_list):
    """An access-list-only SetParameterAttributes as the widely used ACS
    writes it: all five children, the unchanged flag "false" with an empty
    value."""
    return (f'<cwmp:SetParameterAttributes><ParameterList soap-enc:arrayType="cwmp:SetParameterAttributesStruct[1]">'
            f"<SetParameterAttributesStruct><Name>{name}</Name><NotificationChange>false</NotificationChange>"
            f"<Notification></Notification><AccessListChange>true</AccessListChange>"
            f'<AccessList soap-enc:arrayType="xsd:string[1]"><string>{access_list}</string></AccessList>'
            f"</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>")


class NotifyTestCase(SessionTestCase):
    def started_router(self, acs, first_session_steps):
        """A router whose first (boot) session runs the given steps after
        the InformResponse and then ends; returns once the session is over
        and the agent serves its queue."""
        acs.add_session([Step("Inform", inform_response())] + first_session_steps)
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 1, diagnostics=acs.format_transcript)
        router.wait_for_log_count("): listen ok.\n", 1)
        return router

    def notify(self, router, *args):
        r = router.root.notify(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def router_software(self, router, function, op, value, locate=None):
        """Calls a device function of the simulated router in a process of
        its own; the value afterwards (the new instance for an add)."""
        # plugin_call is built for the same processor as the plug-in (and
        # with its sanitizers), so this also works for a cross build.
        env = dict(router.root.env, NARV_AGENT_CONF_DIR=router.conf, ASAN_OPTIONS="detect_leaks=0")
        args = [NARV_PLUGIN, "--value", function, str(op), str(value)]
        if locate:
            args.append(",".join(str(n) for n in locate))
        r = subprocess.run(command(PLUGIN_CALL, *args), env=env, capture_output=True, text=True,
                           timeout=deadline(30))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return int(r.stdout)

    def router_software_writes(self, router, function, value):
        self.router_software(router, function, 1, value)

    def journal(self, router):
        try:
            return router.root.read("var", "lib", "narv", "journal").decode(errors="replace")
        except FileNotFoundError:
            return ""


class Attributes(NotifyTestCase):
    def test_set_and_get_survive_a_restart(self):
        acs = self.new_acs(default_script=lambda: [Step("Inform", inform_response()),
                                                   Step("empty", no_content(close=True))])
        set_steps = [
            Step("empty", set_parameter_attributes([
                {"name": SSID1, "notification": 2, "access_list": ["Subscriber2"]},
                {"name": PROVISIONING, "notification": 0}])),
            Step("SetParameterAttributesResponse", get_parameter_attributes([SSID1, PROVISIONING])),
            Step("GetParameterAttributesResponse", no_content(close=True)),
        ]
        router = self.started_router(acs, set_steps)
        # The agent's answers are its requests that follow the ACS's methods.
        spa, gpa = acs.connections[0].exchanges[2:4]
        self.assertEqual(spa.body, spa_answer(spa.soap["id"]))
        expected = [(SSID1, 2, "Subscriber2"), (PROVISIONING, 0, "Subscriber")]
        self.assertEqual(gpa.body, gpa_answer(gpa.soap["id"], expected))
        # ProvisioningCode's definition says 2: its 0 is kept as a record.
        self.assertEqual(attri_records(router.root), expected)
        # Turning notification on changes no value: no event, no session.
        self.assert_no_new_connection(router, acs)
        # A real change of the value is reported, at once (active).
        self.notify(router, "2", SSID1)
        inform = acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=0)
        self.assertEqual([p["name"] for p in inform.soap["parameters"] if p["name"] == SSID1], [SSID1])
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        router.wait_for_log_count(SESSION_END, 2, diagnostics=acs.format_transcript)

        # The device boots (a session is due) and the ACS asks again.
        router.stop()
        router.device_boot()
        acs.add_session([Step("Inform", inform_response()),
                         Step("empty", get_parameter_attributes([SSID1, PROVISIONING])),
                         Step("GetParameterAttributesResponse", no_content(close=True))])
        router.start()
        acs.wait_for_sessions(3, DEADLINE, completed=True)
        again = acs.connections[2].exchanges[2]
        self.assertEqual(again.body, gpa_answer(again.soap["id"], expected))
        self.assert_no_script_errors(acs)

    def test_access_list_only_change_in_the_real_acs_form_is_applied(self):
        # Also on a parameter whose notification may not change (UpTime): the
        # request asks for no notification.
        acs = self.new_acs()
        router = self.started_router(acs, [
            Step("empty", rpc_raw(spa_in_acs_form(SSID2, "Admin"))),
            Step("SetParameterAttributesResponse", rpc_raw(spa_in_acs_form(UPTIME, "Admin"))),
            Step("SetParameterAttributesResponse", get_parameter_attributes([SSID2, UPTIME])),
            Step("GetParameterAttributesResponse", no_content(close=True)),
        ])
        spa, spa_uptime, gpa = acs.connections[0].exchanges[2:5]
        self.assertEqual(spa.body, spa_answer(spa.soap["id"]))
        self.assertEqual(spa_uptime.body, spa_answer(spa_uptime.soap["id"]))
        expected = [(SSID2, 0, "Admin"), (UPTIME, 0, "Admin")]
        self.assertEqual(gpa.body, gpa_answer(gpa.soap["id"], expected))
        self.assertEqual(attri_records(router.root), expected)
        self.assert_no_script_errors(acs)


class LocalNotifications(NotifyTestCase):
    def test_active_change_starts_a_session_passive_waits_for_the_next(self):
        acs = self.new_acs()
        router = self.started_router(acs, [
            Step("empty", set_parameter_attributes([{"name": SSID1, "notification": 2},
                                                    {"name": SSID2, "notification": 1}])),
            Step("SetParameterAttributesResponse", no_content(close=True)),
        ])
        # The queue is the agent's user's alone.
        queue = sysv_queue.info(sysv_queue.key_of(router.conf + "param.xml"))
        self.assertEqual(queue["perms"], 0o600)

        # Passive: listed for the next Inform, no session of its own.
        self.notify(router, "2", SSID2)
        router.wait_for_log_count("): Invoke process_mq() success\n", 1)
        self.assert_no_new_connection(router, acs)

        # Active: a session at once, carrying both.
        acs.add_session([Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        since = len(acs.exchanges)
        sent = time.monotonic()
        self.notify(router, "2", SSID1)
        inform = acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=since)
        sys.stderr.write(f"\n[active notification to Inform: {time.monotonic() - sent:.3f} s]\n")
        self.assertEqual(inform.events, ["4 VALUE CHANGE"])
        state = router.state()
        values = {p["name"]: p["value"] for p in inform.soap["parameters"]}
        self.assertEqual(values[SSID2], state[SSID2])
        self.assertEqual(values[SSID1], state[SSID1])
        names = [p["name"] for p in inform.soap["parameters"]]
        self.assertEqual(names[-2:], [SSID2, SSID1])  # in order of arrival
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)

    def test_router_software_changes_are_announced_and_applied(self):
        acs = self.new_acs()
        router = self.started_router(acs, [
            Step("empty", set_parameter_attributes([{"name": INTERVAL, "notification": 2}])),
            Step("SetParameterAttributesResponse", no_content(close=True)),
        ])
        acs.add_session([Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        since = len(acs.exchanges)
        self.router_software_writes(router, "igd_ms_PeriodicInformInterval", 120)
        self.assertIn("narv_announce op=- loc=0,0,0,0 result=0 value=5 120\n", self.journal(router))
        inform = acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=since)
        self.assertIn({"name": INTERVAL, "type": "xsd:unsignedInt", "value": "120"}, inform.soap["parameters"])
        self.assertIn("): text = 5 120\n", router.log())

    def test_a_value_the_acs_set_itself_does_not_come_back(self):
        acs = self.new_acs()
        router = self.started_router(acs, [
            Step("empty", set_parameter_attributes([{"name": INTERVAL, "notification": 2}])),
            Step("SetParameterAttributesResponse", set_parameter_values([(INTERVAL, 90, "xsd:unsignedInt")])),
            Step(["SetParameterValuesResponse", "Fault"], no_content(close=True)),
        ])
        answer = acs.connections[0].exchanges[3].soap
        if answer["method"] == "Fault" and answer["fault"].get("FaultCode") == "9000":
            self.skipTest("the agent does not answer SetParameterValues yet")
        self.assertEqual(answer["method"], "SetParameterValuesResponse")
        # The router announced the new interval; the agent took it without
        # reporting it back.
        self.assertIn("narv_announce op=- loc=0,0,0,0 result=0 value=5 90\n", self.journal(router))
        router.wait_for_log_count("text = 5 90\n", 1)
        router.wait_for_log_count(f"{INTERVAL} was set by the ACS in this session, not reported\n", 1)
        # Neither its new attribute nor the echo is reported.
        self.assert_no_new_connection(router, acs)

        # The same setting changed by the router's own software is reported.
        acs.add_session([Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        since = len(acs.exchanges)
        self.router_software_writes(router, "igd_ms_PeriodicInformInterval", 95)
        inform = acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=since)
        self.assertIn({"name": INTERVAL, "type": "xsd:unsignedInt", "value": "95"}, inform.soap["parameters"])

    def test_instances_the_router_reports_appear_and_vanish(self):
        acs = self.new_acs()
        router = self.started_router(acs, [Step("empty", no_content(close=True))])
        number = self.router_software(router, "igd_wlan_obj", 0, 0, locate=(1, 0, 0, 0))
        ssid = f"{WLAN}{number}.SSID"
        self.notify(router, "6", WLAN, str(number))

        def ask(expect):
            acs.add_session([Step("Inform", inform_response()),
                             Step("empty", get_parameter_attributes([ssid])),
                             Step(expect, no_content(close=True))])
            done = len(acs.connections)
            self.notify(router, "2", PROVISIONING)  # active by definition: a session
            conn = acs.wait_for_sessions(done + 1, DEADLINE, completed=True)[done]
            return conn.exchanges[2]

        answer = ask("GetParameterAttributesResponse")
        self.assertEqual(answer.body, gpa_answer(answer.soap["id"], [(ssid, 0, "Subscriber")]))

        self.assertEqual(self.router_software(router, "igd_wlan_obj", 1, number, locate=(1, 0, 0, 0)), number)
        self.notify(router, "7", f"{WLAN}{number}.")
        answer = ask("Fault")
        self.assertEqual(answer.soap["fault"]["FaultCode"], "9005")
        self.assert_no_script_errors(acs)

    def test_a_second_agent_waits_for_the_port_before_it_serves_the_queue(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        acs = self.new_acs()
        router = self.new_router(acs)
        router.root.env["CPE_CLI_PORT"] = str(holder.getsockname()[1])
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count("): Bind sockfd failed.\n", 2)
        refused = router.root.notify("2", PROVISIONING)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("does not exist", refused.stderr)

        holder.close()
        router.wait_for_log_count("): listen ok.\n", 1)
        since = len(acs.exchanges)
        wait_until(lambda: router.root.notify("2", PROVISIONING).returncode == 0, DEADLINE, "the agent's queue")
        inform = acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=since)
        self.assertIn(PROVISIONING, [p["name"] for p in inform.soap["parameters"]])


class SquattedQueue(NotifyTestCase):
    NOBODY = 65534

    def test_a_queue_made_by_another_user_is_not_served(self):
        """Another local user makes the agent's queue before the agent
        starts (its key is predictable) and leaves a command in it: the
        agent removes that queue and serves one of its own, which the other
        user cannot write to."""
        if os.geteuid() != 0:
            self.skipTest("needs root: the squatter is another user (uid 65534) made by setuid")
        acs = self.new_acs()
        router = self.new_router(acs)
        param_xml = router.conf + "param.xml"
        key = sysv_queue.key_of(param_xml)
        self.assertIsNotNone(key)
        self.addCleanup(sysv_queue.remove, param_xml)
        sysv_queue.remove(param_xml)

        def squat():
            qid = sysv_queue.make_queue(key)
            return qid if qid < 0 else sysv_queue.send(qid, "2 " + PROVISIONING)
        self.assertEqual(sysv_queue.as_user(self.NOBODY, squat), 0)
        self.assertEqual((sysv_queue.info(key)["uid"], sysv_queue.info(key)["messages"]), (self.NOBODY, 1))

        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        router.wait_for_log_count("): listen ok.\n", 1)
        wait_until(lambda: (sysv_queue.info(key) or {}).get("uid") == 0, DEADLINE, "the agent's own queue",
                   lambda: str(sysv_queue.info(key)))
        router.wait_for_log_count(f"The message queue belongs to uid {self.NOBODY} (made by uid {self.NOBODY})", 1)
        queue = sysv_queue.info(key)
        self.assertEqual((queue["uid"], queue["cuid"], queue["perms"] & 0o777), (0, 0, 0o600))

        # The squatter's command went with its queue, and it cannot write
        # to the new one.
        def send_again():
            return sysv_queue.send(queue["id"], "1")
        self.assertEqual(sysv_queue.as_user(self.NOBODY, send_again), -errno.EACCES)
        self.assert_no_new_connection(router, acs)
        self.assertEqual([i for i in acs.informs() if "4 VALUE CHANGE" in i.events], [])
        # The agent's own users are served.
        since = len(acs.exchanges)
        self.notify(router, "2", PROVISIONING)
        acs.wait_for_inform("4 VALUE CHANGE", DEADLINE, since=since)


class CpeNotify(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)

    def run_notify(self, *args):
        return subprocess.run(command(CPE_NOTIFY, *args), env=self.root.env, capture_output=True, text=True,
                              timeout=deadline(30))

    def test_help_and_refusals(self):
        helped = self.run_notify("--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("usage: cpe_notify [-F DIR] COMMAND [FIELD...]", helped.stdout)
        cases = [
            (["-F", self.root.conf, "2", PROVISIONING], 1, f"the agent's queue for {self.root.conf} does not exist"),
            (["-F", self.root.file("nowhere") + "/", "1"], 1, "no queue key"),
            (["-F", self.root.conf, "2"], 2, "wrong command"),
            (["-F", self.root.conf, "8", "yes"], 2, "wrong command"),
            (["-F", self.root.conf, "2", "A." * 128], 2, "at most 255 fit in one message"),
            (["-F", self.root.conf], 2, "usage"),
            (["-x", "1"], 2, "unknown option -x"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args[:3]):
                r = self.run_notify(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)

    def test_default_directory_is_the_routers_under_cpe_root(self):
        conf = self.root.file("etc", "Tolvaneer", "conf") + "/"
        os.makedirs(conf)
        with open(conf + "param.xml", "w") as f:
            f.write("definitions\n")
        key = sysv_queue.key_of(conf + "param.xml")
        self.addCleanup(sysv_queue.remove, conf + "param.xml")
        r = self.run_notify("1")
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"the agent's queue for {conf} does not exist", r.stderr)
        # With the queue there, the text arrives with its NUL.
        qid = create_queue(key)
        self.assertEqual(self.run_notify("2", PROVISIONING, PROVISIONING).returncode, 0)
        self.assertEqual(sysv_queue.info(key)["messages"], 1)
        self.assertGreaterEqual(qid, 0)


def create_queue(key):
    libc = sysv_queue._libc
    return libc.msgget(key, 0o1000 | 0o600)  # IPC_CREAT


if __name__ == "__main__":
    unittest.main()
