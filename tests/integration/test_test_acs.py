"""The scripted test ACS itself, driven by small clients written here."""

import hashlib
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

SOURCE_DIR = os.environ.get("CPE_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOOL = os.path.join(SOURCE_DIR, "tools", "test_acs.py")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import test_acs as acs_mod  # noqa: E402
from test_acs import (AuthConfig, ScriptedAcs, Step, challenge, inform_response,  # noqa: E402
                      no_content)

WAIT = 20.0  # deadline of every wait; never reached when things work

CWMP = "urn:dslforum-org:cwmp-1-0"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def inform_body(events=(("1 BOOT", ""),), cwmp_id="inform"):
    """An Inform as the agent writes it."""
    ev = "".join(f"<EventStruct><EventCode>{c}</EventCode><CommandKey>{k}</CommandKey></EventStruct>"
                 for c, k in events)
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
        'xmlns:cwmp="urn:dslforum-org:cwmp-1-0">'
        f'<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">{cwmp_id}</cwmp:ID></SOAP-ENV:Header>'
        '<SOAP-ENV:Body SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><cwmp:Inform>'
        '<DeviceId><Manufacturer>Maker</Manufacturer><OUI>00A0B1</OUI><ProductClass>GW</ProductClass>'
        '<SerialNumber>SN0001</SerialNumber></DeviceId>'
        f'<Event xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:EventStruct[{len(events)}]">{ev}</Event>'
        '<MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2010-03-04T05:06:07</CurrentTime><RetryCount>2</RetryCount>'
        '<ParameterList xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:ParameterValueStruct[2]">'
        '<ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.SpecVersion</Name>'
        '<Value xsi:type="xsd:string">1.0</Value></ParameterValueStruct>'
        '<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>'
        '<Value xsi:type="xsd:unsignedInt">4294967295</Value></ParameterValueStruct>'
        '</ParameterList></cwmp:Inform></SOAP-ENV:Body></SOAP-ENV:Envelope>\n').encode()


def md5(s):
    return hashlib.md5(s if isinstance(s, bytes) else s.encode()).hexdigest()


class Client:
    """Keep-alive POST client on http.client."""

    def __init__(self, acs, path=None):
        self.path = path or acs.path
        self.conn = http.client.HTTPConnection("127.0.0.1", acs.port, timeout=WAIT)

    def post(self, body=b"", headers=None):
        self.conn.request("POST", self.path, body=body, headers=headers or {})
        resp = self.conn.getresponse()
        return resp, resp.read()

    def close(self):
        self.conn.close()


def raw_connect(acs, timeout=WAIT):
    return socket.create_connection(("127.0.0.1", acs.port), timeout=timeout)


def raw_post(body=b"", path="/acs", extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n{extra}\r\n"
            ).encode() + body


