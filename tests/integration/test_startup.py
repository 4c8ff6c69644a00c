"""Command line and start-up of the real cpe_agent."""

import os
import resource
import signal
import stat
import subprocess
import unittest

from harness import CPE_AGENT, Root, command, deadline

NOT_OPEN = "logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)

    def test_start_up_errors_exit_255(self):
        r = self.root
        cases = [
            ([], "the path of configure file directory should be /dir/.\nInvoke init_conf_path() failed\n"),
            (["-F", r.conf[:-1]], "the path of configure file directory should be /dir/.\n"),
            (["-F", r.conf + "missing/"], "can not open directory: " + r.conf + "missing/\n"),
            (["-F", r.conf, "-P", "/nonexistent-dir/"], "can not open directory: /nonexistent-dir/\n"),
            (["-F", "/" + "a" * 240 + "/"], "the path of configure file directory should be /dir/.\n"),
            (["-F", r.conf, "-L"], "Option requires a argument\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                res = r.run_agent(args)
                self.assertEqual(res.returncode, 255)
                out = res.stdout.decode()
                self.assertIn(expected, out)
                self.assertNotIn(NOT_OPEN, out)

    def test_help_prints_usage_and_exits_0(self):
        r = self.root
        for args in (["-h"], ["--help"], ["-F", r.conf, "-L", "3", "--help"], ["-M", "1", "-h", "-F", r.conf]):
            with self.subTest(args=args):
                res = r.run_agent(args)
                self.assertEqual(res.returncode, 0)
                out = res.stdout.decode()
                self.assertTrue(out.startswith("usage: cpe_agent -F CONF_DIR/"), out)
                self.assertIn("-P  log directory", out)
                self.assertNotIn(NOT_OPEN, out)
                self.assertFalse(os.path.exists(r.conf + "cpe.log"))
                self.assertFalse(os.path.exists(r.file("var")))
        # "-h" as the argument of -F is a directory name, not a request for help.
        res = r.run_agent(["-F", "-h"])
        self.assertEqual(res.returncode, 255)
        self.assertIn("the path of configure file directory should be /dir/.", res.stdout.decode())

    def test_conf_dir_only_creates_log_there_and_rebuilds_agent_conf(self):
        r = self.root
        r.vexta("set", "0x300005", "--text", "http://127.0.0.1:9/acs")
        r.vexta("set", "0x300021", "--u32", "86400")
        # A stale file with other content and open permissions.
        with open(r.conf + "agent.conf", "w") as f:
            f.write("stale\n")
        os.chmod(r.conf + "agent.conf", 0o644)

        p = r.start_agent(["-F", r.conf, "-M", "1"])
        r.wait_for_log("Initialize global variables success\n")
        self.assertIsNone(p.poll())
        log = r.log()
        self.assertIn("init.c[", log)
        self.assertIn("(init_cpe): Get into init_agent_conf().\n", log)
        self.assertIn("cpe_agent.c[", log)
        self.assertLess(log.index("(main): Start Agent main loop\n"),
                        log.index("(main): Initialize global variables success\n"))
        # The start no longer begins with the logger's not-open notice.
        with open(r.file("agent.stdout"), errors="replace") as f:
            self.assertNotIn(NOT_OPEN, f.read())
        # The initialisation steps run once each, in their order.
        steps = ["(init_cpe): Invoke init_iv() success.\n", "(init_cpe): Invoke init_timer() success.\n",
                 "(init_try_time): Mutex try_time initialization success\n",
                 "(init_cpe): Invoke init_try_time() success\n", "(init_cpe): Initialize empty_qbuf_head success\n"]
        self.assertEqual([log.count(step) for step in steps], [1] * len(steps))
        self.assertEqual([log.index(step) for step in steps], sorted(log.index(step) for step in steps))

        lines = r.read("conf", "agent.conf").decode().split("\n")
        self.assertEqual(len(lines), 14)  # 13 lines, each ended by a line feed
        self.assertEqual(lines[0], "http://127.0.0.1:9/acs")
        self.assertEqual(lines[4], "86400")
        self.assertEqual(lines[5], "0000-00-00T00:00:00")
        self.assertEqual(stat.S_IMODE(os.stat(r.conf + "agent.conf").st_mode), 0o600)
        r.stop(p)

    def test_store_value_survives_restart_of_tool_and_agent(self):
        r = self.root
        r.vexta("set", "0x300006", "--text", "acs-user")
        for _ in range(2):
            p = r.start_agent(["-F", r.conf, "-M", "1"])
            r.wait_for_log("Initialize global variables success\n")
            r.stop(p)
            self.assertEqual(r.read("conf", "agent.conf").decode().split("\n")[1], "acs-user")
            os.remove(r.conf + "cpe.log")
        self.assertIn("acs-user", r.vexta("get", "0x300006", "--text").stdout)

    def test_separate_log_directory(self):
        r = self.root
        logs = r.file("logs") + "/"
        os.makedirs(logs)
        p = r.start_agent(["-F", r.conf, "-P", logs, "-M", "1"])
        r.wait_for_log("Initialize global variables success\n", log_dir=logs)
        self.assertFalse(os.path.exists(r.conf + "cpe.log"))
        r.stop(p)


class Store(unittest.TestCase):
    """The configuration store and the files rebuilt from it at start-up."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.store = self.root.file("var", "lib", "vexta", "store")

    def test_damaged_store_stops_the_agent_and_stays_as_it_is(self):
        r = self.root
        r.vexta("set", "0x300005", "--text", "http://127.0.0.1:9/acs")
        r.vexta("set", "0x300007", "--text", "acs-password")
        damaged = bytearray(r.read("var", "lib", "vexta", "store"))
        damaged[2] ^= 0x10  # one bit of the header
        with open(self.store, "wb") as f:
            f.write(damaged)
        res = r.run_agent(["-F", r.conf, "-M", "1"])
        self.assertEqual(res.returncode, 255)
        said = res.stdout.decode() + res.stderr.decode()
        self.assertIn(self.store + " is damaged", said)
        self.assertIn("Can't open the configuration store\n", said)
        with open(self.store, "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertFalse(os.path.exists(r.conf + "agent.conf"))

        # An explicit reset keeps the damaged file; the agent starts again.
        self.assertIn(".damaged", r.vexta("reset").stdout)
        p = r.start_agent(["-F", r.conf, "-M", "1"])
        r.wait_for_log("Initialize global variables success\n")
        r.stop(p)
        with open(self.store + ".damaged", "rb") as f:
            self.assertEqual(f.read(), damaged)

    def test_temporaries_left_by_a_crash_are_removed_at_start(self):
        r = self.root
        stale = ["agent.conf.tmpQ1w2E3", "agent.conf.tmp", "fr.conf.tmpAbCdEf", "attri.conf.tmp123456",
                 "aattri.conf.tmpXyZ987", "stun.conf.tmp000000"]
        for name in stale + ["notes.tmp1"]:
            with open(r.conf + name, "w") as f:
                f.write("http://127.0.0.1:9/acs\ncpe\nacs-password\n")
        p = r.start_agent(["-F", r.conf, "-M", "1"])
        r.wait_for_log("Initialize global variables success\n")
        r.stop(p)
        left = sorted(n for n in os.listdir(r.conf) if ".tmp" in n)
        self.assertEqual(left, ["notes.tmp1"])
        self.assertIn("Removed %d temporary files left by an earlier run\n" % len(stale), r.log())

    def test_agent_dying_while_it_rewrites_the_store_leaves_no_copy(self):
        r = self.root
        r.vexta("set", "0x300005", "--text", "http://127.0.0.1:9/acs")
        r.vexta("set", "0x300007", "--text", "acs-password")
        with open(self.store, "rb") as f:
            seeded = f.read()

        for limit in (64, 100):
            with self.subTest(limit=limit):
                def small_files():
                    # The store's rewrites at start-up do not fit: the agent
                    # dies inside one, as a crash or a kill at that moment would.
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                res = subprocess.run(command(CPE_AGENT, "-F", r.conf, "-M", "0"), env=r.env, cwd=r.path,
                                     capture_output=True, timeout=deadline(30), preexec_fn=small_files)
                self.assertEqual(res.returncode, -signal.SIGXFSZ, res.stdout.decode() + res.stderr.decode())
                left = [os.path.join(d, n) for d, _, names in os.walk(r.path) for n in names if ".tmp" in n]
                self.assertEqual(left, [])
                with open(self.store, "rb") as f:
                    self.assertEqual(f.read(), seeded)


if __name__ == "__main__":
    unittest.main()
