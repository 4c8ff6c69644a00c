"""tools/cpe_model import of both capture forms, and the real agent started
on the imported root against the test ACS: the whole tree lists exactly the
captured names with their writability, the values and types are the
captured ones, the Inform carries the captured identity, and AddObject and
DeleteObject work on an imported table."""

import os
import subprocess
import sys
import unittest

import capture_fixture as cap
from harness import BUILD, SOURCE, Root, deadline
from session_support import DEADLINE, ITEM_ACS_URL, ITEM_CR_PORT, SessionTestCase, sanitizer_reports

import test_acs
from test_acs import Step

CPE_MODEL = os.path.join(SOURCE, "tools", "cpe_model")
CONF = os.path.join("etc", "Tolvaneer", "conf")
TYPE_OF = {path: type_ for path, obj, _, _, type_ in cap.ROWS if not obj}
# Values the agent itself makes, or the test provisions.
NOT_CAPTURED_VALUES = {cap.IGD + ".ManagementServer.ConnectionRequestURL", cap.IGD + ".ManagementServer.URL"}


def expected_value(path, value):
    """The captured value in the agent's wire form."""
    t = TYPE_OF[path]
    if t == "xsd:boolean":
        return "1" if value == "true" else "0"
    return value


def expected_type(path):
    t = TYPE_OF[path]
    return t if t in ("xsd:string", "xsd:int", "xsd:unsignedInt", "xsd:boolean", "xsd:dateTime",
                      "xsd:base64") else "xsd:string"


class ImportedDevice(SessionTestCase):
    scale = 20

    def imported_root(self, form):
        root = Root(data_model=False)
        self.addCleanup(root.cleanup)
        capture = root.file("capture." + form)
        with open(capture, "w", encoding="utf-8", newline="") as f:
            f.write(cap.csv_text() if form == "csv" else cap.json_text())
        r = subprocess.run([sys.executable, CPE_MODEL, "import", capture, "--root", root.path, "--build", BUILD],
                           capture_output=True, text=True, timeout=deadline(60))
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self._diagnostics.append(f"--- cpe_model import ({form}) ---\n{r.stderr}{r.stdout}")
        return root, r

    def start_agent(self, root, acs):
        conf = root.file(CONF) + "/"
        # The test's ACS and a connection-request port of the kernel's choosing.
        seed = root.file("seed.txt")
        with open(seed, "w") as f:
            f.write(f"{ITEM_ACS_URL} text {acs.url}\n{ITEM_CR_PORT} u32 0\n")
        root.vexta("seed", seed)
        root.env["CPE_TIME_SCALE"] = str(self.scale)
        root.env.pop("NARV_REBOOT", None)
        proc = root.start_agent(["-F", conf, "-M", "1", "-S", "1000000"])

        def done():
            root.stop(proc)
            self._diagnostics.append(f"--- cpe.log ({root.path}) ---\n" + root.log(conf)[-6000:])
            out = root.read("agent.stdout").decode(errors="replace")
            problems = sanitizer_reports(out)
            if problems:
                raise AssertionError("sanitizer report in the agent's output:\n" + problems)
        self.addCleanup(done)
        return proc

    def script(self):
        table = cap.PORT_MAPPING + "."
        return [
            Step("Inform", test_acs.inform_response()),
            Step("empty", test_acs.get_parameter_names("", next_level=False)),
            Step("GetParameterNamesResponse", test_acs.get_parameter_values([cap.IGD + "."])),
            Step("GetParameterValuesResponse", test_acs.add_object(table, parameter_key="add-1")),
            Step("AddObjectResponse", test_acs.get_parameter_values([table + "3."])),
            Step("GetParameterValuesResponse", test_acs.delete_object(table + "1.", parameter_key="del-1")),
            Step("DeleteObjectResponse", test_acs.get_parameter_names(table, next_level=True)),
            Step("GetParameterNamesResponse", test_acs.get_parameter_values([cap.WAN_IP + ".PortMappingNumberOfEntries",
                                                                             cap.IGD + ".ManagementServer.ParameterKey"])),
            Step("GetParameterValuesResponse", test_acs.no_content(close=True)),
            Step("empty", test_acs.no_content(close=True), optional=True),
        ]

    def answers(self, acs):
        return [e.soap for e in acs.exchanges if e.soap and e.soap.get("method", "").endswith("Response")]

    def test_both_forms_present_the_captured_device(self):
        for form in ("csv", "json"):
            with self.subTest(form=form):
                self.run_form(form)

    def run_form(self, form):
        root, imported = self.imported_root(form)
        # Everything captured was mapped: no line says otherwise, except the
        # ACS's own records and the type the router lacks.
        for line in imported.stderr.splitlines():
            if "not mapped:" in line:
                self.assertRegex(line, r"DeviceID\.ID|Events|_lastInform|_registered|_tags|_id\b", line)
        self.assertIn("xsd:unsignedLong is none of the router's types", imported.stderr)

        acs = self.new_acs(self.script())
        self.start_agent(root, acs)
        acs.wait_for_sessions(1, DEADLINE, completed=True)
        self.assert_no_script_errors(acs)

        inform = acs.informs()[0]
        self.assertEqual(inform.soap["device_id"], cap.IDENTITY)
        reported = {p["name"]: p["value"] for p in inform.soap["parameters"]}
        self.assertEqual(reported[cap.IGD + ".DeviceInfo.SoftwareVersion"], "V1.2.3")
        self.assertEqual(reported[cap.IGD + ".DeviceInfo.Description"], cap.DESCRIPTION)
        self.assertEqual(reported[cap.WAN_IP + ".ExternalIPAddress"], "203.0.113.7")
        self.assertEqual(reported[cap.IGD + ".ManagementServer.ParameterKey"], "key-0")

        gpn, gpv, added, new_values, deleted, table_names, after = self.answers(acs)
        names = {i["name"]: i["writable"] for i in gpn["parameter_infos"]}
        self.assertEqual(set(names), cap.captured_names())
        for path, obj, writable, _, _ in cap.ROWS:
            name = path + "." if obj else path
            self.assertEqual(names[name], "1" if writable else "0", name)

        values = {p["name"]: (p["value"], p["type"]) for p in gpv["parameters"]}
        for path, obj, _, value, _ in cap.ROWS:
            if obj or path in NOT_CAPTURED_VALUES:
                continue
            self.assertEqual(values[path], (expected_value(path, value), expected_type(path)), path)

        self.assertEqual(added["fields"]["InstanceNumber"], "3")
        self.assertEqual(added["fields"]["Status"], "0")
        self.assertEqual({p["name"]: p["value"] for p in new_values["parameters"]},
                         {cap.PORT_MAPPING + ".3.PortMappingEnabled": "0", cap.PORT_MAPPING + ".3.ExternalPort": "0",
                          cap.PORT_MAPPING + ".3.PortMappingLeaseDuration": "0",
                          cap.PORT_MAPPING + ".3.PortMappingDescription": ""})
        self.assertEqual(deleted["fields"]["Status"], "0")
        self.assertEqual(sorted(i["name"] for i in table_names["parameter_infos"]),
                         [cap.PORT_MAPPING + ".2.", cap.PORT_MAPPING + ".3."])
        self.assertEqual({p["name"]: p["value"] for p in after["parameters"]},
                         {cap.WAN_IP + ".PortMappingNumberOfEntries": "2",
                          cap.IGD + ".ManagementServer.ParameterKey": "del-1"})


if __name__ == "__main__":
    unittest.main()
