"""Shared set-up of the session tests: the real cpe_agent with the simulated
router on a temporary root, provisioned for a test ACS, and what a failing
test prints (the ACS transcripts and the tail of cpe.log)."""

import os
import sys
import time
import unittest

from harness import BUILD, SLOWDOWN, SOURCE, Root, deadline, wait_until

sys.path.insert(0, os.path.join(SOURCE, "tools"))

import test_acs  # noqa: E402
from test_acs import ScriptedAcs  # noqa: E402

NARV_PLUGIN = os.path.join(BUILD, "platform", "narv", "libnarv.so")
SHIPPED_DEFINITIONS = os.path.join(SOURCE, "conf")

DEADLINE = deadline(60.0)   # seconds (real) for any one wait; never reached when things work
ACS_USER = "cpe-it-user"
ACS_PASSWORD = "Pw-9f3c1e7d-secret"

# Store items the agent's configuration is rebuilt from at every start.
ITEM_ACS_URL = "0x300005"
ITEM_ACS_USER = "0x300006"
ITEM_ACS_PASSWORD = "0x300007"
ITEM_CR_PORT = "0x300011"
ITEM_CR_USER = "0x300012"
ITEM_CR_PASSWORD = "0x300013"
ITEM_PERIODIC_ENABLE = "0x300020"
ITEM_PERIODIC_INTERVAL = "0x300021"
ITEM_WAN_STATUS = "0x80010007"
ITEM_WAN_ADDRESS = "0x80010002"
ITEM_KNOWN_WAN_ADDRESS = "0x300060"

SESSION_END = "(func_send): comm stop.\n"     # the transport gave the session token back


def agent_scale(scale):
    """The CPE_TIME_SCALE for an agent meant to run `scale` times faster than
    real time: an emulated agent works SLOWDOWN times slower, so its clock
    runs that much slower too and its waits keep their proportion to its work."""
    return max(1.0, scale / SLOWDOWN) if SLOWDOWN > 1 else scale
RETRY_SCHEDULED = "(post_retry): inform_retry = "


