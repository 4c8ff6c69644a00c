"""Start-up of the real cpe_agent with the data model: plug-in loading and
initialisation, both definition files, the start-up walk, the attribute
store copy, and the start-up stopping on every fault of the files; plus the
cpe_check_params tool on the same files."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import sysv_queue
from harness import command, deadline

BUILD = os.environ["CPE_BUILD_DIR"]
SOURCE = os.environ["CPE_SOURCE_DIR"]
AGENT = os.path.join(BUILD, "agent", "cpe_agent")
CHECK = os.path.join(BUILD, "agent", "cpe_check_params")
PLUGIN = os.path.join(BUILD, "tests", "plugins", "libfake_plugin.so")
PLUGIN_NOINIT = os.path.join(BUILD, "tests", "plugins", "libfake_plugin_noinit.so")
FIXTURES = os.path.join(SOURCE, "tests", "data", "datamodel")
NARV = os.path.join(BUILD, "platform", "narv", "libnarv.so")
SHIPPED = os.path.join(SOURCE, "conf")

TREE_FAILED = "(init_cpe): initialize object tree failed\n"
DEADLINE = deadline(30)  # seconds for any one wait


def read_text(path):
    with open(path) as f:
        return f.read()


def doc(tree, slots='<lib name="/lib/libnarv.so"/>'):
    return ('<!--Param.xml test--><?xml version="1.0"?><TR069><funcs>%s</funcs>'
            "<tree>%s</tree></TR069>" % (slots, tree))


def igd(inner='<param name="A" type="string" rw="0" dev_func="fake_str"/>'):
    return doc('<obj name="InternetGatewayDevice" rw="0">%s</obj>' % inner)


def dev(inner='<param name="A" type="string" rw="0" dev_func="fake_str"/>'):
    return doc('<obj name="Device" rw="0">%s</obj>' % inner)


def attri(*records):
    """attri.conf image: big-endian count, then name[260], noti, access[68]."""
    out = len(records).to_bytes(4, "big")
    for name, noti, access in records:
        out += name.encode().ljust(260, b"\0") + noti.to_bytes(4, "big", signed=True)
        out += access.encode().ljust(68, b"\0")
    return out


class Root:
    """A temporary CPE_ROOT with the fake plug-in and a configuration directory."""

    def __init__(self, plugin=PLUGIN, tr098=None, tr181=None):
        self.dir = tempfile.mkdtemp(prefix="cpe_dm_it_")
        self.conf = os.path.join(self.dir, "conf") + "/"
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.dir, "etc", "Tolvaneer", "diagnostics"))
        if plugin:
            os.makedirs(os.path.join(self.dir, "lib"))
            shutil.copy(plugin, os.path.join(self.dir, "lib", "libnarv.so"))
        for name, text in (("param.xml", tr098), ("param_tr181.xml", tr181)):
            if text is None:
                shutil.copy(os.path.join(FIXTURES, name), self.conf + name)
            elif text is not False:
                self.write(name, text)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.conf + name, mode) as f:
            f.write(content)

    def read(self, name, mode="r"):
        path = os.path.join(self.conf, name)
        if not os.path.exists(path):
            return None
        with open(path, mode) as f:
            return f.read()

    def log(self):
        # A verbose start-up rotates the log: the earlier lines are in the
        # backup. The current file is read first, so a rotation in between
        # repeats lines rather than losing them.
        current = self.read("cpe.log") or ""
        return (self.read("cpe.log.bak") or "") + current

    def journal(self):
        path = os.path.join(self.dir, "fake_journal.txt")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def env(self, extra):
        env = dict(os.environ)
        env["CPE_ROOT"] = self.dir
        env["CPE_CLI_PORT"] = "0"
        env.update(extra)
        return env

    def cleanup(self):
        sysv_queue.remove(self.conf + "param.xml")
        shutil.rmtree(self.dir, ignore_errors=True)


class AgentStartUp(unittest.TestCase):
    def start(self, root, env=None):
        proc = subprocess.Popen(command(AGENT, "-F", root.conf, "-M", "1", "-L", "4"), cwd=root.dir,
                                env=root.env(env or {}), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=DEADLINE)

    def run_to_exit(self, root, env=None):
        proc = self.start(root, env)
        try:
            proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("agent still running; log:\n" + root.log())
        return proc.returncode

    def wait_for(self, root, proc, text):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if text in root.log():
                return
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("no %r in the log; exit %s; log:\n%s" % (text, proc.poll(), root.log()))

    def new_root(self, **kw):
        root = Root(**kw)
        self.addCleanup(root.cleanup)
        return root

    def test_starts_with_both_trees_and_copies_the_attribute_store(self):
        root = self.new_root()
        proc = self.start(root, {"FAKE_LIST_fake_instances": "2,5,0,1"})
        self.wait_for(root, proc, "(main): Initialize global variables success\n")
        log = root.log()
        self.assertIn("(init_cpe): Invoke init_object_tree() success.\n", log)
        self.assertLess(log.index("Init tree_lock success."), log.index("Invoke init_object_tree() success."))
        journal = root.journal()
        self.assertTrue(journal.startswith("init_vexta\n"), journal)
        self.assertIn("fake_instances loc=0.0.0.0\n", journal)
        for n in ("2", "5", "1"):
            self.assertIn("fake_sub_instances loc=%s.0.0.0\n" % n, journal)

        # The store was created empty, and its start-up copy sits beside it
        # in the configuration directory (not below the working directory).
        end = time.monotonic() + DEADLINE
        while root.read("aattri.conf", "rb") is None and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(root.read("attri.conf", "rb"), b"\0\0\0\0")
        self.assertEqual(root.read("aattri.conf", "rb"), b"\0\0\0\0")
        self.assertFalse(os.path.exists(os.path.join(root.dir, "etc", "Tolvaneer", "conf")))
        self.assertIsNone(proc.poll())

    def test_starts_with_the_shipped_router(self):
        root = self.new_root(plugin=NARV, tr098=read_text(os.path.join(SHIPPED, "param.xml")),
                             tr181=read_text(os.path.join(SHIPPED, "param_tr181.xml")))
        proc = self.start(root)
        self.wait_for(root, proc, "(main): Initialize global variables success\n")
        self.assertIn("(init_cpe): Invoke init_object_tree() success.\n", root.log())

    def test_plug_in_faults_stop_the_start_up(self):
        cases = [
            (dict(plugin=None), {}, ["libnarv.so: cannot open shared object file"]),
            (dict(plugin=PLUGIN_NOINIT), {}, ["undefined symbol: init_vexta\n", "Initialize vexta failed\n"]),
            (dict(), {"FAKE_INIT_RESULT": "3"}, ["(init_cpe): Initialize vexta failed\n"]),
        ]
        for kw, env, messages in cases:
            with self.subTest(kw=kw, env=env):
                root = self.new_root(**kw)
                self.assertEqual(self.run_to_exit(root, env), 255)
                log = root.log()
                for m in messages:
                    self.assertIn(m, log)
                self.assertIn("(main): Initialize global variables failed\n", log)
                self.assertNotIn("Init tree_lock success.", log)

    def test_every_fault_of_the_files_stops_the_start_up(self):
        long_obj = "O" * 28
        cases = [
            ("param.xml missing", dict(tr098=False), {},
             ["open j=0 [j=0(tr098) j=1(tr181)] param.xml file failed\n"]),
            ("param_tr181.xml missing", dict(tr181=False), {},
             ["open j=1 [j=0(tr098) j=1(tr181)] param.xml file failed\n"]),
            ("no marker", dict(tr098=igd().replace("<!--Param.xml test-->", "")), {},
             ['no "<!--Param.xml" comment in the j=0 [j=0(tr098) j=1(tr181)] file\n',
              "load tr098 param.xml file failed\n"]),
            ("no end tag", dict(tr181=dev().replace("</TR069>", "")), {},
             ['no "</TR069>" after "<!--Param.xml" in the j=1 [j=0(tr098) j=1(tr181)] file\n',
              "load tr181 param.xml file failed\n"]),
            ("broken xml 098", dict(tr098=igd("<param>")), {},
             ["load string to xml tree fail!\n", "load tr098 param.xml file failed\n"]),
            ("broken xml 181", dict(tr181=dev('<param name="a&b"/>')), {},
             ["load string to tr181 xml tree fail!\n", "load tr181 param.xml file failed\n"]),
            ("declaration before the marker", dict(
                tr098='<?xml version="1.0"?>' + igd().replace('<?xml version="1.0"?>', "")), {},
             ["Find OBJ node in the j=0 [j=0(tr098) j=1(tr181)] xml tree fail\n"]),
            ("no slot list", dict(tr181=dev().replace('<lib name="/lib/libnarv.so"/>', "")), {},
             ["Find Lib node in the xml tree fail\n"]),
            ("unknown slot", dict(tr098=doc('<obj name="InternetGatewayDevice" rw="0"/>',
                                            '<lib name="x"/><bogus name="y"/>')), {},
             ["name bogus is wrong!\n"]),
            ("slot without name", dict(tr098=doc('<obj name="InternetGatewayDevice" rw="0"/>',
                                                 '<lib name="x"/><manu/>')), {},
             ["Find Name node in the xml tree fail\n", "get attr value fail\n"]),
            ("slot name of 50", dict(tr181=doc('<obj name="Device" rw="0"/>',
                                               '<lib name="x"/><manu name="%s"/>' % ("f" * 50))), {},
             ["Input func name characters number must < 50\n", "get attr value fail\n"]),
            ("object without rw", dict(tr098=doc('<obj name="InternetGatewayDevice"/>')), {},
             ["parameter config file doesn't have writable content!\n", "Populate TRF object fault!\n",
              "build object structure failed j=0 [j=0(tr098) j=1(tr181)]\n"]),
            ("object without name", dict(tr098=igd('<obj rw="0"/>')), {},
             ["parameter configfile lose object name!\n", "create parameter tree fail!\n"]),
            ("TR-098 object name of 28", dict(tr098=igd('<obj name="%s" rw="0"/>' % long_obj)), {},
             ["Object name length must <= 27 object name %s!\n" % long_obj]),
            ("TR-181 object name of 48", dict(tr181=dev('<obj name="%s" rw="0"/>' % ("O" * 48))), {},
             ["tr181 Object name length must <= 47 object name %s!\n" % ("O" * 48)]),
            ("add/delete function of 30", dict(tr098=igd('<obj name="X" rw="1" obj_dev_func="%s"/>' % ("f" * 30))),
             {}, ["Add Object dev func name length must <= 29 object name X!\n"]),
            ("instance function of 30",
             dict(tr181=dev('<obj name="X" rw="1" obj_instance_func="%s"/>' % ("f" * 30))), {},
             ["Get Object dev func name length must <= 29 object name X!\n"]),
            ("parameter without name", dict(tr098=igd('<param type="string" rw="0" dev_func="f"/>')), {},
             ["paramter configfile lose parameter name!\n", "Populate TRF parameter fault!\n"]),
            ("parameter name of 256", dict(tr098=igd('<param name="%s" type="string" rw="0" dev_func="f"/>'
                                                     % ("p" * 256))), {},
             ["Parameter name length must <= 255 parameter name %s!\n" % ("p" * 256)]),
            ("parameter without type", dict(tr098=igd('<param name="A" rw="0" dev_func="f"/>')), {},
             ["paramter configfile lose parameter type!\n"]),
            ("parameter without rw", dict(tr181=dev('<param name="A" type="string" dev_func="f"/>')), {},
             ["paramter configfile lose parameter writable!\n"]),
            ("parameter without dev_func", dict(tr098=igd('<param name="A" type="string" rw="0"/>')), {},
             ["paramter configfile lose parameter dev_func!\n"]),
            ("dev_func of 150", dict(tr098=igd('<param name="A" type="string" rw="0" dev_func="%s"/>'
                                               % ("f" * 150))), {},
             ["Param dev_funv name length must <= 149 parameter name A!\n"]),
            ("objects nested too deep", dict(tr098=igd('<obj name="X" rw="0">' * 70 + "</obj>" * 70)), {},
             ["object X nested deeper than 64 levels\n"]),
            ("instance walk fails", dict(), {"FAKE_RESULT_fake_instances": "1"},
             ["call vendor device func fail!\n", "init multi object fail!j=0 [j=0(tr098) j=1(tr181)]\n"]),
            ("attribute record without parameter", dict(), {"ATTRI": "1"},
             ["Do not find match parameter j=0 [j=0(tr098) j=1(tr181)]"]),
        ]
        for title, kw, env, messages in cases:
            with self.subTest(title):
                root = self.new_root(**kw)
                if env.pop("ATTRI", None):
                    root.write("attri.conf", attri(("InternetGatewayDevice.Nothing.Here", 1, "")))
                self.assertEqual(self.run_to_exit(root, env), 255)
                log = root.log()
                for m in messages:
                    self.assertIn(m, log)
                self.assertIn(TREE_FAILED, log)
                self.assertNotIn("Get into init_agent_conf()", log)


class CheckTool(unittest.TestCase):
    def run_check(self, *args, root):
        return subprocess.run(command(CHECK, *args), env=root.env({}), capture_output=True, text=True,
                              timeout=DEADLINE)

    def test_reports_summary_faults_and_missing_functions(self):
        good = Root()
        self.addCleanup(good.cleanup)
        r = self.run_check(good.conf, root=good)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("param.xml: ok, 11 objects (3 templates, 2 instances), 18 parameters\n", r.stdout)
        self.assertIn("  manu           manu_dev_func                    fake_manu181\n", r.stdout)
        self.assertEqual(r.stderr, "")

        r = self.run_check("-t", good.conf, root=good)
        self.assertIn("InternetGatewayDevice.DeviceInfo.Manufacturer type=s rw=0 noti=2 noti_rw=0 "
                      "dev_func=fake_str access=Subscriber\n", r.stdout)

        r = self.run_check("-p", PLUGIN, good.conf, root=good)
        self.assertEqual(r.returncode, 1)
        self.assertIn("function fake_manu181 (slot manu) is not defined by the plug-in\n", r.stderr)

        bad = Root(tr098=igd('<param name="A" rw="0" dev_func="f"/><obj rw="0"/>'))
        self.addCleanup(bad.cleanup)
        r = self.run_check(bad.conf, root=bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("param.xml: FAULT\n", r.stdout)
        self.assertIn("param_tr181.xml: ok", r.stdout)
        for m in ("paramter configfile lose parameter type!\n", "parameter configfile lose object name!\n"):
            self.assertIn(m, r.stderr)
        self.assertFalse(os.path.exists(bad.conf + "attri.conf"))

        self.assertEqual(self.run_check(root=good).returncode, 2)

    def test_plugin_runs_on_a_root_of_its_own(self):
        """The plug-in writes the router's files (state, store, diagnostics):
        they go to a temporary root that the check removes, never under
        CPE_ROOT nor /. The run with CPE_ROOT comes first, so that a check
        that wrote into its root stops the test before a run without one."""
        with tempfile.TemporaryDirectory(prefix="cpe_check_root_") as top:
            given_root, tmp, home = (os.path.join(top, d) for d in ("root", "tmp", "home"))
            for d in (given_root, tmp, home):
                os.makedirs(d)
            env = dict(os.environ, CPE_ROOT=given_root, TMPDIR=tmp, HOME=home)

            def run(*args):
                return subprocess.run(command(CHECK, *args, "-p", NARV, SHIPPED), env=env, capture_output=True,
                                      text=True, timeout=DEADLINE)

            def contents(d):
                return sorted(os.path.relpath(os.path.join(p, n), d) for p, ds, fs in os.walk(d) for n in ds + fs)

            r = run()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(contents(given_root), [], "the check wrote into CPE_ROOT")
            self.assertRegex(r.stdout, r"plug-in root: %s/cpe_check_params\.\w+ \(removed at exit\)\n" % tmp)
            self.assertEqual(contents(tmp), [])

            del env["CPE_ROOT"]
            r = run("-k")
            self.assertEqual(r.returncode, 0, r.stderr)
            kept = r.stdout.split("plug-in root: ", 1)[1].split(" (kept)", 1)[0]
            self.assertEqual(os.path.dirname(kept), tmp)
            for path in ("etc/Tolvaneer/diagnostics", "var/lib/narv/state", "var/lib/narv/journal",
                         "var/lib/vexta/store", "run/narv/booted"):
                self.assertIn(path, contents(kept))
            shutil.rmtree(kept)

            r = run()
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(contents(tmp), [])
            self.assertEqual(contents(home), [])

    def test_shipped_files_and_router_agree(self):
        root = Root(plugin=None)
        self.addCleanup(root.cleanup)
        r = self.run_check("-p", NARV, SHIPPED, root=root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("plug-in %s: 0 function names not defined\n" % NARV, r.stdout)


if __name__ == "__main__":
    unittest.main()
