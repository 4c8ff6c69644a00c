"""The shipped definition files, read the way the agent's loader reads them:
the same text filter, the same containment lookups, the same limits; and
every function they name is exported by the built plug-in."""

import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("CPE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("CPE_BUILD_DIR", os.path.join(SOURCE, "build"))
PLUGIN = os.path.join(BUILD, "platform", "narv", "libnarv.so")

FILES = {
    "param.xml": {"root": "InternetGatewayDevice", "max_obj_name": 27},
    "param_tr181.xml": {"root": "Device", "max_obj_name": 47},
}

SLOTS = ["lib", "install", "manu", "oui", "class", "serial", "paramkey", "upfig", "uplog", "downsys",
         "downkil", "downpar", "taskwst", "taskweb", "taskfla", "taskreb", "ca_cert", "cl_cert", "cl_key",
         "wandev", "trcmd", "factory_reset", "diagnostic"]
PATH_SLOTS = {"lib", "ca_cert", "cl_cert", "cl_key"}

# Names the Inform and GetParameterValues read by their full path.
INFORM_NAMES = [
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.Description",
    "InternetGatewayDevice.DeviceInfo.Customerid",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    "InternetGatewayDevice.DeviceInfo.VendorConfigFileNumberOfEntries",
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.WANIPConnection.0.ExternalIPAddress",
]


def loader_text(raw):
    """From "<!--Param.xml" to the first "</TR069>" after it, with every
    character after a '>' up to the next '<' dropped."""
    start = raw.find("<!--Param.xml")
    if start < 0:
        return None
    end = raw.find("</TR069>", start)
    if end < 0:
        return None
    out, skipping = [], False
    for ch in raw[start:end + len("</TR069>")]:
        if skipping and ch != "<":
            continue
        skipping = False
        out.append(ch)
        if ch == ">":
            skipping = True
    return "".join(out)


def find_element(top, part):
    """The loader's find element: first element in document order whose name
    contains part."""
    for el in top.iter():
        if part in el.tag:
            return el
    return None


def get_attr(el, part):
    """The loader's get attribute: the first attribute, in written order,
    whose name contains part; (name, value) or None."""
    for name, value in el.attrib.items():
        if part in name:
            return name, value
    return None


def parent_map(top):
    return {c: p for p in top.iter() for c in p}


def exported_functions():
    out = subprocess.run(["nm", "-D", "--defined-only", PLUGIN], capture_output=True, text=True, check=True)
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(parts[2])
    return names


class DefinitionFile(unittest.TestCase):
    def load(self, name):
        with open(os.path.join(SOURCE, "conf", name), encoding="utf-8") as f:
            raw = f.read()
        text = loader_text(raw)
        self.assertIsNotNone(text, name + ": no marker comment or no </TR069>")
        comment_end = text.find("-->")
        self.assertEqual(text.count("<!--"), 1, name + ": a comment inside the document becomes an element")
        rest = text[comment_end + 3:]
        self.assertTrue(rest.startswith("<?xml"), name + ": the declaration must follow the marker comment")
        comment = text[:comment_end]
        for part in ("obj", "lib"):
            self.assertNotIn(part, comment, name + ": the marker comment would match the lookups")
        return ET.fromstring(rest)

    def walk(self, obj, path, depth, out):
        """Checks one object and its subtree; collects (path, param element)."""
        limits = self.limits
        self.assertEqual(obj.tag, "obj", path)
        for attr in ("name", "rw", "max", "obj_dev_func", "obj_instance_func"):
            found = get_attr(obj, attr)
            if found:
                self.assertEqual(found[0], attr, "%s: attribute %s shadows %s" % (path, found[0], attr))
        name = obj.attrib["name"]
        rw = int(obj.attrib["rw"])
        self.assertLess(len(name), limits["max_obj_name"] + 1, path)
        self.assertLess(len(obj.attrib.get("obj_dev_func", "")), 30, path)
        self.assertLess(len(obj.attrib.get("obj_instance_func", "")), 30, path)
        here = path + name + "."
        children = list(obj)
        kinds = [c.tag for c in children]
        self.assertEqual(kinds, sorted(kinds, key=lambda t: t != "param"), here + ": params come first")
        self.assertTrue(set(kinds) <= {"param", "obj"}, here)
        objs = [c for c in children if c.tag == "obj"]
        if rw:
            self.assertTrue(objs and objs[0].attrib["name"] == "0", here + ": template first")
            self.assertGreaterEqual(int(obj.attrib.get("max", "0")), 1, here)
            self.assertIn("obj_instance_func", obj.attrib, here)
            self.assertIn("obj_dev_func", obj.attrib, here)
            out["functions"].add(obj.attrib["obj_instance_func"])
            out["functions"].add(obj.attrib["obj_dev_func"])
            out["multi"][here] = obj
        for p in children:
            if p.tag != "param":
                continue
            for attr in ("name", "type", "rw", "dev_func", "noti", "noti_rw"):
                found = get_attr(p, attr)
                self.assertIsNotNone(found, "%s%s lacks %s" % (here, p.attrib.get("name"), attr))
                self.assertEqual(found[0], attr, "%s%s: %s read for %s" % (here, p.attrib["name"], found[0], attr))
            full = here + p.attrib["name"]
            self.assertLess(len(p.attrib["name"]), 256, full)
            self.assertIn(p.attrib["type"], ("s", "i", "u", "b", "d", "B"), full)
            self.assertIn(p.attrib["rw"], ("0", "2"), full + ": readable writable parameters use 2")
            self.assertIn(p.attrib["noti"], ("0", "1", "2"), full)
            self.assertIn(p.attrib["noti_rw"], ("0", "1"), full)
            self.assertLess(len(p.attrib["dev_func"]), 150, full)
            if p.attrib["type"] == "B":
                self.assertEqual((p.attrib["noti"], p.attrib["noti_rw"]), ("0", "0"),
                                 full + ": an Inform cannot carry base64")
            self.assertNotIn(full, out["params"], full + " twice")
            out["params"][full] = p
            out["functions"].add(p.attrib["dev_func"])
        for c in objs:
            self.walk(c, here, depth + 1, out)

    def check_file(self, fname):
        self.limits = FILES[fname]
        top = self.load(fname)
        self.assertEqual(top.tag, "TR069")
        parents = parent_map(top)

        root = find_element(top, "obj")
        self.assertIsNotNone(root)
        self.assertEqual(root.tag, "obj", fname + ": an element named like obj comes first")
        self.assertEqual(root.attrib["name"], self.limits["root"])
        siblings = list(parents[root])
        self.assertEqual(siblings[-1], root, fname + ": elements after the root would be read as objects")

        lib = find_element(top, "lib")
        self.assertEqual(lib.tag, "lib", fname + ": an element named like lib comes first")
        slot_parent = parents[lib]
        self.assertIsNot(slot_parent, parents[root], fname + ": slot list and tree share a parent")
        slots = list(slot_parent)
        slots = slots[slots.index(lib):]
        self.assertEqual([s.tag for s in slots], SLOTS, fname)
        out = {"params": {}, "functions": set(), "multi": {}}
        for s in slots:
            found = get_attr(s, "name")
            self.assertEqual(found[0], "name", s.tag)
            self.assertLess(len(found[1]), 50, s.tag)
            if s.tag not in PATH_SLOTS:
                out["functions"].add(found[1])
        for ch in ">&<\"":
            for el in top.iter():
                for v in el.attrib.values():
                    self.assertNotIn(ch, v, "%s: %r in an attribute value" % (fname, ch))
        self.walk(root, "", 0, out)
        return out

    def test_tr098_file(self):
        out = self.check_file("param.xml")
        for name in INFORM_NAMES:
            self.assertIn(name, out["params"], name)
        wcd = out["multi"]["InternetGatewayDevice.WANDevice.1.WANConnectionDevice."]
        self.assertGreaterEqual(int(wcd.attrib["max"]), 8)
        for name in ("InternetGatewayDevice.LANDevice.1.Hosts.Host.",
                     "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.WANIPConnection.",
                     "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.WANPPPConnection.",
                     "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.WANIPConnection.0.PortMapping."):
            self.assertEqual(out["multi"][name].attrib["rw"], "2", name + ": instances read from the device")
        for obj in ("DownloadDiagnostics", "UploadDiagnostics", "UDPEchoConfig", "Time", "ManagementServer"):
            self.assertTrue(any(p.startswith("InternetGatewayDevice.%s." % obj) for p in out["params"]), obj)
        types = {p.attrib["type"] for p in out["params"].values()}
        self.assertEqual(types, {"s", "i", "u", "b", "d", "B"})
        self.assertEqual(self.missing_exports(out), [])

    def test_tr181_file(self):
        out = self.check_file("param_tr181.xml")
        for obj in ("DeviceInfo", "ManagementServer", "IP.Interface.1.IPv4Address", "Ethernet.Interface",
                    "WiFi.Radio", "WiFi.SSID", "WiFi.AccessPoint", "DHCPv4.Server.Pool", "Hosts.Host", "Time"):
            self.assertTrue(any(p.startswith("Device.%s." % obj) for p in out["params"]), obj)
        self.assertEqual(self.missing_exports(out), [])

    def missing_exports(self, out):
        if not os.path.exists(PLUGIN):
            self.skipTest("plug-in not built: " + PLUGIN)
        exported = exported_functions()
        return sorted(f for f in out["functions"] if f not in exported)

    def test_loader_filter_drops_text_between_tags(self):
        raw = ('junk <?xml version="1.0"?><!--Param.xml x-->\n<?xml version="1.0"?>\n<TR069>\n'
               '  <a n="1">text</a>\n</TR069> tail')
        self.assertEqual(loader_text(raw),
                         '<!--Param.xml x--><?xml version="1.0"?><TR069><a n="1"></a></TR069>')

    def test_generated_files_are_current(self):
        gen = os.path.join(SOURCE, "tools", "narv_model.py")
        r = subprocess.run([sys.executable, gen, "--check"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
