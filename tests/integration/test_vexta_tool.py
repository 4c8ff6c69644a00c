"""The vexta tool on a temporary CPE_ROOT: set/get/del/list/seed and errors."""
import os
import stat
import struct
import subprocess
import tempfile
import unittest

from harness import TARGET_BYTEORDER, command, deadline

BUILD = os.environ.get("CPE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
TOOL = os.path.join(BUILD, "platform", "vexta", "vexta")
# Integers are stored in the byte order of the host the tool runs on.
NATIVE = "<" if TARGET_BYTEORDER == "little" else ">"


class VextaTool(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vexta-tool-")
        self.root = self._tmp.name
        self.store = os.path.join(self.root, "var", "lib", "vexta", "store")

    def tearDown(self):
        self._tmp.cleanup()

    def vexta(self, *args, expect=0, stdin=None):
        env = dict(os.environ, CPE_ROOT=self.root)
        proc = subprocess.run(command(TOOL, *args), env=env, capture_output=True, timeout=deadline(60),
                              input=stdin)
        self.assertEqual(proc.returncode, expect,
                         f"vexta {' '.join(args)}: rc {proc.returncode}\n{proc.stdout!r}\n{proc.stderr!r}")
        return proc

    def out(self, *args):
        return self.vexta(*args).stdout.decode()

    def stored(self):
        """The store file decoded: {item: bytes}."""
        with open(self.store, "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"VXS1")
        items, pos = {}, 4
        while pos < len(data):
            item, length = struct.unpack_from(">II", data, pos)
            items[item] = data[pos + 8:pos + 8 + length]
            pos += 8 + length
        self.assertEqual(pos, len(data))
        return items

    def test_set_then_get_each_type(self):
        cases = [
            # item, set args, stored bytes, get type, printed
            ("0x300005", ["--text", "http://127.0.0.1:7547/acs path"], b"http://127.0.0.1:7547/acs path\0",
             "--text", "http://127.0.0.1:7547/acs path"),
            ("3145745", ["--u32", "7547"], struct.pack(NATIVE + "I", 7547), "--u32", "7547"),
            ("0x300021", ["--u32", "0x10"], struct.pack(NATIVE + "I", 16), "--u32", "16"),
            ("0x300002", ["--u32", "-1"], b"\xff\xff\xff\xff", "--u32", "4294967295"),
            ("0x300020", ["--u16", "1"], struct.pack(NATIVE + "H", 1), "--u16", "1"),
            ("0x300060", ["0a000001"], b"\x0a\x00\x00\x01", "--hex", "0a000001"),
            ("0x300061", ["--hex", "0xDEAD"], b"\xde\xad", None, "dead"),
            ("0x300062", ["--hex", ""], b"", "--hex", ""),
            ("0x300063", ["--text", ""], b"\0", "--text", ""),
        ]
        for item, set_args, raw, get_type, printed in cases:
            with self.subTest(item=item):
                self.vexta("set", item, *set_args)
                self.assertEqual(self.stored()[int(item, 0)], raw)
                get_args = ["get", item] + ([get_type] if get_type else [])
                self.assertEqual(self.out(*get_args), printed + "\n")

    def test_set_replaces_and_del_removes(self):
        self.vexta("set", "7", "--text", "first")
        self.vexta("set", "7", "--text", "2nd")
        self.assertEqual(self.out("get", "7", "--text"), "2nd\n")
        self.vexta("del", "7")
        self.assertEqual(self.stored(), {})
        err = self.vexta("get", "7", expect=1).stderr.decode()
        self.assertIn("0x00000007 is not stored", err)
        self.vexta("del", "7", expect=1)

    def test_list_is_sorted_and_readable(self):
        self.vexta("set", "0x300005", "--text", 'say "hi"')
        self.vexta("set", "0x10", "--u32", "5")
        self.vexta("set", "0x300020", "--u16", "1")
        self.vexta("set", "0x80000000", "0102030405")
        self.vexta("set", "0x20", "")
        le = TARGET_BYTEORDER == "little"
        self.assertEqual(self.out("list"), "".join([
            "0x00000010 4 u32 5 hex " + ("05000000" if le else "00000005") + "\n",
            "0x00000020 0 empty\n",
            "0x00300005 9 text \"say \\\"hi\\\"\"\n",
            "0x00300020 2 u16 1 hex " + ("0100" if le else "0001") + "\n",
            "0x80000000 5 hex 0102030405\n",
        ]))

    def test_empty_store(self):
        self.assertEqual(self.out("list"), "")
        self.vexta("get", "1", expect=1)
        self.assertFalse(os.path.exists(self.store))

    def test_seed_applies_every_line(self):
        seed = os.path.join(self.root, "seed.txt")
        with open(seed, "w") as f:
            f.write("# ACS settings\n"
                    "\n"
                    "0x300005    text  http://127.0.0.1:7547/acs\n"
                    "0x300006 text  user name with blanks \t\n"
                    "  # indented comment\n"
                    "0x300011 u32 7547\n"
                    "0x300020 u16 1  \r\n"
                    "3145824 hex c0a80101\n"
                    "0x300007 text\n")
        self.vexta("set", "0x300099", "--u32", "3")
        self.vexta("seed", seed)
        items = self.stored()
        self.assertEqual(items[0x300005], b"http://127.0.0.1:7547/acs\0")
        self.assertEqual(items[0x300006], b"user name with blanks\0")
        self.assertEqual(items[0x300011], struct.pack(NATIVE + "I", 7547))
        self.assertEqual(items[0x300020], struct.pack(NATIVE + "H", 1))
        self.assertEqual(items[0x300060], b"\xc0\xa8\x01\x01")
        self.assertEqual(items[0x300007], b"\0")
        self.assertEqual(items[0x300099], struct.pack(NATIVE + "I", 3))
        self.assertEqual(len(items), 7)

    def test_shipped_demo_seed_loads(self):
        seed = os.path.join(os.environ.get("CPE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                            "conf", "demo.seed")
        if not os.path.exists(seed):
            self.skipTest("no demo seed")
        self.vexta("seed", seed)
        for item, value in self.stored().items():
            self.assertFalse(value.startswith(b" "), hex(item))
        self.assertTrue(self.out("get", "0x300005", "--text").startswith("http://"))

    def test_seed_from_stdin(self):
        self.vexta("seed", "-", stdin=b"1 u32 1\n2 text two\n")
        self.assertEqual(self.stored(), {1: struct.pack(NATIVE + "I", 1), 2: b"two\0"})

    def test_bad_seed_applies_nothing(self):
        self.vexta("set", "1", "--u32", "1")
        before = self.stored()
        seed = os.path.join(self.root, "seed.txt")
        for body, message in [
            ("2 u32 2\n3 u16 70000\n", "seed.txt:2: not a 16-bit integer"),
            ("2 u32 2\nzz text x\n", "seed.txt:2: bad item"),
            ("# c\n\n2 string x\n", "seed.txt:3: unknown type"),
            ("2 hex abc\n", "seed.txt:1: not hex bytes"),
            ("2\n", "seed.txt:1: unknown type"),
        ]:
            with self.subTest(body=body):
                with open(seed, "w") as f:
                    f.write(body)
                err = self.vexta("seed", seed, expect=1).stderr.decode()
                self.assertIn(message, err)
                self.assertEqual(self.stored(), before)
        self.assertIn("cannot open", self.vexta("seed", os.path.join(self.root, "none"), expect=1).stderr.decode())

    def test_usage_errors(self):
        cases = [
            ([], "missing command"),
            (["frob"], "unknown command"),
            (["get"], "get takes"),
            (["get", "1", "--text", "x"], "get takes"),
            (["get", "-1"], "bad item"),
            (["get", "0x100000000"], "bad item"),
            (["get", "12x"], "bad item"),
            (["get", "1", "--float"], "unknown type"),
            (["set", "1"], "set takes"),
            (["set", "1", "--bin", "00"], "unknown type"),
            (["set", "1", "--u32", "4294967296"], "not a 32-bit integer"),
            (["set", "1", "--u32", "-2147483649"], "not a 32-bit integer"),
            (["set", "1", "--u32", "seven"], "not a 32-bit integer"),
            (["set", "1", "--u16", "-32769"], "not a 16-bit integer"),
            (["set", "1", "abc"], "not hex bytes"),
            (["set", "1", "--hex", "zz"], "not hex bytes"),
            (["list", "x"], "list takes no argument"),
            (["seed"], "seed takes"),
            (["del"], "del takes"),
            (["reset", "x"], "reset takes no argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.vexta(*args, expect=2)
                self.assertIn(message, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")
        self.assertFalse(os.path.exists(self.store))
        self.assertIn("usage:", self.out("help"))

    def test_extreme_integers_accepted(self):
        for args, raw in [
            (["--u32", "4294967295"], b"\xff\xff\xff\xff"),
            (["--u32", "-2147483648"], struct.pack(NATIVE + "i", -2147483648)),
            (["--u16", "65535"], b"\xff\xff"),
            (["--u16", "-32768"], struct.pack(NATIVE + "h", -32768)),
        ]:
            with self.subTest(args=args):
                self.vexta("set", "0xffffffff", *args)
                self.assertEqual(self.stored()[0xffffffff], raw)

    def test_store_is_private(self):
        self.vexta("set", "1", "--text", "keep")
        self.assertEqual(stat.S_IMODE(os.stat(self.store).st_mode), 0o600)

    def test_damaged_store_is_refused_until_reset_keeps_it_aside(self):
        self.vexta("set", "0x300005", "--text", "http://acs.example:7547/")
        self.vexta("set", "0x300007", "--text", "acs-password")
        with open(self.store, "r+b") as f:
            f.seek(1)
            f.write(b"Y")  # one byte of the header flipped
        with open(self.store, "rb") as f:
            damaged = f.read()
        for args in (["list"], ["get", "0x300005", "--text"], ["set", "1", "--u32", "1"], ["del", "0x300005"],
                     ["seed", "-"]):
            with self.subTest(args=args):
                proc = self.vexta(*args, expect=1, stdin=b"2 u32 2\n")
                self.assertEqual(proc.stdout, b"")
                self.assertIn(self.store + " is damaged", proc.stderr.decode())
                with open(self.store, "rb") as f:
                    self.assertEqual(f.read(), damaged)

        out = self.out("reset")
        self.assertIn(self.store + ".damaged", out)
        with open(self.store + ".damaged", "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(stat.S_IMODE(os.stat(self.store + ".damaged").st_mode), 0o600)
        self.assertEqual(self.out("list"), "")
        self.vexta("set", "0x300005", "--text", "http://acs.example:7547/")
        self.assertEqual(self.stored(), {0x300005: b"http://acs.example:7547/\0"})

    def test_parallel_tools_lose_no_write(self):
        env = dict(os.environ, CPE_ROOT=self.root)
        procs = [subprocess.Popen(command(TOOL, "set", str(100 + i), "--u32", str(i)), env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for i in range(16)]
        for p in procs:
            try:
                _, err = p.communicate(timeout=deadline(60))
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                self.fail(f"vexta pid {p.pid} did not finish")
            self.assertEqual(p.returncode, 0, err)
        items = self.stored()
        self.assertEqual(items, {100 + i: struct.pack(NATIVE + "I", i) for i in range(16)})


if __name__ == "__main__":
    unittest.main()
