"""Command line and start-up of the real cpe_agent."""

import os
import stat
import unittest

from harness import Root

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
                # The first message comes before the log is open.
                self.assertIn(NOT_OPEN, out.splitlines()[0])

    def test_conf_dir_only_creates_log_there_and_rebuilds_agent_conf(self):
        r = self.root
        r.vexta("set", "0x300005", "--text", "http://127.0.0.1:9/acs")
        r.vexta("set", "0x300021", "--u32", "86400")
        # A stale file with other content and open permissions.
        with open(r.conf + "agent.conf", "w") as f:
            f.write("stale\n")
        os.chmod(r.conf + "agent.conf", 0o644)

        p = r.start_agent(["-F", r.conf, "-M", "1", "-Q", "ignored"])
        r.wait_for_log("Initialize global variables success\n")
        self.assertIsNone(p.poll())
        log = r.log()
        self.assertIn("init.c[", log)
        self.assertIn("(init_cpe): Get into init_agent_conf().\n", log)
        self.assertIn("cpe_agent.c[", log)
        self.assertIn("(main): Initialize global variables success\n", log)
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


if __name__ == "__main__":
    unittest.main()
