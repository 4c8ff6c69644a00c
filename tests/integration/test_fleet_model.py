"""tools/cpe_fleet --model: every agent presents the imported device with its
own serial number, MAC-like values, WAN address (the one its
connection-request URL names) and --vary values; the relay's report counts
the sessions by event and the agents' figures. Also the pattern language
of --vary and --serial, as a table."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import capture_fixture as cap
from harness import BUILD, EMULATOR, SOURCE, deadline, wait_until

sys.path.insert(0, os.path.join(SOURCE, "tools"))
import test_acs  # noqa: E402
from test_acs import ScriptedAcs, Step  # noqa: E402

CPE_FLEET = os.path.join(SOURCE, "tools", "cpe_fleet")
DEADLINE = deadline(60)


def load(name):
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(SOURCE, "tools", name))
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


fleet = load("cpe_fleet")


class Patterns(unittest.TestCase):
    def test_fields(self):
        cases = [
            ("EXF{n:04}", 7, "", "EXF0007"),
            ("127.{n/65536+16}.{n/256%256}.{n%256}", 300, "", "127.16.1.44"),
            ("{n*10}", 3, "", "30"),
            ("x{n-1:x2}y{n:X4}", 11, "", "x0ay000B"),
            ("{mac}", 2, "a1:b2:c3:00:00:01", "a1:b2:c3:00:02:01"),
            ("{mac}", 2, "A1-B2-C3-FF-FF-01", "A1-B2-C3-00-01-01"),   # the maker's half stays
            ("{mac}", 2, "not a mac", "not a mac"),
            ("{ip}", 2, "10.0.0.255", "10.0.1.1"),
            ("{value}-{serial}", 1, "v", "v-S1"),
            ("plain", 5, "v", "plain"),
        ]
        for pattern, n, value, want in cases:
            with self.subTest(pattern=pattern, n=n):
                fleet.check_pattern(pattern)
                self.assertEqual(fleet.expand(pattern, n, value, "S1"), want)

    def test_refused(self):
        for pattern in ("{x}", "{n/}", "{n:y2}", "a{b", "a}b", "{n+1.5}"):
            with self.subTest(pattern=pattern):
                with self.assertRaises(ValueError):
                    fleet.check_pattern(pattern)


# The fleet starts the build's programs itself, as a host's own programs: a
# cross build's need their emulator, which the fleet does not take.
@unittest.skipIf(EMULATOR, "a fleet runs the programs of a native build only")
class FleetWithModel(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cpe_fleet_model_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_every_agent_presents_the_device_as_its_own(self):
        names = [cap.WAN_IP + ".MACAddress", cap.WAN_IP + ".ExternalIPAddress", cap.HOSTS + ".2.MACAddress",
                 cap.IGD + ".DeviceInfo.X_A1B2C3_Offset", cap.IGD + ".DeviceInfo.SerialNumber"]
        acs = ScriptedAcs(default_script=[
            Step("Inform", test_acs.inform_response()),
            Step("empty", test_acs.get_parameter_values(names)),
            Step("GetParameterValuesResponse", test_acs.no_content(close=True)),
            Step("empty", test_acs.no_content(close=True), optional=True)]).start()
        self.addCleanup(acs.stop)
        capture = os.path.join(self.dir, "capture.csv")
        with open(capture, "w", encoding="utf-8", newline="") as f:
            f.write(cap.csv_text())
        base = os.path.join(self.dir, "fleet")
        report = os.path.join(self.dir, "report.json")
        out = open(os.path.join(self.dir, "fleet.out"), "w+")
        self.addCleanup(out.close)
        proc = subprocess.Popen(
            [sys.executable, CPE_FLEET, "--count", "2", "--acs", acs.url, "--model", capture, "--build", BUILD,
             "--base", base, "--report", report, "--serial", "EXF{n:04}", "--vary", "X_A1B2C3_Offset={n*10}",
             "--duration", str(deadline(300))],
            stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)

        def transcript():
            out.seek(0)
            return "--- cpe_fleet ---\n" + out.read() + "\n" + acs.format_transcript(verbose=False)

        wait_until(lambda: len([c for c in acs.connections if c.completed]) >= 2, DEADLINE, "two boot sessions",
                   transcript)
        agents = wait_until(lambda: self.agents(base), DEADLINE, "agents.tsv", transcript)
        self.assertEqual(len(agents), 2, transcript())
        # A connection request to the URL each agent reports.
        for a in agents:
            r = test_acs.send_connection_request(a["url"], "cpe", "cpe")
            self.assertTrue(r["ok"], f"{a}: {r}")
        wait_until(lambda: sum(1 for e in acs.informs() if "6 CONNECTION REQUEST" in e.events) >= 2, DEADLINE,
                   "two connection-request sessions", transcript)
        wait_until(lambda: len([c for c in acs.connections if c.completed]) >= 4, DEADLINE, "their ends", transcript)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=DEADLINE), 0, transcript())
        self.assertEqual(acs.errors, [], transcript())

        informs = acs.informs()
        by_serial = {e.soap["device_id"]["SerialNumber"]: e for e in informs}
        self.assertEqual(set(by_serial), {"EXF0001", "EXF0002"})
        for serial, inform in by_serial.items():
            n = int(serial[-4:])
            dev = inform.soap["device_id"]
            self.assertEqual((dev["Manufacturer"], dev["OUI"], dev["ProductClass"]),
                             (cap.IDENTITY["Manufacturer"], cap.IDENTITY["OUI"], cap.IDENTITY["ProductClass"]))
            reported = {p["name"]: p["value"] for p in inform.soap["parameters"]}
            port = next(a["port"] for a in agents if a["serial"] == serial)
            self.assertEqual(reported[cap.IGD + ".ManagementServer.ConnectionRequestURL"],
                             f"http://127.16.0.{n}:{port}/0")
        answers = [e for e in acs.exchanges if e.method_name == "GetParameterValuesResponse"]
        seen = {}
        for e in answers:
            values = {p["name"]: p["value"] for p in e.soap["parameters"]}
            seen[values[cap.IGD + ".DeviceInfo.SerialNumber"]] = values
        self.assertEqual(set(seen), {"EXF0001", "EXF0002"})
        for serial, values in seen.items():
            n = int(serial[-4:])
            self.assertEqual(values[cap.WAN_IP + ".MACAddress"], fleet.mac_plus("a1:b2:c3:00:00:01", n))
            self.assertEqual(values[cap.HOSTS + ".2.MACAddress"], fleet.mac_plus("02:11:22:33:44:56", n))
            self.assertEqual(values[cap.WAN_IP + ".ExternalIPAddress"], f"127.16.0.{n}")
            self.assertEqual(values[cap.IGD + ".DeviceInfo.X_A1B2C3_Offset"], str(n * 10))

        with open(report) as f:
            rep = json.load(f)
        self.assertEqual(rep["run"]["started"], 2)
        self.assertEqual(rep["failures"], {})
        self.assertEqual(rep["sessions"]["by_event"].get("1 BOOT"), 2)
        self.assertEqual(rep["sessions"]["by_event"].get("6 CONNECTION REQUEST"), 2)
        self.assertEqual(rep["session_time_ms"]["by_rpc"]["GetParameterValues"]["count"], 4)
        self.assertEqual(rep["exchange_time_ms"]["GetParameterValues (CPE)"]["count"], 4)
        self.assertEqual(rep["agents"]["count"], 2)
        self.assertGreater(rep["agents"]["uss_mib"]["mean"], 0)
        self.assertTrue(os.path.exists(os.path.splitext(report)[0] + ".txt"))

    @staticmethod
    def agents(base):
        path = os.path.join(base, "agents.tsv")
        if not os.path.exists(path):
            return None
        rows = []
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                index, pid, serial, url, root, status = line.rstrip("\n").split("\t")
                rows.append({"serial": serial, "url": url, "port": int(url.rsplit(":", 1)[1].split("/")[0]),
                             "status": status})
        return rows


if __name__ == "__main__":
    unittest.main()
