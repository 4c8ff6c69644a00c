"""The parameter and object methods of the real agent on the simulated router,
driven by the test ACS: GetParameterValues, SetParameterValues,
GetParameterNames, GetRPCMethods, AddObject, DeleteObject, and the start-up
alignment of the WAN connection instances. Answers are checked on the bytes
that reached the ACS, effects on the router's state file and journal.

The expected walk orders come from a model of the agent's tree built here
from the shipped definition file and the router's state, independently of the
agent."""

import os
import re
import unittest
import xml.etree.ElementTree as ET

from session_support import DEADLINE, SHIPPED_DEFINITIONS, SOURCE, SessionTestCase
from test_acs import (Step, add_object, decide, delete_object, get_parameter_names, get_parameter_values,
                      get_rpc_methods, inform_response, no_content, raw_body, set_parameter_values)

IGD = "InternetGatewayDevice."
XSD = {"s": "xsd:string", "i": "xsd:int", "u": "xsd:unsignedInt", "b": "xsd:boolean", "d": "xsd:dateTime",
       "B": "xsd:base64"}
SECRETS = ("Password", "KeyPassphrase")
PORT_MAPPINGS = IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping."
WAN_CONNECTION_DEVICES = IGD + "WANDevice.1.WANConnectionDevice."
CAPTURED = os.path.join(SOURCE, "tests", "data", "acs")  # requests of a widely used ACS

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope '
            'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">'
            '{id}</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body '
            'SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">{body}</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>\n')


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def element(name, text):
    return f"<{name}/>" if text == "" else f"<{name}>{esc(text)}</{name}>"


def cpe_message(answer, body):
    """The exact bytes of an answer with this body, under the ID it echoes."""
    return ENVELOPE.format(id=esc(answer.soap["id"]), body=body).encode()


def fault_body(code, text, detail=""):
    return ("<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
            f"<cwmp:Fault><FaultCode>{code}</FaultCode><FaultString>{text}</FaultString>{detail}</cwmp:Fault>"
            "</detail></SOAP-ENV:Fault>")


def spv_fault(name, code, text):
    return (f"<SetParameterValuesFault>{element('ParameterName', name)}<FaultCode>{code}</FaultCode>"
            f"<FaultString>{text}</FaultString></SetParameterValuesFault>")


def info_list(entries):
    items = "".join(f"<ParameterInfoStruct>{element('Name', n)}<Writable>{1 if w else 0}</Writable>"
                    "</ParameterInfoStruct>" for n, w in entries)
    head = f'<ParameterList xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:ParameterInfoStruct[{len(entries)}]"'
    return (f"<cwmp:GetParameterNamesResponse>{head + '/>' if not entries else head + '>' + items + '</ParameterList>'}"
            "</cwmp:GetParameterNamesResponse>")


# ---------------------------------------------------------------------------
# The agent's tree, modelled from the definition file and the router's state


class Obj:
    def __init__(self, name, rw, params, children):
        self.name, self.rw, self.params, self.children = name, rw, params, children


def read_definition(path):
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    start = raw.index("<!--Param.xml")
    text = raw[raw.index("-->", start) + 3:raw.index("</TR069>", start) + len("</TR069>")].lstrip()
    top = ET.fromstring(text)
    return next(top.iter("obj"))


def from_file(el):
    params = [(p.attrib["name"], int(p.attrib["rw"]), p.attrib["type"]) for p in el if p.tag == "param"]
    # Each parameter after the first goes directly behind the first.
    return Obj(el.attrib["name"], int(el.attrib["rw"]), params[:1] + params[1:][::-1],
               [from_file(c) for c in el if c.tag == "obj"])


def copy(o, name=None):
    # A copy inserts each parameter behind the first again.
    return Obj(name or o.name, o.rw, o.params[:1] + o.params[1:][::-1], [copy(c) for c in o.children])


def state_instances(state_keys, prefix):
    found = set()
    for k in state_keys:
        if k.startswith(prefix):
            m = re.match(r"(\d+)\.", k[len(prefix):])
            if m:
                found.add(int(m.group(1)))
    return sorted(found)


