"""A small captured device, written in both capture forms (CSV and an ACS's
JSON device document) for the tests of tools/cpe_model: objects, tables
with two instances, every type, values with commas, quotes and non-ASCII
text, and the names the agent's Inform reads."""

import csv
import io
import json

IDENTITY = {"Manufacturer": "Example Networks, Inc.", "OUI": "A1B2C3", "ProductClass": "EX-100",
            "SerialNumber": "EX100A0001234"}

IGD = "InternetGatewayDevice"
WAN_IP = IGD + ".WANDevice.1.WANConnectionDevice.1.WANIPConnection.1"
PORT_MAPPING = WAN_IP + ".PortMapping"
HOSTS = IGD + ".LANDevice.1.Hosts.Host"
DESCRIPTION = 'Gateway "Zürich", 2nd floor – Küche'

# (path, object, writable, value, type); objects without value and type.
ROWS = [
    (IGD, True, False, "", ""),
    (IGD + ".DeviceInfo", True, False, "", ""),
    (IGD + ".DeviceInfo.Manufacturer", False, False, IDENTITY["Manufacturer"], "xsd:string"),
    (IGD + ".DeviceInfo.ManufacturerOUI", False, False, IDENTITY["OUI"], "xsd:string"),
    (IGD + ".DeviceInfo.ProductClass", False, False, IDENTITY["ProductClass"], "xsd:string"),
    (IGD + ".DeviceInfo.SerialNumber", False, False, IDENTITY["SerialNumber"], "xsd:string"),
    (IGD + ".DeviceInfo.SpecVersion", False, False, "1.0", "xsd:string"),
    (IGD + ".DeviceInfo.HardwareVersion", False, False, "EX-100-HW-B", "xsd:string"),
    (IGD + ".DeviceInfo.SoftwareVersion", False, False, "V1.2.3", "xsd:string"),
    (IGD + ".DeviceInfo.Description", False, False, DESCRIPTION, "xsd:string"),
    (IGD + ".DeviceInfo.Customerid", False, False, "", "xsd:string"),
    (IGD + ".DeviceInfo.ProvisioningCode", False, True, "PC-7,north", "xsd:string"),
    (IGD + ".DeviceInfo.FirstUseDate", False, False, "2023-04-05T06:07:08Z", "xsd:dateTime"),
    (IGD + ".DeviceInfo.X_A1B2C3_Logo", False, True, "aGVsbG8=", "xsd:base64"),
    (IGD + ".DeviceInfo.X_A1B2C3_Offset", False, True, "-42", "xsd:int"),
    (IGD + ".DeviceInfo.X_A1B2C3_TotalBytes", False, False, "123456789012", "xsd:unsignedLong"),
    (IGD + ".ManagementServer", True, False, "", ""),
    (IGD + ".ManagementServer.URL", False, True, "http://acs.example.net/acs", "xsd:string"),
    (IGD + ".ManagementServer.PeriodicInformEnable", False, True, "false", "xsd:boolean"),
    (IGD + ".ManagementServer.PeriodicInformInterval", False, True, "300", "xsd:unsignedInt"),
    (IGD + ".ManagementServer.ConnectionRequestURL", False, False, "http://203.0.113.7:7547/cr", "xsd:string"),
    (IGD + ".ManagementServer.ParameterKey", False, False, "key-0", "xsd:string"),
    (IGD + ".Time", True, False, "", ""),
    (IGD + ".Time.NTPServer1", False, True, "ntp.example.net", "xsd:string"),
    (IGD + ".LANDevice", True, False, "", ""),
    (IGD + ".LANDevice.1", True, False, "", ""),
    (IGD + ".LANDevice.1.Hosts", True, False, "", ""),
    (IGD + ".LANDevice.1.Hosts.HostNumberOfEntries", False, False, "2", "xsd:unsignedInt"),
    (HOSTS, True, False, "", ""),
    (HOSTS + ".1", True, False, "", ""),
    (HOSTS + ".1.HostName", False, False, "laptop", "xsd:string"),
    (HOSTS + ".1.MACAddress", False, False, "02:11:22:33:44:55", "xsd:string"),
    (HOSTS + ".1.Active", False, False, "true", "xsd:boolean"),
    (HOSTS + ".2", True, False, "", ""),
    (HOSTS + ".2.HostName", False, False, "phone, Ωmega", "xsd:string"),
    (HOSTS + ".2.MACAddress", False, False, "02:11:22:33:44:56", "xsd:string"),
    (HOSTS + ".2.Active", False, False, "false", "xsd:boolean"),
    (IGD + ".WANDevice", True, False, "", ""),
    (IGD + ".WANDevice.1", True, False, "", ""),
    (IGD + ".WANDevice.1.WANConnectionDevice", True, True, "", ""),
    (IGD + ".WANDevice.1.WANConnectionDevice.1", True, True, "", ""),
    (IGD + ".WANDevice.1.WANConnectionDevice.1.WANIPConnection", True, True, "", ""),
    (WAN_IP, True, True, "", ""),
    (WAN_IP + ".Enable", False, True, "true", "xsd:boolean"),
    (WAN_IP + ".ExternalIPAddress", False, True, "203.0.113.7", "xsd:string"),
    (WAN_IP + ".MACAddress", False, False, "a1:b2:c3:00:00:01", "xsd:string"),
    (WAN_IP + ".PortMappingNumberOfEntries", False, False, "2", "xsd:unsignedInt"),
    (PORT_MAPPING, True, True, "", ""),
    (PORT_MAPPING + ".1", True, True, "", ""),
    (PORT_MAPPING + ".1.PortMappingEnabled", False, True, "true", "xsd:boolean"),
    (PORT_MAPPING + ".1.ExternalPort", False, True, "8080", "xsd:unsignedInt"),
    (PORT_MAPPING + ".1.PortMappingLeaseDuration", False, True, "4294967295", "xsd:unsignedInt"),
    (PORT_MAPPING + ".1.PortMappingDescription", False, True, 'printer "web", 1st', "xsd:string"),
    (PORT_MAPPING + ".2", True, True, "", ""),
    (PORT_MAPPING + ".2.PortMappingEnabled", False, True, "false", "xsd:boolean"),
    (PORT_MAPPING + ".2.ExternalPort", False, True, "2222", "xsd:unsignedInt"),
    (PORT_MAPPING + ".2.PortMappingLeaseDuration", False, True, "0", "xsd:unsignedInt"),
    (PORT_MAPPING + ".2.PortMappingDescription", False, True, "ssh", "xsd:string"),
]


