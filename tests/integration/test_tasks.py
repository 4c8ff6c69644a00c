"""Deferred tasks of the real agent on the simulated router, driven by the
test ACS: Reboot and FactoryReset (the router restarts the agent process as
a boot does), the diagnostics, ScheduleInform, TransferComplete with the
ACS's retry fault, the task file across a restart and under kill -9, and
the descriptors a restart must not inherit."""

import os
import random
import re
import signal
import time
import unittest

from harness import Root, wait_until
from session_support import DEADLINE, SessionTestCase
from test_acs import (Step, default_session, get_parameter_values, inform_response, no_content, reboot,
                      factory_reset, schedule_inform, set_parameter_values, soap_fault, transfer_complete_response)

IGD = "InternetGatewayDevice."
DIAG_STATE = IGD + "DownloadDiagnostics.DiagnosticsState"
DIAG_URL = IGD + "DownloadDiagnostics.DownloadURL"
LAN_ADDRESS = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"
SSID = IGD + "LANDevice.1.WLANConfiguration.1.SSID"
KINDS = ("trf_upload", "trf_download", "dev_diagnostic", "factory_reset", "dev_reboot")
O_CLOEXEC = 0o2000000
UNFINISHED_OK = "(main): Initialize for unfinished task success\n"


def rpc_session(*rpcs):
    """Inform, then each RPC answering the CPE's previous message, then 204
    with Connection: close."""
    steps = [Step("Inform", inform_response())]
    for i, rpc in enumerate(rpcs):
        steps.append(Step("empty" if i == 0 else "any", rpc))
    steps.append(Step("any", no_content(close=True)))
    return steps


def events(inform):
    return [(e["code"], e["command_key"] or "") for e in inform.soap["events"]]


def task_file(kinds):
    """The task file's bytes for tasks of these kinds."""
    if not kinds:
        return b""
    out = len(kinds).to_bytes(4, "big")
    for k in kinds:
        out += k.encode().ljust(256, b"\0") + bytes(12)
    return out


def attri_record(name, noti, access="Subscriber"):
    return name.encode().ljust(260, b"\0") + noti.to_bytes(4, "big", signed=True) + access.encode().ljust(68, b"\0")


def descriptors(pid):
    """(fd, target, flags) of every descriptor above 2 of a process."""
    out = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = int(re.search(r"flags:\s*([0-7]+)", f.read()).group(1), 8)
        except (FileNotFoundError, ProcessLookupError):
            continue  # closed meanwhile
        out.append((fd, target, flags))
    return out


class TaskTestCase(SessionTestCase):
    def journal(self, router):
        path = router.root.file("var", "lib", "narv", "journal")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return [line.split()[0] for line in f if line.strip()]

    def calls(self, router, *names):
        return [c for c in self.journal(router) if c in names]

    def task_file_bytes(self, router):
        path = os.path.join(router.conf, "tasklist_conf.conf")
        with open(path, "rb") as f:
            return f.read()

    def wait_for_exit(self, router, status):
        """The agent ended by itself (a reboot with NARV_REBOOT=exit); the
        test plays the supervisor and may start it again."""
        proc = router.proc
        try:
            proc.wait(timeout=DEADLINE)
        except Exception:
            self.fail("the agent did not end\n" + router.log()[-4000:])
        self.assertEqual(proc.returncode, status, router.log()[-4000:])
        router.proc = None


