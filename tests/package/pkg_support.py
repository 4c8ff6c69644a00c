"""Shared parts of the package tests: where the installed tree lies, what it
must hold, and an agent started the way the systemd units start it, from an
unpacked tree (never the host's /), against the test ACS."""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from harness import BUILD, SOURCE  # noqa: E402
import sysv_queue  # noqa: E402

BUILD = os.path.abspath(BUILD)
SOURCE = os.path.abspath(SOURCE)
# The package tests' own folder in the build tree.
WORK = os.environ.get("CPE_PACKAGE_WORK") or os.path.join(BUILD, "package-tests")
# The tree `cmake --install build --prefix /usr --destdir TREE` gives
# (made by test_install_tree, the fixture of the others).
TREE = os.path.join(WORK, "tree")
PREFIX = "/usr"
DEADLINE = 60.0

# The configured install directories (packaging/CMakeLists.txt writes them).
with open(os.path.join(BUILD, "packaging", "layout.json")) as f:
    LAYOUT = json.load(f)


def usr(rel):
    """A directory of the layout under the prefix /usr, as an absolute path."""
    return rel if rel.startswith("/") else f"{PREFIX}/{rel}"


BINDIR = usr(LAYOUT["bindir"])
PKGLIBDIR = usr(LAYOUT["pkglibdir"])
DOCDIR = usr(LAYOUT["docdir"])
MANDIR = usr(LAYOUT["mandir"])
UNITDIR = LAYOUT["usr_unit_dir"]
SYSCONF = "/etc"

PROGRAMS = ("cpe_agent", "cpe_notify", "cpe_check_params", "vexta", "lb_pkt_gen")
# Every file of the tree for the prefix /usr: path -> "exec" (an executable
# file), "file", or "link:TARGET" (a symbolic link and where it points).
EXPECTED = {
    f"{BINDIR}/cpe_agent": "link:" + os.path.relpath(f"{PKGLIBDIR}/cpe_agent", BINDIR),
    f"{BINDIR}/cpe_notify": "exec",
    f"{BINDIR}/cpe_check_params": "exec",
    f"{BINDIR}/vexta": "exec",
    f"{BINDIR}/lb_pkt_gen": "exec",
    f"{PKGLIBDIR}/cpe_agent": "exec",
    f"{PKGLIBDIR}/cpe-agent-root": "exec",
    f"{PKGLIBDIR}/libcpe_tls.so": "file",
    f"{PKGLIBDIR}/libvexta.so": "file",
    f"{PKGLIBDIR}/libnarv.so": "file",
    f"{PKGLIBDIR}/libnarv_model.so": "file",
    f"{SYSCONF}/cpe-agent/param.xml": "file",
    f"{SYSCONF}/cpe-agent/param_tr181.xml": "file",
    f"{SYSCONF}/default/cpe-agent": "file",
    f"{UNITDIR}/cpe-agent.service": "file",
    f"{UNITDIR}/cpe-agent@.service": "file",
    f"{DOCDIR}/README.md": "file",
    f"{DOCDIR}/copyright": "file",
    f"{DOCDIR}/changelog.gz": "file",
    f"{DOCDIR}/docs/install.md": "file",
    f"{MANDIR}/man8/cpe_agent.8.gz": "file",
    **{f"{MANDIR}/man1/{p}.1.gz": "file" for p in PROGRAMS if p != "cpe_agent"},
    **{f"{DOCDIR}/docs/{name}": "file" for name in os.listdir(os.path.join(SOURCE, "docs"))},
}
# Programs and libraries linked against libvexta.so, which they find in the
# private directory through their RUNPATH.
USES_VEXTA = (f"{PKGLIBDIR}/cpe_agent", f"{BINDIR}/vexta", f"{BINDIR}/cpe_check_params",
              f"{PKGLIBDIR}/libnarv.so", f"{PKGLIBDIR}/libnarv_model.so")


def tree_files(tree):
    """Every file and link of a tree, by its path from the tree's top."""
    found = {}
    for top, dirs, files in os.walk(tree):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            full = os.path.join(top, name)
            found["/" + os.path.relpath(full, tree)] = full
    return found


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, **kw)


def readelf_dynamic(path):
    """The dynamic section of an ELF file (readelf -d), or None without readelf."""
    if shutil.which("readelf") is None:
        return None
    return run(["readelf", "-d", path], check=True).stdout


# ---- an agent started as a unit starts it ------------------------------------

# The directories of systemd's specifiers and of the units' directory
# settings, below the folder that stands in for the host.
SPECIFIER_DIRS = {"S": ("var", "lib"), "L": ("var", "log"), "t": ("run",)}
DIRECTORY_SETTINGS = (("StateDirectory", "STATE_DIRECTORY", "S"), ("LogsDirectory", "LOGS_DIRECTORY", "L"),
                      ("RuntimeDirectory", "RUNTIME_DIRECTORY", "t"))


