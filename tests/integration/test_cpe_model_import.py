"""tools/cpe_model import without an agent: captures that are not well formed
are refused naming their line, what cannot be mapped is listed with its
reason and nothing is dropped silently, the pool's limits are enforced, and
malformed inputs never end in anything but a clear refusal."""

import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import capture_fixture as cap
from harness import SOURCE

CPE_MODEL = os.path.join(SOURCE, "tools", "cpe_model")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("cpe_model", CPE_MODEL)
    spec = importlib.util.spec_from_loader("cpe_model", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


tool = load_tool()


class Imports(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cpe_model_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def run_tool(self, text, name="capture.csv"):
        path = self.write(name, text)
        return subprocess.run([sys.executable, CPE_MODEL, "import", path, "--out", os.path.join(self.dir, "out")],
                              capture_output=True, text=True, timeout=60)

    def test_bad_captures_are_refused_naming_the_line(self):
        header = "Parameter,Object,Writable,Value,Value type\r\n"
        good = cap.csv_text()
        host = cap.HOSTS
        end = good.count("\n") + 1      # the line a row appended to the capture is on

        def line(needle, text=good):
            return text[:text.index(needle)].count("\n") + 1

        cases = [
            ("too few fields", header + "InternetGatewayDevice,true,false,\r\n", r"line 2: 4 fields, a row has 5"),
            ("too many fields", good + "InternetGatewayDevice.DeviceInfo.X,false,false,a,b,xsd:string\r\n",
             rf"line {end}: 6 fields"),
            ("unsignedInt", good.replace("PortMappingNumberOfEntries,false,false,2,",
                                         "PortMappingNumberOfEntries,false,false,-2,"),
             rf"line {line('PortMappingNumberOfEntries')}: .*PortMappingNumberOfEntries: value '-2' is no "
             r"xsd:unsignedInt"),
            ("boolean", good.replace("1.Active,false,false,true,", "1.Active,false,false,yes,"),
             rf"line {line('Host.1.Active')}: .*Host.1.Active: value 'yes' is no xsd:boolean"),
            ("int", good.replace(",-42,", ",4.5,"),
             rf"line {line('X_A1B2C3_Offset')}: .*X_A1B2C3_Offset: value '4.5' is no xsd:int"),
            ("dateTime", good.replace("2023-04-05T06:07:08Z", "5 April 2023"),
             rf"line {line('FirstUseDate')}: .*is no xsd:dateTime"),
            ("base64", good.replace("aGVsbG8=", "aGVsbG8"), rf"line {line('X_A1B2C3_Logo')}: .*is no xsd:base64"),
            ("instance without its table", good.replace(f"{host},true,false,,\r\n", ""),
             rf"line {line(host + '.1,') - 1}: instance {re.escape(host)}.1 without its table {re.escape(host)}"),
            ("parameter below an instance without table", header + "InternetGatewayDevice,true,false,,\r\n"
             "InternetGatewayDevice.X.1.Y,false,false,a,xsd:string\r\n",
             r"line 3: instance InternetGatewayDevice.X.1 without its table"),
            ("instance 0", good.replace(f"{host}.2,", f"{host}.0,"), rf"line {line(host + '.2,')}: .*instance number '0'"),
            ("instance as a parameter", good + f"{host}.7,false,false,a,xsd:string\r\n",
             rf"line {end}: .*is an instance: its row must be an object"),
            ("twice", good + f"{host}.1.HostName,false,false,x,xsd:string\r\n",
             rf"line {end}: .*again \(first on line {line(host + '.1.HostName')}\)"),
            ("header", "Name,Value\r\n", r"line 1: not a capture"),
            ("quote", header + 'InternetGatewayDevice,true,false,"a"b,\r\n', r"line 2: "),
            ("Object column", header + "InternetGatewayDevice,maybe,false,,\r\n", r"line 2: Object is 'maybe'"),
            ("not UTF-8", header + "InternetGatewayDevice,true,false,,\r\nInternetGatewayDevice.A,false,false,\xff,\r\n",
             None),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                if message is None:
                    path = os.path.join(self.dir, "latin1.csv")
                    with open(path, "wb") as f:
                        f.write(text.encode("latin-1"))
                    r = subprocess.run([sys.executable, CPE_MODEL, "import", path, "--out",
                                        os.path.join(self.dir, "out")], capture_output=True, text=True, timeout=60)
                    message = r"line 3: not UTF-8 text"
                else:
                    r = self.run_tool(text)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, message)
                self.assertNotIn("Traceback", r.stderr)

    def test_bad_json_documents_are_refused_naming_the_line(self):
        doc = cap.json_text()
        lines = doc.splitlines()
        ext = next(i for i, l in enumerate(lines) if '"X_A1B2C3_Offset"' in l) + 1
        cases = [
            ("not JSON", doc.replace('"_object": true', '"_object": tru', 1), r"line \d+: not JSON"),
            ("value", doc.replace('"_value": -42', '"_value": "minus"'), rf"line {ext}: .*X_A1B2C3_Offset: value"),
            ("duplicate key", doc.replace('"_value": -42,', '"_value": -42, "_value": 1,'), rf"line {ext}: key '_value' twice"),
            ("two devices", json.dumps(cap.json_document() * 2), r"2 devices in the document"),
            ("no device", "[]", r"no device object"),
            ("writable", doc.replace('"_writable": true', '"_writable": "yes"', 1), r"line \d+: .*_writable is no boolean"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                r = self.run_tool(text, "capture.json")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, message)
                self.assertNotIn("Traceback", r.stderr)

    def test_what_cannot_be_mapped_is_listed_and_nothing_is_dropped_silently(self):
        igd = cap.IGD
        long_obj = "X_A1B2C3_AVeryLongVendorObjectName"
        deep = igd + ".X_A1B2C3_D.1.E.2.F.3.G.4.H.5"
        rows = list(cap.ROWS) + [
            (igd + "." + long_obj, True, False, "", ""),
            (igd + "." + long_obj + ".Value", False, False, "1", "xsd:string"),
            (igd + ".X_A1B2C3_D", True, True, "", ""), (igd + ".X_A1B2C3_D.1", True, True, "", ""),
            (igd + ".X_A1B2C3_D.1.E", True, True, "", ""), (igd + ".X_A1B2C3_D.1.E.2", True, True, "", ""),
            (igd + ".X_A1B2C3_D.1.E.2.F", True, True, "", ""), (igd + ".X_A1B2C3_D.1.E.2.F.3", True, True, "", ""),
            (igd + ".X_A1B2C3_D.1.E.2.F.3.G", True, True, "", ""),
            (igd + ".X_A1B2C3_D.1.E.2.F.3.G.4", True, True, "", ""),
            (igd + ".X_A1B2C3_D.1.E.2.F.3.G.4.H", True, True, "", ""),
            (deep, True, True, "", ""), (deep + ".Leaf", False, False, "x", "xsd:string"),
            (igd + ".DeviceInfo.X_A1B2C3_Odd Name", False, False, "x", "xsd:string"),
            (igd + ".DeviceInfo.X_A1B2C3_Long", False, False, "é" * 200, "xsd:string"),
            (igd + ".DeviceInfo.X_A1B2C3_Hex", False, False, "00ff", "xsd:hexBinary"),
            ("Tags.lab", False, True, "true", "xsd:boolean"),
        ]
        r = self.run_tool(cap.csv_text(rows))
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr
        self.assertRegex(err, rf"not mapped: {igd}\.{long_obj} \(line \d+\): object name {long_obj} has 34 characters; "
                              r"the agent's param.xml takes 27")
        self.assertRegex(err, rf"not mapped: {re.escape(deep)} \(line \d+\): 5 instance numbers on its path")
        self.assertRegex(err, r"not mapped: .*X_A1B2C3_Odd Name \(line \d+\): name 'X_A1B2C3_Odd Name'")
        self.assertRegex(err, r"not mapped: Tags.lab \(line \d+\): the ACS's own record")
        self.assertRegex(err, r"not mapped: DeviceID.ID|note: .*X_A1B2C3_Hex \(line \d+\): type xsd:hexBinary")
        self.assertRegex(err, r"note: .*X_A1B2C3_Long \(line \d+\): value cut to 255 bytes")
        # Every captured name is in a definition file, or it (or an object
        # above it) is listed.
        out = os.path.join(self.dir, "out")
        presented = set()
        for name in ("param.xml", "param_tr181.xml"):
            with open(os.path.join(out, "etc", "Tolvaneer", "conf", name), encoding="utf-8") as f:
                presented |= set(re.findall(r'name="([^"]+)"', f.read()))
        listed = set(re.findall(r"not mapped: (.+?) \(line", err))
        for path, _, _, _, _ in rows:
            # An instance of a table that takes instances is no name of the
            # file (its template is "0"): its table's name stands for it.
            leaf = [s for s in path.split(".") if not s.isdigit()][-1]
            covered = leaf in presented or any(path == l or path.startswith(l + ".") for l in listed)
            self.assertTrue(covered, f"{path} neither presented nor listed")
        # The cut value stays whole characters.
        with open(os.path.join(out, "etc", "narv", "factory"), encoding="utf-8") as f:
            factory = f.read()
        self.assertIn("X_A1B2C3_Long=" + "é" * 127 + "\n", factory)

    def test_the_pool_limits_are_enforced(self):
        rows = [(cap.IGD, True, False, "", ""), (cap.IGD + ".X_A1B2C3_Big", True, False, "", "")]
        n = tool.narv_model.POOL_PARAMS
        rows += [(f"{cap.IGD}.X_A1B2C3_Big.P{i}", False, False, "", "xsd:string") for i in range(n)]
        r = self.run_tool(cap.csv_text(rows))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"cannot present it: the model needs \d+ parameter functions; "
                                   rf"the simulated router has {n} \(narv_gen_p0 to narv_gen_p{n - 1}\)")
        tables = tool.narv_model.POOL_TABLES
        rows = [(cap.IGD, True, False, "", "")]
        rows += [(f"{cap.IGD}.X_A1B2C3_T{i}", True, True, "", "") for i in range(tables + 1)]
        r = self.run_tool(cap.csv_text(rows))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, rf"needs {tables + 1} table functions; the simulated router has {tables}")

    def test_malformed_inputs_end_in_a_clear_refusal(self):
        """Every cut of both captures at many places, and bytes replaced by
        the characters the formats give meaning to: the tool either imports
        or refuses naming a line, never fails otherwise."""
        seeds = [cap.csv_text(), cap.json_text()]
        specials = ['"', ",", "\n", "{", "}", ":", "[", "\\", ".", "0", "\x00"]
        for text in seeds:
            n = len(text)
            for k in range(0, n, max(1, n // 60)):
                variants = [text[:k]] + [text[:k] + s + text[k + 1:] for s in specials]
                for v in variants:
                    path = self.write("fuzz", v)
                    try:
                        result = tool.import_capture(path)
                        tool.write_files(result, os.path.join(self.dir, "fuzz_out"))
                    except tool.CaptureError as e:
                        self.assertRegex(str(e), r"^line \d+: ", repr(v[max(0, k - 20):k + 20]))
                    except tool.ModelError as e:
                        self.assertTrue(str(e), repr(v[max(0, k - 20):k + 20]))


if __name__ == "__main__":
    unittest.main()
