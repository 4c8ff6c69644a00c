"""lb_pkt_gen as a program: reads $CPE_ROOT/var/nat/lb_wan_weight, writes
$CPE_ROOT/var/nat/lb_pkt_list, always exits 0 and prints nothing."""
import os
import subprocess
import tempfile
import unittest

from harness import command, deadline

BUILD = os.environ.get("CPE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PROGRAM = os.path.join(BUILD, "lbpkt", "lb_pkt_gen")


class LbPktGen(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="lbpkt-")
        self.root = self._tmp.name
        self.nat = os.path.join(self.root, "var", "nat")
        self.weights = os.path.join(self.nat, "lb_wan_weight")
        self.out = os.path.join(self.nat, "lb_pkt_list")

    def tearDown(self):
        self._tmp.cleanup()

    def run_program(self):
        env = dict(os.environ, CPE_ROOT=self.root)
        proc = subprocess.run(command(PROGRAM), env=env, capture_output=True, timeout=deadline(60))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"")
        return proc

    def read_out(self):
        with open(self.out, "rb") as f:
            return f.read()

    def write_weights(self, content):
        os.makedirs(self.nat, exist_ok=True)
        with open(self.weights, "wb") as f:
            f.write(content)

    def test_writes_the_interleaved_list(self):
        for content, expected in [
            (b"1 2 3\n3 1 2\n", b"1 3 1 3 2 1 "),
            (b"10 20\n2 2\n", b"20 10 20 10 "),
            (b"1 2 3\n\n", b""),
        ]:
            with self.subTest(content=content):
                self.write_weights(content)
                self.run_program()
                self.assertEqual(self.read_out(), expected)

    def test_replaces_an_older_list(self):
        self.write_weights(b"1\n2\n")
        os.makedirs(self.nat, exist_ok=True)
        with open(self.out, "wb") as f:
            f.write(b"9 9 9 9 9 9 9 9 9 ")
        self.run_program()
        self.assertEqual(self.read_out(), b"1 1 ")

    def test_missing_weights_give_an_empty_list(self):
        os.makedirs(self.nat)
        with open(self.out, "wb") as f:
            f.write(b"1 2 ")
        self.run_program()
        self.assertEqual(self.read_out(), b"")

    def test_too_long_list_gives_an_empty_list(self):
        self.write_weights(b"1 2\n900000 900000\n")
        self.run_program()
        self.assertEqual(self.read_out(), b"")

    def test_unwritable_output_writes_nothing(self):
        # The list path taken by a directory: no one can open it for writing.
        self.write_weights(b"1 2\n1 1\n")
        os.makedirs(self.out)
        self.run_program()
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(sorted(os.listdir(self.nat)), ["lb_pkt_list", "lb_wan_weight"])

    def test_no_directory_at_all(self):
        self.run_program()
        self.assertEqual(os.listdir(self.root), [])


if __name__ == "__main__":
    unittest.main()