class RebootAndFactoryReset(TaskTestCase):
    def test_reboot_restarts_the_agent_which_reports_boot_and_the_key(self):
        # The key keeps 32 characters, three bytes each here (cut by bytes it
        # would come back as 10 characters).
        key = "r\u20ac" * 20
        acs = self.new_acs(rpc_session(set_parameter_values([(SSID, "kept-over-reboot", "xsd:string")], "pk"),
                                       reboot(key)))
        router = self.new_router(acs)
        proc = router.start()
        first = acs.wait_for_inform(None, DEADLINE)
        self.assertEqual(events(first), [("0 BOOTSTRAP", ""), ("1 BOOT", "")])
        before = descriptors(proc.pid)

        boot = acs.wait_for_inform("M Reboot", DEADLINE, since=1)
        self.assertEqual(sorted(events(boot)), [("1 BOOT", ""), ("M Reboot", key[:32])])
        conn1 = acs.connections[0]
        self.assertEqual([e.method_name for e in conn1.exchanges],
                         ["Inform", "empty", "SetParameterValuesResponse", "RebootResponse"])
        # The same process started again, as a boot: nothing but the
        # standard descriptors crossed the restart.
        self.assertIsNone(proc.poll())
        self.assertEqual(self.calls(router, "narv_reboot"), ["narv_reboot"])
        self.assertEqual(router.state()[SSID], "kept-over-reboot")
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        after = descriptors(proc.pid)
        for fd, target, flags in before + after:
            self.assertTrue(flags & O_CLOEXEC, f"descriptor {fd} ({target}) would be inherited by a restart")
        # Reported once: the pending flag is cleared.
        self.assertEqual(router.agent_conf()[12], "0")
        self.assertEqual(router.vexta_get("0x300051", "--u32"), "0")

    def test_factory_reset_returns_the_values_and_leads_to_bootstrap(self):
        acs = self.new_acs(rpc_session(set_parameter_values([(SSID, "before-reset", "xsd:string")], "pk"),
                                       factory_reset()))
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        boot = acs.wait_for_inform("0 BOOTSTRAP", DEADLINE, since=1)
        self.assertEqual(sorted(events(boot)), [("0 BOOTSTRAP", ""), ("1 BOOT", "")])
        self.assertEqual(self.calls(router, "narv_factory_reset", "narv_reboot"),
                         ["narv_factory_reset", "narv_reboot"])
        self.assertEqual(router.state()[SSID], "Tolvaneer")
        # The flag is cleared once an ACS accepted the Inform that reported it.
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        wait_until(lambda: router.root.read("conf", "fr.conf")[:1] == b"0", DEADLINE, "fr.conf cleared")
        self.assertEqual(router.vexta_get("0x300002", "--u32"), "0")

    def test_the_task_file_keeps_the_order_across_a_restart(self):
        acs = self.new_acs(rpc_session(factory_reset(),
                                       set_parameter_values([(DIAG_STATE, "Requested", "xsd:string"),
                                                             (DIAG_URL, "http://files.example/1M", "xsd:string")],
                                                            "d"),
                                       reboot("after-reset")))
        router = self.new_router(acs)
        router.root.env["NARV_REBOOT"] = "exit"
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        # The factory reset ran first and wrote what was queued behind it.
        self.wait_for_exit(router, 75)
        self.assertEqual(self.task_file_bytes(router), task_file(["dev_diagnostic", "dev_reboot"]))

        router.start()
        boot = acs.wait_for_inform("0 BOOTSTRAP", DEADLINE, since=1)
        self.assertEqual(sorted(events(boot)), [("0 BOOTSTRAP", ""), ("1 BOOT", ""),
                                                ("8 DIAGNOSTICS COMPLETE", ""), ("M Reboot", "after-reset")])
        # The diagnostic ran at start-up; the reboot had happened already.
        self.assertEqual(self.calls(router, "narv_factory_reset", "narv_reboot", "narv_diagnostic"),
                         ["narv_factory_reset", "narv_reboot", "narv_diagnostic"])
        self.assertEqual(self.task_file_bytes(router), b"")