def agent_tree(definition, state_keys):
    """The tree after the start-up walk: instances of objects with rw 2, in
    ascending order, read from the state, inside instances too."""
    root = from_file(read_definition(definition))

    def visit(o, parent, path):
        here = path + o.name + "."
        if o.rw == 2 and parent is not None and not parent.name.startswith("0") and not o.name[0].isdigit():
            for n in state_instances(state_keys, here):
                o.children.append(copy(o.children[0], str(n)))
        for c in o.children:
            visit(c, o, here)

    visit(root, None, "")
    return root


def names_walk(siblings, i, prefix, out, table_rw=0):
    """The subtree walk, written out step by step: skip templates, the object and its
    parameters, then the next sibling, then the first child. Entries are
    (name, writable, type letter or None for an object). An instance is
    writable when its table (table_rw, the rw of the siblings' parent) lets
    instances be added and deleted: an ACS deletes only what it was told is
    writable."""
    while i < len(siblings) and siblings[i].name.startswith("0"):
        i += 1
    if i >= len(siblings):
        return out
    o = siblings[i]
    path = prefix + o.name + "."
    out.append((path, (table_rw if o.name[0].isdigit() else o.rw) >= 1, None))
    out.extend((path + name, rw >= 1, kind) for name, rw, kind in o.params)
    names_walk(siblings, i + 1, prefix, out, table_rw)
    names_walk(o.children, 0, path, out, o.rw)
    return out


def walk_names(siblings, prefix, table_rw=0):
    return [(n, w) for n, w, _ in names_walk(siblings, 0, prefix, [], table_rw)]


def walk_params(siblings, prefix):
    return [(n, k) for n, _, k in names_walk(siblings, 0, prefix, []) if k is not None]


def read_state_file(router):
    path = router.root.file("var", "lib", "narv", "state")
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#") and "=" in line:
                k, _, v = line.partition("=")
                out[k] = v.replace("\\n", "\n").replace("\\r", "\r").replace("\\\\", "\\")
    return out


def captured_body(name):
    """The body of a captured ACS request, as sent."""
    with open(os.path.join(CAPTURED, name), "rb") as f:
        data = f.read()
    return data[data.index(b"<?xml"):]


def journal(router):
    path = router.root.file("var", "lib", "narv", "journal")
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def changes(lines):
    """Journal lines of writes and object changes (no reads, no lists)."""
    return [line for line in lines if re.search(r" op=(1|add|delete) ", line)]


class ParameterRpcTestCase(SessionTestCase):
    # Real time: the agent's 30 s receive limit runs while it computes an
    # answer, and a whole-tree read in a sanitizer build is slow enough to
    # reach it at a faster clock.
    scale = 1

    def run_session(self, rpcs, router=None, acs_kw=None, **provision):
        """One session: Inform, then each RPC answering the CPE's previous
        message, then 204; further sessions get the default script. rpcs may
        be a function of the ACS. Returns (router, acs, answers)."""
        acs = self.new_acs(**(acs_kw or {}))
        if callable(rpcs):
            rpcs = rpcs(acs)
        steps = [Step("Inform", inform_response())]
        for i, rpc in enumerate(rpcs):
            steps.append(Step("empty" if i == 0 else "any", rpc))
        steps.append(Step("any", no_content(close=True)))
        acs.add_session(steps)
        if router is None:
            router = self.new_router(acs, **provision)
        else:
            router.provision(acs.url, **provision)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE, completed=True)
        answers = conn.exchanges[2:2 + len(rpcs)]
        self.assertEqual(len(answers), len(rpcs), acs.format_transcript())
        self.assert_no_script_errors(acs)
        return router, acs, answers

    def assert_answer(self, answer, body):
        self.assertEqual(answer.body, cpe_message(answer, body))

    def assert_fault(self, answer, code, text, detail=""):
        self.assert_answer(answer, fault_body(code, text, detail))

    def values(self, answer):
        self.assertEqual(answer.soap["method"], "GetParameterValuesResponse", answer.body[:2000])
        return [(p["name"], p["type"], p["value"] or "") for p in answer.soap.get("parameters", [])]