class Router:
    """One simulated router: CPE_ROOT with the real plug-in and definition
    files, a provisioned store, and the agent running on it."""

    def __init__(self, scale, identity=None):
        self.scale = scale
        self.root = Root(data_model=False)
        self.root.install_data_model(NARV_PLUGIN, SHIPPED_DEFINITIONS)
        self.root.env["CPE_TIME_SCALE"] = str(scale)
        self.root.env.pop("NARV_REBOOT", None)
        for key, value in (identity or {}).items():
            self.root.env[key] = value
        self.proc = None
        # STUN is on by default and would add error events and sessions of
        # its own; the STUN tests write their own stun.conf.
        self.write_stun_conf(enable=0)

    def write_stun_conf(self, enable=1, server="", port=3478, username="", password="", keep_alive=10,
                        nat=0, address="", unanswered=3, response_wait=2, retry_wait=30, local_port=0):
        """stun.conf, its 14 lines; local_port 0 lets the kernel choose."""
        lines = [address, 10, enable, server, port, username, password, 10, keep_alive, nat, unanswered,
                 response_wait, retry_wait, local_port]
        path = os.path.join(self.conf, "stun.conf")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("".join(f"{v}\n" for v in lines))

    def stun_conf(self):
        """The lines of stun.conf (without the line feeds)."""
        return self.root.read("conf", "stun.conf").decode(errors="replace").split("\n")[:-1]

    @property
    def conf(self):
        return self.root.conf

    def provision(self, acs_url, user=ACS_USER, password=ACS_PASSWORD, periodic_enable=0,
                  periodic_interval=3600, extra=()):
        """Writes the items the agent reads at start-up (vexta seed)."""
        lines = [f"{ITEM_ACS_URL} text {acs_url}",
                 f"{ITEM_ACS_USER} text {user}",
                 f"{ITEM_ACS_PASSWORD} text {password}",
                 f"{ITEM_PERIODIC_ENABLE} u16 {periodic_enable}",
                 f"{ITEM_PERIODIC_INTERVAL} u32 {periodic_interval}"]
        lines += [" ".join(item) for item in extra]
        path = self.root.file("seed.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.root.vexta("seed", path)

    def start(self, log_mode=1, log_size=1000000, prefix=()):
        """By default the log goes to the file only (-M 1) and never rotates
        (-S). With log_mode 2 every line also reaches output(). prefix: a
        command that execs the agent (a namespace of its own, say)."""
        self.proc = self.root.start_agent(["-F", self.conf, "-M", str(log_mode), "-S", str(log_size)], prefix)
        return self.proc

    def stop(self):
        """Stops the agent (the test's own pid); fails when it had died."""
        p = self.proc
        if p is None:
            return
        self.proc = None
        died = p.poll()
        self.root.stop(p)
        problems = sanitizer_reports(self.output())
        if died is not None:
            raise AssertionError(f"the agent ended by itself with status {died}\n{self.output()[-4000:]}")
        if problems:
            raise AssertionError("sanitizer report in the agent's output:\n" + problems)

    def mapped_files(self):
        """Names of the files the running agent has mapped (libraries and
        modules). Under an emulator the emulator maps the guest's files, so
        they show in its maps all the same."""
        with open(f"/proc/{self.proc.pid}/maps") as f:
            return {os.path.basename(line.split(None, 5)[5].strip())
                    for line in f if len(line.split(None, 5)) == 6}

    def device_boot(self):
        """What a power cycle leaves behind: no boot marker."""
        marker = self.root.file("run", "narv", "booted")
        if os.path.exists(marker):
            os.remove(marker)

    def output(self):
        try:
            with open(self.root.file("agent.stdout"), "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        text = self.root.log()
        bak = os.path.join(self.conf, "cpe.log.bak")
        if os.path.exists(bak):
            with open(bak, "r", errors="replace") as f:
                text = f.read() + text
        return text

    def vexta_get(self, item, kind="--text"):
        return self.root.vexta("get", item, kind).stdout.strip()

    def vexta_set(self, item, kind, value):
        self.root.vexta("set", item, kind, value)

    def agent_conf(self):
        return self.root.read("conf", "agent.conf").decode(errors="replace").split("\n")

    def state(self):
        """The simulated router's values: factory defaults overlaid with its
        state file."""
        values = read_path_values(os.path.join(SHIPPED_DEFINITIONS, "narv_defaults.txt"))
        path = self.root.file("var", "lib", "narv", "state")
        if os.path.exists(path):
            values.update(read_path_values(path))
        return values

    def count_in_log(self, text):
        return self.log().count(text)

    def wait_for_log_count(self, text, count, timeout=DEADLINE, diagnostics=lambda: ""):
        return wait_until(lambda: self.count_in_log(text) >= count, timeout,
                          f"{count} x {text!r} in cpe.log",
                          lambda: diagnostics() + "\n--- cpe.log (tail) ---\n" + self.log()[-6000:])

    def cleanup(self):
        try:
            self.stop()
        finally:
            self.root.cleanup()


def read_path_values(path):
    values = {}
    with open(path, "r", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or "=" not in line:
                continue
            name, _, value = line.partition("=")
            values[name] = (value.replace("\\n", "\n").replace("\\r", "\r").replace("\\\\", "\\"))
    return values


def sanitizer_reports(text):
    marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")
    return "\n".join(line for line in text.splitlines() if any(m in line for m in marks))


class SessionTestCase(unittest.TestCase):
    """Base of the session tests. Every ACS and router made here is stopped
    in clean-up; when a test fails, the transcripts of its ACSs and the tail
    of each router's cpe.log are printed."""

    scale = 20           # CPE_TIME_SCALE of the agents
    maxDiff = None

    def run(self, result=None):
        self.scale = agent_scale(type(self).scale)
        self._diagnostics = []
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        out = super().run(result)
        if len(result.failures) + len(result.errors) > before:
            sys.stderr.write(f"\n===== diagnostics of {self.id()} =====\n")
            for text in self._diagnostics:
                sys.stderr.write(text + "\n")
            sys.stderr.flush()
        return out

    # -- making things --------------------------------------------------------

    def new_acs(self, *sessions, **kw):
        acs = ScriptedAcs(sessions=sessions, **kw).start()

        def done():
            acs.stop()
            self._diagnostics.append(acs.format_transcript(verbose=True))
        self.addCleanup(done)
        return acs

    def new_router(self, acs=None, identity=None, scale=None, **provision):
        router = Router(agent_scale(scale) if scale else self.scale, identity)

        def done():
            self._diagnostics.append(f"--- cpe.log of {router.root.path} (tail) ---\n" + router.log()[-8000:]
                                     + "\n--- agent output ---\n" + router.output()[-3000:])
            router.cleanup()
        self.addCleanup(done)
        if acs is not None:
            router.provision(acs.url, **provision)
        return router

    # -- time -----------------------------------------------------------------

    def real(self, agent_seconds, router=None):
        """Real seconds that a wait of the agent lasts."""
        return agent_seconds / (router.scale if router else self.scale)

    def quiet_period(self, router=None):
        """How long to watch for something that must not happen: the agent's
        first retry wait (5 s of its time) three times over, at least 1 s."""
        return max(1.0, self.real(15, router))

    # -- checks ---------------------------------------------------------------

    def assert_no_new_connection(self, router, *acss, retries=0):
        """No further connection reaches any of the ACSs within the quiet
        period, and the agent scheduled no retry beyond `retries`."""
        counts = [len(a.connections) for a in acss]
        time.sleep(self.quiet_period(router))
        for a, n in zip(acss, counts):
            self.assertEqual(len(a.connections), n, f"a further connection reached {a.url}")
        self.assertEqual(router.count_in_log(RETRY_SCHEDULED), retries, "retries the agent scheduled")

    def run_transfer_chain(self, requests, answer, router_for=None):
        """One session per request (a Download or Upload reply), each after
        the first also taking the TransferComplete the previous one owes,
        and a last session for the final TransferComplete; returns the ACS
        and the router (made by router_for, new_router by default) once all
        sessions are done."""
        step, acs_answer = test_acs.Step, test_acs.inform_response
        sessions = []
        for i, request in enumerate(requests):
            steps = [step("Inform", acs_answer())]
            if i:
                steps.append(step("TransferComplete", test_acs.transfer_complete_response()))
            steps += [step("empty", request), step(answer, test_acs.no_content(close=True))]
            sessions.append(steps)
        sessions.append([step("Inform", acs_answer()), step("TransferComplete", test_acs.transfer_complete_response()),
                         step("empty", test_acs.no_content(close=True))])
        acs = self.new_acs(*sessions)
        router = (router_for or self.new_router)(acs)
        router.start()
        acs.wait_for_sessions(len(sessions), DEADLINE * 2, completed=True)
        self.assert_no_script_errors(acs)
        return acs, router

    def reported(self, acs):
        """(CommandKey, FaultCode) of every TransferComplete, in order."""
        return [(e.soap["fields"]["CommandKey"], e.soap["fault_struct"]["FaultCode"])
                for e in acs.exchanges if e.method_name == "TransferComplete"]

    def assert_no_script_errors(self, *acss):
        for a in acss:
            self.assertEqual(a.errors, [], f"the test ACS {a.url} saw deviations")

    def assert_clean_log(self, router, acs, password=ACS_PASSWORD, user=ACS_USER):
        """Neither the password nor anything of the Authorization values that
        reached the ACS (the Basic token, the digest response) is in the log."""
        log = router.log()
        secrets = {password, test_acs.basic_credentials(user, password)}
        for ex in acs.exchanges:
            value = ex.header("Authorization")
            if value is None:
                continue
            secrets.add(value.strip())
            scheme, _, rest = value.strip().partition(" ")
            if scheme.lower() == "basic":
                secrets.add(rest.strip())
            elif ex.auth and ex.auth.get("fields", {}).get("response"):
                secrets.add(ex.auth["fields"]["response"])
        for s in sorted(secrets):
            self.assertNotIn(s, log, "a secret reached cpe.log")