class UnitStart:
    """What systemd does to start `unit` (a unit file of `tree`) as
    `instance`, done by hand: its Environment= and EnvironmentFile= lines,
    its State-, Logs- and RuntimeDirectory= made below `host` (a temporary
    folder standing in for /var/lib, /var/log and /run), ExecStartPre= run,
    then the ExecStart= command started. Paths of the unit and of its
    environment that name a file of the tree are taken from the tree."""

    def __init__(self, tree, unit, instance, host):
        self.tree, self.instance, self.host = tree, instance, host
        self.service = self._read(unit)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        self.proc = None

    @staticmethod
    def _read(unit):
        section, out = None, []
        with open(unit) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith(("#", ";")):
                    continue
                if line.startswith("["):
                    section = line
                elif section == "[Service]":
                    key, _, value = line.partition("=")
                    out.append((key, value))
        return out

    def values(self, key):
        return [self.specifiers(v) for k, v in self.service if k == key]

    def specifiers(self, text):
        out, i = "", 0
        while i < len(text):
            c = text[i]
            if c == "%" and i + 1 < len(text):
                s = text[i + 1]
                if s == "i":
                    out += self.instance
                elif s == "%":
                    out += "%"
                elif s in SPECIFIER_DIRS:
                    out += os.path.join(self.host, *SPECIFIER_DIRS[s])
                else:
                    raise AssertionError(f"specifier %{s} in {text!r}: the test knows only %i %S %L %t")
                i += 2
            else:
                out += c
                i += 1
        return out

    def in_tree(self, path):
        """A path of the host as the tree has it, when the tree has it."""
        if path.startswith("/") and os.path.lexists(self.tree + path):
            return self.tree + path
        return path

    def expand(self, word):
        """${NAME} anywhere in a word; a whole-word $NAME becomes the value's words."""
        if word.startswith("$") and not word.startswith("${"):
            return self.env.get(word[1:], "").split()
        out, i = "", 0
        while i < len(word):
            if word.startswith("${", i):
                end = word.index("}", i)
                out += self.env.get(word[i + 2:end], "")
                i = end + 1
            else:
                out += word[i]
                i += 1
        return [out]

    def command(self, line):
        words = []
        for w in shlex.split(line):
            words += self.expand(w)
        words[0] = self.in_tree(words[0])
        return words

    def prepare(self):
        """Directories and environment as systemd makes them, then the
        ExecStartPre= commands."""
        for key, var, spec in DIRECTORY_SETTINGS:
            base = os.path.join(self.host, *SPECIFIER_DIRS[spec])
            dirs = [os.path.join(base, d) for v in self.values(key) for d in v.split()]
            for d in dirs:
                os.makedirs(d, mode=0o750, exist_ok=True)
            if dirs:
                self.env[var] = ":".join(dirs)
        for value in self.values("Environment"):
            for assignment in shlex.split(value):
                name, _, v = assignment.partition("=")
                self.env[name] = v
        for value in self.values("EnvironmentFile"):
            optional = value.startswith("-")
            path = self.in_tree(value.lstrip("-"))
            if not os.path.exists(path):
                assert optional, f"EnvironmentFile {path} does not exist"
                continue
            with open(path) as f:
                for line in f:
                    line = line.strip()
                    if line and not line.startswith(("#", ";")):
                        name, _, v = line.partition("=")
                        self.env[name.strip()] = " ".join(shlex.split(v))
        for name in ("CPE_AGENT_DEFINITIONS", "CPE_AGENT_PLUGIN"):
            if self.env.get(name):
                self.env[name] = self.in_tree(self.env[name])
        for line in self.values("ExecStartPre"):
            cmd = self.command(line)
            r = run(cmd, env=self.env, timeout=60)
            assert r.returncode == 0, f"ExecStartPre {cmd} failed ({r.returncode}):\n{r.stdout}{r.stderr}"
        return self

    @property
    def root(self):
        return self.env["CPE_ROOT"]

    @property
    def conf(self):
        return os.path.join(self.root, "etc", "Tolvaneer", "conf") + "/"

    def tool(self, name, *args, check=True):
        """A program of the tree, in the agent's environment."""
        return run([self.in_tree(f"{BINDIR}/{name}"), *args], env=self.env, check=check, timeout=60)

    def start(self):
        cmd = self.command(self.values("ExecStart")[0])
        self.out = os.path.join(self.host, "agent.out")
        with open(self.out, "wb") as out:
            # A group of its own: a wrapper (strace) that leaves on SIGTERM
            # must not leave the agent behind.
            self.proc = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=self.host, start_new_session=True)
        return cmd

    def output(self):
        try:
            with open(self.out, errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    def mapped_files(self):
        with open(f"/proc/{self.proc.pid}/maps") as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}

    def stop(self):
        if self.proc is not None:
            group = self.proc.pid
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            # Whatever the wrapper left of the group (the traced agent).
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        # The agent's message queue outlives it; its key dies with param.xml.
        if "CPE_ROOT" in self.env:
            sysv_queue.remove(self.conf + "param.xml")


def write_stun_conf(conf, enable=0):
    """stun.conf with STUN off: the test ACS has no STUN server, and an
    agent's STUN errors would open sessions of their own."""
    lines = ["", 10, enable, "", 3478, "", "", 10, 10, 0, 3, 2, 30, 0]
    with open(os.open(os.path.join(conf, "stun.conf"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write("".join(f"{v}\n" for v in lines))


def temp_dir(test, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path

