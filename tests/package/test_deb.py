"""The .deb, made by CPack from this build (as scripts/package.sh makes it)
into a folder of the build tree: the same files as the installed tree, its
dependencies computed from the programs and libraries, the conffiles, the
maintainer scripts (run against stand-ins: never enable or start a unit on
install), lintian's verdict against the tags docs/install.md explains, and
a whole session of the agent unpacked from it. Nothing is installed into
the host."""

import os
import re
import shutil
import subprocess
import unittest

from pkg_support import BUILD, SOURCE, TREE, WORK, run, temp_dir, tree_files
from session_check import assert_runs_from_tree, run_session

DEB_WORK = os.path.join(WORK, "deb")
NEEDED_TOOLS = ("cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg")
MISSING = [t for t in NEEDED_TOOLS if shutil.which(t) is None]


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", f.read(), re.M)
    return m.group(1)


def documented_lintian_tags():
    """The tags named in the lintian section of docs/install.md (`tag` at
    the start of a table row)."""
    with open(os.path.join(SOURCE, "docs", "install.md")) as f:
        text = f.read()
    section = text.split("## lintian", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([a-z0-9.+-]+)`", section, re.M))


@unittest.skipIf(MISSING, f"{', '.join(MISSING)} not installed (Debian packages cmake, dpkg-dev)")
class Deb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(DEB_WORK, ignore_errors=True)
        os.makedirs(DEB_WORK)
        r = run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", DEB_WORK], cwd=BUILD)
        debs = [n for n in os.listdir(DEB_WORK) if n.endswith(".deb")]
        if r.returncode != 0 or len(debs) != 1:
            raise AssertionError(f"cpack failed:\n{r.stdout}{r.stderr}")
        cls.deb = os.path.join(DEB_WORK, debs[0])
        cls.unpacked = os.path.join(DEB_WORK, "unpacked")
        run(["dpkg-deb", "-x", cls.deb, cls.unpacked], check=True)
        cls.control = os.path.join(DEB_WORK, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name], check=True).stdout.strip()

    def test_holds_the_installed_tree(self):
        deb_files, installed = tree_files(self.unpacked), tree_files(TREE)
        self.assertEqual(sorted(deb_files), sorted(installed))
        for path, full in deb_files.items():
            with self.subTest(path=path):
                mine = os.lstat(full)
                theirs = os.lstat(installed[path])
                self.assertEqual(oct(mine.st_mode), oct(theirs.st_mode))
                if os.path.islink(full):
                    self.assertEqual(os.readlink(full), os.readlink(installed[path]))
        listing = run(["dpkg-deb", "-c", self.deb], check=True).stdout.splitlines()
        self.assertEqual([line for line in listing if " root/root " not in line], [])

    def test_control_fields(self):
        version = project_version()
        arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         ("cpe-agent", version, arch))
        self.assertEqual(os.path.basename(self.deb), f"cpe-agent_{version}_{arch}.deb")
        changelog = subprocess.run(["gzip", "-dc", self.unpacked + "/usr/share/doc/cpe-agent/changelog.gz"],
                                   capture_output=True, text=True, check=True).stdout
        self.assertTrue(changelog.startswith(f"cpe-agent ({version}) "), changelog.splitlines()[0])

    def test_dependencies_come_from_the_binaries(self):
        # Every library a program or plug-in of the package needs (but its
        # own libvexta.so) is a dependency: the package that holds it here.
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        if shutil.which("readelf") is None:
            self.skipTest("readelf (binutils) is not installed")
        needed = set()
        for path, full in tree_files(self.unpacked).items():
            if os.path.islink(full) or not open(full, "rb").read(4) == b"\x7fELF":
                continue
            dyn = run(["readelf", "-d", full], check=True).stdout
            needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dyn))
        needed.discard("libvexta.so")
        cache = run([shutil.which("ldconfig") or "/sbin/ldconfig", "-p"], check=True).stdout
        owners = {}
        for soname in sorted(needed):
            m = re.search(rf"^\s+{re.escape(soname)} \([^)]*\) => (\S+)$", cache, re.M)
            self.assertIsNotNone(m, f"{soname} is not in the host's library cache")
            r = run(["dpkg", "-S", m.group(1)])
            if r.returncode != 0:
                r = run(["dpkg", "-S", os.path.realpath(m.group(1))], check=True)
            owners[soname] = r.stdout.split(":")[0]
        self.assertEqual({s: p for s, p in owners.items() if p not in depends}, {}, self.field("Depends"))
        self.assertIn("adduser", depends)  # the postinst makes the system user
        self.assertEqual(depends - set(owners.values()) - {"adduser"}, set())

    def test_conffiles(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()),
                             ["/etc/cpe-agent/param.xml", "/etc/cpe-agent/param_tr181.xml", "/etc/default/cpe-agent"])

    def test_maintainer_scripts_never_enable_or_start_a_unit_on_install(self):
        # Each script runs with stand-ins for the commands it may call (they
        # only record their arguments) and with its paths of the host moved
        # into a temporary folder where "systemd runs".
        cases = [
            ("postinst", ["configure"], ["adduser --system --group --quiet --home /nonexistent --no-create-home cpe-agent",
                                         "install -d -m 0755 VAR/lib/cpe-agent",
                                         "install -d -o cpe-agent -g cpe-agent -m 0750 VAR/lib/cpe-agent/default",
                                         "deb-systemd-helper debian-installed cpe-agent.service",
                                         "deb-systemd-helper update-state cpe-agent.service",
                                         "systemctl --system daemon-reload"]),
            ("postinst", ["configure", "0.0.9"], ["adduser --system --group --quiet --home /nonexistent --no-create-home cpe-agent",
                                                  "install -d -m 0755 VAR/lib/cpe-agent",
                                                  "install -d -o cpe-agent -g cpe-agent -m 0750 VAR/lib/cpe-agent/default",
                                                  "deb-systemd-helper debian-installed cpe-agent.service",
                                                  "deb-systemd-helper update-state cpe-agent.service",
                                                  "systemctl --system daemon-reload",
                                                  "deb-systemd-invoke try-restart cpe-agent.service cpe-agent@*.service"]),
            ("prerm", ["upgrade", "0.1.1"], []),
            ("prerm", ["remove"], ["deb-systemd-invoke stop cpe-agent.service cpe-agent@*.service"]),
            ("postrm", ["remove"], ["systemctl --system daemon-reload", "deb-systemd-helper mask cpe-agent.service"]),
            ("postrm", ["purge"], ["deb-systemd-helper purge cpe-agent.service",
                                   "deb-systemd-helper unmask cpe-agent.service"]),
        ]
        for script, args, expected in cases:
            with self.subTest(script=script, args=args):
                calls, host = self.run_script(script, args)
                self.assertEqual(calls, expected)
                if args == ["purge"]:
                    for d in ("var/lib/cpe-agent", "var/log/cpe-agent", "run/cpe-agent"):
                        self.assertFalse(os.path.exists(os.path.join(host, d)), d)

    def run_script(self, script, args):
        host = temp_dir(self, "cpe-maint-")
        stubs = os.path.join(host, "stubs")
        os.makedirs(stubs)
        os.makedirs(os.path.join(host, "run", "systemd", "system"))
        for d in ("var/lib/cpe-agent/default", "var/log/cpe-agent/default", "run/cpe-agent/default"):
            os.makedirs(os.path.join(host, d))
        log = os.path.join(host, "calls")
        for name in ("adduser", "install", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                # debian-installed and was-enabled: not installed, never enabled.
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{log}"\n'
                        'case "$1 $2" in debian-installed*|"--quiet was-enabled") exit 1;; esac\nexit 0\n')
            os.chmod(path, 0o755)
        with open(os.path.join(self.control, script)) as f:
            text = f.read()
        for old in ("/run/systemd/system", "/var/lib/cpe-agent", "/var/log/cpe-agent", "/run/cpe-agent"):
            text = text.replace(old, host + old)
        moved = os.path.join(host, script)
        with open(moved, "w") as f:
            f.write(text)
        if args[0] == "configure":
            # A fresh host: the default root does not exist yet.
            shutil.rmtree(os.path.join(host, "var", "lib", "cpe-agent"))
        r = run(["sh", "-e", moved, *args], env={"PATH": f"{stubs}:/usr/bin:/bin"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = [line.rstrip("\n").replace(host + "/var", "VAR") for line in f]
        return calls, host

    def test_lintian_finds_only_the_explained_tags(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        r = run(["lintian", "--display-info", "--display-experimental", "--pedantic", "--tag-display-limit", "0",
                 self.deb], timeout=600)
        tags = set(re.findall(r"^[EWIPX]: cpe-agent(?: \w+)?: (\S+)", r.stdout, re.M))
        errors = re.findall(r"^[EW]: .*$", r.stdout, re.M)
        self.assertEqual(errors, [], r.stdout)
        self.assertEqual(sorted(tags - documented_lintian_tags()), [], r.stdout)

    def test_unpacked_package_runs_a_session(self):
        settings = [("/etc/default/cpe-agent@pkg", "NARV_SERIAL=PKGDEB0001\n")]
        unit, inform, mapped = run_session(self, self.unpacked, "cpe-agent@.service", "pkg", settings)
        assert_runs_from_tree(self, self.unpacked, unit, inform, mapped, tls=False)
        self.assertEqual(inform.soap["device_id"]["SerialNumber"], "PKGDEB0001")


if __name__ == "__main__":
    unittest.main()
