"""Runs the real programs on a temporary root for the integration tests."""

import os
import socket
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import sysv_queue

BUILD = os.environ.get("CPE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SOURCE = os.environ.get("CPE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

# A cross build's programs run under its emulator: CPE_EMULATOR holds the
# prefix (words separated by blanks), set by ctest from the build's
# CMAKE_CROSSCOMPILING_EMULATOR; empty for a native build.
EMULATOR = os.environ.get("CPE_EMULATOR", "").split()
# Emulated programs run several times slower: deadlines (never the times the
# tests assert) stretch by CPE_TEST_SLOWDOWN, 1 for a native build.
SLOWDOWN = max(1.0, float(os.environ.get("CPE_TEST_SLOWDOWN") or 1))
# The byte order of the programs under test ("big" or "little").
TARGET_BYTEORDER = os.environ.get("CPE_TARGET_BYTEORDER") or sys.byteorder


def command(program, *args):
    """The command line that starts one of the built programs."""
    return [*EMULATOR, program, *args]


def deadline(seconds):
    """A deadline of `seconds` on a native build, stretched under emulation."""
    return seconds * SLOWDOWN


CPE_AGENT = os.path.join(BUILD, "agent", "cpe_agent")
CPE_NOTIFY = os.path.join(BUILD, "tools", "cpe_notify")
# Calls a plug-in's functions in a process built for the plug-in's processor.
PLUGIN_CALL = os.path.join(BUILD, "tests", "plugins", "plugin_call")
VEXTA = os.path.join(BUILD, "platform", "vexta", "vexta")
LB_PKT_GEN = os.path.join(BUILD, "lbpkt", "lb_pkt_gen")
# What the agent needs to start: a device plug-in and the two definition files.
FAKE_PLUGIN = os.path.join(BUILD, "tests", "plugins", "libfake_plugin.so")
DATA_MODEL_FIXTURES = os.path.join(SOURCE, "tests", "data", "datamodel")
DIAGNOSTICS_DIR = ("etc", "Tolvaneer", "diagnostics")


def wait_until(predicate, timeout, what, transcript=lambda: ""):
    """Polls predicate until it is true; fails with a transcript at the deadline."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}\n{transcript()}")


class Root:
    """A temporary CPE_ROOT with a configuration directory conf/ inside it."""

    def __init__(self, data_model=True):
        self.path = tempfile.mkdtemp(prefix="cpe_it_")
        self.conf = os.path.join(self.path, "conf") + "/"
        os.makedirs(self.conf)
        # A router's file system has the directory of the diagnostics files.
        os.makedirs(self.file(*DIAGNOSTICS_DIR))
        self.env = dict(os.environ)
        self.env["CPE_ROOT"] = self.path
        # The agent's local listener on a port of the kernel's choosing, so
        # agents of parallel tests never wait for each other's port.
        self.env["CPE_CLI_PORT"] = "0"
        self.procs = []
        if data_model:
            self.install_data_model()

    def install_data_model(self, plugin=FAKE_PLUGIN, definitions=DATA_MODEL_FIXTURES):
        """Installs the device plug-in as CPE_ROOT/lib/libnarv.so and the
        definition files param.xml and param_tr181.xml in conf/."""
        os.makedirs(self.file("lib"), exist_ok=True)
        shutil.copy(plugin, self.file("lib", "libnarv.so"))
        for name in ("param.xml", "param_tr181.xml"):
            shutil.copy(os.path.join(definitions, name), self.conf + name)

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        # The agent's message queue outlives it; its key dies with param.xml.
        sysv_queue.remove(self.conf + "param.xml")
        shutil.rmtree(self.path, ignore_errors=True)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def read(self, *parts):
        with open(self.file(*parts), "rb") as f:
            return f.read()

    def vexta(self, *args, check=True):
        return subprocess.run(command(VEXTA, *args), env=self.env, capture_output=True, text=True,
                              check=check, timeout=deadline(30))

    def notify(self, *args, conf=None, check=False):
        """Runs cpe_notify -F conf/ ARGS (the agent's configuration directory)."""
        return subprocess.run(command(CPE_NOTIFY, "-F", conf or self.conf, *args), env=self.env,
                              capture_output=True, text=True, check=check, timeout=30)

    def run_agent(self, args, timeout=30):
        """Runs cpe_agent to its end (start-up failures)."""
        return subprocess.run(command(CPE_AGENT, *args), env=self.env, capture_output=True,
                              timeout=deadline(timeout), cwd=self.path)

    def start_agent(self, args, prefix=()):
        """Starts cpe_agent in the background; stopped by pid in cleanup().
        prefix: a command that execs the agent in its place (the pid stays
        the agent's)."""
        out = open(self.file("agent.stdout"), "wb")
        p = subprocess.Popen([*prefix, *command(CPE_AGENT, *args)], env=self.env, stdout=out,
                             stderr=subprocess.STDOUT, cwd=self.path)
        out.close()
        self.procs.append(p)
        return p

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=deadline(10))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def log(self, log_dir=None):
        path = os.path.join(log_dir or self.conf, "cpe.log")
        try:
            with open(path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=20, log_dir=None):
        return wait_until(lambda: text in self.log(log_dir), deadline(timeout), repr(text),
                          lambda: "--- cpe.log ---\n" + self.log(log_dir)[-4000:])


def ipv6_loopback():
    """Whether this machine has an IPv6 loopback (::1) to bind."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False