class AcknowledgedTasksAreNeverDropped(TaskTestCase):
    CASES = {
        "Reboot": (lambda: reboot("ack-key"), "RebootResponse",
                   [("1 BOOT", ""), ("M Reboot", "ack-key")], ["narv_reboot"]),
        "FactoryReset": (lambda: factory_reset(), "FactoryResetResponse",
                         [("0 BOOTSTRAP", ""), ("1 BOOT", "")], ["narv_factory_reset", "narv_reboot"]),
        "a write that needs a reboot": (
            lambda: set_parameter_values([(LAN_ADDRESS, "192.168.1.7", "xsd:string")], "w"),
            "SetParameterValuesResponse", [("1 BOOT", "")], ["narv_reboot"]),
    }

    def test_when_a_diagnostic_ends_the_same_session(self):
        for name, (rpc, _, boot_events, calls) in self.CASES.items():
            with self.subTest(name):
                diag = set_parameter_values([(DIAG_STATE, "Requested", "xsd:string"),
                                             (DIAG_URL, "http://files.example/1M", "xsd:string")], "d")
                acs = self.new_acs(rpc_session(diag, rpc()),
                                   # The session the diagnostic asks for reads its results.
                                   rpc_session(get_parameter_values([DIAG_STATE, IGD + "DownloadDiagnostics."
                                                                                   "TestBytesReceived"])))
                router = self.new_router(acs)
                router.start()
                diag_session = acs.wait_for_inform("8 DIAGNOSTICS COMPLETE", DEADLINE, since=1)
                self.assertNotIn("1 BOOT", diag_session.events)
                acs.wait_for_sessions(2, DEADLINE, completed=True)
                results = acs.connections[1].exchanges[2]
                self.assertEqual([(p["name"], p["value"]) for p in results.soap["parameters"]],
                                 [(DIAG_STATE, "Completed"), (IGD + "DownloadDiagnostics.TestBytesReceived",
                                                              "1048576")])
                # The task behind the diagnostic ran at the end of that session.
                boot = acs.wait_for_inform("1 BOOT", DEADLINE, since=len(acs.connections[0].exchanges))
                self.assertEqual(sorted(events(boot)), boot_events)
                self.assertEqual(self.calls(router, "narv_diagnostic", "narv_factory_reset", "narv_reboot"),
                                 ["narv_diagnostic"] + calls)

    def test_when_the_attribute_step_fails(self):
        for name, (rpc, _, boot_events, calls) in self.CASES.items():
            with self.subTest(name):
                holder = {}

                def on_exchange(ex, holder=holder):
                    # While the session runs, the attribute file is damaged.
                    if ex.method_name == "Inform" and "router" in holder and not holder.get("done"):
                        holder["done"] = True
                        path = os.path.join(holder["router"].conf, "attri.conf")
                        with open(path + ".new", "wb") as f:
                            f.write((5).to_bytes(4, "big"))  # five records announced, none there
                        os.replace(path + ".new", path)

                acs = self.new_acs(rpc_session(rpc()), on_exchange=on_exchange)
                router = self.new_router(acs)
                holder["router"] = router
                router.root.env["NARV_REBOOT"] = "exit"
                router.start()
                acs.wait_for_sessions(1, DEADLINE, completed=True)
                self.wait_for_exit(router, 75)
                self.assertIn("Can not read the attri config file", router.log())
                self.assertEqual(self.calls(router, "narv_factory_reset", "narv_reboot"), calls)
                # A start-up refuses a damaged attribute file: the operator's
                # repair, then the boot reports what happened.
                with open(os.path.join(router.conf, "attri.conf"), "wb") as f:
                    f.write(bytes(4))
                router.start()
                boot = acs.wait_for_inform("1 BOOT", DEADLINE, since=len(acs.connections[0].exchanges))
                self.assertEqual(sorted(events(boot)), boot_events)


