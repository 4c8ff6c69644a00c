"""The tree `DESTDIR=TREE cmake --install build --prefix /usr` gives: every
file a host needs, where docs/install.md says; the link to the agent's
program; RUNPATHs that find the private libraries in the tree itself; its
programs run from it. Also the fixture of the other package tests: the tree
stays in the build folder (WORK/tree)."""

import os
import shutil
import stat
import unittest

from pkg_support import (BINDIR, BUILD, EXPECTED, PKGLIBDIR, TREE, USES_VEXTA, readelf_dynamic, run, temp_dir,
                         tree_files)


def setUpModule():
    shutil.rmtree(TREE, ignore_errors=True)
    r = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=TREE))
    if r.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{r.stdout}{r.stderr}")


class InstallTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tree_files(TREE)

    def test_every_file_is_there_with_its_kind(self):
        problems = []
        for path, kind in sorted(EXPECTED.items()):
            full = TREE + path
            if not os.path.lexists(full):
                problems.append(f"missing {path}")
            elif kind.startswith("link:"):
                if not os.path.islink(full) or os.readlink(full) != kind[5:]:
                    problems.append(f"{path}: not a link to {kind[5:]}")
                elif not os.path.exists(full):
                    problems.append(f"{path}: dangling link")
            elif os.path.islink(full) or not os.path.isfile(full):
                problems.append(f"{path}: not a file")
            else:
                mode = stat.S_IMODE(os.stat(full).st_mode)
                want = 0o755 if kind == "exec" else 0o644
                if mode != want:
                    problems.append(f"{path}: mode {mode:o}, not {want:o}")
        self.assertEqual(problems, [])

    def test_nothing_else_is_installed(self):
        self.assertEqual(sorted(set(self.files) - set(EXPECTED)), [])

    def test_private_libraries_are_found_beside_the_tree_never_in_the_build(self):
        for path in USES_VEXTA:
            dynamic = readelf_dynamic(TREE + path)
            if dynamic is None:
                self.skipTest("readelf (binutils) is not installed")
            with self.subTest(path=path):
                self.assertIn("(NEEDED)", dynamic)
                self.assertIn("[libvexta.so]", dynamic)
                runpath = [line for line in dynamic.splitlines() if "(RUNPATH)" in line or "(RPATH)" in line]
                self.assertEqual(len(runpath), 1, dynamic)
                self.assertIn("$ORIGIN", runpath[0])
                self.assertNotIn(BUILD, runpath[0])
                value = runpath[0].split("[", 1)[1].rstrip("]")
                where = value.replace("$ORIGIN", os.path.dirname(TREE + path))
                self.assertEqual(os.path.realpath(where), os.path.realpath(TREE + PKGLIBDIR))

    def test_programs_run_from_the_tree(self):
        root = temp_dir(self, "cpe-tree-run-")
        env = {"PATH": "/usr/bin:/bin", "CPE_ROOT": root}
        for args in (["cpe_agent", "-h"], ["cpe_notify", "--help"], ["cpe_check_params", "-h"],
                     ["vexta", "list"]):
            with self.subTest(program=args[0]):
                r = run([TREE + BINDIR + "/" + args[0], *args[1:]], env=env)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # lb_pkt_gen has no options: one list from weights.
        os.makedirs(os.path.join(root, "var", "nat"))
        with open(os.path.join(root, "var", "nat", "lb_wan_weight"), "w") as f:
            f.write("1 2\n1 1\n")
        run([TREE + BINDIR + "/lb_pkt_gen"], env=env, check=True)
        with open(os.path.join(root, "var", "nat", "lb_pkt_list")) as f:
            self.assertEqual(f.read(), "2 1 ")

    def test_definition_files_check_with_the_installed_plug_in(self):
        r = run([TREE + BINDIR + "/cpe_check_params", "-p", TREE + PKGLIBDIR + "/libnarv.so",
                 TREE + "/etc/cpe-agent/"], env={"PATH": "/usr/bin:/bin", "CPE_ROOT": temp_dir(self, "cpe-chk-")})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class RootHelper(unittest.TestCase):
    """The units' ExecStartPre (cpe-agent-root from the tree) on a root
    that already has things in it."""

    def setUp(self):
        self.host = temp_dir(self, "cpe-root-helper-")
        self.root = os.path.join(self.host, "root")
        self.defs = os.path.join(self.host, "defs")
        os.makedirs(self.defs)
        for name in ("param.xml", "param_tr181.xml"):
            shutil.copy(TREE + "/etc/cpe-agent/" + name, self.defs)
        self.plugin = TREE + PKGLIBDIR + "/libnarv.so"
        self.conf = os.path.join(self.root, "etc", "Tolvaneer", "conf")

    def helper(self, user=None, **env):
        base = {"PATH": "/usr/bin:/bin", "CPE_ROOT": self.root, "CPE_AGENT_DEFINITIONS": self.defs,
                "CPE_AGENT_PLUGIN": self.plugin}
        base.update(env)
        cmd = [TREE + PKGLIBDIR + "/cpe-agent-root"]
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
        return run(cmd, env=base)

    def test_definitions_are_rewritten_in_place(self):
        # The agent's queue key comes from param.xml's inode.
        self.assertEqual(self.helper().returncode, 0)
        inode = os.stat(os.path.join(self.conf, "param.xml")).st_ino
        with open(os.path.join(self.defs, "param.xml"), "a") as f:
            f.write("<!-- changed -->\n")
        self.assertEqual(self.helper().returncode, 0)
        with open(os.path.join(self.conf, "param.xml")) as f:
            self.assertTrue(f.read().endswith("<!-- changed -->\n"))
        self.assertEqual(os.stat(os.path.join(self.conf, "param.xml")).st_ino, inode)

    def test_plug_in_link(self):
        lib = os.path.join(self.root, "lib", "libnarv.so")
        other = TREE + PKGLIBDIR + "/libnarv_model.so"
        # (setting, what lib/libnarv.so is before, what it must be after)
        cases = [
            ({}, None, ("link", self.plugin)),
            ({"CPE_AGENT_PLUGIN": other}, ("link", self.plugin), ("link", other)),
            ({}, ("file", b"router's own"), ("file", b"router's own")),
            ({"CPE_AGENT_PLUGIN": ""}, ("link", other), ("link", other)),
        ]
        for env, before, after in cases:
            with self.subTest(env=env, before=before):
                shutil.rmtree(self.root, ignore_errors=True)
                os.makedirs(os.path.dirname(lib))
                if before and before[0] == "link":
                    os.symlink(before[1], lib)
                elif before:
                    with open(lib, "wb") as f:
                        f.write(before[1])
                r = self.helper(**env)
                self.assertEqual(r.returncode, 0, r.stderr)
                if after[0] == "link":
                    self.assertEqual(os.readlink(lib), after[1])
                else:
                    self.assertFalse(os.path.islink(lib))
                    with open(lib, "rb") as f:
                        self.assertEqual(f.read(), after[1])

    def test_refusals(self):
        # (settings, what the message names)
        cases = [
            ({"CPE_ROOT": ""}, "CPE_ROOT is not set"),
            ({"CPE_AGENT_PLUGIN": ""}, "no device plug-in"),
            ({"CPE_AGENT_PLUGIN": "/nonexistent/libnarv.so"}, "cannot read the device plug-in"),
            ({"CPE_AGENT_DEFINITIONS": ""}, "no definition file"),
            ({"CPE_AGENT_DEFINITIONS": "/nonexistent"}, "cannot read the definition file"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                shutil.rmtree(self.root, ignore_errors=True)
                r = self.helper(**env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_refuses_a_store_the_agent_cannot_write(self):
        # As the agent's user: a store another user wrote (vexta run as root).
        store = os.path.join(self.root, "var", "lib", "vexta", "store")
        os.makedirs(os.path.dirname(store))
        with open(store, "wb") as f:
            f.write(b"")
        os.chmod(store, 0o444)
        user = None
        if os.geteuid() == 0:
            user = "65534"  # nobody: the root is theirs, the store is not
            for top, dirs, files in os.walk(self.host):
                for name in dirs + files:
                    os.chown(os.path.join(top, name), 65534, 65534, follow_symlinks=False)
            os.chown(self.host, 65534, 65534)
            os.chown(store, 0, 0)
            os.chmod(store, 0o600)
        r = self.helper(user=user)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(store, r.stderr)
        self.assertIn("chown -R", r.stderr)


if __name__ == "__main__":
    unittest.main()
