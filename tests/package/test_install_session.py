"""The installed tree (WORK/tree, from test_install_tree) runs whole
sessions against the test ACS, each agent started the way its unit starts
it: the unit's environment and settings files, the root helper, the
ExecStart command. Nothing is installed into the host and no unit is
started: systemd's part is done by hand in a temporary folder."""

import os
import re
import shutil
import unittest

from pkg_support import TREE, UNITDIR, UnitStart, run, temp_dir
from session_check import assert_runs_from_tree, run_session

STRACE = shutil.which("strace")
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")


def syscall_set(names):
    """System calls of a list of names and @groups (systemd-analyze syscall-filter)."""
    out = set()
    for name in names:
        if not name.startswith("@"):
            out.add(name)
            continue
        text = run([SYSTEMD_ANALYZE, "syscall-filter", "--no-pager", name], check=True).stdout
        members = [w.strip() for w in text.splitlines()[1:] if w.strip() and not w.strip().startswith("#")]
        out |= syscall_set(members)
    return out


def unit_filter(unit):
    """The system calls and address families a unit allows."""
    allowed, denied, families = set(), set(), set()
    for key, value in unit.service:
        if key == "SystemCallFilter":
            if value.startswith("~"):
                denied |= syscall_set(value[1:].split())
            else:
                allowed |= syscall_set(value.split())
        elif key == "RestrictAddressFamilies":
            families |= set(value.split())
    return allowed - denied, families


class InstalledTreeSessions(unittest.TestCase):
    def test_plain_unit_with_options_from_the_defaults_file(self):
        # The defaults file reaches the agent: its options (-M 2 also logs to
        # standard output), the simulated router's identity, and a local
        # listener port other than 1234, which may be taken on a test host.
        settings = [("/etc/default/cpe-agent",
                     'CPE_AGENT_OPTS="-M 2 -S 1024"\nCPE_CLI_PORT=0\nNARV_SERIAL=PKGPLAIN0001\n')]
        unit, inform, mapped = run_session(self, TREE, "cpe-agent.service", "", settings)
        assert_runs_from_tree(self, TREE, unit, inform, mapped, tls=False)
        self.assertEqual(inform.soap["device_id"]["SerialNumber"], "PKGPLAIN0001")
        self.assertTrue(unit.root.endswith("/var/lib/cpe-agent/default"), unit.root)
        self.assertIn("Start Agent main loop", unit.output())

    def test_instance_over_https_with_its_own_settings_file(self):
        # The TLS module is found beside the agent's program in the private
        # directory (bin/cpe_agent is a link to it).
        settings = [("/etc/default/cpe-agent@lab1", "NARV_SERIAL=PKGINST0001\n")]
        unit, inform, mapped = run_session(self, TREE, "cpe-agent@.service", "lab1", settings, https=True)
        assert_runs_from_tree(self, TREE, unit, inform, mapped, tls=True)
        self.assertEqual(inform.soap["device_id"]["SerialNumber"], "PKGINST0001")
        self.assertTrue(unit.root.endswith("/var/lib/cpe-agent/lab1"), unit.root)
        # The unit's own options: the log goes to the file only.
        self.assertNotIn("Start Agent main loop", unit.output())


    @unittest.skipIf(STRACE is None or SYSTEMD_ANALYZE is None,
                     "strace or systemd-analyze is not installed (Debian packages strace, systemd)")
    def test_session_stays_within_the_units_system_call_filter(self):
        # systemd is not run here: the agent's calls are recorded (strace)
        # during an https session and held against the unit's
        # SystemCallFilter= and RestrictAddressFamilies= lines.
        if run([STRACE, "-f", "-qq", "-o", os.devnull, "true"]).returncode != 0:
            self.skipTest("strace cannot trace here (ptrace not permitted)")
        trace = os.path.join(temp_dir(self, "cpe-strace-"), "agent.strace")
        command = UnitStart.command

        def traced(unit, line):
            words = command(unit, line)
            return [STRACE, "-f", "-qq", "-o", trace, *words] if words[0].endswith("/cpe_agent") else words
        UnitStart.command = traced
        self.addCleanup(setattr, UnitStart, "command", command)
        unit, inform, _ = run_session(self, TREE, "cpe-agent@.service", "traced", https=True)
        self.assertEqual(inform.events, ["0 BOOTSTRAP", "1 BOOT"])
        unit.stop()

        allowed, families = unit_filter(UnitStart(TREE, TREE + UNITDIR + "/cpe-agent@.service", "x", "/"))
        with open(trace) as f:
            text = f.read()
        calls = set(re.findall(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)", text, re.M))
        used_families = set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", text))
        self.assertGreater(len(calls), 20, text[:2000])
        self.assertEqual(sorted(calls - allowed), [])
        self.assertEqual(sorted(used_families - families), [])


if __name__ == "__main__":
    unittest.main()