def read_until_close(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, False
        data += chunk


def soap_id(body):
    root = ET.fromstring(body)
    return root.find(f"{{{SOAP_ENV}}}Header/{{{CWMP}}}ID").text


def soap_method(body):
    root = ET.fromstring(body)
    return root.find(f"{{{SOAP_ENV}}}Body")[0]


class AcsTestCase(unittest.TestCase):
    def start(self, **kw):
        acs = ScriptedAcs(**kw).start()
        self.addCleanup(acs.stop)
        self.acs = acs
        return acs

    def tearDown(self):
        # A failing test shows what the ACS saw.
        acs = getattr(self, "acs", None)
        if acs is not None and not getattr(getattr(self, "_outcome", None), "success", True):
            acs.print_transcript()


class DefaultSessionTest(AcsTestCase):
    def test_plain_session_and_what_is_recorded(self):
        acs = self.start()
        c = Client(acs)
        resp, body = c.post(inform_body(events=(("1 BOOT", ""), ("M Reboot", "key-7"))),
                            {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": ""})
        self.assertEqual(resp.status, 200)
        # header names come lower-case, as the widely used ACS writes them
        self.assertEqual([k for k, _ in resp.getheaders()], ["content-length", "server", "content-type"])
        self.assertEqual(soap_id(body), "inform")
        method = soap_method(body)
        self.assertEqual(method.tag, f"{{{CWMP}}}InformResponse")
        self.assertEqual(method.find("MaxEnvelopes").text, "1")
        self.assertTrue(body.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<soap-env:Envelope '))

        resp, body = c.post(b"")
        self.assertEqual((resp.status, body, resp.getheader("connection")), (204, b"", None))
        resp, body = c.post(b"")
        self.assertEqual((resp.status, resp.getheader("connection")), (204, "close"))
        c.close()

        conn, = acs.wait_for_sessions(1, WAIT, completed=True)
        self.assertEqual(conn.end_reason, "closed by script")
        inform = acs.wait_for_inform("M Reboot", WAIT)
        s = inform.soap
        self.assertEqual(s["device_id"], {"Manufacturer": "Maker", "OUI": "00A0B1",
                                          "ProductClass": "GW", "SerialNumber": "SN0001"})
        self.assertEqual(s["events"], [{"code": "1 BOOT", "command_key": ""},
                                       {"code": "M Reboot", "command_key": "key-7"}])
        self.assertEqual((s["MaxEnvelopes"], s["CurrentTime"], s["RetryCount"]),
                         ("1", "2010-03-04T05:06:07", "2"))
        self.assertEqual(s["event_array_type"], "cwmp:EventStruct[2]")
        self.assertEqual(s["parameters"][1], {"name": "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
                                              "type": "xsd:unsignedInt", "value": "4294967295"})
        self.assertEqual(inform.request_line, "POST /acs HTTP/1.1")
        self.assertIn("SOAPAction: ", inform.header_lines)
        self.assertEqual(inform.header("content-type"), "text/xml; charset=utf-8")
        self.assertTrue(inform.raw.endswith(inform.body))
        self.assertEqual([e.method_name for e in acs.exchanges], ["Inform", "empty", "empty"])
        self.assertEqual(acs.errors, [])

    def test_session_complete_when_cpe_closes_before_optional_second_post(self):
        acs = self.start()
        c = Client(acs)
        c.post(inform_body())
        c.post(b"")
        c.close()
        conn, = acs.wait_for_sessions(1, WAIT)
        self.assertEqual(conn.end_reason, "peer closed")
        self.assertTrue(conn.completed)

    def test_queued_scripts_then_default(self):
        acs = self.start()
        acs.add_session([Step("Inform", inform_response(max_envelopes=5, cwmp_id="not-inform")),
                         Step("empty", acs_mod.get_parameter_values(["InternetGatewayDevice.DeviceInfo."])),
                         Step("GetParameterValuesResponse", no_content(close=True))])
        c = Client(acs)
        _, body = c.post(inform_body())
        self.assertEqual(soap_id(body), "not-inform")
        self.assertEqual(soap_method(body).find("MaxEnvelopes").text, "5")
        _, body = c.post(b"")
        gpv = soap_method(body)
        self.assertEqual(gpv.tag, f"{{{CWMP}}}GetParameterValues")
        rpc_id = soap_id(body)
        answer = (f'<soap:Envelope xmlns:soap="{SOAP_ENV}" xmlns:cwmp="{CWMP}"><soap:Header>'
                  f'<cwmp:ID>{rpc_id}</cwmp:ID></soap:Header><soap:Body><cwmp:GetParameterValuesResponse>'
                  '<ParameterList><ParameterValueStruct><Name>A.B</Name><Value>v</Value></ParameterValueStruct>'
                  '</ParameterList></cwmp:GetParameterValuesResponse></soap:Body></soap:Envelope>').encode()
        resp, _ = c.post(answer)
        self.assertEqual(resp.status, 204)
        c.close()
        # the next connection plays the default script
        c = Client(acs)
        _, body = c.post(inform_body())
        self.assertEqual(soap_id(body), "inform")
        c.close()
        acs.wait_for_sessions(2, WAIT)
        self.assertEqual(acs.exchanges[2].soap["id"], rpc_id)
        self.assertEqual(acs.exchanges[2].soap["parameters"], [{"name": "A.B", "type": None, "value": "v"}])
        self.assertEqual([c.script_name for c in acs.connections], ["queued", "default"])

    def test_script_mismatch_and_wait_timeout_show_the_transcript(self):
        acs = self.start(default_script=[Step("Inform", inform_response())])
        with raw_connect(acs) as s:
            s.sendall(raw_post(b""))
            data, _ = read_until_close(s)
        self.assertEqual(data, b"")
        acs.wait_for_sessions(1, WAIT)
        self.assertEqual(len(acs.errors), 1)
        self.assertIn("expected Inform", acs.errors[0])
        self.assertFalse(acs.connections[0].completed)
        with self.assertRaises(acs_mod.AcsTimeout) as cm:
            acs.wait_for_requests(2, timeout=0.2)
        self.assertIn("#1 c1 POST /acs empty POST", str(cm.exception))
        self.assertIn("script mismatch", str(cm.exception))


class RpcBuilderTest(unittest.TestCase):
    """Every builder yields a well-formed envelope with the arguments in order."""

    def setUp(self):
        self.acs = ScriptedAcs()  # never started: only renders
        self.conn = acs_mod.Connection(1, ("127.0.0.1", 1), None, [], "t")

    def render(self, reply, request_id=None):
        ex = acs_mod.Exchange(1, self.conn)
        if request_id:
            ex.soap = {"id": request_id}
        head, body = reply.render(acs_mod.Context(self.acs, self.conn, ex))
        return head.decode(), body

    def test_builders(self):
        m = acs_mod
        cases = [
            (m.get_parameter_values(["A.", "B.C"]), "GetParameterValues", ["ParameterNames"]),
            (m.set_parameter_values([("A.B", 5), ("A.C", "x"), ("A.D", True), ("A.E", "2010-01-01T00:00:00", "xsd:dateTime")], "pk"),
             "SetParameterValues", ["ParameterList", "ParameterKey"]),
            (m.get_parameter_names("A.", True), "GetParameterNames", ["ParameterPath", "NextLevel"]),
            (m.get_parameter_attributes(["A.B"]), "GetParameterAttributes", ["ParameterNames"]),
            (m.set_parameter_attributes([{"name": "A.B", "notification": 2, "access_list": ["Subscriber"]},
                                         {"name": "A.C"}]),
             "SetParameterAttributes", ["ParameterList"]),
            (m.add_object("A.B.", "k"), "AddObject", ["ObjectName", "ParameterKey"]),
            (m.delete_object("A.B.1.", "k"), "DeleteObject", ["ObjectName", "ParameterKey"]),
            (m.reboot("rk"), "Reboot", ["CommandKey"]),
            (m.factory_reset(), "FactoryReset", []),
            (m.download("http://127.0.0.1:1/f.bin", file_size=10), "Download",
             ["CommandKey", "FileType", "URL", "Username", "Password", "FileSize", "TargetFileName",
              "DelaySeconds", "SuccessURL", "FailureURL"]),
            (m.upload("http://127.0.0.1:1/up"), "Upload",
             ["CommandKey", "FileType", "URL", "Username", "Password", "DelaySeconds"]),
            (m.schedule_inform(30, "sk"), "ScheduleInform", ["DelaySeconds", "CommandKey"]),
            (m.get_rpc_methods(), "GetRPCMethods", []),
            (m.rpc_raw("<cwmp:X_Vendor_Foo><A>1</A></cwmp:X_Vendor_Foo>"), "X_Vendor_Foo", ["A"]),
        ]
        ids = set()
        for reply, method, args in cases:
            with self.subTest(method=method):
                _, body = self.render(reply)
                el = soap_method(body)
                self.assertEqual(el.tag, f"{{{CWMP}}}{method}")
                self.assertEqual([c.tag for c in el], args)
                ids.add(soap_id(body))
        self.assertEqual(len(ids), len(cases), "every ACS request gets its own cwmp:ID")

        _, body = self.render(m.set_parameter_values([("A.B", 5), ("A.D", True)]))
        values = [(v.get("{http://www.w3.org/2001/XMLSchema-instance}type"), v.text)
                  for v in soap_method(body).iter("Value")]
        self.assertEqual(values, [("xsd:unsignedInt", "5"), ("xsd:boolean", "1")])
        _, body = self.render(m.set_parameter_values([("A.B", "<&>")]))
        self.assertIn(b"&lt;&amp;&gt;", body)

    def test_responses_echo_the_request_id(self):
        m = acs_mod
        for reply, method in [(m.transfer_complete_response(), "TransferCompleteResponse"),
                              (m.inform_response(), "InformResponse")]:
            _, body = self.render(reply, request_id="transfercomplete")
            self.assertEqual((soap_id(body), soap_method(body).tag), ("transfercomplete", f"{{{CWMP}}}{method}"))
        _, body = self.render(m.soap_fault(8005, "Retry request"), request_id="inform")
        fault = soap_method(body)
        self.assertEqual(fault.tag, f"{{{SOAP_ENV}}}Fault")
        self.assertEqual(fault.find("detail").find(f"{{{CWMP}}}Fault").find("FaultCode").text, "8005")
        self.assertEqual(soap_id(body), "inform")
        _, body = self.render(m.inform_response(max_envelopes=None, header=False))
        self.assertIsNone(ET.fromstring(body).find(f"{{{SOAP_ENV}}}Header"))
        self.assertEqual(list(soap_method(body)), [])


class FaultRepliesTest(AcsTestCase):
    def test_status_and_header_variants(self):
        m = acs_mod
        cases = [
            (m.status_reply(500), "HTTP/1.1 500 Internal Server Error", []),
            (m.status_reply(400), "HTTP/1.1 400 Bad Request", []),
            (m.redirect("http://127.0.0.1:9/new"), "HTTP/1.1 302 Found", ["location: http://127.0.0.1:9/new"]),
            (m.redirect("http://127.0.0.1:9/new", status=307), "HTTP/1.1 307 Temporary Redirect",
             ["location: http://127.0.0.1:9/new"]),
            (m.no_content(header_case="mixed"), "HTTP/1.1 204 No Content", ["CoNtEnT-LeNgTh: 0"]),
            (m.no_content(header_case="canonical"), "HTTP/1.1 204 No Content", ["Content-Length: 0"]),
            (m.status_reply(200, reason="", content_length=0), "HTTP/1.1 200", []),
            (m.malformed_body(), "HTTP/1.1 200 OK", ['content-type: text/xml; charset="utf-8"']),
            (m.raw_response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"), "HTTP/1.1 200 OK", ["Content-Length: 2"]),
        ]
        acs = self.start(default_script=[Step("any", r) for r, _, _ in cases])
        with raw_connect(acs) as s:
            for reply, status_line, lines in cases:
                with self.subTest(status_line=status_line, label=reply.describe()):
                    s.sendall(raw_post(b""))
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = s.recv(1)
                        self.assertTrue(chunk, "connection closed early")
                        head += chunk
                    header = head.decode().split("\r\n")
                    self.assertEqual(header[0], status_line)
                    for ln in lines:
                        self.assertIn(ln, header)
                    length = [int(h.split(":")[1]) for h in header if h.lower().startswith("content-length")]
                    body = b""
                    while length and len(body) < length[0]:
                        body += s.recv(length[0] - len(body))
                    if reply.describe() == "200 malformed body":
                        with self.assertRaises(ET.ParseError):
                            ET.fromstring(body)

    def test_split_and_truncated_responses(self):
        acs = self.start(default_script=[
            Step("Inform", inform_response(split=["header", "body/2"], pause=0.1)),
            Step("empty", no_content(split=[5])),
            Step("empty", inform_response(truncate="body/2"))])
        c = Client(acs)
        resp, body = c.post(inform_body())
        self.assertEqual(soap_id(body), "inform")
        resp, body = c.post(b"")
        self.assertEqual(resp.status, 204)
        c.conn.request("POST", "/acs", body=b"")
        resp = c.conn.getresponse()
        with self.assertRaises(http.client.IncompleteRead):
            resp.read()
        c.close()
        acs.wait_for_sessions(1, WAIT)
        first, second, third = (e.response for e in acs.exchanges)
        head_len = first["raw"].index("\r\n\r\n") + 4
        body_len = len(first["raw"]) - head_len
        self.assertEqual(first["writes"], [head_len, body_len // 2, body_len - body_len // 2])
        self.assertEqual(second["writes"][0], 5)
        self.assertEqual(len(third["writes"]), 1)
        self.assertTrue(third["closed"])
        self.assertEqual(acs.connections[0].end_reason, "closed by script")

    def test_answers_in_small_pieces_and_a_late_close(self):
        # chunk for the whole server, one reply with its own, and a close
        # that comes a while after the answer.
        acs = self.start(chunk=5, default_script=[
            Step("Inform", inform_response()),
            Step("empty", no_content(chunk=12, split=[20], pause=0.01)),
            Step("empty", no_content(close=True, close_header=False, close_delay=0.5))])
        sock = raw_connect(acs)
        self.addCleanup(sock.close)
        sock.sendall(raw_post(inform_body(), extra="Content-Type: text/xml\r\n"))
        acs.wait_for_requests(1, WAIT)
        sock.sendall(raw_post())
        acs.wait_for_requests(2, WAIT)
        asked = time.monotonic()
        sock.sendall(raw_post())
        data, reset = read_until_close(sock)
        self.assertFalse(reset)
        self.assertGreater(time.monotonic() - asked, 0.4)  # the close waited
        self.assertEqual(data.count(b"HTTP/1.1 "), 3)
        self.assertTrue(data.endswith(b"\r\n\r\n"), data[-40:])
        acs.wait_for_requests(3, WAIT)
        first, second, third = (e.response for e in acs.exchanges)
        length = len(first["raw"])
        self.assertEqual(first["writes"], [5] * (length // 5) + ([length % 5] if length % 5 else []))
        self.assertEqual(second["writes"][:3], [12, 8, 12])  # cut at 20, then pieces of 12
        self.assertTrue(all(w <= 12 for w in second["writes"]))
        self.assertTrue(third["closed"])
        self.assertTrue(all(w <= 5 for w in third["writes"]))

    def test_split_at_offsets_a_function_finds(self):
        # Offsets computed from the rendered bytes: here every byte of the
        # cwmp:ID's text, plus two out of range that are clamped.
        def around_id(head, body):
            at = len(head) + body.index(b">inform<") + 1
            return list(range(at, at + len("inform") + 1)) + [-5, 10**9]
        acs = self.start(default_script=[Step("Inform", inform_response(split=[around_id], pause=0.01)),
                                         Step("empty", no_content(close=True))])
        c = Client(acs)
        resp, body = c.post(inform_body())
        self.assertEqual(soap_id(body), "inform")
        resp, body = c.post(b"")
        c.close()
        acs.wait_for_sessions(1, WAIT)
        writes = acs.exchanges[0].response["writes"]
        self.assertEqual(writes[1:7], [1] * 6)
        self.assertEqual(sum(writes), len(acs.exchanges[0].response["raw"]))
        self.assertEqual(len(writes), 8)

    def test_silent_and_never_accepting(self):
        acs = self.start(default_script=[acs_mod.silent("Inform")])
        with raw_connect(acs, timeout=0.5) as s:
            s.sendall(raw_post(inform_body()))
            with self.assertRaises(socket.timeout):
                s.recv(1)
            acs.wait_for_requests(1, WAIT)
        conn, = acs.wait_for_sessions(1, WAIT)
        self.assertEqual(conn.end_reason, "peer closed")
        self.assertEqual(acs.exchanges[0].response["action"], "silent")

        acs.stop_accepting()
        acs.set_default(acs_mod.default_session)
        with raw_connect(acs, timeout=0.5) as s:  # the kernel completes the handshake
            s.sendall(raw_post(inform_body()))
            with self.assertRaises(socket.timeout):
                s.recv(1)
            self.assertEqual(len(acs.connections), 1)
            acs.resume_accepting()
            s.settimeout(WAIT)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK"))
        acs.wait_for_sessions(2, WAIT)

    def test_early_close(self):
        acs = self.start()
        acs.add_session([acs_mod.close_before_read()])
        acs.add_session([acs_mod.close_after_read("Inform")])
        for _ in range(2):
            with raw_connect(acs) as s:
                try:
                    s.sendall(raw_post(inform_body()))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                data, _ = read_until_close(s)
                self.assertEqual(data, b"")
        first, second = acs.wait_for_sessions(2, WAIT)
        self.assertEqual((first.end_reason, first.exchanges), ("closed before read (script)", []))
        self.assertEqual(second.end_reason, "closed after read (script)")
        self.assertEqual(second.exchanges[0].method_name, "Inform")

    def test_wrong_path_and_method_do_not_use_a_step(self):
        acs = self.start()
        c = Client(acs, path="/other")
        resp, _ = c.post(inform_body())
        self.assertEqual(resp.status, 404)
        c.conn.request("GET", "/acs")
        resp = c.conn.getresponse()
        resp.read()
        self.assertEqual(resp.status, 405)
        c.path = "/acs"
        resp, body = c.post(inform_body())
        self.assertEqual(soap_id(body), "inform")
        c.close()
        self.assertEqual(acs.wait_for_requests(3, WAIT)[2].step, 1)


class AuthTest(AcsTestCase):
    # RFC 2617 section 3.5 example values
    REALM, NONCE, OPAQUE = "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41"
    USER, PASSWORD, URI, CNONCE = "Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b"

    def authorization(self, nc, response, qop="auth"):
        return (f'Digest username="{self.USER}", realm="{self.REALM}", qop="{qop}", algorithm="MD5", '
                f'uri="{self.URI}", nonce="{self.NONCE}", nc={nc}, cnonce="{self.CNONCE}", '
                f'response="{response}", opaque="{self.OPAQUE}"')

    def test_rfc2617_example_digest(self):
        ha1 = acs_mod.digest_ha1("MD5", self.USER, self.REALM, self.PASSWORD)
        self.assertEqual(ha1, "939e7578ed9e3c518a452acee763bce9")
        self.assertEqual(acs_mod.digest_response(ha1, self.NONCE, "00000001", self.CNONCE, "auth", "GET", self.URI),
                         "6629fae49393a05397450978507c4ef1")

    def test_digest_round_trip(self):
        acs = self.start(path=self.URI, auth=AuthConfig("digest", self.USER, self.PASSWORD, realm=self.REALM,
                                                        nonce=self.NONCE, opaque=self.OPAQUE))
        c = Client(acs)
        resp, _ = c.post(inform_body())
        self.assertEqual(resp.status, 401)
        self.assertEqual(resp.getheader("www-authenticate"),
                         f'Digest realm="{self.REALM}", qop="auth", nonce="{self.NONCE}", '
                         f'opaque="{self.OPAQUE}", algorithm=MD5')
        # responses for POST computed once, independently, from the RFC values
        resp, body = c.post(inform_body(), {"Authorization": self.authorization(
            "00000001", "440c5a7b9ed304fecd2ddd39c9c7b726")})
        self.assertEqual((resp.status, soap_id(body)), (200, "inform"))
        resp, _ = c.post(b"", {"Authorization": self.authorization("00000002", "8b6b9e4c4b28f45b60d55de2c3a8d2a3")})
        self.assertEqual(resp.status, 204)
        resp, _ = c.post(b"", {"Authorization": self.authorization("00000003", "0" * 32)})
        self.assertEqual(resp.status, 401)
        # right for its nonce, but not the nonce the ACS issued
        ha1 = md5(f"{self.USER}:{self.REALM}:{self.PASSWORD}")
        stale = md5(f"{ha1}:old:00000004:{self.CNONCE}:auth:{md5('POST:' + self.URI)}")
        resp, _ = c.post(b"", {"Authorization": self.authorization("00000004", stale).replace(self.NONCE, "old")})
        self.assertEqual(resp.status, 401)
        c.close()
        acs.wait_for_sessions(1, WAIT)
        auths = [e.auth for e in acs.exchanges]
        self.assertIsNone(auths[0])
        self.assertEqual([(a["ok"], a["nc"], a["reason"]) for a in auths[1:]],
                         [(True, "00000001", None), (True, "00000002", None),
                          (False, "00000003", "wrong response"), (False, "00000004", "stale or wrong nonce")])
        self.assertEqual(acs.nc_values(), ["00000001", "00000002", "00000003", "00000004"])
        self.assertEqual([e.step for e in acs.exchanges], [None, 1, 2, None, None])

    def test_challenge_variants(self):
        """Scripted 401s: the challenge line, then the client's answer checked."""
        user, password, body = "cpe", "secret", inform_body()

        def digest(chal, qop, entity=None):
            p = acs_mod.parse_auth_params(chal.split(" ", 1)[1])
            ha1 = md5(f"{user}:{p['realm']}:{password}")
            a2 = f"POST:/acs" + (f":{md5(entity)}" if qop == "auth-int" else "")
            tail = f"00000001:abcd:{qop}:" if qop else ""
            resp = md5(f"{ha1}:{p['nonce']}:{tail}{md5(a2)}")
            return (f'Digest username="{user}", realm="{p["realm"]}", nonce="{p["nonce"]}", uri="/acs", '
                    f'qop={qop}, nc=00000001, cnonce="abcd", response="{resp}"'
                    + (f', opaque="{p["opaque"]}"' if "opaque" in p else ""))

        cases = [
            ("digest qop auth", challenge(realm="r1", nonce="n1", opaque="o1"),
             'Digest realm="r1", qop="auth", nonce="n1", opaque="o1", algorithm=MD5',
             lambda ch: digest(ch, "auth")),
            ("digest no qop", challenge(realm="r2", nonce="n2", qop=None, algorithm=None),
             'Digest realm="r2", nonce="n2"', lambda ch: digest(ch, "")),
            ("digest auth-int", challenge(realm="r3", nonce="n3", qop="auth,auth-int", quote_algorithm=True),
             'Digest realm="r3", qop="auth,auth-int", nonce="n3", algorithm="MD5"',
             lambda ch: digest(ch, "auth-int", body)),
            ("basic", challenge("basic", realm="r4"), 'Basic realm="r4"',
             lambda ch: "Basic " + acs_mod.basic_credentials(user, password)),
        ]
        acs = self.start(auth=AuthConfig("digest", user, password, enforce=False))
        for name, chal, line, answer in cases:
            with self.subTest(name):
                acs.add_session([Step("Inform", chal), Step("Inform", inform_response(close=True))])
                c = Client(acs)
                resp, _ = c.post(body)
                self.assertEqual((resp.status, resp.getheader("www-authenticate")), (401, line))
                resp, _ = c.post(body, {"Authorization": answer(line)})
                self.assertEqual(resp.status, 200)
                c.close()
                ex = acs.exchanges[-1]
                self.assertTrue(ex.auth["ok"], ex.auth)
        acs.wait_for_sessions(len(cases), WAIT)

    def test_basic_credentials_stay_out_of_written_transcripts(self):
        acs = self.start(auth=AuthConfig("basic", "u", "pw"))
        c = Client(acs)
        resp, _ = c.post(inform_body(), {"Authorization": "Basic " + acs_mod.basic_credentials("u", "pw")})
        self.assertEqual(resp.status, 200)
        c.close()
        acs.wait_for_requests(1, WAIT)
        self.assertTrue(acs.exchanges[0].auth["ok"])
        secret = acs_mod.basic_credentials("u", "pw")
        self.assertNotIn(secret, json.dumps(acs.transcript()))
        self.assertNotIn(secret, acs.format_transcript())


class CookieTest(AcsTestCase):
    def test_cookies_set_and_checked(self):
        cases = [
            ("attribute-less", dict(set_cookies=["session=b6774c0c97d41be9"]),
             "session=b6774c0c97d41be9", {"session": "b6774c0c97d41be9"}),
            ("with path, two cookies", dict(set_cookies=["a=1; Path=/", "b=2; Path=/acs; HttpOnly"]),
             "a=1;b=2", {"a": "1", "b": "2"}),
            ("set-cookie2", dict(set_cookie2=['a=1; Version=1; Path=/, c="x,y"; Version=1']),
             '$Version="1";a=1;$Path=/;c="x,y"', {"a": "1", "c": "x,y"}),
        ]
        acs = self.start()
        for name, mods, cookie_line, expected in cases:
            with self.subTest(name):
                acs.add_session([Step("Inform", inform_response(**mods)), Step("empty", no_content()),
                                 Step("empty", no_content(close=True))])
                c = Client(acs)
                resp, _ = c.post(inform_body())
                set_lines = [(k, v) for k, v in resp.getheaders() if k.startswith("set-cookie")]
                kind = "set-cookie2" if "set_cookie2" in mods else "set-cookie"
                self.assertEqual(set_lines, [(kind, v) for v in list(mods.values())[0]])
                c.post(b"", {"Cookie": cookie_line})
                c.post(b"")
                c.close()
                acs.wait_for_sessions(len(acs.connections), WAIT)
                inform, with_cookie, without = acs.exchanges[-3:]
                self.assertIsNone(inform.cookie_ok)
                self.assertEqual((with_cookie.cookie_ok, with_cookie.cookies_sent), (True, expected))
                self.assertEqual((without.cookie_ok, without.cookies_sent), (False, None))

    def test_required_cookie(self):
        acs = self.start(require_cookies=True)
        acs.add_session([Step("Inform", inform_response(set_cookies=["s=1"])), Step("empty", no_content(close=True))])
        c = Client(acs)
        c.post(inform_body())
        resp, _ = c.post(b"")
        self.assertEqual(resp.status, 400)
        resp, _ = c.post(b"", {"Cookie": "s=1"})
        self.assertEqual(resp.status, 204)
        c.close()


class ChunkedAndSessionsTest(AcsTestCase):
    def test_chunked_reply_decodes_to_the_body(self):
        """http.client decodes the coding on its own: the body it reads is
        the envelope, extensions and trailers dropped."""
        acs = self.start()
        acs.add_session([Step("Inform", inform_response(chunked=7, chunk_extension=";x=1",
                                                        trailers=[("X-Sum", "0")],
                                                        cwmp_ns=acs_mod.cwmp_namespace(3))),
                         Step("empty", no_content(close=True))])
        c = Client(acs)
        resp, body = c.post(inform_body())
        self.assertEqual(resp.getheader("transfer-encoding"), "chunked")
        self.assertIsNone(resp.getheader("content-length"))
        self.assertIn('xmlns:cwmp="urn:dslforum-org:cwmp-1-3"', body.decode())
        self.assertEqual(ET.fromstring(body).tag, f"{{{SOAP_ENV}}}Envelope")
        raw = acs.exchanges[0].response["raw"]
        self.assertIn("7;x=1\r\n", raw)
        self.assertTrue(raw.endswith("0;x=1\r\nX-Sum: 0\r\n\r\n"), raw[-40:])
        c.close()

    def test_a_session_goes_on_over_a_new_connection_by_its_cookies(self):
        acs = self.start(continue_sessions=True)
        acs.add_session([Step("Inform", inform_response(set_cookies=["s=42; Path=/"])),
                         Step("empty", no_content(close=True)),
                         Step("empty", no_content(close=True))])
        acs.add_session([Step("Inform", inform_response()), Step("empty", no_content(close=True))])
        first = Client(acs)
        first.post(inform_body())
        resp, _ = first.post(b"", {"Cookie": "s=42"})
        self.assertEqual(resp.getheader("connection"), "close")
        first.close()
        second = Client(acs)
        resp, _ = second.post(b"", {"Cookie": "s=42"})
        self.assertEqual(resp.status, 204)
        second.close()
        # A new session without the cookie takes the next script.
        third = Client(acs)
        resp, body = third.post(inform_body())
        self.assertEqual(soap_id(body), "inform")
        third.close()
        c1, c2, c3 = acs.wait_for_sessions(3, WAIT)
        self.assertEqual((c1.continued_by, c2.continued_from, c3.continued_from), (2, 1, None))
        self.assertTrue(c2.completed)
        self.assertEqual(c3.script_name, "queued")
        self.assertEqual(acs.errors, [])


class ConnectionRequestTest(unittest.TestCase):
    def test_digest_get(self):
        """A stand-in CPE: 401 with a challenge, then checks the digest."""
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(2)
        srv.settimeout(WAIT)
        self.addCleanup(srv.close)
        seen = []

        def cpe():
            for nonce in ("N1", None):
                s, _ = srv.accept()
                with s:
                    req = s.recv(4096).decode()
                    seen.append(req)
                    if nonce:
                        s.sendall(b'HTTP/1.1 401 Authorization Required\r\nWWW-Authenticate: Digest realm="DigAuth", '
                                  b'nonce="N1", algorithm=MD5, domain="/0", qop="auth"\r\n'
                                  b'Content-Length: 0\r\nConnection: close\r\n\r\n')
                        continue
                    auth = [ln for ln in req.split("\r\n") if ln.startswith("Authorization:")][0]
                    p = acs_mod.parse_auth_params(auth.split("Digest", 1)[1])
                    ha1 = md5("cr:DigAuth:crpw")
                    ok = p["response"] == md5(f"{ha1}:N1:{p['nc']}:{p['cnonce']}:{p['qop']}:{md5('GET:/0')}")
                    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok" if ok else
                              b"HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n")
        t = threading.Thread(target=cpe)
        t.start()
        result = acs_mod.send_connection_request(f"http://127.0.0.1:{srv.getsockname()[1]}/0", "cr", "crpw",
                                                 timeout=WAIT)
        t.join(WAIT)
        self.assertEqual([e["status"] for e in result["exchanges"]], [401, 200])
        self.assertTrue(result["ok"])
        self.assertTrue(seen[0].startswith("GET /0 HTTP/1.1\r\n"))
        self.assertNotIn("Authorization", seen[0])

    def test_udp_request(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as r:
            r.bind(("127.0.0.1", 0))
            r.settimeout(WAIT)
            port = r.getsockname()[1]
            # RFC 2202 HMAC-SHA1 case 2 spread over the four signed fields
            sent = acs_mod.send_udp_connection_request("127.0.0.1", port, " want for", "Jefe", ts="what",
                                                       msg_id=" do ya", cnonce=" nothing?")
            got = r.recv(2048)
        self.assertEqual(got, sent)
        self.assertEqual(got.decode().split("\r\n")[0],
                         f"GET http://127.0.0.1:{port}?ts=what&id= do ya&un= want for&cn= nothing?"
                         "&sig=EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79 HTTP/1.1")
        line = acs_mod.build_udp_connection_request("127.0.0.1", 9, "u", "p", ts=100, msg_id=7, cnonce="c",
                                                    lowercase_sig=True).decode()
        self.assertRegex(line, r"&sig=[0-9a-f]{40} HTTP/1.1\r\n")

    def test_loopback_only(self):
        with self.assertRaises(ValueError):
            acs_mod.send_connection_request("http://192.0.2.1:7547/", "u", "p")
        with self.assertRaises(ValueError):
            ScriptedAcs(host="0.0.0.0")


class TranscriptAndProgramTest(AcsTestCase):
    def run_session(self, port, path="/acs"):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
        out = []
        for body in (inform_body(), b"", b""):
            c.request("POST", path, body=body)
            r = c.getresponse()
            out.append((r.status, r.read()))
        c.close()
        return out

    def test_json_transcript(self):
        acs = self.start()
        self.run_session(acs.port)
        acs.wait_for_sessions(1, WAIT)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            acs.write_transcript(path)
            with open(path) as f:
                doc = json.load(f)
        conn, = doc["connections"]
        self.assertEqual((conn["completed"], conn["exchanges"]), (True, [1, 2, 3]))
        first = doc["exchanges"][0]
        self.assertEqual(first["soap"]["events"], [{"code": "1 BOOT", "command_key": ""}])
        self.assertEqual(first["body"], inform_body().decode())
        self.assertTrue(first["raw"].startswith("POST /acs HTTP/1.1\r\n"))
        self.assertTrue(first["response"]["raw"].startswith("HTTP/1.1 200 OK\r\n"))
        self.assertEqual(doc["exchanges"][2]["response"]["label"], "204 close")
        text = acs.format_transcript()
        self.assertIn("#1 c1 POST /acs Inform [1 BOOT] id=inform -> InformResponse", text)
        self.assertIn("    < HTTP/1.1 204 No Content", text)

    def start_program(self, *args):
        proc = subprocess.Popen([sys.executable, TOOL, "--port", "0", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        first = proc.stdout.readline()
        self.assertRegex(first, r"^listening http://127\.0\.0\.1:\d+/acs\n$")
        return proc, int(first.rsplit(":", 1)[1].split("/")[0])

    def test_program_with_script_ends_after_sessions(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "s.json")
            transcript = os.path.join(d, "t.json")
            with open(script, "w") as f:
                json.dump({"sessions": [[
                    {"expect": "Inform", "reply": {"type": "inform_response", "max_envelopes": 2,
                                                   "set_cookies": ["k=v"]}},
                    {"expect": "empty", "reply": {"type": "get_parameter_values", "names": ["A."]}},
                    {"expect": "any", "reply": {"type": "no_content", "close": True}}]]}, f)
            proc, port = self.start_program("--script", script, "--transcript", transcript, "--sessions", "2")
            first = self.run_session(port)
            self.assertEqual(soap_method(first[1][1]).tag, f"{{{CWMP}}}GetParameterValues")
            self.run_session(port)
            out, err = proc.communicate(timeout=WAIT)
            self.assertEqual(proc.returncode, 0, err)
            self.assertIn("#1 c1 POST /acs Inform [1 BOOT] id=inform -> InformResponse", out)
            with open(transcript) as f:
                self.assertEqual(len(json.load(f)["connections"]), 2)

    def test_program_ends_on_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            transcript = os.path.join(d, "t.json")
            proc, port = self.start_program("--auth", "digest", "--user", "u", "--password", "p",
                                            "--transcript", transcript)
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
            c.request("POST", "/acs", body=inform_body())
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 401)
            c.close()
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=WAIT)
            self.assertEqual(proc.returncode, 0)
            with open(transcript) as f:
                self.assertEqual(json.load(f)["exchanges"][0]["response"]["status"], 401)


if __name__ == "__main__":
    unittest.main()