class GetValuesAndNames(ParameterRpcTestCase):
    def test_the_whole_tree_partial_paths_and_full_names(self):
        captured_gpn = captured_body("GetParameterNames-1.http")
        router, acs, answers = self.run_session([
            get_parameter_names(IGD, False),
            get_parameter_names(IGD, True),
            get_parameter_values([""]),
            get_parameter_values([IGD]),
            get_parameter_values([IGD + "LANDevice.1.WLANConfiguration.", IGD + "DeviceInfo.SerialNumber",
                                  IGD + "DeviceInfo.NoSuchThing"]),
            get_parameter_values([IGD + "DeviceInfo.", IGD + "NoSuchObject."]),
            get_parameter_names("", True),
            get_parameter_names(IGD + "DeviceInfo.SerialNumber", True),
            get_parameter_names(IGD + "DeviceInfo.SerialNumber", False),
            get_parameter_names(IGD + "LANDevice.1.WLANConfiguration.", True),
            raw_body(captured_gpn),
            get_rpc_methods(),
        ])
        (gpn_all, gpn_next, gpv_empty, gpv_root, gpv_some, gpv_fault, gpn_top, gpn_full_next, gpn_full,
         gpn_wlan, gpn_captured, rpc_methods) = answers
        state = read_state_file(router)
        tree = agent_tree(os.path.join(SHIPPED_DEFINITIONS, "param.xml"), state.keys())

        expected_names = walk_names([tree], "")
        self.assert_answer(gpn_all, info_list(expected_names))
        self.assertGreater(len(expected_names), 300)
        self.assertNotIn(".0.", "".join(n for n, _ in expected_names))  # never a template

        top = [(IGD + n, rw >= 1) for n, rw, _ in tree.params]
        top += [(IGD + c.name + ".", c.rw >= 1) for c in tree.children]
        self.assert_answer(gpn_next, info_list(top))
        self.assert_answer(gpn_top, info_list([(IGD, False)]))
        self.assert_fault(gpn_full_next, 9003, "Invalid arguments")
        self.assert_answer(gpn_full, info_list([(IGD + "DeviceInfo.SerialNumber", False)]))
        wlans = state_instances(state.keys(), IGD + "LANDevice.1.WLANConfiguration.")
        self.assert_answer(gpn_wlan, info_list([(f"{IGD}LANDevice.1.WLANConfiguration.{n}.", True) for n in wlans]))
        device_info = next(c for c in tree.children if c.name == "DeviceInfo")
        self.assertEqual([(p["name"], p["writable"]) for p in gpn_captured.soap["parameter_infos"]],
                         [(IGD + "DeviceInfo." + n, str(int(rw >= 1))) for n, rw, _ in device_info.params])
        self.assertEqual(gpn_captured.soap["id"].encode(), re.search(rb"<cwmp:ID[^>]*>([^<]*)<", captured_gpn).group(1))

        # The whole tree: every value reads, in the walk order.
        whole = walk_params([tree], "")
        got = self.values(gpv_root)
        self.assertEqual(gpv_root.soap["tree"]["children"][0]["attrs"]["arrayType"],
                         f"cwmp:ParameterValueStruct[{len(whole)}]")
        self.assertEqual([(n, t) for n, t, _ in got], [(n, XSD[k]) for n, k in whole])
        self.assertEqual(len(got), 275)
        for name, _, value in got:
            if name in state and not name.endswith(SECRETS):
                self.assertEqual(value, state[name], name)
        # The empty name is the whole tree too (values that move with time aside).
        moving = ("DeviceLog", "UpTime", "CurrentLocalTime")
        self.assertEqual([(n, t, "" if n.endswith(moving) else v) for n, t, v in self.values(gpv_empty)],
                         [(n, t, "" if n.endswith(moving) else v) for n, t, v in got])

        some = self.values(gpv_some)
        lan = next(c for c in tree.children if c.name == "LANDevice").children[0]
        wlan_table = next(c for c in lan.children if c.name == "WLANConfiguration")
        wlan_entries = walk_params(wlan_table.children, IGD + "LANDevice.1.WLANConfiguration.")
        self.assertEqual([n for n, _, _ in some], [n for n, _ in wlan_entries]
                         + [IGD + "DeviceInfo.SerialNumber", IGD + "DeviceInfo.NoSuchThing"])
        self.assertEqual(some[-2], (IGD + "DeviceInfo.SerialNumber", "xsd:string",
                                    state[IGD + "DeviceInfo.SerialNumber"]))
        # An unknown full name answers with VendorConfigFileNumberOfEntries.
        self.assertEqual(some[-1], (IGD + "DeviceInfo.NoSuchThing", "xsd:unsignedInt", "0"))
        self.assert_fault(gpv_fault, 9005, "Invalid parameter name")

        self.assertEqual(rpc_methods.soap["tree"]["children"][0]["attrs"]["arrayType"], "cwmp:string[13]")
        # Reading changes nothing on the router.
        self.assertEqual([line for line in changes(journal(router)) if not line.startswith("igd_wcd_obj ")], [])

    def test_a_partial_path_over_a_parameter_with_access_1_faults_9002(self):
        router = self.new_router()
        path = os.path.join(router.conf, "param.xml")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        marked = re.sub(r'(<param name="ISPName" type="s" rw=")2(")', r"\g<1>1\2", text)
        self.assertNotEqual(marked, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(marked)
        _, _, (by_object, whole, by_name, names) = self.run_session([
            get_parameter_values([IGD + "DeviceInfo.SerialNumber", IGD + "UserInterface."]),
            get_parameter_values([""]),
            get_parameter_values([IGD + "UserInterface.ISPName"]),
            get_parameter_names(IGD + "UserInterface.ISPName", False),
        ], router=router)
        self.assert_fault(by_object, 9002, "Internal error")
        self.assert_fault(whole, 9002, "Internal error")
        self.assertEqual(self.values(by_name), [(IGD + "UserInterface.ISPName", "xsd:string", "")])
        self.assert_answer(names, info_list([(IGD + "UserInterface.ISPName", True)]))


class SetValues(ParameterRpcTestCase):
    def test_values_are_written_with_the_parameter_key_and_read_back(self):
        captured = captured_body("SetParameterValues-1.http")
        written = [
            (IGD + "Time.NTPServer1", "ntp.example.org", "xsd:string"),
            (IGD + "LANDevice.1.WLANConfiguration.1.Channel", "11", "xsd:unsignedInt"),
            (IGD + "LANDevice.1.WLANConfiguration.1.SSIDAdvertisementEnabled", "false", "xsd:boolean"),
            (IGD + "LANDevice.1.LANHostConfigManagement.DHCPLeaseTime", "-1", "xsd:int"),
            (IGD + "UserInterface.WarrantyDate", "2031-05-06T07:08:09Z", "xsd:dateTime"),
            (IGD + "UserInterface.X_02A0C5_LogoImage", "aGVsbG8=", "xsd:base64"),
        ]
        router, _, (ok, read_back, captured_answer, key) = self.run_session([
            set_parameter_values(written, "key-2024"),
            get_parameter_values([n for n, _, _ in written] + [IGD + "ManagementServer.ParameterKey"]),
            raw_body(captured),
            get_parameter_values([IGD + "ManagementServer.ParameterKey",
                                  IGD + "ManagementServer.PeriodicInformInterval"]),
        ])
        self.assert_answer(ok, "<cwmp:SetParameterValuesResponse><Status>0</Status>"
                               "</cwmp:SetParameterValuesResponse>")
        as_read = {"false": "0"}
        self.assertEqual(self.values(read_back), [(n, t, as_read.get(v, v)) for n, v, t in written]
                         + [(IGD + "ManagementServer.ParameterKey", "xsd:string", "key-2024")])
        state = read_state_file(router)
        for name, value, _ in written:
            self.assertEqual(state[name], as_read.get(value, value), name)
        writes = [line for line in changes(journal(router)) if not line.startswith("igd_wcd_obj ")]
        self.assertEqual([(w.split()[0], w.split("value=", 1)[1]) for w in writes], [
            ("igd_time_NTPServer1", "ntp.example.org"), ("igd_wlan_Channel", "11"),
            ("igd_wlan_SSIDAdvertisementEnabled", "0"), ("igd_lhcm_DHCPLeaseTime", "-1"),
            ("igd_ui_WarrantyDate", "2031-05-06T07:08:09Z"), ("igd_ui_X_02A0C5_LogoImage", "aGVsbG8="),
            ("igd_ms_ParameterKey", "key-2024"),
            ("igd_ms_PeriodicInformInterval", "314"), ("igd_ms_ParameterKey", ""),
        ])
        # The captured request of a widely used ACS: an empty ParameterKey.
        self.assertEqual(captured_answer.soap["id"], "1a27d98298b0002")
        self.assert_answer(captured_answer, "<cwmp:SetParameterValuesResponse><Status>0</Status>"
                                            "</cwmp:SetParameterValuesResponse>")
        self.assertEqual(self.values(key), [(IGD + "ManagementServer.ParameterKey", "xsd:string", ""),
                                            (IGD + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt",
                                             "314")])

    def test_bad_entries_give_one_9003_fault_and_nothing_is_written(self):
        ssid = IGD + "LANDevice.1.WLANConfiguration.1.SSID"
        router, _, (faulted, refused, key) = self.run_session([
            set_parameter_values([
                (ssid, "never written", "xsd:string"),
                (IGD + "DeviceInfo.NoSuchThing", "x", "xsd:string"),
                (IGD + "ManagementServer.PeriodicInformInterval", "60", "xsd:int"),
                (IGD + "LANDevice.1.WLANConfiguration.1.Channel", "4294967296", "xsd:unsignedInt"),
                (IGD + "DeviceInfo.SerialNumber", "X", "xsd:string"),
                (IGD + "Time.Enable", "maybe", "xsd:boolean"),
            ], "bad-key"),
            # The router itself refuses channel 200: the write before it is
            # put back, the one after it is not made.
            set_parameter_values([
                (IGD + "Time.NTPServer2", "ntp2.example.org", "xsd:string"),
                (IGD + "LANDevice.1.WLANConfiguration.1.Channel", "200", "xsd:unsignedInt"),
                (ssid, "not written either", "xsd:string"),
            ], "refused-key"),
            get_parameter_values([ssid, IGD + "Time.NTPServer2", IGD + "ManagementServer.ParameterKey"]),
        ])
        self.assert_fault(faulted, 9003, "Invalid arguments",
                          spv_fault(IGD + "DeviceInfo.NoSuchThing", 9005, "Invalid parameter name")
                          + spv_fault(IGD + "ManagementServer.PeriodicInformInterval", 9006,
                                      "Invalid parameter type")
                          + spv_fault(IGD + "LANDevice.1.WLANConfiguration.1.Channel", 9007,
                                      "Invalid parameter value")
                          + spv_fault(IGD + "DeviceInfo.SerialNumber", 9008, "Attempt to set non_writable parameter")
                          + spv_fault(IGD + "Time.Enable", 9007, "Invalid parameter value"))
        self.assert_fault(refused, 9003, "Invalid arguments",
                          spv_fault(IGD + "LANDevice.1.WLANConfiguration.1.Channel", 9007,
                                    "Invalid parameter value"))
        self.assertEqual(self.values(key), [(ssid, "xsd:string", "Tolvaneer"),
                                            (IGD + "Time.NTPServer2", "xsd:string", ""),
                                            (IGD + "ManagementServer.ParameterKey", "xsd:string", "")])
        writes = [line for line in changes(journal(router)) if not line.startswith("igd_wcd_obj ")]
        self.assertEqual([(w.split()[0], re.search(r"result=(-?\d+)", w).group(1)) for w in writes],
                         [("igd_time_NTPServer2", "0"), ("igd_wlan_Channel", "-2"), ("igd_time_NTPServer2", "0")])

    def test_a_key_the_router_refuses_leaves_values_and_instances_as_they_were(self):
        # The router keeps keys of up to 32 characters: a longer one fails
        # each request after its change was made, and the change goes back.
        key = "k" * 33
        ntp = IGD + "Time.NTPServer2"
        router, _, (spv, add, delete, values, names) = self.run_session([
            set_parameter_values([(ntp, "ntp2.example.org", "xsd:string")], key),
            add_object(PORT_MAPPINGS, key),
            delete_object(PORT_MAPPINGS + "1.", key),
            get_parameter_values([ntp, IGD + "ManagementServer.ParameterKey"]),
            get_parameter_names(PORT_MAPPINGS, True),
        ])
        for answer in (spv, add, delete):
            self.assert_fault(answer, 9007, "Invalid parameter value")
        self.assertEqual(self.values(values), [(ntp, "xsd:string", ""),
                                               (IGD + "ManagementServer.ParameterKey", "xsd:string", "")])
        self.assert_answer(names, info_list(instance_entries(PORT_MAPPINGS, [1])))
        self.assertEqual(state_instances(read_state_file(router).keys(), PORT_MAPPINGS), [1])
        writes = [line for line in changes(journal(router)) if not line.startswith("igd_wcd_obj ")]
        self.assertEqual([(w.split()[0], re.search(r"result=(-?\d+)", w).group(1)) for w in writes],
                         [("igd_time_NTPServer2", "0"), ("igd_ms_ParameterKey", "-2"), ("igd_time_NTPServer2", "0"),
                          ("igd_wipm_obj", "0"), ("igd_ms_ParameterKey", "-2"), ("igd_wipm_obj", "0"),
                          ("igd_ms_ParameterKey", "-2")])

    def test_special_characters_trailing_blanks_and_utf8_survive_byte_for_byte(self):
        texts = {
            IGD + "UserInterface.ISPName": 'a<b>&"c"\'d & &amp; ]]>',
            IGD + "UserInterface.ISPHelpDesk": "  trailing blanks  ",
            PORT_MAPPINGS + "1.PortMappingDescription": "Grüße, ĳ — 日本語 🚀",
            IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.Name": " leading blank, \\ and / ",
        }
        router, _, (ok, read_back) = self.run_session([
            set_parameter_values([(n, v, "xsd:string") for n, v in texts.items()], "k"),
            get_parameter_values(list(texts)),
        ])
        self.assert_answer(ok, "<cwmp:SetParameterValuesResponse><Status>0</Status>"
                               "</cwmp:SetParameterValuesResponse>")
        self.assertEqual(self.values(read_back), [(n, "xsd:string", v) for n, v in texts.items()])
        items = "".join(f'<ParameterValueStruct>{element("Name", n)}<Value xsi:type="xsd:string">{esc(v)}</Value>'
                        "</ParameterValueStruct>" for n, v in texts.items())
        self.assert_answer(read_back, "<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                                 f'SOAP-ENC:arrayType="cwmp:ParameterValueStruct[{len(texts)}]">{items}'
                                 "</ParameterList></cwmp:GetParameterValuesResponse>")
        state = read_state_file(router)
        for name, value in texts.items():
            self.assertEqual(state[name], value, name)


def add_response(instance, status):
    return (f"<cwmp:AddObjectResponse><InstanceNumber>{instance}</InstanceNumber><Status>{status}</Status>"
            "</cwmp:AddObjectResponse>")


def delete_response(status):
    return f"<cwmp:DeleteObjectResponse><Status>{status}</Status></cwmp:DeleteObjectResponse>"


def instance_entries(table, numbers, writable=True):
    return [(f"{table}{n}.", writable) for n in numbers]


class Objects(ParameterRpcTestCase):
    def test_add_object_up_to_the_maximum_then_delete_object(self):
        wlan = IGD + "LANDevice.1.WLANConfiguration."
        rpcs = [add_object(PORT_MAPPINGS, f"add-{n}") for n in range(2, 17)]
        rpcs += [
            add_object(PORT_MAPPINGS, "one-too-many"),
            delete_object(PORT_MAPPINGS + "5.", "del-5"),
            get_parameter_names(PORT_MAPPINGS, True),
            add_object(PORT_MAPPINGS, "add-again"),
            get_parameter_names(PORT_MAPPINGS, True),
            add_object(wlan, "radio"),
            delete_object(PORT_MAPPINGS, "whole-table"),
            get_parameter_names(PORT_MAPPINGS, True),
            get_parameter_values([IGD + "ManagementServer.ParameterKey",
                                  IGD + "WANDevice.1.WANConnectionDevice.1.WANIPConnection.1."
                                        "PortMappingNumberOfEntries"]),
            add_object(PORT_MAPPINGS + "12.", "k"),
            add_object(IGD + "DeviceInfo.", "k"),
            delete_object(PORT_MAPPINGS + "3.", "k"),
            delete_object(WAN_CONNECTION_DEVICES, "keeps-1"),
            raw_body(captured_body("DeleteObject-1.http")),
        ]
        router, _, answers = self.run_session(rpcs)
        for n, answer in zip(range(2, 17), answers):
            self.assert_answer(answer, add_response(n, 0))
        (full, deleted, listed, again, relisted, radio, table_deleted, remaining, key, on_instance, on_fixed,
         absent, wan_table, captured) = answers[15:]
        self.assert_fault(full, 9004, "Resources exceeded")
        self.assert_answer(deleted, delete_response(0))
        self.assert_answer(listed, info_list(instance_entries(PORT_MAPPINGS, [1, 2, 3, 4] + list(range(6, 17)))))
        self.assert_answer(again, add_response(5, 0))  # the router's lowest free number
        self.assert_answer(relisted, info_list(instance_entries(PORT_MAPPINGS, [1, 2, 3, 4] + list(range(6, 17)) + [5])))
        self.assert_answer(radio, add_response(3, 1))  # the radio restarts: a reboot is due
        self.assertIn("Task dev_reboot requested", router.log())
        # The whole table: instances 1 to 11.
        self.assert_answer(table_deleted, delete_response(0))
        self.assert_answer(remaining, info_list(instance_entries(PORT_MAPPINGS, range(12, 17))))
        self.assertEqual([v for _, _, v in self.values(key)], ["whole-table", "5"])
        self.assert_fault(on_instance, 9005, "Invalid parameter name")
        self.assert_fault(on_fixed, 9001, "Request denied")
        self.assert_fault(absent, 9005, "Invalid parameter name")
        self.assert_answer(wan_table, delete_response(0))  # instance 1 stays
        self.assert_answer(captured, delete_response(0))

        lines = [line for line in journal(router) if line.startswith("igd_wipm_obj ")]
        self.assertEqual([re.search(r"op=(\w+) .* value=(\d+)", line).groups() for line in lines],
                         [("add", str(n)) for n in range(2, 17)] + [("delete", "5"), ("add", "5")]
                         + [("delete", str(n)) for n in range(1, 12)])
        state = read_state_file(router)
        self.assertEqual(state_instances(state.keys(), PORT_MAPPINGS), list(range(12, 17)))
        self.assertEqual(state_instances(state.keys(), IGD + "WANDevice.1.WANConnectionDevice.1.WANPPPConnection."), [])

    def test_an_acs_that_honours_writable_adds_refreshes_and_deletes_an_instance(self):
        # Such an ACS refreshes the table after AddObject and sends DeleteObject
        # only for an instance reported Writable 1; otherwise it would call its
        # delete task done without ever sending it.
        acs = self.new_acs()
        added = {}

        def delete_if_writable(ctx):
            infos = {i["name"]: i["writable"] for i in ctx.exchange.soap.get("parameter_infos", [])}
            added["infos"] = infos
            instance = f"{PORT_MAPPINGS}{added['number']}."
            if infos.get(instance) == "1":
                return delete_object(instance, "delete-task")
            return no_content(close=True)

        def refresh(ctx):
            added["number"] = ctx.exchange.soap["fields"]["InstanceNumber"]
            return get_parameter_names(PORT_MAPPINGS, True)

        acs.add_session([Step("Inform", inform_response()),
                         Step("empty", add_object(PORT_MAPPINGS, "add-task")),
                         Step("AddObjectResponse", decide(refresh)),
                         Step("GetParameterNamesResponse", decide(delete_if_writable)),
                         Step("DeleteObjectResponse", get_parameter_names(PORT_MAPPINGS, True)),
                         Step("GetParameterNamesResponse", no_content(close=True))])
        router = self.new_router(acs)
        router.start()
        conn, = acs.wait_for_sessions(1, DEADLINE)
        self.assertEqual(added.get("number"), "2", acs.format_transcript())
        # Every instance the ACS may delete says so; the template is not listed.
        self.assertEqual(added["infos"], {f"{PORT_MAPPINGS}1.": "1", f"{PORT_MAPPINGS}2.": "1"})
        self.assertTrue(conn.completed, acs.format_transcript())
        self.assert_no_script_errors(acs)
        self.assert_answer(conn.exchanges[4], delete_response(0))
        self.assert_answer(conn.exchanges[5], info_list(instance_entries(PORT_MAPPINGS, [1])))
        self.assertEqual(state_instances(read_state_file(router).keys(), PORT_MAPPINGS), [1])

    def test_startup_aligns_the_wan_connection_devices_with_the_enabled_items(self):
        enabled = [("0x410121", "u32", "1"), ("0x410141", "u32", "1")]  # connections 3 and 5
        listing = [get_parameter_names(WAN_CONNECTION_DEVICES, True)]
        router, _, (first,) = self.run_session(listing, extra=enabled)
        self.assert_answer(first, info_list(instance_entries(WAN_CONNECTION_DEVICES, [1, 3, 5])))
        wcd = [line for line in journal(router) if line.startswith("igd_wcd_obj ")]
        self.assertEqual([re.search(r"op=(\w+) .* result=(-?\d+) value=(\d+)", line).groups() for line in wcd],
                         [("add", "0", str(n)) for n in range(2, 9)]
                         + [("delete", "0", str(n)) for n in (2, 4, 6, 7, 8)])

        # A boot finds them on the router and adds only the missing ones.
        router.stop()
        router.device_boot()
        mark = len(journal(router))
        _, _, (second,) = self.run_session(listing, router=router, extra=enabled)
        self.assert_answer(second, info_list(instance_entries(WAN_CONNECTION_DEVICES, [1, 3, 5])))
        wcd = [line for line in journal(router)[mark:] if line.startswith("igd_wcd_obj ")]
        self.assertEqual([re.search(r"op=(\w+) .* value=(\d+)", line).groups() for line in wcd],
                         [("add", str(n)) for n in (2, 4, 6, 7, 8)] + [("delete", str(n)) for n in (2, 4, 6, 7, 8)])

        # A router that cannot add: nothing enters the tree, nothing is
        # deleted, and the agent serves as before.
        router.stop()
        router.device_boot()
        with open(router.root.file("var", "lib", "narv", "fail"), "w") as f:
            f.write("igd_wcd_obj:0=-1\n")
        mark = len(journal(router))
        _, _, (third,) = self.run_session(listing, router=router, extra=enabled)
        self.assert_answer(third, info_list(instance_entries(WAN_CONNECTION_DEVICES, [1, 3, 5])))
        wcd = [line for line in journal(router)[mark:] if line.startswith("igd_wcd_obj ")]
        self.assertEqual(wcd, ["igd_wcd_obj op=add loc=1,0,0,0 result=-1 value=(injected)"] * 8)


class WriteResults(ParameterRpcTestCase):
    def test_a_write_asks_for_a_reboot_the_diagnostics_or_a_bootstrap(self):
        lan_address = IGD + "LANDevice.1.LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"
        router, acs, (reboot, unchanged, diagnostics, bootstrap) = self.run_session(lambda acs: [
            set_parameter_values([(lan_address, "192.168.1.2", "xsd:string")], "r"),
            set_parameter_values([(lan_address, "192.168.1.2", "xsd:string")], "r2"),
            set_parameter_values([(IGD + "DownloadDiagnostics.DiagnosticsState", "Requested", "xsd:string"),
                                  (IGD + "DownloadDiagnostics.DownloadURL", "http://files.example/1M", "xsd:string")],
                                 "d"),
            set_parameter_values([(IGD + "ManagementServer.URL", acs.url + "?moved", "xsd:string")], "b"),
        ])
        status = "<cwmp:SetParameterValuesResponse><Status>{}</Status></cwmp:SetParameterValuesResponse>"
        self.assert_answer(reboot, status.format(1))
        self.assert_answer(unchanged, status.format(0))  # the same address again: no restart
        self.assert_answer(diagnostics, status.format(0))
        self.assert_answer(bootstrap, status.format(0))
        log = router.log()
        self.assertEqual(log.count("Task dev_reboot requested"), 1)
        self.assertEqual(log.count("Task dev_diagnostic requested"), 1)
        # The new ACS address starts over: a session of its own reports it.
        first_session = len(acs.connections[0].exchanges)
        inform = acs.wait_for_inform("0 BOOTSTRAP", DEADLINE, since=first_session)
        self.assertNotIn("1 BOOT", inform.events)
        self.assertEqual(router.vexta_get("0x300005"), acs.url + "?moved")


if __name__ == "__main__":
    unittest.main()