class ScheduleInform(TaskTestCase):
    def test_far_apart_each_key_has_its_own_session(self):
        acs = self.new_acs(rpc_session(schedule_inform(20, "first"), schedule_inform(160, "second")))
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        first = acs.wait_for_inform("M ScheduleInform", DEADLINE, since=1)
        self.assertEqual(events(first), [("3 SCHEDULED", ""), ("M ScheduleInform", "first")])
        second = acs.wait_for_inform("M ScheduleInform", DEADLINE, since=acs.exchanges.index(first) + 1)
        self.assertEqual(events(second), [("3 SCHEDULED", ""), ("M ScheduleInform", "second")])
        answers = acs.connections[0].exchanges[2:4]
        self.assertEqual([a.method_name for a in answers], ["ScheduleInformResponse"] * 2)

    def test_the_same_delay_gives_one_event_with_one_of_the_keys(self):
        acs = self.new_acs(rpc_session(schedule_inform(40, "A"), schedule_inform(40, "B"),
                                       schedule_inform(2147483648, "too-far")))
        router = self.new_router(acs)
        router.start()
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        refused = acs.connections[0].exchanges[4]
        self.assertEqual(refused.method_name, "Fault")
        self.assertEqual(refused.soap["fault"]["FaultCode"], "9003")
        inform = acs.wait_for_inform("M ScheduleInform", DEADLINE, since=1)
        scheduled = [e for e in events(inform) if e[0] == "M ScheduleInform"]
        self.assertEqual(len(scheduled), 1)
        self.assertIn(scheduled[0][1], ("A", "B"))
        self.assertIn(("3 SCHEDULED", ""), events(inform))


class TransferComplete(TaskTestCase):
    OUTCOME = [("0x300100", "text", "1"), ("0x300101", "text", "fw-2024.1"), ("0x300102", "u32", "1700000000"),
               ("0x300103", "u32", "1700000042"), ("0x300104", "u32", "9010"),
               ("0x300105", "text", "Download failure")]

    def owed_session(self, answer):
        """The Inform, the TransferComplete the agent owes instead of its
        empty POST, the ACS's answer, then an empty POST and the end."""
        return [Step("Inform", inform_response()), Step("TransferComplete", answer),
                Step("empty", no_content(close=True))]

    def test_retried_on_8005_up_to_max_try_time_then_dropped(self):
        sessions = [self.owed_session(soap_fault(8005, "Retry request")) for _ in range(4)]
        acs = self.new_acs(*sessions)
        # Periodic Informs give the retries their sessions.
        router = self.new_router(acs, periodic_enable=1, periodic_interval=60, extra=self.OUTCOME)
        router.start()
        acs.wait_for_sessions(5, DEADLINE * 2, completed=True)
        self.assert_no_script_errors(acs)
        first = acs.connections[0].exchanges[0]
        self.assertIn(("M Download", "fw-2024.1"), events(first))
        self.assertIn(("7 TRANSFER COMPLETE", ""), events(first))
        sent = [e for e in acs.exchanges if e.method_name == "TransferComplete"]
        self.assertEqual(len(sent), 4)  # the first try and max_try_time (3) retries
        tc = sent[0].soap
        self.assertEqual(tc["id"], "transfercomplete")
        self.assertEqual(tc["fields"]["CommandKey"], "fw-2024.1")
        self.assertEqual(tc["fault_struct"]["FaultCode"], "9010")
        self.assertEqual(tc["fault_struct"]["FaultString"], "Download failure")
        self.assertEqual(tc["fields"]["StartTime"], "2023-11-14T22:13:20")
        self.assertEqual(tc["fields"]["CompleteTime"], "2023-11-14T22:14:02")
        # Dropped after the last: the fifth session has nothing owed, and the
        # stored outcome is released.
        self.assertEqual([e.method_name for e in acs.connections[4].exchanges[:2]], ["Inform", "empty"])
        self.assertEqual(router.vexta_get("0x300100"), "-1")

    def test_reported_again_after_a_restart_until_answered(self):
        acs = self.new_acs([Step("Inform", inform_response()), Step("TransferComplete", action="close_after_read")],
                           self.owed_session(transfer_complete_response()),
                           default_session())
        router = self.new_router(acs, extra=self.OUTCOME)
        router.start()
        acs.wait_for_sessions(1, DEADLINE)
        router.stop()
        router.start()
        again = acs.wait_for_inform("M Download", DEADLINE, since=len(acs.connections[0].exchanges))
        self.assertIn(("7 TRANSFER COMPLETE", ""), events(again))
        acs.wait_for_sessions(2, DEADLINE, completed=True)
        wait_until(lambda: router.vexta_get("0x300100") == "-1", DEADLINE, "the outcome released")
        # Answered: the next boot owes nothing.
        router.stop()
        router.device_boot()
        router.start()
        later = acs.wait_for_inform(None, DEADLINE, since=sum(len(c.exchanges) for c in acs.connections))
        self.assertNotIn("M Download", later.events)
        acs.wait_for_sessions(3, DEADLINE, completed=True)
        self.assertEqual([e.method_name for e in acs.connections[2].exchanges][:2], ["Inform", "empty"])


