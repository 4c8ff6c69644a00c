"""How the programs answer a command line they cannot use: --help gives the
usage and exit 0, an unknown option is named with a pointer to --help and
exit 2, and neither runs the program's job. The agent's own start-up errors
keep their messages and exit 255, with the same pointer."""

import os
import subprocess
import unittest

from harness import BUILD, CPE_AGENT, LB_PKT_GEN, Root, command, deadline

CHECK_PARAMS = os.path.join(BUILD, "agent", "cpe_check_params")
NOT_OPEN = "log file has not been open"
PATH_MESSAGE = "the path of configure file directory should be /dir/.\nInvoke init_conf_path() failed\n"


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs)


class MisuseAnswers(unittest.TestCase):
    def test_help_and_unknown_options_of_every_program(self):
        # (program, arguments, exit status, standard output, standard error);
        # None: not checked, a str ending in "..." : that beginning.
        conf = "conf"   # the root's configuration directory, relative, without its "/"
        cases = [
            (CPE_AGENT, ["--help"], 0, "usage: cpe_agent -F CONF_DIR/...", ""),
            (CPE_AGENT, ["--foo"], 2, "", "cpe_agent: unknown option --foo\nsee cpe_agent --help\n"),
            (CPE_AGENT, ["-Z", "1", "-F", "conf/"], 2, "", "cpe_agent: unknown option -Z\nsee cpe_agent --help\n"),
            (CPE_AGENT, [], 255, PATH_MESSAGE + "see cpe_agent --help\n", ""),
            (CPE_AGENT, ["-F", conf], 255, PATH_MESSAGE + "see cpe_agent --help\n", ""),
            (CPE_AGENT, ["-F", "conf/", "-L"], 255, "Option requires a argument\nsee cpe_agent --help\n", ""),
            (CHECK_PARAMS, ["--help"], 0, "usage: cpe_check_params [-p PLUGIN]...", ""),
            (CHECK_PARAMS, ["-h"], 0, "usage: cpe_check_params [-p PLUGIN]...", ""),
            (CHECK_PARAMS, ["--foo", "conf/"], 2, "",
             "cpe_check_params: unknown option --foo\nsee cpe_check_params --help\n"),
            (CHECK_PARAMS, ["-x", "conf/"], 2, "", "cpe_check_params: unknown option -x\nsee cpe_check_params --help\n"),
            (CHECK_PARAMS, ["/nonexistent"], 2, "",
             "cpe_check_params: /nonexistent is not a directory\nsee cpe_check_params --help\n"),
            (LB_PKT_GEN, ["--help"], 0, "usage: lb_pkt_gen\n...", ""),
            (LB_PKT_GEN, ["--foo"], 2, "", "lb_pkt_gen: unknown option --foo\nsee lb_pkt_gen --help\n"),
            (LB_PKT_GEN, ["extra"], 2, "", "lb_pkt_gen: unexpected argument extra\nsee lb_pkt_gen --help\n"),
        ]
        for program, args, status, out, err in cases:
            name = os.path.basename(program)
            with self.subTest(program=name, args=args):
                root = Root()
                self.addCleanup(root.cleanup)
                # lb_pkt_gen would write its list next to weights it found.
                os.makedirs(root.file("var", "nat"))
                with open(root.file("var", "nat", "lb_wan_weight"), "w") as f:
                    f.write("1 2\n1 1\n")
                before = files_under(root.path)

                res = root.run_agent(args) if program == CPE_AGENT else self.run_program(root, program, args)
                stdout, stderr = res.stdout.decode(), res.stderr.decode()
                self.assertEqual(res.returncode, status, stdout + stderr)
                for expected, got in ((out, stdout), (err, stderr)):
                    if expected.endswith("..."):
                        self.assertTrue(got.startswith(expected[:-3]), got)
                    else:
                        self.assertEqual(got, expected)
                self.assertNotIn(NOT_OPEN, stdout + stderr)
                # Nothing ran: no log, no list, no store, nothing else.
                self.assertEqual(files_under(root.path), before)

    @staticmethod
    def run_program(root, program, args):
        return subprocess.run(command(program, *args), env=root.env, capture_output=True, cwd=root.path,
                              timeout=deadline(30))


if __name__ == "__main__":
    unittest.main()
