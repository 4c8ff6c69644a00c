#!/usr/bin/env python3
"""The simulated router's data model, in one place.

From the model below this script writes
  conf/param.xml              the TR-098 definition file
  conf/param_tr181.xml        the TR-181 definition file
  conf/narv_defaults.txt      the plug-in's factory state
  platform/narv/narv_table.inc  the plug-in's function table (C++)
  platform/narv/narv_pool.inc   the plug-in's pool of generic functions,
                                which serve imported models (tools/cpe_model)
so the files and the plug-in cannot drift apart. Edit the model, then run
  tools/narv_model.py           (rewrite the files)
  tools/narv_model.py --check   (exit 1 when a written file is out of date)

Big models for benchmarks and load tests (the shipped TR-098 tree plus a
vendor table the plug-in serves, of N parameters in all):
  tools/narv_model.py --big N --out DIR   (writes DIR/param.xml, DIR/param_tr181.xml)
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

# Identity of the simulated router (the state may override it per instance).
MAKER = "Tolvaneer"
OUI = "02A0C5"          # locally administered: never a real maker's prefix
X = "X_" + OUI + "_"     # vendor extension prefix

# The pool of generic functions that serve an imported model (tools/cpe_model):
# narv_gen_p<N> for N below POOL_PARAMS, one per template parameter (all
# instances of a table share one, `locate` tells them apart), and
# narv_gen_obj<N> / narv_gen_inst<N> for N below POOL_TABLES, one pair per
# table. A large gateway has about 800 parameters in 210 objects, fewer
# distinct template parameters and some 50 tables.
POOL_PARAMS = 4096
POOL_TABLES = 512

# ---------------------------------------------------------------------------
# Model nodes


class P:
    """One parameter.

    type: s i u b d B.  rw: 0 read-only or 2 writable (readable through
    partial paths).  back: how the plug-in keeps the value:
      ("state",)             the state file, key = path (or `key`)
      ("store_text", item)   configuration-store text item (256 bytes)
      ("store_u16", item)    configuration-store 16-bit item
      ("store_i32", item)    configuration-store 32-bit item
                             (item: a name from agent/base/store.h)
      ("diag", file, line)   diagnostics file line (dl, ul, udp)
      ("stun", line)         line of the agent's stun.conf
      ("const",)             the default, always (set by the walk)
      ("calc", what)         computed: uptime, localtime, connreq_url,
                             devlog, count (of instances under `key`)
    rule: validation of written values: "len:N", "enum:a|b", "range:lo:hi",
      "ipv4", "ipv4?" (empty allowed), "ipv4list", "mac", "url", "url?",
      "domain", "tz", "hex:N-M"; several joined with ",".
    wr: result of a write that changed the value (1 reboot needed, 3 bootstrap);
    wr_on: the write result applies when the new value equals this text.
    """

    def __init__(self, name, type_, rw=0, default="", back=("state",), rule="",
                 key=None, noti=0, noti_rw=1, wr=0, wr_on=None, secret=False,
                 func=None, dev_rw=None):
        self.name = name
        self.type = type_
        self.rw = rw
        self.default = default
        self.back = back
        self.rule = rule
        self.key = key
        self.noti = noti
        self.noti_rw = noti_rw
        self.wr = wr
        self.wr_on = wr_on
        self.secret = secret
        self.func = func
        # The plug-in may accept writes the definition file does not offer
        # to the server (the ParameterKey is written by the agent itself).
        self.dev_rw = rw != 0 if dev_rw is None else dev_rw
        if back[0] in ("diag", "stun"):
            if default:
                raise SystemExit("%s: a line value takes its default from LINE_FILES" % name)
            self.default = line_default(back)


class O:
    """One object. rw: 0 fixed, 2 instances read from the device (and, with
    `add`, added and deleted). A multi-instance object holds a template "0";
    `instances` lists instance objects written into the file (name "1"...).
    code: short name used for the generated function names.
    key: key prefix of the instances when they live elsewhere in the state
    (a TR-181 view of a TR-098 object).
    add: (function suffix, add result, delete result, addable, deletable) or
    None. template_from: take the add template from another object (code)."""

    def __init__(self, name, code=None, rw=0, max=0, params=(), children=(), key=None,
                 add=None, template_from=None):
        self.name = name
        self.code = code
        self.rw = rw
        self.max = max
        self.params = list(params)
        self.children = list(children)
        self.key = key
        self.add = add
        self.template_from = template_from


def S(name, default="", **kw):
    return P(name, "s", default=default, **kw)


def W(name, type_, default="", **kw):
    """A writable parameter."""
    return P(name, type_, rw=2, default=default, **kw)


# ---------------------------------------------------------------------------
# Line files: the agent's stun.conf and the three diagnostics files. The
# router reads a value from its line; until the agent has written a file (or
# when a line is missing) the value is the line's default, the text the agent
# itself writes there. A write to a file that does not exist yet creates it
# from these defaults.

ZERO_TIME = "0000-00-00T00:00:00.000000"
LINE_FILES = {
    # file key: (index in the plug-in's table, default lines from line 1)
    "dl": (0, ["None", "", "http://www.example.com/", "0", "0", ZERO_TIME, ZERO_TIME, ZERO_TIME,
               "0", "0", ZERO_TIME, ZERO_TIME]),
    "ul": (1, ["None", "", "http://192.168.1.10/upload", "0", "0", "4096", ZERO_TIME, ZERO_TIME,
               ZERO_TIME, "0", ZERO_TIME, ZERO_TIME]),
    "udp": (2, ["0", "", "1500", "", "0", "1", "0", "0", "0", "0", ZERO_TIME, ZERO_TIME]),
    "stun": (3, ["", "10", "1", "", "3478", "", "", "10", "10", "0", "3", "2", "30", "50001"]),
}


def line_default(back):
    """The default of a ("diag", file, line) or ("stun", line) value."""
    if back[0] == "diag":
        return LINE_FILES[back[1]][1][back[2] - 1]
    return LINE_FILES["stun"][1][back[1] - 1]


# ---------------------------------------------------------------------------
# TR-098

def device_info():
    return O("DeviceInfo", "di", params=[
        S("Manufacturer", MAKER, rule="len:64"),
        S("ManufacturerOUI", OUI, rule="len:6"),
        S("ModelName", "NV-4200"),
        S("Description", "Tolvaneer NV-4200 wireless broadband gateway"),
        S("ProductClass", "NV4200", rule="len:64"),
        S("SerialNumber", "NV42A0000001", rule="len:64"),
        S("HardwareVersion", "NV4200-HW-B1"),
        S("SoftwareVersion", "1.0.0", noti=2),
        S("AdditionalHardwareVersion", ""),
        S("AdditionalSoftwareVersion", "bootloader-2.3"),
        S("SpecVersion", "1.0"),
        W("ProvisioningCode", "s", "", rule="len:64", noti=2),
        P("UpTime", "u", back=("calc", "uptime"), noti_rw=0),
        P("FirstUseDate", "d", default="0001-01-01T00:00:00Z"),
        S("DeviceLog", back=("calc", "devlog"), noti_rw=0),
        S("Customerid", "", rule="len:64"),
        P("VendorConfigFileNumberOfEntries", "u", default="0"),
    ])


def management_server():
    return O("ManagementServer", "ms", params=[
        W("URL", "s", back=("store_text", "kAcsUrl"), rule="len:255,url?", wr=3),
        W("Username", "s", back=("store_text", "kAcsUsername"), rule="len:255"),
        W("Password", "s", back=("store_text", "kAcsPassword"), rule="len:255", secret=True),
        W("PeriodicInformEnable", "b", back=("store_u16", "kPeriodicEnable")),
        W("PeriodicInformInterval", "u", back=("store_i32", "kPeriodicInterval"), rule="range:1:2147483647"),
        W("PeriodicInformTime", "d", "0001-01-01T00:00:00Z"),
        P("ParameterKey", "s", rule="len:32", dev_rw=True, noti_rw=0),
        S("ConnectionRequestURL", back=("calc", "connreq_url"), noti=2, noti_rw=0),
        W("ConnectionRequestUsername", "s", back=("store_text", "kConnReqUsername"), rule="len:255"),
        W("ConnectionRequestPassword", "s", back=("store_text", "kConnReqPassword"), rule="len:255",
          secret=True),
        W("UpgradesManaged", "b", "0"),
        W("KickURL", "s", "", rule="len:255,url?"),
        W("DownloadProgressURL", "s", "", rule="len:255,url?"),
        S("UDPConnectionRequestAddress", back=("stun", 1), noti=2, noti_rw=0),
        W("UDPConnectionRequestAddressNotificationLimit", "u", back=("stun", 2)),
        W("STUNEnable", "b", back=("stun", 3)),
        W("STUNServerAddress", "s", back=("stun", 4), rule="len:255,domain"),
        W("STUNServerPort", "u", back=("stun", 5), rule="range:0:65535"),
        W("STUNUsername", "s", back=("stun", 6), rule="len:255"),
        W("STUNPassword", "s", back=("stun", 7), rule="len:255", secret=True),
        W("STUNMaximumKeepAlivePeriod", "i", back=("stun", 8), rule="range:-1:2147483647"),
        W("STUNMinimumKeepAlivePeriod", "u", back=("stun", 9), rule="range:1:2147483647"),
        P("NATDetected", "b", back=("stun", 10)),
    ])


def time_obj():
    return O("Time", "time", params=[
        W("Enable", "b", "1"),
        S("Status", "Synchronized"),
        W("NTPServer1", "s", "pool.ntp.org", rule="len:64,domain"),
        W("NTPServer2", "s", "", rule="len:64,domain"),
        P("CurrentLocalTime", "d", back=("calc", "localtime"), noti_rw=0),
        W("LocalTimeZone", "s", "+01:00", rule="tz"),
        W("LocalTimeZoneName", "s", "CET-1CEST,M3.5.0,M10.5.0/3", rule="len:64"),
        W("DaylightSavingsUsed", "b", "1"),
    ])


def user_interface():
    return O("UserInterface", "ui", params=[
        W("PasswordRequired", "b", "1"),
        W("PasswordUserSelectable", "b", "1"),
        W("UpgradeAvailable", "b", "0"),
        W("WarrantyDate", "d", "0001-01-01T00:00:00Z"),
        W("ISPName", "s", "", rule="len:64"),
        W("ISPHelpDesk", "s", "", rule="len:32"),
        W("ISPHomePage", "s", "", rule="len:255,url?"),
        # A small logo shown on the login page; notification stays off since
        # an Inform cannot carry base64 values.
        W(X + "LogoImage", "B", "", rule="len:255", noti_rw=0),
    ])


def lan_device():
    lhcm = O("LANHostConfigManagement", "lhcm", params=[
        W("DHCPServerConfigurable", "b", "1"),
        W("DHCPServerEnable", "b", "1"),
        P("DHCPRelay", "b", default="0"),
        W("MinAddress", "s", "192.168.1.100", rule="ipv4"),
        W("MaxAddress", "s", "192.168.1.199", rule="ipv4"),
        W("ReservedAddresses", "s", "", rule="len:255,ipv4list"),
        W("SubnetMask", "s", "255.255.255.0", rule="ipv4"),
        W("DNSServers", "s", "192.168.1.1", rule="len:64,ipv4list"),
        W("DomainName", "s", "home.lan", rule="len:64,domain"),
        W("IPRouters", "s", "192.168.1.1", rule="len:64,ipv4list"),
        W("DHCPLeaseTime", "i", "86400", rule="range:-1:2147483647"),
        P("IPInterfaceNumberOfEntries", "u", back=("calc", "count")),
    ], children=[
        O("IPInterface", "lip", params=[], children=[
            O("1", "lip", params=[
                W("Enable", "b", "1"),
                W("IPInterfaceIPAddress", "s", "192.168.1.1", rule="ipv4", wr=1),
                W("IPInterfaceSubnetMask", "s", "255.255.255.0", rule="ipv4", wr=1),
                W("IPInterfaceAddressingType", "s", "Static", rule="enum:DHCP|Static|AutoIP"),
            ]),
        ]),
    ])

    eth_params = [
        W("Enable", "b", "1"),
        S("Status", "Up"),
        S("Name", "eth0"),
        S("MACAddress", "02:a0:c5:00:00:01"),
        W("MaxBitRate", "s", "Auto", rule="enum:10|100|1000|Auto"),
        W("DuplexMode", "s", "Auto", rule="enum:Half|Full|Auto"),
    ]
    eth = O("LANEthernetInterfaceConfig", "leth", params=[], children=[
        O(str(i), "leth", params=[
            *[P(p.name, p.type, rw=p.rw, default=p.default, rule=p.rule)
              for p in eth_params if p.name not in ("Name", "MACAddress", "Status")],
            S("Status", "Up" if i == 1 else "NoLink"),
            S("Name", "eth%d" % (i - 1)),
            S("MACAddress", "02:a0:c5:00:00:%02x" % i),
        ]) for i in range(1, 5)
    ])

    wlan = O("WLANConfiguration", "wlan", rw=2, max=4, add=("obj", 1, 1, True, True), children=[
        O("0", "wlan", params=[
            W("Enable", "b", "1"),
            S("Status", "Up"),
            S("BSSID", "02:a0:c5:10:00:01"),
            W("MaxBitRate", "s", "Auto", rule="len:4"),
            W("Channel", "u", "6", rule="range:0:165"),
            W("AutoChannelEnable", "b", "0"),
            W("SSID", "s", "Tolvaneer", rule="len:32"),
            W("BeaconType", "s", "11i", rule="enum:None|Basic|WPA|11i|WPAand11i"),
            W("MACAddressControlEnabled", "b", "0"),
            S("Standard", "n"),
            W("WEPKeyIndex", "u", "1", rule="range:1:4"),
            W("KeyPassphrase", "s", "", rule="len:63", secret=True),
            S("WEPEncryptionLevel", "Disabled,40-bit,104-bit"),
            W("BasicEncryptionModes", "s", "None", rule="enum:None|WEPEncryption"),
            W("BasicAuthenticationMode", "s", "None", rule="enum:None|EAPAuthentication|SharedAuthentication"),
            W("WPAEncryptionModes", "s", "TKIPEncryption",
              rule="enum:WEPEncryption|TKIPEncryption|WEPandTKIPEncryption|AESEncryption|"
                   "WEPandAESEncryption|TKIPandAESEncryption|WEPandTKIPandAESEncryption"),
            W("WPAAuthenticationMode", "s", "PSKAuthentication",
              rule="enum:PSKAuthentication|EAPAuthentication"),
            W("IEEE11iEncryptionModes", "s", "AESEncryption",
              rule="enum:WEPEncryption|TKIPEncryption|WEPandTKIPEncryption|AESEncryption|"
                   "WEPandAESEncryption|TKIPandAESEncryption|WEPandTKIPandAESEncryption"),
            W("IEEE11iAuthenticationMode", "s", "PSKAuthentication",
              rule="enum:PSKAuthentication|EAPAuthentication|EAPandPSKAuthentication"),
            S("PossibleChannels", "1-13"),
            W("SSIDAdvertisementEnabled", "b", "1"),
            W("RadioEnabled", "b", "1"),
            P("TotalBytesSent", "u", default="0"),
            P("TotalBytesReceived", "u", default="0"),
            P("TotalAssociations", "u", default="0"),
        ]),
    ])
    hosts = O("Hosts", "hosts", params=[
        P("HostNumberOfEntries", "u", back=("calc", "count")),
    ], children=[
        O("Host", "host", rw=2, max=32, add=("obj", 0, 0, False, True), children=[
            O("0", "host", params=[
                S("IPAddress", "0.0.0.0"),
                S("AddressSource", "DHCP"),
                P("LeaseTimeRemaining", "i", default="0"),
                S("MACAddress", "00:00:00:00:00:00"),
                S("HostName", ""),
                S("InterfaceType", "Ethernet"),
                P("Active", "b", default="1"),
            ]),
        ]),
    ])

    return O("LANDevice", "lan", children=[
        O("1", "lan", params=[
            P("LANEthernetInterfaceNumberOfEntries", "u", default="4"),
            P("LANUSBInterfaceNumberOfEntries", "u", default="0"),
            P("LANWLANConfigurationNumberOfEntries", "u", back=("calc", "count"),
              key="InternetGatewayDevice.LANDevice.<0>.WLANConfiguration."),
        ], children=[lhcm, eth, wlan, hosts]),
    ])


def port_mapping(code):
    return O("PortMapping", code, rw=2, max=16, add=("obj", 0, 0, True, True), children=[
        O("0", code, params=[
            W("PortMappingEnabled", "b", "0"),
            W("PortMappingLeaseDuration", "u", "0"),
            W("RemoteHost", "s", "", rule="ipv4?"),
            W("ExternalPort", "u", "0", rule="range:0:65535"),
            W("InternalPort", "u", "0", rule="range:0:65535"),
            W("PortMappingProtocol", "s", "TCP", rule="enum:TCP|UDP"),
            W("InternalClient", "s", "", rule="ipv4?"),
            W("PortMappingDescription", "s", "", rule="len:64"),
        ]),
    ])


def connection_common(kind):
    """Parameters shared by WANIPConnection and WANPPPConnection."""
    return [
        W("Enable", "b", "1"),
        S("ConnectionStatus", "Connected"),
        P("PossibleConnectionTypes", "s",
          default="IP_Routed,IP_Bridged" if kind == "ip" else "IP_Routed,PPPoE_Bridged"),
        W("ConnectionType", "s", "IP_Routed",
          rule="enum:Unconfigured|IP_Routed|IP_Bridged" if kind == "ip"
          else "enum:Unconfigured|IP_Routed|DHCP_Spoofed|PPPoE_Bridged|PPTP_Relay|L2TP_Relay|PPPoE_Relay"),
        W("Name", "s", "wan_ip" if kind == "ip" else "wan_ppp", rule="len:256"),
        P("Uptime", "u", default="0"),
        S("LastConnectionError", "ERROR_NONE"),
        W("NATEnabled", "b", "1"),
        W("DNSEnabled", "b", "1"),
        W("DNSOverrideAllowed", "b", "0"),
        W("DNSServers", "s", "", rule="len:64,ipv4list"),
        S("MACAddress", "02:a0:c5:20:00:01"),
        P("PortMappingNumberOfEntries", "u", back=("calc", "count"), key=None),
    ]


def wan_ip_connection():
    params = connection_common("ip") + [
        W("AddressingType", "s", "DHCP", rule="enum:DHCP|Static", wr=1),
        W("ExternalIPAddress", "s", "127.0.0.1", rule="ipv4", noti=2),
        W("SubnetMask", "s", "255.0.0.0", rule="ipv4"),
        W("DefaultGateway", "s", "127.0.0.254", rule="ipv4?"),
        W("MaxMTUSize", "u", "1500", rule="range:64:1540"),
    ]
    return O("WANIPConnection", "wip", rw=2, max=4, add=("obj", 0, 0, True, True), children=[
        O("0", "wip", params=params, children=[port_mapping("wipm")]),
    ])


def wan_ppp_connection():
    params = connection_common("ppp") + [
        S("PPPoESessionID", "0"),
        S("DefaultGateway", ""),
        W("Username", "s", "", rule="len:64"),
        W("Password", "s", "", rule="len:64", secret=True),
        W("PPPoEACName", "s", "", rule="len:256"),
        W("PPPoEServiceName", "s", "", rule="len:256"),
        S("ExternalIPAddress", "0.0.0.0"),
        W("MaxMRUSize", "u", "1492", rule="range:64:1540"),
        W("ConnectionTrigger", "s", "AlwaysOn", rule="enum:OnDemand|AlwaysOn|Manual"),
        W("IdleDisconnectTime", "u", "0"),
    ]
    return O("WANPPPConnection", "wppp", rw=2, max=4, add=("obj", 0, 0, True, True), children=[
        O("0", "wppp", params=params, children=[port_mapping("wppm")]),
    ])


def wan_device():
    wcd = O("WANConnectionDevice", "wcd", rw=2, max=8, add=("obj", 0, 0, True, True), children=[
        O("0", "wcd", params=[
            P("WANIPConnectionNumberOfEntries", "u", back=("calc", "count")),
            P("WANPPPConnectionNumberOfEntries", "u", back=("calc", "count")),
        ], children=[
            O("WANEthernetLinkConfig", "wel", params=[S("EthernetLinkStatus", "Up")]),
            wan_ip_connection(),
            wan_ppp_connection(),
        ]),
    ])
    return O("WANDevice", "wan", children=[
        O("1", "wan", params=[
            P("WANConnectionNumberOfEntries", "u", back=("calc", "count"),
              key="InternetGatewayDevice.WANDevice.<0>.WANConnectionDevice."),
        ], children=[
            O("WANCommonInterfaceConfig", "wcic", params=[
                W("EnabledForInternet", "b", "1"),
                S("WANAccessType", "Ethernet"),
                P("Layer1UpstreamMaxBitRate", "u", default="1000000000"),
                P("Layer1DownstreamMaxBitRate", "u", default="1000000000"),
                S("PhysicalLinkStatus", "Up"),
                P("TotalBytesSent", "u", default="0"),
                P("TotalBytesReceived", "u", default="0"),
            ]),
            O("WANEthernetInterfaceConfig", "weic", params=[
                W("Enable", "b", "1"),
                S("Status", "Up"),
                S("MACAddress", "02:a0:c5:20:00:00"),
                W("MaxBitRate", "s", "Auto", rule="enum:10|100|1000|Auto"),
                W("DuplexMode", "s", "Auto", rule="enum:Half|Full|Auto"),
            ]),
            wcd,
        ]),
    ])


def diagnostics():
    state_rule = "enum:None|Requested"
    dl = O("DownloadDiagnostics", "dldiag", params=[
        W("DiagnosticsState", "s", back=("diag", "dl", 1), rule=state_rule, wr=2, wr_on="Requested"),
        W("Interface", "s", back=("diag", "dl", 2), rule="len:255"),
        W("DownloadURL", "s", back=("diag", "dl", 3), rule="len:255,url"),
        W("DSCP", "u", back=("diag", "dl", 4), rule="range:0:63"),
        W("EthernetPriority", "u", back=("diag", "dl", 5), rule="range:0:7"),
        P("ROMTime", "d", back=("diag", "dl", 6)),
        P("BOMTime", "d", back=("diag", "dl", 7)),
        P("EOMTime", "d", back=("diag", "dl", 8)),
        P("TestBytesReceived", "u", back=("diag", "dl", 9)),
        P("TotalBytesReceived", "u", back=("diag", "dl", 10)),
        P("TCPOpenRequestTime", "d", back=("diag", "dl", 11)),
        P("TCPOpenResponseTime", "d", back=("diag", "dl", 12)),
    ])
    ul = O("UploadDiagnostics", "uldiag", params=[
        W("DiagnosticsState", "s", back=("diag", "ul", 1), rule=state_rule, wr=2, wr_on="Requested"),
        W("Interface", "s", back=("diag", "ul", 2), rule="len:255"),
        W("UploadURL", "s", back=("diag", "ul", 3), rule="len:255,url"),
        W("DSCP", "u", back=("diag", "ul", 4), rule="range:0:63"),
        W("EthernetPriority", "u", back=("diag", "ul", 5), rule="range:0:7"),
        W("TestFileLength", "u", back=("diag", "ul", 6), rule="range:1:2147483647"),
        P("ROMTime", "d", back=("diag", "ul", 7)),
        P("BOMTime", "d", back=("diag", "ul", 8)),
        P("EOMTime", "d", back=("diag", "ul", 9)),
        P("TotalBytesSent", "u", back=("diag", "ul", 10)),
        P("TCPOpenRequestTime", "d", back=("diag", "ul", 11)),
        P("TCPOpenResponseTime", "d", back=("diag", "ul", 12)),
    ])
    udp = O("UDPEchoConfig", "udpecho", params=[
        W("Enable", "b", back=("diag", "udp", 1)),
        W("Interface", "s", back=("diag", "udp", 2), rule="len:255"),
        W("UDPPort", "u", back=("diag", "udp", 3), rule="range:1:65535"),
        W("SourceIPAddress", "s", back=("diag", "udp", 4), rule="ipv4?"),
        W("EchoPlusEnabled", "b", back=("diag", "udp", 5)),
        P("EchoPlusSupported", "b", back=("diag", "udp", 6)),
        P("PacketsReceived", "u", back=("diag", "udp", 7)),
        P("PacketsResponded", "u", back=("diag", "udp", 8)),
        P("BytesReceived", "u", back=("diag", "udp", 9)),
        P("BytesResponded", "u", back=("diag", "udp", 10)),
        P("TimeFirstPacketReceived", "d", back=("diag", "udp", 11)),
        P("TimeLastPacketReceived", "d", back=("diag", "udp", 12)),
    ])
    return [dl, ul, udp]


def tr098():
    return O("InternetGatewayDevice", "root", params=[
        P("LANDeviceNumberOfEntries", "u", default="1"),
        P("WANDeviceNumberOfEntries", "u", default="1"),
        S("DeviceSummary", "InternetGatewayDevice:1.4[](Baseline:2, EthernetLAN:1, "
                           "WiFiLAN:2, Time:1, IPPing:1), DownloadDiagnostics:1, UploadDiagnostics:1, "
                           "UDPEchoConfig:1"),
    ], children=[
        device_info(), management_server(), time_obj(), user_interface(),
        lan_device(), wan_device(), *diagnostics(),
    ])


# ---------------------------------------------------------------------------
# TR-181: its own view of the same router. Where both models describe the
# same thing the TR-181 functions read and write the TR-098 keys, so a change
# made in one tree shows in the other.

IGD_LAN = "InternetGatewayDevice.LANDevice.1."
IGD_WAN_IP = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1."


def alias(p, key):
    p.key = key
    return p


def tr181():
    di = device_info()
    ms = management_server()
    t = time_obj()
    for o in (di, ms, t):
        o.shared = True   # same functions as the TR-098 objects

    eth_if = O("Interface", "eth", children=[
        O(str(i), "eth%d" % i, params=[
            alias(W("Enable", "b", "1"), IGD_LAN + "LANEthernetInterfaceConfig.%d.Enable" % i),
            alias(S("Status", "Up" if i == 1 else "NoLink"),
                  IGD_LAN + "LANEthernetInterfaceConfig.%d.Status" % i),
            alias(S("Name", "eth%d" % (i - 1)), IGD_LAN + "LANEthernetInterfaceConfig.%d.Name" % i),
            alias(S("MACAddress", "02:a0:c5:00:00:%02x" % i),
                  IGD_LAN + "LANEthernetInterfaceConfig.%d.MACAddress" % i),
            alias(W("MaxBitRate", "s", "Auto", rule="enum:10|100|1000|Auto"),
                  IGD_LAN + "LANEthernetInterfaceConfig.%d.MaxBitRate" % i),
            alias(W("DuplexMode", "s", "Auto", rule="enum:Half|Full|Auto"),
                  IGD_LAN + "LANEthernetInterfaceConfig.%d.DuplexMode" % i),
        ]) for i in range(1, 5)
    ])
    ethernet = O("Ethernet", "eth", params=[P("InterfaceNumberOfEntries", "u", default="4")],
                 children=[eth_if])

    ip_lan = O("1", "ip1", params=[
        W("Enable", "b", "1"),
        S("Status", "Up"),
        S("Name", "br-lan"),
        S("Type", "Normal"),
        P("IPv4AddressNumberOfEntries", "u", default="1"),
    ], children=[
        O("IPv4Address", "ip1a", children=[
            O("1", "ip1a", params=[
                alias(W("Enable", "b", "1"), IGD_LAN + "LANHostConfigManagement.IPInterface.1.Enable"),
                alias(W("IPAddress", "s", "192.168.1.1", rule="ipv4", wr=1),
                      IGD_LAN + "LANHostConfigManagement.IPInterface.1.IPInterfaceIPAddress"),
                alias(W("SubnetMask", "s", "255.255.255.0", rule="ipv4", wr=1),
                      IGD_LAN + "LANHostConfigManagement.IPInterface.1.IPInterfaceSubnetMask"),
                alias(W("AddressingType", "s", "Static", rule="enum:DHCP|Static|AutoIP"),
                      IGD_LAN + "LANHostConfigManagement.IPInterface.1.IPInterfaceAddressingType"),
            ]),
        ]),
    ])
    ip_wan = O("2", "ip2", params=[
        alias(W("Enable", "b", "1"), IGD_WAN_IP + "Enable"),
        alias(S("Status", "Connected"), IGD_WAN_IP + "ConnectionStatus"),
        alias(W("Name", "s", "wan_ip", rule="len:256"), IGD_WAN_IP + "Name"),
        S("Type", "Normal"),
        P("IPv4AddressNumberOfEntries", "u", default="1"),
    ], children=[
        O("IPv4Address", "ip2a", children=[
            O("1", "ip2a", params=[
                alias(W("Enable", "b", "1"), IGD_WAN_IP + "Enable"),
                alias(W("IPAddress", "s", "127.0.0.1", rule="ipv4"), IGD_WAN_IP + "ExternalIPAddress"),
                alias(W("SubnetMask", "s", "255.0.0.0", rule="ipv4"), IGD_WAN_IP + "SubnetMask"),
                alias(W("AddressingType", "s", "DHCP", rule="enum:DHCP|Static", wr=1),
                      IGD_WAN_IP + "AddressingType"),
            ]),
        ]),
    ])
    ip = O("IP", "ip", params=[
        W("IPv4Enable", "b", "1"),
        S("IPv4Status", "Enabled"),
        P("InterfaceNumberOfEntries", "u", default="2"),
    ], children=[O("Interface", "ipif", children=[ip_lan, ip_wan])])

    wlan = IGD_LAN + "WLANConfiguration.{0}."
    radio = O("Radio", "radio", children=[
        O("1", "radio", params=[
            alias(W("Enable", "b", "1"), IGD_LAN + "WLANConfiguration.1.RadioEnabled"),
            S("Status", "Up"),
            S("Name", "wlan0"),
            S("SupportedFrequencyBands", "2.4GHz"),
            S("OperatingFrequencyBand", "2.4GHz"),
            S("SupportedStandards", "b,g,n"),
            alias(W("Channel", "u", "6", rule="range:1:13"), IGD_LAN + "WLANConfiguration.1.Channel"),
            alias(S("PossibleChannels", "1-13"), IGD_LAN + "WLANConfiguration.1.PossibleChannels"),
            alias(W("AutoChannelEnable", "b", "0"), IGD_LAN + "WLANConfiguration.1.AutoChannelEnable"),
        ]),
    ])
    ssid = O("SSID", "ssid", rw=2, max=4, key=IGD_LAN + "WLANConfiguration.",
             add=("obj", 1, 1, True, True), template_from="wlan", children=[
        O("0", "ssid", params=[
            alias(W("Enable", "b", "1"), wlan + "Enable"),
            alias(S("Status", "Up"), wlan + "Status"),
            alias(S("BSSID", "02:a0:c5:10:00:01"), wlan + "BSSID"),
            alias(S("MACAddress", "02:a0:c5:10:00:01"), wlan + "BSSID"),
            alias(W("SSID", "s", "Tolvaneer", rule="len:32"), wlan + "SSID"),
        ]),
    ])
    ap = O("AccessPoint", "ap", rw=2, max=4, key=IGD_LAN + "WLANConfiguration.",
           add=("obj", 1, 1, True, True), template_from="wlan", children=[
        O("0", "ap", params=[
            alias(W("Enable", "b", "1"), wlan + "Enable"),
            alias(S("Status", "Enabled"), wlan + "Status"),
            alias(W("SSIDAdvertisementEnabled", "b", "1"), wlan + "SSIDAdvertisementEnabled"),
        ], children=[
            O("Security", "apsec", params=[
                S("ModesSupported", "None,WPA2-Personal,WPA-WPA2-Personal"),
                alias(W("ModeEnabled", "s", "WPA2-Personal",
                        rule="enum:None|WPA2-Personal|WPA-WPA2-Personal"),
                      wlan + X + "ModeEnabled"),
                alias(W("KeyPassphrase", "s", "", rule="len:63", secret=True), wlan + "KeyPassphrase"),
            ]),
        ]),
    ])
    wifi = O("WiFi", "wifi", params=[
        P("RadioNumberOfEntries", "u", default="1"),
        P("SSIDNumberOfEntries", "u", back=("calc", "count"), key=IGD_LAN + "WLANConfiguration."),
        P("AccessPointNumberOfEntries", "u", back=("calc", "count"), key=IGD_LAN + "WLANConfiguration."),
    ], children=[radio, ssid, ap])

    lhcm = IGD_LAN + "LANHostConfigManagement."
    pool = O("Pool", "pool", children=[
        O("1", "pool", params=[
            alias(W("Enable", "b", "1"), lhcm + "DHCPServerEnable"),
            S("Status", "Enabled"),
            alias(W("MinAddress", "s", "192.168.1.100", rule="ipv4"), lhcm + "MinAddress"),
            alias(W("MaxAddress", "s", "192.168.1.199", rule="ipv4"), lhcm + "MaxAddress"),
            alias(W("SubnetMask", "s", "255.255.255.0", rule="ipv4"), lhcm + "SubnetMask"),
            alias(W("DNSServers", "s", "192.168.1.1", rule="len:64,ipv4list"), lhcm + "DNSServers"),
            alias(W("DomainName", "s", "home.lan", rule="len:64,domain"), lhcm + "DomainName"),
            alias(W("IPRouters", "s", "192.168.1.1", rule="len:64,ipv4list"), lhcm + "IPRouters"),
            alias(W("LeaseTime", "i", "86400", rule="range:-1:2147483647"), lhcm + "DHCPLeaseTime"),
        ]),
    ])
    dhcp = O("DHCPv4", "dhcp", children=[
        O("Server", "dhcps", params=[
            alias(W("Enable", "b", "1"), lhcm + "DHCPServerEnable"),
            P("PoolNumberOfEntries", "u", default="1"),
        ], children=[pool]),
    ])

    host = IGD_LAN + "Hosts.Host.{0}."
    hosts = O("Hosts", "hosts181", params=[
        P("HostNumberOfEntries", "u", back=("calc", "count"), key=IGD_LAN + "Hosts.Host."),
    ], children=[
        O("Host", "host181", rw=2, max=32, key=IGD_LAN + "Hosts.Host.",
          add=("obj", 0, 0, False, True), children=[
            O("0", "host181", params=[
                alias(S("PhysAddress", "00:00:00:00:00:00"), host + "MACAddress"),
                alias(S("IPAddress", "0.0.0.0"), host + "IPAddress"),
                alias(S("AddressSource", "DHCP"), host + "AddressSource"),
                alias(P("LeaseTimeRemaining", "i", default="0"), host + "LeaseTimeRemaining"),
                alias(S("HostName", ""), host + "HostName"),
                alias(P("Active", "b", default="1"), host + "Active"),
            ]),
        ]),
    ])

    return O("Device", "root", params=[
        S("RootDataModelVersion", "2.11"),
        P("InterfaceStackNumberOfEntries", "u", default="0"),
    ], children=[di, ms, t, ethernet, ip, wifi, dhcp, hosts])


# ---------------------------------------------------------------------------
# A vendor table for big models: X_..._Bench.{g}.Item.{i}. written into the
# definition file as fixed instances, BENCH_ITEMS items per group. The
# shipped files leave it out, but the plug-in always serves its functions
# (one per parameter name, the instance numbers come in `locate`), so a
# generated big model runs against the shipped router. Values live in the
# state like any other; a key the state lacks reads as the factory value.

BENCH = X + "Bench"
BENCH_ITEMS = 100


def bench_item_params():
    return [
        S("Name", "item"),
        W("Value", "s", "0", rule="len:64"),
        W("Enable", "b", "1"),
        P("Counter", "u", default="0"),
        W("Offset", "i", "0"),
        P("LastChange", "d", default="0001-01-01T00:00:00Z"),
        S("Status", "Up"),
        W("Alias", "s", "", rule="len:64"),
    ]


def bench_object(params):
    """The table with `params` parameters: whole items of every parameter,
    the last item cut short."""
    per_item = len(bench_item_params())
    items = []
    left = params
    while left > 0:
        items.append(bench_item_params()[:min(per_item, left)])
        left -= per_item
    groups = []
    for g in range(0, len(items), BENCH_ITEMS):
        chunk = items[g:g + BENCH_ITEMS]
        groups.append(O(str(g // BENCH_ITEMS + 1), "benchg", children=[
            O("Item", "benchi", children=[
                O(str(i + 1), "bench", params=ps) for i, ps in enumerate(chunk)]),
        ]))
    return O(BENCH, "benchr", children=groups)


def bench_tree():
    """The smallest tree that names every function of the table."""
    root = O("InternetGatewayDevice", "root", children=[bench_object(len(bench_item_params()))])
    return root


def count_params(o):
    return len(o.params) + sum(count_params(c) for c in o.children)


def big_files(total):
    """The definition files of a model of `total` parameters in the TR-098
    file: the shipped tree and the vendor table."""
    tree = tr098()
    base = count_params(tree)
    if total < base:
        raise SystemExit("a big model holds at least the %d parameters of the shipped tree" % base)
    if total > base:
        tree.children.append(bench_object(total - base))
    b98 = Builder(tree, "igd")
    b181 = Builder(tr181(), "d181")
    check_limits([b98, b181])
    title = "TR-098 data model with %d parameters (benchmark)" % total
    return {"param.xml": xml_file(b98.tree, title),
            "param_tr181.xml": xml_file(b181.tree, "TR-181 data model")}


# TR-098 instances present in the factory state (beyond those written in the
# file), with the values that differ from the template.
INITIAL_INSTANCES = [
    (IGD_LAN + "WLANConfiguration.1.", {}),
    (IGD_LAN + "WLANConfiguration.2.", {
        "BSSID": "02:a0:c5:10:00:02", "Channel": "36", "SSID": "Tolvaneer-5G",
        "Standard": "ac", "PossibleChannels": "36,40,44,48",
    }),
    (IGD_LAN + "Hosts.Host.1.", {
        "IPAddress": "192.168.1.100", "MACAddress": "02:11:22:33:44:01", "HostName": "laptop",
        "LeaseTimeRemaining": "80000"}),
    (IGD_LAN + "Hosts.Host.2.", {
        "IPAddress": "192.168.1.101", "MACAddress": "02:11:22:33:44:02", "HostName": "phone",
        "InterfaceType": "802.11", "LeaseTimeRemaining": "42000"}),
    (IGD_LAN + "Hosts.Host.3.", {
        "IPAddress": "192.168.1.20", "MACAddress": "02:11:22:33:44:03", "HostName": "printer",
        "AddressSource": "Static", "LeaseTimeRemaining": "0"}),
    ("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.", {}),
    ("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.", {}),
    ("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.PortMapping.1.", {
        "PortMappingEnabled": "1", "ExternalPort": "8080", "InternalPort": "80",
        "InternalClient": "192.168.1.20", "PortMappingDescription": "printer web page"}),
    ("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.", {
        "Enable": "0", "ConnectionStatus": "Disconnected", "LastConnectionError": "ERROR_NO_CARRIER"}),
]


# Slot list of both files: element name -> function (or path) name.
SLOTS = [
    ("lib", "/lib/libnarv.so"),
    ("install", "narv_first_install"),
    ("manu", "igd_di_Manufacturer"),
    ("oui", "igd_di_ManufacturerOUI"),
    ("class", "igd_di_ProductClass"),
    ("serial", "igd_di_SerialNumber"),
    ("paramkey", "igd_ms_ParameterKey"),
    ("upfig", "narv_get_config"),
    ("uplog", "narv_get_log"),
    ("downsys", "narv_flash_size"),
    ("downkil", "narv_kill_apps"),
    ("downpar", "narv_parse_image"),
    ("taskwst", "narv_write_config"),
    ("taskweb", "narv_write_web"),
    ("taskfla", "narv_flash_image"),
    ("taskreb", "narv_reboot"),
    ("ca_cert", "/etc/Tolvaneer/certs/ca.pem"),
    ("cl_cert", "/etc/Tolvaneer/certs/client.pem"),
    ("cl_key", "/etc/Tolvaneer/certs/client.key"),
    ("wandev", "narv_wan_param"),
    ("trcmd", "narv_sys_cmd"),
    ("factory_reset", "narv_factory_reset"),
    ("diagnostic", "narv_diagnostic"),
]
# Slots that name a file rather than a function.
PATH_SLOTS = {"lib", "ca_cert", "cl_cert", "cl_key"}

# ---------------------------------------------------------------------------
# Walking the model
#
# Key patterns name the state key of a value. "{N}" stands for locate slot N
# of an instance the device holds (existence is checked), "<N>" for slot N of
# an instance written into the definition file (always there).


def is_number(name):
    return name.isdigit()


class Builder:
    def __init__(self, tree, prefix_fn):
        self.tree = tree
        self.prefix_fn = prefix_fn
        self.params = {}        # function name -> (P, key pattern, count pattern)
        self.objs = {}          # function name -> dict
        self.order = []
        self.defaults = []      # (key, value) of fixed state keys
        self._walk(tree, tree.name + ".", 0, [], False)

    def _walk(self, o, keypat, depth, nums, in_template):
        shared = getattr(o, "shared", False)
        for p in o.params:
            func = p.func or "%s_%s_%s" % ("igd" if shared else self.prefix_fn, o.code, p.name)
            if shared:
                key = "InternetGatewayDevice.%s.%s" % (o.name, p.name)
            elif p.key and p.back[0] != "calc":
                key = p.key
            elif keypat is None:
                # A fixed fact of an aliased instance: the default is the value.
                if p.rw or p.back[0] != "state":
                    raise SystemExit("parameter %s of an aliased object has no key" % func)
                p.back = ("const",)
                key = None
            else:
                key = keypat + p.name
            count_key = None
            if p.back[0] == "calc" and p.back[1] == "count":
                count_key = p.key or self._count_key(o, keypat, p.name)
            p.func = func
            self._add_param(func, p, key, count_key)
            if p.back[0] == "state" and not in_template and not shared:
                self.defaults.append((expand(key, nums), p.default))
        for c in o.children:
            if is_number(c.name):
                if o.rw:
                    # The template of a multi-instance object.
                    ck = None if keypat is None else keypat + "{%d}." % depth
                    self._walk(c, ck, depth + 1, nums + [0], True)
                else:
                    # An instance written into the file.
                    ck = None if keypat is None else keypat + "<%d>." % depth
                    self._walk(c, ck, depth + 1, nums + [int(c.name)], in_template)
                continue
            ck = None if keypat is None else keypat + c.name + "."
            if c.rw:
                base = c.key or ck
                c.keyprefix = base
                c.inst_func = "%s_%s_inst" % (self.prefix_fn, c.code)
                self.objs[c.inst_func] = {"kind": "inst", "prefix": base, "max": c.max, "obj": c}
                if c.add:
                    c.obj_func = "%s_%s_%s" % (self.prefix_fn, c.code, c.add[0])
                    self.objs[c.obj_func] = {
                        "kind": "obj", "prefix": base, "max": c.max, "obj": c,
                        "add_result": c.add[1], "del_result": c.add[2],
                        "addable": c.add[3], "deletable": c.add[4]}
                if c.key:
                    # A view of instances kept elsewhere: every parameter
                    # below carries its own key.
                    ck = None
            self._walk(c, ck, depth, nums, in_template)

    def _count_key(self, o, keypat, pname):
        # "WANIPConnectionNumberOfEntries" counts the WANIPConnection children.
        child = pname[:-len("NumberOfEntries")]
        for c in o.children:
            if c.name == child:
                return keypat + child + "."
        raise SystemExit("no object %s for %s" % (child, pname))

    def _add_param(self, func, p, key, count_key):
        entry = (p, key, count_key)
        if func in self.params:
            old = self.params[func]
            if (old[0].type, old[1]) != (p.type, key):
                raise SystemExit("function %s bound twice differently" % func)
            return
        self.params[func] = entry
        self.order.append(func)


def expand(pattern, nums):
    return re.sub(r"[{<](\d)[}>]", lambda m: str(nums[int(m.group(1))]), pattern)


def pattern_regex(pattern):
    parts = re.split(r"[{<]\d[}>]", pattern)
    return r"\d+".join(re.escape(x) for x in parts)


def template_entries(o):
    """State keys (relative suffix, P) written when an instance of the
    multi-instance object o is added: the template's own parameters and those
    of its fixed sub-objects, not those of nested multi-instance objects."""
    out = []

    def walk(obj, rel):
        for p in obj.params:
            if p.back[0] == "state":
                out.append((rel + p.name, p))
        for c in obj.children:
            if c.rw:
                continue
            walk(c, rel + c.name + ".")

    walk(o.children[0], "")
    return out


# ---------------------------------------------------------------------------
# Writers

def xml_file(tree, title):
    lines = []
    lines.append("<!--Param.xml %s of the Tolvaneer NV-4200 simulated router. Generated by "
                 "tools/narv_model.py: edit the model there, not this file.-->" % title)
    lines.append('<?xml version="1.0" encoding="UTF-8"?>')
    lines.append("<TR069>")
    lines.append("  <slots>")
    for el, name in SLOTS:
        lines.append('    <%s name="%s"/>' % (el, name))
    lines.append("  </slots>")
    lines.append("  <model>")
    emit_obj(tree, lines, 2)
    lines.append("  </model>")
    lines.append("</TR069>")
    return "\n".join(lines) + "\n"


def emit_obj(o, lines, ind):
    pad = "  " * ind
    attrs = ['name="%s"' % o.name, 'rw="%d"' % o.rw]
    if o.rw:
        attrs.append('max="%d"' % o.max)
        if getattr(o, "obj_func", None):
            attrs.append('obj_dev_func="%s"' % o.obj_func)
        attrs.append('obj_instance_func="%s"' % o.inst_func)
    if not o.params and not o.children:
        lines.append("%s<obj %s/>" % (pad, " ".join(attrs)))
        return
    lines.append("%s<obj %s>" % (pad, " ".join(attrs)))
    for p in o.params:
        pa = ['name="%s"' % p.name, 'type="%s"' % p.type, 'rw="%d"' % p.rw,
              'dev_func="%s"' % p.func, 'noti="%d"' % p.noti, 'noti_rw="%d"' % p.noti_rw]
        lines.append("%s  <param %s/>" % (pad, " ".join(pa)))
    for c in o.children:
        emit_obj(c, lines, ind + 1)
    lines.append("%s</obj>" % pad)


def c_str(s):
    if s is None:
        return "nullptr"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


BACK = {"const": "Const", "state": "State", "store_text": "StoreText", "store_u16": "StoreU16",
        "store_i32": "StoreI32", "diag": "Diag", "stun": "Stun", "calc": "Calc"}
CALC = {"uptime": "UpTime", "localtime": "LocalTime", "connreq_url": "ConnReqUrl",
        "devlog": "DeviceLog", "count": "Count"}
FMTS = {"ipv4": "Ipv4", "ipv4?": "Ipv4OrEmpty", "ipv4list": "Ipv4List", "mac": "Mac",
        "url": "Url", "url?": "UrlOrEmpty", "domain": "Domain", "tz": "TimeZone"}


def parse_rule(rule, type_):
    r = {"len": 255, "choices": None, "lo": 0, "hi": 0, "fmt": "None"}
    ranged = False
    for part in [x for x in rule.split(",") if x]:
        if part.startswith("len:"):
            r["len"] = min(255, int(part[4:]))
        elif part.startswith("enum:"):
            r["choices"] = part[5:]
        elif part.startswith("range:"):
            lo, hi = part[6:].split(":")
            r["lo"], r["hi"] = int(lo), int(hi)
            ranged = True
        elif part in FMTS:
            r["fmt"] = FMTS[part]
        else:
            raise SystemExit("unknown rule " + part)
    if type_ == "d":
        r["fmt"] = "DateTime"
    elif type_ == "B":
        r["fmt"] = "Base64"
    elif type_ == "u" and not ranged:
        r["lo"], r["hi"] = 0, 4294967295
    elif type_ == "i" and not ranged:
        r["lo"], r["hi"] = -2147483648, 2147483647
    elif type_ == "b":
        r["lo"], r["hi"] = 0, 1
    return r


def all_functions(builders):
    """(name, entry) of every parameter function and every object function,
    each once; a function both trees use must mean the same in both."""
    params, objs = {}, {}
    for b in builders:
        for f in b.order:
            p, key, ck = b.params[f]
            if f in params:
                op, okey, ock = params[f]
                if (op.type, okey, ock, op.back) != (p.type, key, ck, p.back):
                    raise SystemExit("function %s differs between the trees" % f)
                continue
            params[f] = (p, key, ck)
        for f, d in b.objs.items():
            if f in objs:
                raise SystemExit("object function %s named twice" % f)
            objs[f] = d
    return params, objs


def table_inc(builders):
    params, objs = all_functions(builders)
    by_code = {}
    for b in builders:
        for d in b.objs.values():
            by_code.setdefault(d["obj"].code, d["obj"])
    out = ["// Generated by tools/narv_model.py from the router model: do not edit.",
           "// kParams, kTemplates and kObjs describe every exported device function;",
           "// NARV_PARAM, NARV_INST and NARV_OBJ define the exports.", ""]
    out.append("#ifdef NARV_TABLE_DATA")
    out.append("constexpr ParamSpec kParams[] = {")
    for f, (p, key, count_key) in params.items():
        r = parse_rule(p.rule, p.type)
        back = p.back
        item, line, calc = "0x0u", 0, "None"
        if back[0] in ("store_text", "store_u16", "store_i32"):
            item = "store::%s.id" % back[1]
        elif back[0] == "diag":
            item, line = "%du" % LINE_FILES[back[1]][0], back[2]
        elif back[0] == "stun":
            item, line = "%du" % LINE_FILES["stun"][0], back[1]
        elif back[0] == "calc":
            calc = CALC[back[1]]
        keyarg = count_key if calc == "Count" else key
        out.append("    {%s, '%s', %s, %s, Back::%s, Calc::%s, %s, %s, %s, %d, %d, %s, %dLL, %dLL, "
                   "Fmt::%s, %d, %s}," % (
                       c_str(f), p.type, "true" if p.dev_rw else "false",
                       "true" if p.secret else "false", BACK[back[0]], calc, c_str(keyarg),
                       c_str(p.default), item, line, r["len"], c_str(r["choices"]),
                       r["lo"], r["hi"], r["fmt"], p.wr, c_str(p.wr_on)))
    out.append("};")
    out.append("constexpr TemplateEntry kTemplates[] = {")
    tmpl = {}
    n = 0
    for f, d in objs.items():
        if d["kind"] != "obj":
            continue
        o = d["obj"]
        if not d["addable"]:
            tmpl[f] = (0, 0)
            continue
        if o.key and not o.template_from:
            raise SystemExit("aliased object %s needs template_from" % f)
        src = by_code[o.template_from] if o.template_from else o
        entries = template_entries(src)
        if not entries:
            raise SystemExit("template of %s keeps no state" % f)
        tmpl[f] = (n, len(entries))
        for suffix, p in entries:
            out.append("    {%s, %s}," % (c_str(suffix), c_str(p.default)))
            n += 1
    out.append("};")
    out.append("constexpr ObjSpec kObjs[] = {")
    for f, d in objs.items():
        if d["kind"] == "inst":
            out.append("    {%s, ObjKind::List, %s, %d, 0, 0, 0, 0, false, false}," % (
                c_str(f), c_str(d["prefix"]), d["max"]))
        else:
            start, count = tmpl[f]
            out.append("    {%s, ObjKind::AddDelete, %s, %d, %d, %d, %d, %d, %s, %s}," % (
                c_str(f), c_str(d["prefix"]), d["max"], start, count, d["add_result"],
                d["del_result"], "true" if d["addable"] else "false",
                "true" if d["deletable"] else "false"))
    out.append("};")
    out.append("// Default lines of the line files: download, upload, UDP echo, stun.conf.")
    files = sorted(LINE_FILES.values())
    width = max(len(lines) for _, lines in files)
    out.append("constexpr int kLineFileCount = %d;" % len(files))
    out.append("constexpr int kLineCounts[kLineFileCount] = {%s};" % ", ".join(str(len(l)) for _, l in files))
    out.append("constexpr const char* kLineDefaults[kLineFileCount][%d] = {" % width)
    for _, lines in files:
        out.append("    {%s}," % ", ".join(c_str(x) for x in lines))
    out.append("};")
    out.append("#endif")
    out.append("")
    out.append("#ifdef NARV_TABLE_EXPORTS")
    for i, f in enumerate(params):
        out.append("NARV_PARAM(%s, %d)" % (f, i))
    for i, (f, d) in enumerate(objs.items()):
        out.append("%s(%s, %d)" % ("NARV_INST" if d["kind"] == "inst" else "NARV_OBJ", f, i))
    out.append("#endif")
    return "\n".join(out) + "\n"


def pool_inc():
    out = ["// Generated by tools/narv_model.py: do not edit.",
           "// The pool of generic functions that serve an imported model:",
           "// NARV_GEN_PARAM(N) defines narv_gen_p<N>, NARV_GEN_TABLE(N) narv_gen_obj<N>",
           "// and narv_gen_inst<N>.",
           "#ifndef NARV_POOL_PARAMS",
           "#define NARV_POOL_PARAMS %d" % POOL_PARAMS,
           "#define NARV_POOL_TABLES %d" % POOL_TABLES,
           "#endif",
           "",
           "#ifdef NARV_POOL_EXPORTS"]
    per_line = 8
    for first in range(0, POOL_PARAMS, per_line):
        out.append(" ".join("NARV_GEN_PARAM(%d)" % i for i in range(first, min(first + per_line, POOL_PARAMS))))
    for first in range(0, POOL_TABLES, per_line):
        out.append(" ".join("NARV_GEN_TABLE(%d)" % i for i in range(first, min(first + per_line, POOL_TABLES))))
    out.append("#endif")
    return "\n".join(out) + "\n"


def defaults_file(b98, b181):
    """Factory state: the keys of every object written into the files, then
    the initial instances."""
    values, order = {}, []

    def put(k, v):
        if k not in values:
            order.append(k)
        values[k] = v

    for k, v in b98.defaults:
        put(k, v)
    for k, v in b181.defaults:
        if k.startswith("Device."):
            put(k, v)
    adders = [d for d in b98.objs.values() if d["kind"] == "obj"]
    for inst, over in INITIAL_INSTANCES:
        match = [d for d in adders if re.fullmatch(pattern_regex(d["prefix"]) + r"\d+\.", inst)]
        if len(match) != 1:
            raise SystemExit("no single object for initial instance " + inst)
        entries = template_entries(match[0]["obj"])
        names = {s for s, _ in entries}
        for k in over:
            if k not in names:
                raise SystemExit("unknown override %s of %s" % (k, inst))
        for suffix, p in entries:
            put(inst + suffix, over.get(suffix, p.default))
    lines = ["# Factory state of the simulated router: one path=value per line.",
             "# Generated by tools/narv_model.py; the plug-in builds it in."]
    lines += ["%s=%s" % (k, values[k]) for k in order]
    return "\n".join(lines) + "\n"


def check_limits(builders):
    for b in builders:
        for f, (p, key, ck) in b.params.items():
            if len(f) >= 150:
                raise SystemExit("dev_func name too long: " + f)
        for f in b.objs:
            if len(f) >= 30:
                raise SystemExit("object function name too long: " + f)


def build():
    b98 = Builder(tr098(), "igd")
    b181 = Builder(tr181(), "d181")
    bench = Builder(bench_tree(), "igd")
    check_limits([b98, b181, bench])
    return {
        "conf/param.xml": xml_file(b98.tree, "TR-098 data model"),
        "conf/param_tr181.xml": xml_file(b181.tree, "TR-181 data model"),
        "conf/narv_defaults.txt": defaults_file(b98, b181),
        "platform/narv/narv_table.inc": table_inc([b98, b181, bench]),
        "platform/narv/narv_pool.inc": pool_inc(),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="compare instead of writing")
    ap.add_argument("--root", default=SOURCE, help="source tree (default: this checkout)")
    ap.add_argument("--big", type=int, metavar="N",
                    help="write a big model of N TR-098 parameters into --out instead")
    ap.add_argument("--out", metavar="DIR", help="directory for --big")
    args = ap.parse_args()
    if args.big is not None:
        if not args.out:
            ap.error("--big needs --out DIR")
        os.makedirs(args.out, exist_ok=True)
        for name, text in big_files(args.big).items():
            with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
                f.write(text)
        return 0
    files = build()
    stale = []
    for rel, text in files.items():
        path = os.path.join(args.root, rel)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old == text:
            continue
        if args.check:
            stale.append(rel)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("wrote", rel)
    if stale:
        print("out of date (run tools/narv_model.py):", ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