class DiagnosticsFiles(TaskTestCase):
    def test_written_with_their_defaults_at_every_start(self):
        acs = self.new_acs()
        router = self.new_router(acs)
        # The simulated router's file system provides the directory itself.
        diag = router.root.file("etc", "Tolvaneer", "diagnostics")
        os.rmdir(diag)
        router.start()
        router.root.wait_for_log("(init_cpe): Initialize udpdiag_info success.\n", DEADLINE)
        router.stop()
        with open(os.path.join(diag, "http_dldiag.info"), "w") as f:
            f.write("Completed\nleft from the last run\n")
        router.start()
        router.wait_for_log_count("(init_cpe): Initialize udpdiag_info success.\n", 2)
        zero = "0000-00-00T00:00:00.000000"

        def lines(name):
            with open(os.path.join(diag, name)) as f:
                return f.read().split("\n")

        self.assertEqual(lines("http_dldiag.info"),
                         ["None", "", "http://www.example.com/", "0", "0", zero, zero, zero, "0", "0", zero, zero, ""])
        self.assertEqual(lines("http_uldiag.info"),
                         ["None", "", "http://192.168.1.10/upload", "0", "0", "4096", zero, zero, zero, "0", zero,
                          zero, ""])
        self.assertEqual(lines("udpechodiag.info"),
                         ["0", "", "1500", "", "0", "1", "0", "0", "0", "0", zero, zero, ""])

    def test_a_missing_directory_stops_the_start(self):
        root = Root()
        self.addCleanup(root.cleanup)
        os.rmdir(root.file("etc", "Tolvaneer", "diagnostics"))
        result = root.run_agent(["-F", root.conf, "-M", "1"])
        self.assertEqual(result.returncode, 255)
        self.assertIn("Set download diagnostics info error", result.stdout.decode())
        self.assertIn("(init_cpe): Initialize dldiag_info failed.\n", root.log())


class TaskFileUnderKill(TaskTestCase):
    def test_a_kill_during_the_rewrite_leaves_a_file_the_next_start_reads(self):
        acs = self.new_acs()
        router = self.new_router(acs)
        router.root.env["NARV_REBOOT"] = "none"
        before = task_file(["dev_reboot", "dev_diagnostic", "factory_reset"])
        after = task_file(["dev_diagnostic", "factory_reset"])
        path = os.path.join(router.conf, "tasklist_conf.conf")

        def seed():
            with open(path + ".seed", "wb") as f:
                f.write(before)
            os.replace(path + ".seed", path)

        # How long a start takes until the start-up walk has rewritten the
        # file; kills are spread over that time and a little beyond.
        seed()
        t0 = time.monotonic()
        router.start()
        router.root.wait_for_log(UNFINISHED_OK, DEADLINE)
        span = time.monotonic() - t0
        router.stop()
        self.assertEqual(self.task_file_bytes(router), after)

        rng = random.Random(11)
        for _ in range(40):
            seed()
            proc = router.start()
            time.sleep(rng.uniform(0, span * 1.3))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            router.proc = None
            content = self.task_file_bytes(router)
            self.assertIn(content, (before, after), "a half-written task file")
        # The next start reads what is there and sweeps what a kill left.
        started = router.count_in_log(UNFINISHED_OK)
        router.start()
        router.wait_for_log_count(UNFINISHED_OK, started + 1)
        self.assertEqual([n for n in os.listdir(router.conf) if n.startswith("tasklist_conf.conf.tmp")], [])
        self.assertNotIn("Initialize for unfinished task failed", router.log())


if __name__ == "__main__":
    unittest.main()