def csv_text(rows=ROWS, identity=IDENTITY, extra_lines=()):
    out = io.StringIO(newline="")
    w = csv.writer(out, lineterminator="\r\n")
    w.writerow(["Parameter", "Object", "Writable", "Value", "Value type"])
    for k, v in identity.items():
        w.writerow([f"DeviceID.{k}", "false", "false", v, "xsd:string"])
    for path, obj, writable, value, type_ in rows:
        w.writerow([path, "true" if obj else "false", "true" if writable else "false", value, type_])
    text = out.getvalue()
    for line in extra_lines:
        text += line + "\r\n"
    return text


def _json_value(value, type_):
    if type_ == "xsd:boolean":
        return value == "true"
    if type_ in ("xsd:int", "xsd:unsignedInt", "xsd:unsignedLong"):
        return int(value)
    return value


def json_document(rows=ROWS, identity=IDENTITY):
    """The device as an ACS's device document (a list of one device)."""
    stamp = "2024-05-06T07:08:09.123Z"
    doc = {"_id": f"{identity['OUI']}-{identity['ProductClass']}-{identity['SerialNumber']}",
           "_deviceId": {"_" + k: v for k, v in identity.items()},
           "_lastInform": stamp, "_registered": stamp,
           "Events": {"_object": True, "_writable": False, "Inform": {"_value": stamp, "_type": "xsd:dateTime"}},
           "_tags": ["lab"]}
    for path, obj, writable, value, type_ in rows:
        node = doc
        segs = path.split(".")
        for seg in segs[:-1]:
            node = node[seg]
        if obj:
            node[segs[-1]] = {"_object": True, "_writable": writable, "_timestamp": stamp}
        else:
            node[segs[-1]] = {"_value": _json_value(value, type_), "_type": type_, "_writable": writable,
                              "_timestamp": stamp}
    return [doc]


def json_text(rows=ROWS, identity=IDENTITY):
    return json.dumps(json_document(rows, identity), indent=2, ensure_ascii=False) + "\n"


def captured_names(rows=ROWS):
    """What GetParameterNames of the whole tree must list: objects with a
    trailing dot."""
    return {path + "." if obj else path for path, obj, _, _, _ in rows}
