"""The built plug-in against the shipped definition files, called the way the
agent calls it (through ctypes, in a child process so that a sanitizer build
can preload its runtime): every value fits the buffer its type letter gives,
every instance list fits the object's max; and a reboot restarts the process
that loaded the plug-in as a device boot (tests/plugins/plugin_call, which
also runs under a cross build's emulator)."""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_definition_files as defs  # noqa: E402
from harness import BUILD, EMULATOR, PLUGIN_CALL, VEXTA, command, deadline  # noqa: E402


GUARD = 0x5A
ZERO = "0000-00-00T00:00:00.000000"


def child_env(root):
    env = dict(os.environ)
    env["CPE_ROOT"] = root
    env["NARV_AGENT_CONF_DIR"] = os.path.join(root, "conf")
    env["NARV_AGENT_LOG_DIR"] = os.path.join(root, "log")
    env.pop("NARV_REBOOT", None)
    # A sanitizer build of the plug-in needs its runtime loaded first.
    ldd = subprocess.run(["ldd", defs.PLUGIN], capture_output=True, text=True).stdout
    m = re.search(r"libasan\.so\S* => (\S+)", ldd)
    if m:
        env["LD_PRELOAD"] = m.group(1)
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def prepare_root(root):
    def put(rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    put("conf/stun.conf", "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n")
    put("log/cpe.log", "line one\nline two\n")
    diag = "etc/Tolvaneer/diagnostics/"
    put(diag + "http_dldiag.info", "None\n\nhttp://www.example.com/\n0\n0\n" + (ZERO + "\n") * 3
        + "0\n0\n" + (ZERO + "\n") * 2)
    put(diag + "http_uldiag.info", "None\n\nhttp://192.168.1.10/upload\n0\n0\n4096\n" + (ZERO + "\n") * 3
        + "0\n" + (ZERO + "\n") * 2)
    put(diag + "udpechodiag.info", "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + (ZERO + "\n") * 2)


def tree_entries(fname):
    """(path, element, locate) of every param and multi-instance object; a
    template stands for its first instance."""
    t = defs.DefinitionFile()
    top = t.load(fname)
    root = defs.find_element(top, "obj")
    params, objs = [], []

    def walk(obj, path, loc):
        name = obj.attrib["name"]
        here = path + name + "."
        if name.isdigit():
            loc = loc + [int(name) or 1]
        for c in obj:
            if c.tag == "param":
                params.append((here + c.attrib["name"], c, loc))
        if obj.attrib.get("rw", "0") != "0":
            objs.append((here, obj, loc))
        for c in obj:
            if c.tag == "obj":
                walk(c, here, loc)

    walk(root, "", [])
    return params, objs


def locate_of(loc):
    arr = (ctypes.c_int * 4)()
    for i, n in enumerate(loc[:4]):
        arr[i] = n
    return arr


def child_types():
    lib = ctypes.CDLL(defs.PLUGIN)
    problems, failed = [], []
    for fname in defs.FILES:
        params, objs = tree_entries(fname)
        for path, p, loc in params:
            f = getattr(lib, p.attrib["dev_func"])
            text = p.attrib["type"] in "sdB"
            size = 256 if text else 4
            buf = (ctypes.c_ubyte * (size + 64))(*([GUARD] * (size + 64)))
            r = f(0, buf, locate_of(loc))
            if any(b != GUARD for b in buf[size:]):
                problems.append("%s wrote past its %d-byte buffer" % (path, size))
            if r == 0 and text and 0 not in bytes(buf[:size]):
                problems.append(path + " left its text unterminated")
            if r != 0:
                failed.append(path)
        for path, o, loc in objs:
            mx = int(o.attrib["max"])
            add = getattr(lib, o.attrib["obj_dev_func"])
            n = ctypes.c_int(0)
            while add(0, ctypes.byref(n), locate_of(loc)) in (0, 1):
                pass
            arr = (ctypes.c_int * (mx + 8))(*([0x5A5A5A5A] * (mx + 8)))
            r = getattr(lib, o.attrib["obj_instance_func"])(arr, locate_of(loc))
            got = [x for x in arr[:mx] if x]
            if r != 0 or any(x != 0x5A5A5A5A for x in arr[mx:]):
                problems.append("%s: instance list overran max %d" % (path, mx))
            hosts = "Host." in path
            if not hosts and len(got) != mx:
                problems.append("%s: %d instances after filling, max %d" % (path, len(got), mx))
    print(json.dumps({"problems": problems, "failed": failed}))


class PluginAgainstFiles(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(defs.PLUGIN):
            self.skipTest("plug-in not built: " + defs.PLUGIN)
        self.root = tempfile.mkdtemp(prefix="narv_plugin.")
        prepare_root(self.root)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_child(self, mode, root=None):
        return subprocess.run([sys.executable, os.path.abspath(__file__), "--child", mode],
                              env=child_env(root or self.root), capture_output=True, text=True, timeout=300)

    def check_types(self, root=None):
        r = self.run_child("types", root)
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(result["problems"], [])
        # Every value reads, except below instances the factory state lacks.
        unexpected = [p for p in result["failed"] if "WANPPPConnection.0.PortMapping." not in p]
        self.assertEqual(unexpected, [])

    @unittest.skipIf(EMULATOR, "the host's Python cannot load a plug-in built for another processor")
    def test_values_fit_the_buffers_of_their_type_letters(self):
        self.check_types()

    @unittest.skipIf(EMULATOR, "the host's Python cannot load a plug-in built for another processor")
    def test_every_value_reads_from_the_first_start_of_a_fresh_root(self):
        # No stun.conf, no diagnostics files, no state: what an agent's first
        # whole-tree read meets on a router just out of the factory.
        fresh = tempfile.mkdtemp(prefix="narv_fresh.")
        self.addCleanup(shutil.rmtree, fresh, True)
        self.check_types(fresh)

    def test_reboot_restarts_the_process_as_a_boot(self):
        env = child_env(self.root)
        env.pop("LD_PRELOAD", None)  # plugin_call carries its own sanitizer runtime
        r = subprocess.run(command(PLUGIN_CALL, defs.PLUGIN, "init_vexta,narv_reboot", "init_vexta"),
                           env=env, capture_output=True, text=True, timeout=deadline(60))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = [line.split(" ", 1) for line in r.stdout.splitlines()]
        pids = {pid for pid, _ in lines}
        self.assertEqual(len(pids), 1, "the same process, restarted:\n" + r.stdout)
        self.assertEqual([what for _, what in lines],
                         ["call init_vexta", "init_vexta 0", "call narv_reboot", "restarted",
                          "call init_vexta", "init_vexta 0"])
        with open(os.path.join(self.root, "var/lib/narv/journal")) as f:
            inits = [line for line in f.read().splitlines() if line.startswith("init_vexta")]
        self.assertEqual([line.split("value=")[1] for line in inits], ["boot", "boot"])

    def test_an_integer_written_through_the_plug_in_reaches_the_store_tool(self):
        env = child_env(self.root)
        env.pop("LD_PRELOAD", None)

        def call(op, value):
            r = subprocess.run(command(PLUGIN_CALL, defs.PLUGIN, "--value", "igd_ms_PeriodicInformInterval",
                                       str(op), str(value)),
                               env=env, capture_output=True, text=True, timeout=deadline(60))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return int(r.stdout)

        call(1, 86401)
        self.assertEqual(call(0, 0), 86401)
        r = subprocess.run(command(VEXTA, "get", "0x300021", "--u32"), env=env, capture_output=True, text=True,
                           timeout=deadline(60))
        self.assertEqual(r.stdout.strip(), "86401", r.stderr)

    def test_the_journal_is_kept_unless_turned_off(self):
        # (NARV_JOURNAL, whether the two calls leave their lines)
        cases = [(None, True), ("on", True), ("", True), ("1", True), ("off", False), ("0", False)]
        for setting, kept in cases:
            with self.subTest(NARV_JOURNAL=setting):
                root = tempfile.mkdtemp(prefix="narv_journal.")
                try:
                    prepare_root(root)
                    env = child_env(root)
                    env.pop("LD_PRELOAD", None)
                    env.pop("NARV_JOURNAL", None)
                    if setting is not None:
                        env["NARV_JOURNAL"] = setting
                    for op, value in ((1, 7201), (0, 0)):
                        r = subprocess.run(command(PLUGIN_CALL, defs.PLUGIN, "--value",
                                                   "igd_ms_PeriodicInformInterval", str(op), str(value)),
                                           env=env, capture_output=True, text=True, timeout=deadline(60))
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    # Off or on, the call itself works the same.
                    self.assertEqual(int(r.stdout), 7201)
                    path = os.path.join(root, "var/lib/narv/journal")
                    lines = []
                    if os.path.exists(path):
                        with open(path) as f:
                            lines = [l for l in f.read().splitlines()
                                     if l.startswith("igd_ms_PeriodicInformInterval ")]
                    if kept:
                        self.assertEqual([l.split(" ")[1] for l in lines], ["op=1", "op=0"], lines)
                    else:
                        self.assertEqual(lines, [])
                finally:
                    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        {"types": child_types}[sys.argv[2]]()
    else:
        unittest.main()
