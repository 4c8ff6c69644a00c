#!/usr/bin/env python3
"""Scripted test ACS: the peer of the agent in the integration tests and the demo.

It is deliberately independent of the agent: its HTTP reading and writing, its
SOAP building and parsing and its digest computation are its own (standard
library only), so a fault on one side cannot hide behind the same fault on the
other.

Use as a module:

    from test_acs import ScriptedAcs, Step, inform_response, no_content
    with ScriptedAcs() as acs:
        acs.add_session([Step("Inform", inform_response()),
                         Step("empty", no_content(close=True))])
        ... start the agent with acs.url ...
        inform = acs.wait_for_inform("1 BOOT", timeout=30)

Use as a program: see main() and tools/README.md.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import hashlib
import hmac
import ipaddress
import json
import secrets
import select
import signal
import socket
import ssl
import string
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from typing import Any, Callable, Iterable, Optional, Sequence, Union

CWMP_NS = "urn:dslforum-org:cwmp-1-0"
SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_ENC_NS = "http://schemas.xmlsoap.org/soap/encoding/"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"

SERVER_NAME = "test_acs/1.0"
MAX_HEADER_BYTES = 64 * 1024
MAX_BODY_BYTES = 16 * 1024 * 1024
LINGER_SECONDS = 2.0
TLS_HANDSHAKE_SECONDS = 30.0

REASONS = {
    200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    307: "Temporary Redirect", 400: "Bad Request", 401: "Unauthorized",
    403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
    500: "Internal Server Error", 503: "Service Unavailable",
}


class AcsTimeout(AssertionError):
    """A wait ran past its deadline; the message carries the transcript."""


class HttpError(Exception):
    pass


# ---------------------------------------------------------------------------
# Digest, Basic, HMAC
# ---------------------------------------------------------------------------

def _bytes(value: Union[str, bytes]) -> bytes:
    return value if isinstance(value, bytes) else value.encode("utf-8")


def md5_hex(data: Union[str, bytes]) -> str:
    return hashlib.md5(_bytes(data)).hexdigest()


def digest_ha1(algorithm: str, user: str, realm: str, password: str,
               nonce: str = "", cnonce: str = "") -> str:
    """H(A1) as 32 lower-case hex digits. MD5-sess hashes the hex form of the
    inner digest, as the RFC text defines A1."""
    ha1 = md5_hex(f"{user}:{realm}:{password}")
    if algorithm.lower() == "md5-sess":
        ha1 = md5_hex(f"{ha1}:{nonce}:{cnonce}")
    return ha1


def digest_response(ha1: str, nonce: str, nc: str, cnonce: str, qop: str,
                    method: str, uri: str, entity_hash: Union[str, bytes] = "") -> str:
    """request-digest of RFC 2617 3.2.2.1; without qop the RFC 2069 form."""
    a2 = _bytes(f"{method}:{uri}")
    if qop == "auth-int":
        a2 += b":" + _bytes(entity_hash)
    ha2 = md5_hex(a2)
    if qop:
        return md5_hex(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return md5_hex(f"{ha1}:{nonce}:{ha2}")


def basic_credentials(user: str, password: str) -> str:
    return base64.b64encode(_bytes(f"{user}:{password}")).decode("ascii")


def hmac_sha1_hex(key: Union[str, bytes], text: Union[str, bytes], upper: bool = True) -> str:
    sig = hmac.new(_bytes(key), _bytes(text), hashlib.sha1).hexdigest()
    return sig.upper() if upper else sig


def parse_auth_params(text: str) -> dict:
    """name=value pairs separated by commas; quoted values may hold commas and
    backslash escapes. Names are lower-cased."""
    params: dict = {}
    i, n = 0, len(text)
    while i < n:
        while i < n and text[i] in " \t,":
            i += 1
        start = i
        while i < n and text[i] not in "=,":
            i += 1
        name = text[start:i].strip().lower()
        if i >= n or text[i] == ",":
            if name:
                params.setdefault(name, "")
            continue
        i += 1  # '='
        while i < n and text[i] in " \t":
            i += 1
        if i < n and text[i] == '"':
            i += 1
            value = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                value.append(text[i])
                i += 1
            i += 1  # closing quote
            val = "".join(value)
            while i < n and text[i] not in ",":
                i += 1
        else:
            start = i
            while i < n and text[i] != ",":
                i += 1
            val = text[start:i].strip()
        if name:
            params[name] = val
    return params


def split_auth_header(value: str) -> tuple:
    """('scheme', rest) of an Authorization or WWW-Authenticate value."""
    value = value.strip()
    scheme, _, rest = value.partition(" ")
    return scheme, rest.strip()


# ---------------------------------------------------------------------------
# Cookies
# ---------------------------------------------------------------------------

def _split_outside_quotes(text: str, seps: str) -> list:
    parts, cur, quoted = [], [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        if ch in seps and not quoted:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


def _unquote(v: str) -> str:
    v = v.strip()
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        return v[1:-1]
    return v


def parse_set_cookie(value: str, version2: bool = False) -> list:
    """Cookies set by one Set-Cookie (one cookie) or Set-Cookie2 (a comma list)
    header: [(name, value, {attr: value})]."""
    pieces = _split_outside_quotes(value, ",") if version2 else [value]
    out = []
    for piece in pieces:
        parts = [p.strip() for p in _split_outside_quotes(piece, ";")]
        if not parts or "=" not in parts[0]:
            continue
        name, _, val = parts[0].partition("=")
        attrs = {}
        for p in parts[1:]:
            if p:
                k, _, v = p.partition("=")
                attrs[k.strip().lower()] = _unquote(v)
        out.append((name.strip(), _unquote(val), attrs))
    return out


def parse_cookie_header(value: str) -> dict:
    """name -> value of a Cookie header; $Version/$Path/... are attributes."""
    cookies = {}
    for part in _split_outside_quotes(value, ";,"):
        part = part.strip()
        if not part or "=" not in part:
            continue
        name, _, val = part.partition("=")
        name = name.strip()
        if name.startswith("$"):
            continue
        cookies[name] = _unquote(val)
    return cookies


# ---------------------------------------------------------------------------
# HTTP reading
# ---------------------------------------------------------------------------

def _header_end(buf: bytes) -> Optional[int]:
    """Index just past the empty line ending the header block, or None."""
    crlf = buf.find(b"\r\n\r\n")
    lf = buf.find(b"\n\n")
    ends = [i + 4 for i in (crlf,) if i >= 0] + [i + 2 for i in (lf,) if i >= 0]
    return min(ends) if ends else None


def _header_lines(head: bytes) -> list:
    text = head.decode("latin-1")
    lines = text.split("\n")
    lines = [ln[:-1] if ln.endswith("\r") else ln for ln in lines]
    while lines and lines[-1] == "":
        lines.pop()
    return lines


def _parse_headers(lines: Sequence[str]) -> list:
    headers = []
    for ln in lines:
        if ":" not in ln:
            raise HttpError(f"header line without colon: {ln!r}")
        name, _, value = ln.partition(":")
        headers.append((name, value.strip()))
    return headers


def _get_header(headers: Iterable[tuple], name: str) -> Optional[str]:
    name = name.lower()
    for k, v in headers:
        if k.strip().lower() == name:
            return v
    return None


class _Reader:
    """Reads HTTP messages off a socket, keeping any bytes read ahead."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = bytearray()
        self.first_byte_time: Optional[float] = None

    def _fill(self) -> bool:
        data = self.sock.recv(65536)
        if not data:
            return False
        if self.first_byte_time is None:
            self.first_byte_time = time.time()
        self.buf += data
        return True

    def read_message(self, is_response: bool = False, head_request: bool = False):
        """Returns (raw, start_line, header_lines, headers, body) or None on a
        clean end of stream before the first byte. Raises HttpError."""
        self.first_byte_time = time.time() if self.buf else None
        while True:
            end = _header_end(self.buf)
            if end is not None:
                break
            if len(self.buf) > MAX_HEADER_BYTES:
                raise HttpError("header too large")
            if not self._fill():
                if not self.buf:
                    return None
                raise HttpError("connection closed inside the header")
        head = bytes(self.buf[:end])
        try:
            return self._finish_message(head, end, is_response, head_request)
        except HttpError as e:
            e.partial = head + bytes(self.buf)  # type: ignore[attr-defined]
            raise

    def _finish_message(self, head: bytes, end: int, is_response: bool, head_request: bool):
        lines = _header_lines(head)
        if not lines:
            raise HttpError("empty start line")
        start_line, header_lines = lines[0], lines[1:]
        headers = _parse_headers(header_lines)
        te = _get_header(headers, "Transfer-Encoding")
        cl = _get_header(headers, "Content-Length")
        del self.buf[:end]
        if te is not None and te.lower() != "identity":
            if "chunked" not in te.lower():
                raise HttpError(f"unsupported transfer encoding {te!r}")
            body, raw_body = self._read_chunked()
        elif cl is not None:
            try:
                length = int(cl.strip())
            except ValueError:
                raise HttpError(f"bad Content-Length {cl!r}") from None
            if length < 0 or length > MAX_BODY_BYTES:
                raise HttpError(f"bad Content-Length {cl!r}")
            while len(self.buf) < length:
                if not self._fill():
                    raise HttpError(f"connection closed after {len(self.buf)} of {length} body bytes")
            body = bytes(self.buf[:length])
            raw_body = body
            del self.buf[:length]
        elif is_response and not head_request:
            status = start_line.split(" ")
            if len(status) > 1 and status[1] in ("204", "304"):
                body = b""
            else:
                while self._fill():
                    pass
                body = bytes(self.buf)
                self.buf.clear()
            raw_body = body
        else:
            body = raw_body = b""
        return head + raw_body, start_line, header_lines, headers, body

    def _read_chunked(self):
        body = bytearray()
        raw = bytearray()
        while True:
            while b"\n" not in self.buf:
                if not self._fill():
                    raise HttpError("connection closed inside a chunk size")
            idx = self.buf.index(b"\n") + 1
            line = bytes(self.buf[:idx])
            raw += line
            del self.buf[:idx]
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HttpError(f"bad chunk size {line!r}") from None
            if size == 0:
                while True:
                    while b"\n" not in self.buf:
                        if not self._fill():
                            raise HttpError("connection closed in the chunk trailer")
                    idx = self.buf.index(b"\n") + 1
                    line = bytes(self.buf[:idx])
                    raw += line
                    del self.buf[:idx]
                    if line in (b"\r\n", b"\n"):
                        return bytes(body), bytes(raw)
            if len(body) + size > MAX_BODY_BYTES:
                raise HttpError("chunked body too large")
            while len(self.buf) < size + 2:
                if not self._fill():
                    raise HttpError("connection closed inside a chunk")
            body += self.buf[:size]
            raw += self.buf[:size + 2]
            del self.buf[:size + 2]


# ---------------------------------------------------------------------------
# SOAP parsing
# ---------------------------------------------------------------------------

def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _ns(tag: str) -> str:
    return tag[1:].split("}", 1)[0] if isinstance(tag, str) and tag.startswith("{") else ""


def _children(el: ET.Element) -> list:
    return [c for c in el if isinstance(c.tag, str)]


def _child(el: Optional[ET.Element], name: str) -> Optional[ET.Element]:
    if el is None:
        return None
    for c in _children(el):
        if _local(c.tag) == name:
            return c
    return None


def _text(el: Optional[ET.Element]) -> Optional[str]:
    if el is None:
        return None
    return el.text or ""


def _attr(el: ET.Element, local_name: str) -> Optional[str]:
    for k, v in el.attrib.items():
        if _local(k) == local_name:
            return v
    return None


def _tree(el: ET.Element) -> dict:
    node: dict = {"name": _local(el.tag)}
    if el.attrib:
        node["attrs"] = {_local(k): v for k, v in el.attrib.items()}
    kids = _children(el)
    if kids:
        node["children"] = [_tree(c) for c in kids]
    else:
        node["text"] = el.text or ""
    return node


def _value_structs(method: ET.Element) -> list:
    out = []
    for s in method.iter():
        if _local(s.tag) == "ParameterValueStruct":
            value = _child(s, "Value")
            out.append({"name": _text(_child(s, "Name")),
                        "type": _attr(value, "type") if value is not None else None,
                        "value": _text(value)})
    return out


def parse_soap(body: bytes) -> dict:
    """What a CPE message says: method, cwmp:ID, header flags, simple fields,
    and the Inform, parameter and fault details. {'error': ...} when the body
    is not a SOAP envelope."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        return {"error": f"XML parse error: {e}"}
    if _local(root.tag) != "Envelope":
        return {"error": f"root element is {_local(root.tag)!r}, not Envelope"}
    out: dict = {"envelope_ns": _ns(root.tag), "method": None, "id": None}
    header = _child(root, "Header")
    out["has_header"] = header is not None
    if header is not None:
        for h in _children(header):
            name = _local(h.tag)
            if name == "ID":
                out["id"] = h.text or ""
                out["id_must_understand"] = _attr(h, "mustUnderstand")
            elif name in ("HoldRequests", "NoMoreRequests"):
                out[name] = h.text or ""
    body_el = _child(root, "Body")
    if body_el is None:
        out["error"] = "no Body element"
        return out
    kids = _children(body_el)
    if not kids:
        out["error"] = "empty Body"
        return out
    method = kids[0]
    out["method"] = _local(method.tag)
    out["method_ns"] = _ns(method.tag)
    out["elements_in_body"] = len(kids)
    out["fields"] = {_local(c.tag): (c.text or "") for c in _children(method) if not _children(c)}
    out["tree"] = _tree(method)
    params = _value_structs(method)
    if params:
        out["parameters"] = params
    infos = [{"name": _text(_child(s, "Name")), "writable": _text(_child(s, "Writable"))}
             for s in method.iter() if _local(s.tag) == "ParameterInfoStruct"]
    if infos:
        out["parameter_infos"] = infos
    attrs = []
    for s in method.iter():
        if _local(s.tag) == "ParameterAttributeStruct":
            acl = _child(s, "AccessList")
            attrs.append({"name": _text(_child(s, "Name")),
                          "notification": _text(_child(s, "Notification")),
                          "access_list": [c.text or "" for c in _children(acl)] if acl is not None else None})
    if attrs:
        out["parameter_attributes"] = attrs
    if out["method"] == "Inform":
        dev = _child(method, "DeviceId")
        out["device_id"] = {_local(c.tag): (c.text or "") for c in _children(dev)} if dev is not None else None
        ev = _child(method, "Event")
        out["events"] = [{"code": _text(_child(s, "EventCode")), "command_key": _text(_child(s, "CommandKey"))}
                         for s in (_children(ev) if ev is not None else [])]
        out["event_array_type"] = _attr(ev, "arrayType") if ev is not None else None
        for name in ("MaxEnvelopes", "CurrentTime", "RetryCount"):
            out[name] = _text(_child(method, name))
        pl = _child(method, "ParameterList")
        out["parameter_array_type"] = _attr(pl, "arrayType") if pl is not None else None
        out["parameters"] = params
    if out["method"] == "TransferComplete":
        fs = _child(method, "FaultStruct")
        out["fault_struct"] = {_local(c.tag): (c.text or "") for c in _children(fs)} if fs is not None else None
    if out["method"] == "Fault":
        out["fault"] = {"faultcode": _text(_child(method, "faultcode")),
                        "faultstring": _text(_child(method, "faultstring"))}
        detail = _child(method, "detail")
        cf = _child(detail, "Fault")
        if cf is not None:
            out["fault"]["FaultCode"] = _text(_child(cf, "FaultCode"))
            out["fault"]["FaultString"] = _text(_child(cf, "FaultString"))
            out["fault"]["SetParameterValuesFault"] = [
                {_local(c.tag): (c.text or "") for c in _children(s)}
                for s in _children(cf) if _local(s.tag) == "SetParameterValuesFault"]
    return out


# ---------------------------------------------------------------------------
# SOAP building
# ---------------------------------------------------------------------------

def xml_escape(text: Any) -> str:
    return (str(text).replace("&", "&amp;").replace("<", "&lt;")
            .replace(">", "&gt;").replace('"', "&quot;"))


def _enc_prefix(env_prefix: str) -> str:
    for a, b in (("env", "enc"), ("ENV", "ENC")):
        if a in env_prefix:
            return env_prefix.replace(a, b)
    return env_prefix + "enc"


def cwmp_namespace(minor: int) -> str:
    """The CWMP namespace of version 1.minor."""
    return f"urn:dslforum-org:cwmp-1-{minor}"


def envelope(method_xml: str, cwmp_id: Optional[str] = None, *, prefix: str = "soap-env",
             hold_requests: Optional[Any] = None, no_more_requests: Optional[Any] = None,
             cwmp_ns: str = CWMP_NS) -> str:
    """A whole SOAP document in the form a widely used ACS writes it. No header
    when cwmp_id, hold_requests and no_more_requests are all None. cwmp_ns:
    the namespace the cwmp prefix stands for."""
    enc = _enc_prefix(prefix)
    head = ""
    items = []
    if cwmp_id is not None:
        items.append(f'<cwmp:ID {prefix}:mustUnderstand="1">{xml_escape(cwmp_id)}</cwmp:ID>')
    if hold_requests is not None:
        items.append(f'<cwmp:HoldRequests {prefix}:mustUnderstand="1">{xml_escape(hold_requests)}</cwmp:HoldRequests>')
    if no_more_requests is not None:
        items.append(f"<cwmp:NoMoreRequests>{xml_escape(no_more_requests)}</cwmp:NoMoreRequests>")
    if items:
        head = f"<{prefix}:Header>{''.join(items)}</{prefix}:Header>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<{prefix}:Envelope xmlns:{enc}="{SOAP_ENC_NS}" xmlns:{prefix}="{SOAP_ENV_NS}" '
            f'xmlns:xsd="{XSD_NS}" xmlns:xsi="{XSI_NS}" xmlns:cwmp="{xml_escape(cwmp_ns)}">'
            f"{head}<{prefix}:Body>{method_xml}</{prefix}:Body></{prefix}:Envelope>")


def _el(name: str, value: Any = "") -> str:
    return f"<{name}>{xml_escape(value)}</{name}>"


def _string_array(name: str, items: Sequence[str], enc: str, item_type: str = "xsd:string") -> str:
    inner = "".join(_el("string", s) for s in items)
    return f'<{name} {enc}:arrayType="{item_type}[{len(items)}]">{inner}</{name}>'


def _typed_value(value: Any, vtype: Optional[str]) -> tuple:
    if vtype is None:
        if isinstance(value, bool):
            return "xsd:boolean", "1" if value else "0"
        if isinstance(value, int):
            return ("xsd:unsignedInt" if value >= 0 else "xsd:int"), str(value)
        return "xsd:string", str(value)
    return vtype, str(value)


# Method bodies: functions of the SOAP-ENC prefix returning the method element.

def _m_get_parameter_values(names: Sequence[str]):
    return lambda enc: f"<cwmp:GetParameterValues>{_string_array('ParameterNames', list(names), enc)}</cwmp:GetParameterValues>"


def _m_set_parameter_values(params: Sequence[Sequence[Any]], parameter_key: str):
    def build(enc):
        structs = []
        for p in params:
            name, value = p[0], p[1]
            vtype, text = _typed_value(value, p[2] if len(p) > 2 else None)
            structs.append(f'<ParameterValueStruct>{_el("Name", name)}'
                           f'<Value xsi:type="{xml_escape(vtype)}">{xml_escape(text)}</Value></ParameterValueStruct>')
        return (f'<cwmp:SetParameterValues><ParameterList {enc}:arrayType="cwmp:ParameterValueStruct[{len(params)}]">'
                f'{"".join(structs)}</ParameterList>{_el("ParameterKey", parameter_key)}</cwmp:SetParameterValues>')
    return build


def _bool01(v: Any) -> str:
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


# ---------------------------------------------------------------------------
# Replies
# ---------------------------------------------------------------------------

class Context:
    """What a reply is rendered against: the server, the connection, the request."""

    def __init__(self, acs: "ScriptedAcs", conn: "Connection", exchange: Optional["Exchange"]):
        self.acs, self.conn, self.exchange = acs, conn, exchange

    @property
    def request_id(self) -> Optional[str]:
        soap = self.exchange.soap if self.exchange else None
        return soap.get("id") if soap else None

    def new_id(self) -> str:
        return self.acs._new_cwmp_id(self.conn)


class Reply:
    """One HTTP response and how to deliver it.

    body: bytes, str, or a function of the Context returning either.
    Delivery faults: split (offsets: int, negative int from the end, "header",
    "body/2", or a function of (header bytes, body bytes) returning any number
    of offsets into the whole response; the response is written in pieces
    with `pause` seconds between), chunk (every piece written in writes of at
    most that many bytes, `pause` seconds apart; defaults to the server's),
    truncate (send only that many bytes, then close), delay (seconds before
    answering), close (close after answering), close_delay (seconds between
    the answer and the close), close_header ("Connection: close"; defaults to
    `close`), header_case ("lower", "canonical", "mixed"; defaults to the
    server's), content_length (override, or None for none).
    Body coding: chunked (the body sent with "Transfer-Encoding: chunked" in
    chunks of at most that many bytes, no Content-Length unless one is given),
    with chunk_extension (text after each chunk size, e.g. ';name=value') and
    trailers (header lines after the last chunk).
    """

    def __init__(self, status: int = 200, reason: Optional[str] = None, body: Any = b"", *,
                 content_type: Optional[str] = None, headers: Sequence[tuple] = (),
                 set_cookies: Sequence[str] = (), set_cookie2: Sequence[str] = (),
                 close: bool = False, close_header: Optional[bool] = None,
                 header_case: Optional[str] = None, split: Optional[Sequence[Any]] = None,
                 pause: Optional[float] = None, truncate: Optional[Any] = None, delay: float = 0.0,
                 chunk: Optional[int] = None, close_delay: float = 0.0,
                 content_length: Any = "auto", label: Optional[str] = None,
                 raw: Optional[Union[bytes, str]] = None, challenge: Optional[dict] = None,
                 location: Optional[str] = None, chunked: Optional[int] = None,
                 chunk_extension: str = "", trailers: Sequence[tuple] = ()):
        self.status = status
        self.reason = reason if reason is not None else REASONS.get(status, "Status")
        self.body = body
        self.content_type = content_type
        self.headers = [tuple(h) for h in headers]
        self.set_cookies = [set_cookies] if isinstance(set_cookies, str) else list(set_cookies)
        self.set_cookie2 = [set_cookie2] if isinstance(set_cookie2, str) else list(set_cookie2)
        self.close = close
        self.close_header = close if close_header is None else close_header
        self.header_case = header_case
        self.split = list(split) if split else []
        self.pause = pause
        self.truncate = truncate
        self.delay = delay
        if chunk is not None and int(chunk) < 1:
            raise ValueError("chunk must be at least 1 byte")
        self.chunk = chunk
        self.close_delay = close_delay
        self.content_length = content_length
        self.label = label
        self.raw = raw
        self.challenge = challenge
        self.location = location
        if chunked is not None and int(chunked) < 1:
            raise ValueError("chunked needs chunks of at least 1 byte")
        self.chunked = chunked
        self.chunk_extension = chunk_extension
        self.trailers = [tuple(t) for t in trailers]

    def describe(self) -> str:
        return self.label or f"{self.status}"

    def _name(self, name: str, case: str) -> str:
        if case == "lower":
            return name.lower()
        if case == "mixed":
            return "".join(c.lower() if i % 2 else c.upper() for i, c in enumerate(name))
        return name

    def render(self, ctx: Context) -> tuple:
        """(header bytes, body bytes)."""
        if self.raw is not None:
            raw = _bytes(self.raw)
            end = _header_end(raw) or len(raw)
            return raw[:end], raw[end:]
        body = self.body(ctx) if callable(self.body) else self.body
        body = _bytes(body)
        case = self.header_case or ctx.acs.header_case
        hdrs: list = []
        if self.chunked is not None:
            body = chunk_body(body, self.chunked, self.chunk_extension, self.trailers)
            hdrs.append(("Transfer-Encoding", "chunked"))
            if self.content_length not in ("auto", None):
                hdrs.append(("Content-Length", str(self.content_length)))
        elif self.content_length == "auto":
            hdrs.append(("Content-Length", str(len(body))))
        elif self.content_length is not None:
            hdrs.append(("Content-Length", str(self.content_length)))
        hdrs.append(("Server", SERVER_NAME))
        ctype = self.content_type
        if ctype is None and body:
            ctype = 'text/xml; charset="utf-8"'
        if ctype:
            hdrs.append(("Content-Type", ctype))
        if self.challenge is not None:
            hdrs.append(("WWW-Authenticate", ctx.acs._issue_challenge(ctx.conn, self.challenge)))
        if self.location is not None:
            hdrs.append(("Location", self.location))
        for c in self.set_cookies:
            hdrs.append(("Set-Cookie", c))
            for name, value, _ in parse_set_cookie(c):
                ctx.conn.cookies[name] = value
        for c in self.set_cookie2:
            hdrs.append(("Set-Cookie2", c))
            for name, value, _ in parse_set_cookie(c, version2=True):
                ctx.conn.cookies[name] = value
        hdrs.extend(self.headers)
        if self.close_header:
            hdrs.append(("Connection", "close"))
        # reason "" gives a status line without reason phrase
        lines = [f"HTTP/1.1 {self.status} {self.reason}" if self.reason else f"HTTP/1.1 {self.status}"]
        lines += [f"{self._name(k, case)}: {v}" for k, v in hdrs]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        return head, body

    def offset(self, head_len: int, body_len: int, spec: Any) -> int:
        total = head_len + body_len
        if spec == "header":
            return head_len
        if spec == "body/2":
            return head_len + body_len // 2
        n = int(spec)
        return max(0, min(total, total + n if n < 0 else n))


def chunk_body(body: bytes, size: int, extension: str = "", trailers: Sequence[tuple] = ()) -> bytes:
    """body in the chunked transfer coding: chunks of at most `size` bytes,
    each size followed by `extension`, then the last chunk and the trailer."""
    out = bytearray()
    ext = extension.encode("latin-1")
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x" % len(piece) + ext + b"\r\n" + piece + b"\r\n"
    out += b"0" + ext + b"\r\n"
    for k, v in trailers:
        out += f"{k}: {v}\r\n".encode("latin-1")
    return bytes(out + b"\r\n")


def _soap_reply(method: Callable[[str], str], *, echo_id: bool, cwmp_id: Optional[str] = None,
                header: bool = True, prefix: str = "soap-env", hold_requests: Any = None,
                no_more_requests: Any = None, label: Optional[str] = None, cwmp_ns: str = CWMP_NS,
                **mods) -> Reply:
    def body(ctx: Context) -> str:
        if not header:
            ident = None
        elif cwmp_id is not None:
            ident = cwmp_id
        elif echo_id:
            ident = ctx.request_id if ctx.request_id is not None else ctx.new_id()
        else:
            ident = ctx.new_id()
        return envelope(method(_enc_prefix(prefix)), ident, prefix=prefix,
                        hold_requests=hold_requests, no_more_requests=no_more_requests, cwmp_ns=cwmp_ns)
    return Reply(200, body=body, label=label, **mods)


def inform_response(max_envelopes: Any = 1, cwmp_id: Optional[str] = None, **kw) -> Reply:
    """InformResponse echoing the Inform's cwmp:ID (or the given, possibly wrong,
    one). max_envelopes None leaves the element out."""
    inner = "" if max_envelopes is None else _el("MaxEnvelopes", max_envelopes)
    kw.setdefault("label", "InformResponse")
    return _soap_reply(lambda enc: f"<cwmp:InformResponse>{inner}</cwmp:InformResponse>",
                       echo_id=True, cwmp_id=cwmp_id, **kw)


def transfer_complete_response(cwmp_id: Optional[str] = None, **kw) -> Reply:
    kw.setdefault("label", "TransferCompleteResponse")
    return _soap_reply(lambda enc: "<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>",
                       echo_id=True, cwmp_id=cwmp_id, **kw)


def soap_fault(code: Any = 8005, string: str = "Retry request", cwmp_id: Optional[str] = None,
               faultcode: str = "Client", faultstring: str = "CWMP fault", status: int = 200, **kw) -> Reply:
    """A SOAP fault answering the CPE's request; echoes its cwmp:ID by default.
    status: the HTTP status it travels with (SOAP 1.1 servers often use 500)."""
    prefix = kw.get("prefix", "soap-env")
    kw.setdefault("label", f"Fault {code}")

    def method(enc: str) -> str:
        return (f"<{prefix}:Fault>{_el('faultcode', faultcode)}{_el('faultstring', faultstring)}"
                f"<detail><cwmp:Fault>{_el('FaultCode', code)}{_el('FaultString', string)}"
                f"</cwmp:Fault></detail></{prefix}:Fault>")
    reply = _soap_reply(method, echo_id=True, cwmp_id=cwmp_id, **kw)
    reply.status, reply.reason = status, REASONS.get(status, "Status")
    return reply


def get_parameter_values(names: Sequence[str], **kw) -> Reply:
    kw.setdefault("label", "GetParameterValues")
    return _soap_reply(_m_get_parameter_values(names), echo_id=False, **kw)


def set_parameter_values(params: Sequence[Sequence[Any]], parameter_key: str = "", **kw) -> Reply:
    """params: (name, value) or (name, value, "xsd:type"); the type of a bare
    value is taken from its Python type."""
    kw.setdefault("label", "SetParameterValues")
    return _soap_reply(_m_set_parameter_values(params, parameter_key), echo_id=False, **kw)


def get_parameter_names(path: str, next_level: Any = False, **kw) -> Reply:
    kw.setdefault("label", "GetParameterNames")
    return _soap_reply(lambda enc: f"<cwmp:GetParameterNames>{_el('ParameterPath', path)}"
                       f"{_el('NextLevel', _bool01(next_level))}</cwmp:GetParameterNames>",
                       echo_id=False, **kw)


def get_parameter_attributes(names: Sequence[str], **kw) -> Reply:
    kw.setdefault("label", "GetParameterAttributes")
    return _soap_reply(lambda enc: f"<cwmp:GetParameterAttributes>{_string_array('ParameterNames', list(names), enc)}"
                       "</cwmp:GetParameterAttributes>", echo_id=False, **kw)


def set_parameter_attributes(structs: Sequence[dict], **kw) -> Reply:
    """structs: {"name", "notification" (None: no change), "access_list"
    (None: no change, else a list of strings)}."""
    kw.setdefault("label", "SetParameterAttributes")

    def build(enc: str) -> str:
        items = []
        for s in structs:
            noti = s.get("notification")
            acl = s.get("access_list")
            items.append("<SetParameterAttributesStruct>" + _el("Name", s["name"])
                         + _el("NotificationChange", "0" if noti is None else "1")
                         + _el("Notification", 0 if noti is None else noti)
                         + _el("AccessListChange", "0" if acl is None else "1")
                         + _string_array("AccessList", list(acl or []), enc)
                         + "</SetParameterAttributesStruct>")
        return (f'<cwmp:SetParameterAttributes><ParameterList {enc}:arrayType="cwmp:SetParameterAttributesStruct'
                f'[{len(structs)}]">{"".join(items)}</ParameterList></cwmp:SetParameterAttributes>')
    return _soap_reply(build, echo_id=False, **kw)


def add_object(object_name: str, parameter_key: str = "", **kw) -> Reply:
    kw.setdefault("label", "AddObject")
    return _soap_reply(lambda enc: f"<cwmp:AddObject>{_el('ObjectName', object_name)}"
                       f"{_el('ParameterKey', parameter_key)}</cwmp:AddObject>", echo_id=False, **kw)


def delete_object(object_name: str, parameter_key: str = "", **kw) -> Reply:
    kw.setdefault("label", "DeleteObject")
    return _soap_reply(lambda enc: f"<cwmp:DeleteObject>{_el('ObjectName', object_name)}"
                       f"{_el('ParameterKey', parameter_key)}</cwmp:DeleteObject>", echo_id=False, **kw)


def reboot(command_key: str = "", **kw) -> Reply:
    kw.setdefault("label", "Reboot")
    return _soap_reply(lambda enc: f"<cwmp:Reboot>{_el('CommandKey', command_key)}</cwmp:Reboot>",
                       echo_id=False, **kw)


def factory_reset(**kw) -> Reply:
    kw.setdefault("label", "FactoryReset")
    return _soap_reply(lambda enc: "<cwmp:FactoryReset></cwmp:FactoryReset>", echo_id=False, **kw)


def get_rpc_methods(**kw) -> Reply:
    kw.setdefault("label", "GetRPCMethods")
    return _soap_reply(lambda enc: "<cwmp:GetRPCMethods></cwmp:GetRPCMethods>", echo_id=False, **kw)


def download(url: str, file_type: str = "1 Firmware Upgrade Image", command_key: str = "",
             username: str = "", password: str = "", file_size: int = 0, target_file_name: str = "",
             delay_seconds: int = 0, success_url: str = "", failure_url: str = "", **kw) -> Reply:
    kw.setdefault("label", "Download")
    args = (_el("CommandKey", command_key) + _el("FileType", file_type) + _el("URL", url)
            + _el("Username", username) + _el("Password", password) + _el("FileSize", file_size)
            + _el("TargetFileName", target_file_name) + _el("DelaySeconds", delay_seconds)
            + _el("SuccessURL", success_url) + _el("FailureURL", failure_url))
    return _soap_reply(lambda enc: f"<cwmp:Download>{args}</cwmp:Download>", echo_id=False, **kw)


def upload(url: str, file_type: str = "1 Vendor Configuration File", command_key: str = "",
           username: str = "", password: str = "", delay_seconds: int = 0, **kw) -> Reply:
    kw.setdefault("label", "Upload")
    args = (_el("CommandKey", command_key) + _el("FileType", file_type) + _el("URL", url)
            + _el("Username", username) + _el("Password", password) + _el("DelaySeconds", delay_seconds))
    return _soap_reply(lambda enc: f"<cwmp:Upload>{args}</cwmp:Upload>", echo_id=False, **kw)


def schedule_inform(delay_seconds: Any, command_key: str = "", **kw) -> Reply:
    kw.setdefault("label", "ScheduleInform")
    return _soap_reply(lambda enc: f"<cwmp:ScheduleInform>{_el('DelaySeconds', delay_seconds)}"
                       f"{_el('CommandKey', command_key)}</cwmp:ScheduleInform>", echo_id=False, **kw)


def rpc_raw(method_xml: str, echo_id: bool = False, **kw) -> Reply:
    """Any method element, written as given, inside the usual envelope."""
    kw.setdefault("label", "raw RPC")
    return _soap_reply(lambda enc: method_xml, echo_id=echo_id, **kw)


def raw_body(body: Union[str, bytes], status: int = 200, content_type: str = 'text/xml; charset="utf-8"',
             **kw) -> Reply:
    """A complete body, written as given."""
    kw.setdefault("label", f"{status} raw body")
    return Reply(status, body=body, content_type=content_type, **kw)


def malformed_body(**kw) -> Reply:
    """A 200 text/xml answer whose envelope is cut off mid-element."""
    kw.setdefault("label", "200 malformed body")
    return Reply(200, body=('<?xml version="1.0" encoding="UTF-8"?>\n<soap-env:Envelope xmlns:soap-env="'
                            + SOAP_ENV_NS + '"><soap-env:Body><cwmp:GetParameterValues><ParameterNames>'),
                 **kw)


def raw_response(data: Union[str, bytes], **kw) -> Reply:
    """Bytes written as they are, status line and header included."""
    kw.setdefault("label", "raw response")
    return Reply(0, raw=data, **kw)


class Decide(Reply):
    """A reply chosen when the request arrives: `choose(ctx)` returns the
    Reply to send (ctx.exchange is the request, ctx.conn.exchanges what came
    before on the connection), as an ACS decides its next RPC from what the
    CPE answered. The chosen reply's delivery options apply."""

    def __init__(self, choose: Callable[["Context"], Reply], label: str = "decide"):
        super().__init__(label=label)
        self.choose = choose

    def render(self, ctx: "Context") -> tuple:
        chosen = self.choose(ctx)
        for name, value in vars(chosen).items():
            if name != "choose":
                setattr(self, name, value)
        return chosen.render(ctx)


def decide(choose: Callable[["Context"], Reply], **kw) -> Reply:
    return Decide(choose, **kw)


def no_content(close: bool = False, close_header: Optional[bool] = None, **kw) -> Reply:
    """204; close=True adds "Connection: close" and closes (close_header=False
    closes without saying so)."""
    kw.setdefault("label", "204" + (" close" if close else ""))
    return Reply(204, close=close, close_header=close_header, **kw)


def status_reply(status: int, reason: Optional[str] = None, body: Union[str, bytes] = b"", **kw) -> Reply:
    kw.setdefault("label", f"{status}")
    return Reply(status, reason, body=body, content_type=kw.pop("content_type", "text/plain" if body else None), **kw)


def redirect(location: str, status: int = 302, **kw) -> Reply:
    kw.setdefault("label", f"{status} -> {location}")
    return Reply(status, location=location, **kw)


def challenge(scheme: str = "digest", realm: Optional[str] = None, nonce: Optional[str] = None,
              qop: Optional[str] = "auth", opaque: Optional[str] = None, algorithm: Optional[str] = "MD5",
              user: Optional[str] = None, password: Optional[str] = None, quote_algorithm: bool = False,
              extra: str = "", **kw) -> Reply:
    """401 with a Basic or Digest challenge. Values left None come from the
    server's auth settings. qop: "auth", "auth,auth-int", or None for none.
    The next Authorization on the connection is checked against it."""
    spec = {"scheme": scheme.lower(), "realm": realm, "nonce": nonce, "qop": qop, "opaque": opaque,
            "algorithm": algorithm, "user": user, "password": password,
            "quote_algorithm": quote_algorithm, "extra": extra}
    kw.setdefault("label", f"401 {scheme.lower()}")
    return Reply(401, challenge=spec, **kw)


# ---------------------------------------------------------------------------
# Scripts
# ---------------------------------------------------------------------------

ACTIONS = ("reply", "silent", "close_before_read", "close_after_read")


class Step:
    """One exchange of a session script.

    expect: what the next request must be: "any", "empty" (empty POST), a SOAP
    method name ("Inform", "GetParameterValuesResponse", "Fault", ...), a list
    of those, or a function of the Exchange.
    action: "reply" (send `reply`), "silent" (never answer this request),
    "close_before_read", "close_after_read".
    optional: the session counts as complete when the CPE closes before it.
    """

    def __init__(self, expect: Any = "any", reply: Optional[Reply] = None, action: Optional[str] = None,
                 optional: bool = False):
        action = action or ("reply" if reply is not None else None)
        if action not in ACTIONS:
            raise ValueError(f"step needs a reply or one of the actions {ACTIONS}")
        if action == "reply" and reply is None:
            raise ValueError("a reply step needs a reply")
        self.expect, self.reply, self.action, self.optional = expect, reply, action, optional

    def describe(self) -> str:
        exp = self.expect if isinstance(self.expect, (str, list, tuple)) else "custom"
        what = self.reply.describe() if self.action == "reply" else self.action
        return f"{exp} -> {what}"

    def matches(self, ex: "Exchange") -> bool:
        return _matches(self.expect, ex)


def _matches(expect: Any, ex: "Exchange") -> bool:
    if expect is None or expect == "any":
        return True
    if callable(expect):
        return bool(expect(ex))
    if isinstance(expect, (list, tuple)):
        return any(_matches(e, ex) for e in expect)
    if expect == "empty":
        return ex.is_empty
    return ex.method_name == expect


def silent(expect: Any = "any") -> Step:
    return Step(expect, action="silent")


def close_before_read() -> Step:
    return Step("any", action="close_before_read")


def close_after_read(expect: Any = "any") -> Step:
    return Step(expect, action="close_after_read")


def default_session(max_envelopes: int = 1) -> list:
    """One plain session: Inform -> InformResponse; empty POST -> 204; a
    second empty POST -> 204 with "Connection: close", then close."""
    return [Step("Inform", inform_response(max_envelopes)),
            Step("empty", no_content()),
            Step("empty", no_content(close=True), optional=True)]


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------

def _text_of(data: bytes) -> str:
    return data.decode("latin-1")


def _redact_raw(raw: str) -> str:
    """Basic credentials are reversible: keep them out of written transcripts."""
    out = []
    for line in raw.split("\n"):
        name, sep, value = line.partition(":")
        if sep and name.strip().lower() == "authorization" and value.strip().lower().startswith("basic"):
            line = f"{name}: Basic <redacted>" + ("\r" if line.endswith("\r") else "")
        out.append(line)
    return "\n".join(out)


class Exchange:
    """One request of the CPE and what was done with it."""

    def __init__(self, seq: int, conn: "Connection"):
        self.seq = seq
        self.conn = conn
        self.time_start: Optional[float] = None
        self.time: float = 0.0
        self.raw = b""
        self.method = self.target = self.path = self.version = ""
        self.request_line = ""
        self.header_lines: list = []
        self.headers: list = []
        self.body = b""
        self.soap: Optional[dict] = None
        self.auth: Optional[dict] = None
        self.cookies_sent: Optional[dict] = None
        self.cookies_expected: dict = {}
        self.cookie_ok: Optional[bool] = None
        self.step: Optional[int] = None
        self.expected: Optional[str] = None
        self.error: Optional[str] = None
        self.response: Optional[dict] = None

    def header(self, name: str) -> Optional[str]:
        return _get_header(self.headers, name)

    def headers_named(self, name: str) -> list:
        return [v for k, v in self.headers if k.strip().lower() == name.lower()]

    @property
    def is_empty(self) -> bool:
        return not self.body.strip()

    @property
    def method_name(self) -> Optional[str]:
        if self.is_empty:
            return "empty"
        return self.soap.get("method") if self.soap else None

    @property
    def events(self) -> list:
        return [e["code"] for e in (self.soap or {}).get("events", [])]

    def describe(self) -> str:
        if not self.method:
            what = f"unreadable request {self.request_line!r}"
        elif self.is_empty:
            what = "empty POST" if self.method == "POST" else f"{self.method} without body"
        elif self.soap is None or self.soap.get("error"):
            what = f"body of {len(self.body)} bytes ({(self.soap or {}).get('error', 'not parsed')})"
        else:
            what = self.soap["method"] or "?"
            if what == "Inform":
                what += " [" + "; ".join(self.events) + "]"
            elif what == "Fault" and self.soap.get("fault"):
                what += f" {self.soap['fault'].get('FaultCode')}"
            if self.soap.get("id") is not None:
                what += f" id={self.soap['id']}"
        notes = []
        if self.auth:
            a = self.auth
            ok = {True: "ok", False: "BAD", None: "unchecked"}[a.get("ok")]
            notes.append(f"auth={a.get('scheme')} {ok}" + (f" nc={a['nc']}" if a.get("nc") else "")
                         + (f" ({a['reason']})" if a.get("reason") else ""))
        if self.cookie_ok is not None:
            notes.append("cookie=" + ("ok" if self.cookie_ok else "MISSING"))
        if self.error:
            notes.append(f"ERROR: {self.error}")
        resp = "no answer"
        if self.response:
            resp = self.response.get("label") or str(self.response.get("status"))
            if self.response.get("closed"):
                resp += ", closed"
        return (f"#{self.seq} c{self.conn.id} {self.method} {self.target} {what}"
                + (" " + " ".join(notes) if notes else "") + f" -> {resp}")

    def to_json(self) -> dict:
        return {
            "seq": self.seq, "connection": self.conn.id,
            "time_start": self.time_start, "time": self.time,
            "time_text": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(self.time)) + f".{int(self.time % 1 * 1000):03d}Z",
            "request_line": self.request_line, "method": self.method, "target": self.target,
            "path": self.path, "version": self.version,
            "header_lines": [_redact_raw(h) for h in self.header_lines],
            "body": _text_of(self.body), "raw": _redact_raw(_text_of(self.raw)),
            "soap": self.soap, "auth": self.auth,
            "cookies_sent": self.cookies_sent, "cookies_expected": self.cookies_expected,
            "cookie_ok": self.cookie_ok, "step": self.step, "expected": self.expected,
            "error": self.error, "response": self.response,
        }


class Connection:
    def __init__(self, cid: int, peer: tuple, sock: socket.socket, steps: list, script_name: str):
        self.id = cid
        self.peer = peer
        self.sock = sock
        self.steps = steps
        self.script_name = script_name
        self.next_step = 0
        self.accepted_at = time.time()
        self.closed_at: Optional[float] = None
        self.end_reason: Optional[str] = None
        self.completed = False
        self.exchanges: list = []
        self.notes: list = []
        self.cookies: dict = {}
        self.challenge: Optional[dict] = None
        self.authenticated = False
        self.auth_failures = 0
        self.tls_error: Optional[str] = None     # why the TLS handshake failed
        self.tls_peer_cert: Optional[dict] = None  # the client certificate, when one was asked for
        self.closing = False                     # a reply that closes it has been sent
        self.continued_from: Optional[int] = None  # the connection whose session this one goes on with
        self.continued_by: Optional[int] = None    # the connection that went on with this one's session

    @property
    def closed(self) -> bool:
        return self.closed_at is not None

    def to_json(self) -> dict:
        return {"id": self.id, "peer": list(self.peer), "script": self.script_name,
                "accepted_at": self.accepted_at, "closed_at": self.closed_at,
                "end_reason": self.end_reason, "completed": self.completed,
                "steps": [s.describe() for s in self.steps], "steps_used": self.next_step,
                "notes": self.notes, "exchanges": [e.seq for e in self.exchanges],
                "tls_error": self.tls_error, "continued_from": self.continued_from,
                "continued_by": self.continued_by}


# ---------------------------------------------------------------------------
# Server
# ---------------------------------------------------------------------------

def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class AuthConfig:
    """Credentials the server demands (enforce=True) or only checks.

    A request without valid credentials on a connection not yet authenticated
    is answered with a 401 challenge (no script step is used); after
    max_failures such answers in a row the 401 closes the connection.
    """

    def __init__(self, scheme: str = "digest", user: str = "", password: str = "",
                 realm: str = "test_acs", nonce: Optional[str] = None, qop: Optional[str] = "auth",
                 opaque: Optional[str] = None, algorithm: Optional[str] = "MD5",
                 enforce: bool = True, max_failures: int = 3):
        if scheme not in ("digest", "basic"):
            raise ValueError("auth scheme must be digest or basic")
        self.scheme, self.user, self.password, self.realm = scheme, user, password, realm
        self.nonce = nonce or secrets.token_hex(16)
        self.qop, self.opaque, self.algorithm = qop, opaque, algorithm
        self.enforce, self.max_failures = enforce, max_failures


class ScriptedAcs:
    """The server. One thread accepts; one thread serves each connection.

    Each new connection takes the next queued session script (add_session),
    or the default script when none is queued.
    """

    def __init__(self, port: int = 0, path: str = "/acs", *, host: str = "127.0.0.1",
                 auth: Optional[AuthConfig] = None, sessions: Sequence[Sequence[Step]] = (),
                 default_script: Optional[Union[Callable[[], list], Sequence[Step]]] = None,
                 header_case: str = "lower", require_cookies: bool = False,
                 on_exchange: Optional[Callable[[Exchange], None]] = None,
                 accept: bool = True, chunk: Optional[int] = None,
                 tls: Optional[ssl.SSLContext] = None, url_host: Optional[str] = None,
                 continue_sessions: bool = False):
        """tls: a server-side context; the ACS then speaks HTTPS on every
        connection. url_host: the host name its url shows (it must resolve to
        host), for certificates made out to a name. continue_sessions: a
        session is known by its cookies, as an ACS behind a balancer knows it:
        a new connection whose first request carries the cookies set on an
        earlier connection whose script is not done goes on with that script
        (its steps, cookies and challenge) instead of taking a new one."""
        if not _is_loopback(host):
            raise ValueError("the test ACS listens on loopback only")
        self.host, self.port, self.path = host, port, path
        self.auth = auth
        self.header_case = header_case
        self.chunk = chunk  # every answer written in writes of at most this many bytes
        self.tls = tls
        self.url_host = url_host
        self.require_cookies = require_cookies
        self.continue_sessions = continue_sessions
        self.on_exchange = on_exchange
        self._default = default_script if default_script is not None else default_session
        self._queued: list = [list(s) for s in sessions]
        self._cond = threading.Condition()
        self._accepting = threading.Event()
        if accept:
            self._accepting.set()
        self._stopping = threading.Event()
        self._listener: Optional[socket.socket] = None
        self._accept_thread: Optional[threading.Thread] = None
        self._threads: list = []
        self.connections: list = []
        self.exchanges: list = []
        self.errors: list = []
        self._id_counter = 0
        self._last_challenge: Optional[dict] = None
        self.started_at = time.time()

    # -- life ---------------------------------------------------------------

    def start(self) -> "ScriptedAcs":
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        lsock = socket.socket(family, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind((self.host, self.port))
        lsock.listen(16)
        self._listener = lsock
        self.port = lsock.getsockname()[1]
        self._accept_thread = threading.Thread(target=self._accept_loop, name="acs-accept", daemon=True)
        self._accept_thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._accepting.set()
        if self._accept_thread:
            self._accept_thread.join(timeout=5)
        if self._listener:
            self._listener.close()
        with self._cond:
            conns = list(self.connections)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            t.join(timeout=5)

    def __enter__(self) -> "ScriptedAcs":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        host = self.url_host or (f"[{self.host}]" if ":" in self.host else self.host)
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://{host}:{self.port}{self.path}"

    # -- scripting ----------------------------------------------------------

    def add_session(self, steps: Sequence[Step]) -> None:
        """Queue a script for the next new connection."""
        with self._cond:
            self._queued.append(list(steps))

    def set_default(self, steps: Union[Callable[[], list], Sequence[Step]]) -> None:
        with self._cond:
            self._default = steps

    def stop_accepting(self) -> None:
        """New connections wait in the kernel's backlog, never answered."""
        self._accepting.clear()

    def resume_accepting(self) -> None:
        self._accepting.set()

    def _take_script(self) -> tuple:
        with self._cond:
            if self._queued:
                return self._queued.pop(0), "queued"
            d = self._default
        return (d() if callable(d) else list(d)), "default"

    def _new_cwmp_id(self, conn: "Connection") -> str:
        with self._cond:
            self._id_counter += 1
            return f"acs-{conn.id}-{self._id_counter}"

    # -- waiting ------------------------------------------------------------

    def _wait(self, pred: Callable[[], Any], timeout: float, what: str) -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                res = pred()
                if res:
                    return res
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.5))
        raise AcsTimeout(f"timed out after {timeout}s waiting for {what}\n{self.format_transcript()}")

    def wait_for_requests(self, n: int, timeout: float) -> list:
        """The first n requests, once they have all arrived and been handled."""
        def done():
            ex = self.exchanges[:n]
            return ex if len(ex) >= n and all(e.response is not None or e.conn.closed for e in ex) else None
        return self._wait(done, timeout, f"{n} request(s)")

    def wait_for_sessions(self, n: int, timeout: float, completed: bool = False) -> list:
        """The first n connections that have ended (completed=True: ended
        with their script done)."""
        def done():
            ended = [c for c in self.connections if c.closed and (c.completed or not completed)]
            return ended[:n] if len(ended) >= n else None
        return self._wait(done, timeout, f"{n} {'completed ' if completed else ''}session(s)")

    def sessions_ended(self) -> int:
        with self._cond:
            return sum(1 for c in self.connections if c.closed)

    def wait_for_inform(self, event: Optional[str] = None, timeout: float = 30.0, since: int = 0) -> Exchange:
        """The first Inform (from request number `since` on) whose events
        include `event` (any Inform when None)."""
        def done():
            for e in self.exchanges[since:]:
                if e.method_name == "Inform" and (event is None or event in e.events):
                    return e
            return None
        return self._wait(done, timeout, f"an Inform with event {event!r}" if event else "an Inform")

    def wait_for(self, pred: Callable[["ScriptedAcs"], Any], timeout: float, what: str = "condition") -> Any:
        return self._wait(lambda: pred(self), timeout, what)

    def informs(self) -> list:
        with self._cond:
            return [e for e in self.exchanges if e.method_name == "Inform"]

    def nc_values(self) -> list:
        with self._cond:
            return [e.auth.get("nc") for e in self.exchanges if e.auth and e.auth.get("nc")]

    # -- transcript ---------------------------------------------------------

    def transcript(self) -> dict:
        with self._cond:
            return {"url": self.url, "started_at": self.started_at,
                    "connections": [c.to_json() for c in self.connections],
                    "exchanges": [e.to_json() for e in self.exchanges],
                    "errors": list(self.errors)}

    def write_transcript(self, path: str) -> None:
        data = json.dumps(self.transcript(), indent=2, default=str)
        with open(path, "w", encoding="utf-8") as f:
            f.write(data + "\n")

    def format_transcript(self, verbose: bool = True) -> str:
        with self._cond:
            conns = list(self.connections)
            errors = list(self.errors)
        out = [f"--- test ACS transcript ({self.url}) ---"]
        for c in conns:
            t0 = c.accepted_at - self.started_at
            end = (f"closed +{c.closed_at - self.started_at:.3f}s: {c.end_reason}"
                   if c.closed else "open")
            out.append(f"connection {c.id} from {c.peer[0]}:{c.peer[1]} at +{t0:.3f}s, script {c.script_name} "
                       f"({c.next_step}/{len(c.steps)} steps{', complete' if c.completed else ''}), {end}")
            for note in c.notes:
                out.append(f"  note: {note}")
            for e in c.exchanges:
                out.append(f"  +{e.time - self.started_at:.3f}s " + e.describe())
                if verbose:
                    for ln in _redact_raw(_text_of(e.raw)).split("\n"):
                        out.append("    > " + ln.rstrip("\r"))
                    if e.response and e.response.get("raw") is not None:
                        for ln in e.response["raw"].split("\n"):
                            out.append("    < " + ln.rstrip("\r"))
        for err in errors:
            out.append(f"ERROR: {err}")
        out.append("--- end of transcript ---")
        return "\n".join(out)

    def print_transcript(self, file=None, verbose: bool = True) -> None:
        print(self.format_transcript(verbose), file=file or sys.stderr, flush=True)

    # -- serving ------------------------------------------------------------

    def _accept_loop(self) -> None:
        assert self._listener is not None
        while not self._stopping.is_set():
            if not self._accepting.wait(0.1):
                continue
            if self._stopping.is_set():
                break
            try:
                ready, _, _ = select.select([self._listener], [], [], 0.1)
            except (OSError, ValueError):
                break
            if not ready or not self._accepting.is_set():
                continue
            try:
                sock, peer = self._listener.accept()
            except OSError:
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            steps, name = self._take_script()
            with self._cond:
                conn = Connection(len(self.connections) + 1, peer, sock, steps, name)
                self.connections.append(conn)
                self._cond.notify_all()
            t = threading.Thread(target=self._serve, args=(conn,), name=f"acs-conn-{conn.id}", daemon=True)
            self._threads.append(t)
            t.start()

    def _end(self, conn: Connection, reason: str, linger: bool = False, failed: bool = False) -> None:
        sock = conn.sock
        try:
            if linger:
                # Let the peer read the last answer: half-close, then drain
                # until it closes, so the kernel does not reset the connection.
                sock.shutdown(socket.SHUT_WR)
                deadline = time.monotonic() + LINGER_SECONDS
                sock.settimeout(0.2)
                while time.monotonic() < deadline and not self._stopping.is_set():
                    try:
                        if not sock.recv(65536):
                            break
                    except socket.timeout:
                        continue
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass
        with self._cond:
            if conn.closed_at is None:
                conn.closed_at = time.time()
                conn.end_reason = reason
                rest = conn.steps[conn.next_step:]
                conn.completed = not failed and all(s.optional for s in rest)
            self._cond.notify_all()

    def _handshake(self, conn: Connection) -> bool:
        assert self.tls is not None
        try:
            conn.sock.settimeout(TLS_HANDSHAKE_SECONDS)
            conn.sock = self.tls.wrap_socket(conn.sock, server_side=True)
            conn.sock.settimeout(None)
            conn.tls_peer_cert = conn.sock.getpeercert() or None
            return True
        except (OSError, ssl.SSLError) as e:
            with self._cond:
                conn.tls_error = str(e)
                conn.notes.append(f"TLS handshake failed: {e}")
            self._end(conn, f"TLS handshake failed: {e}")
            return False

    def _serve(self, conn: Connection) -> None:
        if self.tls is not None and not self._handshake(conn):
            return
        reader = _Reader(conn.sock)
        try:
            self._serve_loop(conn, reader)
        except (OSError, HttpError) as e:
            if self._stopping.is_set():
                self._end(conn, "server stopped")
            else:
                self._end(conn, f"connection error: {e}")
        except Exception as e:  # a bug here must show in the transcript, not vanish with the thread
            with self._cond:
                self.errors.append(f"connection {conn.id}: internal error {e!r}")
            self._end(conn, f"internal error: {e!r}")

    def _serve_loop(self, conn: Connection, reader: _Reader) -> None:
        while True:
            step = conn.steps[conn.next_step] if conn.next_step < len(conn.steps) else None
            if step is not None and step.action == "close_before_read":
                conn.next_step += 1
                conn.notes.append(f"step {conn.next_step}: closed before reading a request")
                self._end(conn, "closed before read (script)")
                return
            ex = Exchange(0, conn)
            try:
                msg = reader.read_message()
            except HttpError as e:
                if self._stopping.is_set():
                    raise
                bad = self._record_bad(conn, getattr(e, "partial", bytes(reader.buf)), str(e))
                self._send(conn, bad, status_reply(400, label="400 bad request", close=True))
                self._end(conn, f"bad request: {e}", linger=True)
                return
            if msg is None:
                self._end(conn, "server stopped" if self._stopping.is_set() else "peer closed")
                return
            raw, start_line, header_lines, headers, body = msg
            if self.continue_sessions and not conn.exchanges and self._continue_session(conn, headers):
                step = conn.steps[conn.next_step] if conn.next_step < len(conn.steps) else None
            ex.time_start = reader.first_byte_time or time.time()
            ex.time = time.time()
            ex.raw, ex.request_line, ex.header_lines, ex.headers, ex.body = raw, start_line, header_lines, headers, body
            parts = start_line.split(" ")
            if len(parts) == 3:
                ex.method, ex.target, ex.version = parts
                ex.path = urllib.parse.urlsplit(ex.target).path or ex.target
            else:
                ex.error = f"malformed request line {start_line!r}"
            if body.strip():
                ex.soap = parse_soap(body)
            self._check_cookies(conn, ex)
            self._check_auth(conn, ex)
            self._record(conn, ex)

            auto = self._auto_answer(conn, ex)
            if auto is not None:
                self._send(conn, ex, auto)
                if auto.close:
                    self._end(conn, f"closed after {auto.describe()}", linger=True)
                    return
                continue

            if step is None:
                self._fail(conn, ex, "request after the end of the script")
                self._end(conn, "unscripted request", failed=True)
                return
            conn.next_step += 1
            ex.step = conn.next_step
            ex.expected = step.describe()
            if not step.matches(ex):
                self._fail(conn, ex, f"step {conn.next_step} expected {step.describe()}, got {ex.method_name}")
                self._end(conn, "script mismatch", failed=True)
                return
            if step.action == "silent":
                ex.response = {"action": "silent", "label": "silent", "time": time.time()}
                self._notify(ex)
                continue
            if step.action == "close_after_read":
                ex.response = {"action": "close_after_read", "label": "closed without answer",
                               "closed": True, "time": time.time()}
                self._notify(ex)
                self._end(conn, "closed after read (script)")
                return
            assert step.reply is not None
            if step.reply.close or step.reply.truncate is not None:
                conn.closing = True
            self._send(conn, ex, step.reply)
            if step.reply.close or step.reply.truncate is not None:
                self._end(conn, "closed by script", linger=step.reply.truncate is None)
                return

    def _send(self, conn: Connection, ex: Optional[Exchange], reply: Reply) -> None:
        if reply.delay:
            time.sleep(reply.delay)
        ctx = Context(self, conn, ex)
        head, body = reply.render(ctx)
        data = head + body
        cut_set = set()
        for where in reply.split:
            if callable(where):
                cut_set.update(max(0, min(len(data), int(c))) for c in where(head, body))
            else:
                cut_set.add(reply.offset(len(head), len(body), where))
        cuts = sorted(cut_set)
        limit = len(data)
        if reply.truncate is not None:
            limit = reply.offset(len(head), len(body), reply.truncate)
        pieces, last = [], 0
        for cut in cuts + [limit]:
            cut = min(cut, limit)
            if cut > last:
                pieces.append(data[last:cut])
                last = cut
        chunk = reply.chunk if reply.chunk is not None else self.chunk
        if chunk:
            pieces = [p[i:i + chunk] for p in pieces for i in range(0, len(p), chunk)]
        pause = reply.pause if reply.pause is not None else (0.002 if chunk and not reply.split else 0.2)
        record = {"action": "reply", "status": reply.status, "label": reply.describe(),
                  "raw": _text_of(data[:limit]), "writes": [len(p) for p in pieces],
                  "closed": bool(reply.close or reply.truncate is not None), "time": None}
        if ex is not None:
            ex.response = record
        # A close right after the answer goes out with its last bytes, as a
        # server's close does: the peer sees the end of the stream as soon as
        # it has the answer (plain TCP only; TLS closes in _end).
        close_now = (reply.close and not reply.close_delay and reply.truncate is None
                     and self.tls is None and hasattr(socket, "TCP_CORK"))
        try:
            for i, p in enumerate(pieces):
                if i:
                    time.sleep(pause)
                if close_now and i == len(pieces) - 1:
                    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                conn.sock.sendall(p)
            if close_now:
                conn.sock.shutdown(socket.SHUT_WR)
                conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
            if reply.close and reply.close_delay:
                # The peer has the whole answer; the close comes later.
                time.sleep(reply.close_delay)
        finally:
            record["time"] = time.time()
            if ex is not None:
                self._notify(ex)

    def _continue_session(self, conn: Connection, headers: list) -> bool:
        """conn takes over the script of the earlier connection whose cookies
        its first request carries (see continue_sessions); True when it did."""
        sent: dict = {}
        for k, v in headers:
            if k.strip().lower() == "cookie":
                sent.update(parse_cookie_header(v))
        if not sent:
            return False
        with self._cond:
            for prev in reversed(self.connections):
                if prev is conn or prev.continued_by is not None or not prev.cookies:
                    continue
                if not (prev.closed or prev.closing) or prev.next_step >= len(prev.steps):
                    continue
                if any(sent.get(k) != v for k, v in prev.cookies.items()):
                    continue
                if conn.script_name == "queued":
                    self._queued.insert(0, conn.steps)   # for the next new session
                conn.steps, conn.next_step = prev.steps, prev.next_step
                conn.cookies = dict(prev.cookies)
                conn.challenge = prev.challenge
                conn.script_name = f"continued from connection {prev.id}"
                conn.continued_from, prev.continued_by = prev.id, conn.id
                conn.notes.append(f"session of connection {prev.id} continued by its cookies")
                prev.notes.append(f"session continued on connection {conn.id}")
                self._cond.notify_all()
                return True
        return False

    def _record(self, conn: Connection, ex: Exchange) -> None:
        with self._cond:
            ex.seq = len(self.exchanges) + 1
            conn.exchanges.append(ex)
            self.exchanges.append(ex)
            self._cond.notify_all()

    def _record_bad(self, conn: Connection, raw: bytes, why: str) -> Exchange:
        ex = Exchange(0, conn)
        ex.time = time.time()
        ex.raw = raw
        ex.request_line = _header_lines(raw)[0] if raw.strip() else ""
        ex.error = why
        self._record(conn, ex)
        with self._cond:
            self.errors.append(f"connection {conn.id}: {why}")
        return ex

    def _fail(self, conn: Connection, ex: Exchange, why: str) -> None:
        ex.error = why
        ex.response = {"action": "close", "label": "closed (script error)", "closed": True, "time": time.time()}
        with self._cond:
            self.errors.append(f"connection {conn.id} request #{ex.seq}: {why}")
            self._cond.notify_all()
        self._notify(ex)

    def _notify(self, ex: Exchange) -> None:
        with self._cond:
            self._cond.notify_all()
        if self.on_exchange:
            try:
                self.on_exchange(ex)
            except Exception:
                pass

    def _auto_answer(self, conn: Connection, ex: Exchange) -> Optional[Reply]:
        """Answers that do not take a script step: wrong target or method,
        missing credentials, missing cookie."""
        if ex.error:
            return status_reply(400, label="400 bad request line", close=True)
        if ex.path != self.path:
            return status_reply(404, label="404 wrong path")
        if ex.method != "POST":
            return status_reply(405, label="405 not POST", headers=[("Allow", "POST")])
        a = self.auth
        if a is not None and a.enforce:
            ok = ex.auth.get("ok") if ex.auth else None
            if (ex.auth is None and not conn.authenticated) or (ex.auth is not None and ok is not True):
                conn.auth_failures += 1
                close = conn.auth_failures >= a.max_failures
                return challenge(a.scheme, qop=a.qop, algorithm=a.algorithm, close=close,
                                 label=f"401 {a.scheme} (auth required)")
            conn.auth_failures = 0
        if self.require_cookies and ex.cookie_ok is False:
            return status_reply(400, label="400 cookie missing")
        return None

    def _issue_challenge(self, conn: Connection, spec: dict) -> str:
        a = self.auth
        eff = dict(spec)
        for key in ("realm", "nonce", "opaque", "user", "password"):
            if eff.get(key) is None:
                eff[key] = getattr(a, key) if a is not None else {"realm": "test_acs"}.get(key)
        if eff["nonce"] is None:
            eff["nonce"] = secrets.token_hex(16)
        with self._cond:
            conn.challenge = eff
            conn.authenticated = False
            self._last_challenge = eff
        if eff["scheme"] == "basic":
            return f'Basic realm="{eff["realm"]}"'
        parts = [f'realm="{eff["realm"]}"']
        if eff.get("qop"):
            parts.append(f'qop="{eff["qop"]}"')
        parts.append(f'nonce="{eff["nonce"]}"')
        if eff.get("opaque") is not None:
            parts.append(f'opaque="{eff["opaque"]}"')
        if eff.get("algorithm"):
            alg = eff["algorithm"]
            parts.append(f'algorithm="{alg}"' if eff.get("quote_algorithm") else f"algorithm={alg}")
        value = "Digest " + ", ".join(parts)
        if eff.get("extra"):
            value += ", " + eff["extra"]
        return value

    def _check_cookies(self, conn: Connection, ex: Exchange) -> None:
        values = ex.headers_named("Cookie")
        if values:
            sent: dict = {}
            for v in values:
                sent.update(parse_cookie_header(v))
            ex.cookies_sent = sent
        ex.cookies_expected = dict(conn.cookies)
        if conn.cookies:
            sent = ex.cookies_sent or {}
            ex.cookie_ok = all(sent.get(k) == v for k, v in conn.cookies.items())

    def _check_auth(self, conn: Connection, ex: Exchange) -> None:
        value = ex.header("Authorization")
        if value is None:
            return
        spec = conn.challenge or self._last_challenge
        if spec is None and self.auth is not None:
            a = self.auth
            spec = {"scheme": a.scheme, "realm": a.realm, "nonce": a.nonce, "qop": a.qop,
                    "opaque": a.opaque, "algorithm": a.algorithm, "user": a.user, "password": a.password}
        ex.auth = check_authorization(value, ex.method, ex.target, ex.body, spec)
        if ex.auth.get("ok"):
            conn.authenticated = True


def check_authorization(value: str, method: str, target: str, body: bytes, spec: Optional[dict]) -> dict:
    """Checks an Authorization value against the challenge `spec` (realm,
    nonce, opaque, qop, user, password). Result: scheme, fields, nc, ok
    (None when there was nothing to check against), reason."""
    scheme, rest = split_auth_header(value)
    res: dict = {"scheme": scheme.lower(), "ok": None, "reason": None}
    if spec is None or spec.get("user") is None:
        res["reason"] = "no challenge or credentials to check against"
        if scheme.lower() == "digest":
            res["fields"] = parse_auth_params(rest)
            res["nc"] = res["fields"].get("nc")
        return res
    if scheme.lower() == "basic":
        try:
            decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            res.update(ok=False, reason="undecodable Basic credentials")
            return res
        user, _, password = decoded.partition(":")
        res["user"] = user
        ok = user == spec["user"] and password == spec["password"]
        res.update(ok=ok, reason=None if ok else "wrong user or password")
        if spec.get("scheme") != "basic":
            res["reason"] = (res["reason"] or "") + " (Basic answer to a Digest challenge)"
            res["ok"] = False
        return res
    if scheme.lower() != "digest":
        res.update(ok=False, reason=f"unknown scheme {scheme!r}")
        return res
    f = parse_auth_params(rest)
    res["fields"] = f
    res["nc"] = f.get("nc")
    res["user"] = f.get("username")
    qop = f.get("qop", "")
    alg = f.get("algorithm") or "MD5"
    ha1 = digest_ha1(alg, f.get("username", ""), f.get("realm", ""), spec.get("password") or "",
                     f.get("nonce", ""), f.get("cnonce", ""))
    uri = f.get("uri", "")
    expected = digest_response(ha1, f.get("nonce", ""), f.get("nc", ""), f.get("cnonce", ""), qop,
                               method, uri, md5_hex(body))
    res["expected"] = expected
    if qop == "auth-int":
        res["zero_entity_ok"] = f.get("response") == digest_response(
            ha1, f.get("nonce", ""), f.get("nc", ""), f.get("cnonce", ""), qop, method, uri, b"\0" * 32)
    offered = [q.strip() for q in (spec.get("qop") or "").split(",") if q.strip()]
    problems = []
    if spec.get("scheme") != "digest":
        problems.append("Digest answer to a Basic challenge")
    if f.get("username") != spec.get("user"):
        problems.append("wrong user")
    if f.get("realm") != spec.get("realm"):
        problems.append("wrong realm")
    if f.get("nonce") != spec.get("nonce"):
        problems.append("stale or wrong nonce")
    if spec.get("opaque") is not None and f.get("opaque") != spec.get("opaque"):
        problems.append("opaque not echoed")
    if offered and qop not in offered:
        problems.append(f"qop {qop!r} not offered")
    if alg.lower() not in ("md5", "md5-sess"):
        problems.append(f"algorithm {alg!r}")
    if uri != target:
        problems.append("uri differs from the request target")
    if f.get("response") != expected:
        problems.append("wrong response")
    res["ok"] = not problems
    res["reason"] = "; ".join(problems) or None
    return res




# ---------------------------------------------------------------------------
# Connection requests (the ACS asking the CPE for a session)
# ---------------------------------------------------------------------------

def _require_loopback(host: str) -> None:
    if not _is_loopback(host):
        raise ValueError(f"{host!r} is not a loopback address")


def _http_get(host: str, port: int, target: str, host_header: str, authorization: Optional[str],
              timeout: float) -> dict:
    lines = [f"GET {target} HTTP/1.1", f"Host: {host_header}", f"User-Agent: {SERVER_NAME}"]
    if authorization:
        lines.append(f"Authorization: {authorization}")
    lines.append("Connection: close")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(request)
        reader = _Reader(s)
        try:
            msg = reader.read_message(is_response=True)
        except (HttpError, OSError) as e:
            return {"request": _redact_raw(request.decode("latin-1")), "status": None, "error": str(e)}
    if msg is None:
        return {"request": _redact_raw(request.decode("latin-1")), "status": None,
                "error": "closed without answer"}
    raw, start_line, _, headers, body = msg
    parts = start_line.split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
    return {"request": _redact_raw(request.decode("latin-1")), "response": _text_of(raw),
            "status": status, "headers": headers, "body": _text_of(body)}


def send_connection_request(url: str, user: str, password: str, timeout: float = 10.0) -> dict:
    """GET the CPE's connection-request URL; answer a Digest (or Basic)
    challenge once, on a new connection. Result: {"status": final status or
    None, "exchanges": [...], "ok": status == 200}."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    _require_loopback(host)
    port = parts.port or 80
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    host_header = parts.netloc
    exchanges = [_http_get(host, port, target, host_header, None, timeout)]
    first = exchanges[0]
    if first.get("status") == 401:
        chal = _get_header(first.get("headers", []), "WWW-Authenticate") or ""
        scheme, rest = split_auth_header(chal)
        if scheme.lower() == "digest":
            p = parse_auth_params(rest)
            qop_opts = [q.strip() for q in p.get("qop", "").split(",") if q.strip()]
            qop = "auth" if "auth" in qop_opts else (qop_opts[0] if qop_opts else "")
            alg = p.get("algorithm", "MD5")
            cnonce = secrets.token_hex(8)
            nc = "00000001"
            ha1 = digest_ha1(alg, user, p.get("realm", ""), password, p.get("nonce", ""), cnonce)
            resp = digest_response(ha1, p.get("nonce", ""), nc, cnonce, qop, "GET", target)
            fields = [f'username="{user}"', f'realm="{p.get("realm", "")}"', f'nonce="{p.get("nonce", "")}"',
                      f'uri="{target}"', f"algorithm={alg}", f'response="{resp}"']
            if qop:
                fields += [f"qop={qop}", f"nc={nc}", f'cnonce="{cnonce}"']
            if "opaque" in p:
                fields.append(f'opaque="{p["opaque"]}"')
            authz = "Digest " + ", ".join(fields)
        elif scheme.lower() == "basic":
            authz = "Basic " + basic_credentials(user, password)
        else:
            authz = None
        if authz:
            exchanges.append(_http_get(host, port, target, host_header, authz, timeout))
    status = exchanges[-1].get("status")
    return {"status": status, "ok": status == 200, "exchanges": exchanges}


def build_udp_connection_request(host: str, port: int, user: str, password: str, *,
                                 ts: Optional[Any] = None, msg_id: Optional[Any] = None,
                                 cnonce: Optional[str] = None, sig: Optional[str] = None,
                                 lowercase_sig: bool = False) -> bytes:
    """A UDP connection request: GET of the CPE's address with ts, id, un, cn
    and sig = HMAC-SHA1(password, ts id un cn) in upper-case hex."""
    ts = str(int(time.time()) if ts is None else ts)
    msg_id = str(secrets.randbelow(2**31 - 1) + 1 if msg_id is None else msg_id)
    if cnonce is None:
        alphabet = string.ascii_uppercase + string.digits
        cnonce = "".join(secrets.choice(alphabet) for _ in range(16))
    if sig is None:
        sig = hmac_sha1_hex(password, ts + msg_id + user + cnonce, upper=not lowercase_sig)
    hostport = f"{host}:{port}"
    line = f"GET http://{hostport}?ts={ts}&id={msg_id}&un={user}&cn={cnonce}&sig={sig} HTTP/1.1"
    return (line + f"\r\nHost: {hostport}\r\n\r\n").encode("latin-1")


def send_udp_connection_request(host: str, port: int, user: str, password: str, **kw) -> bytes:
    """Sends one datagram (built as above) and returns it."""
    _require_loopback(host)
    data = build_udp_connection_request(host, port, user, password, **kw)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.sendto(data, (host, port))
    return data


# ---------------------------------------------------------------------------
# JSON scripts
# ---------------------------------------------------------------------------

BUILDERS: dict = {
    "inform_response": inform_response, "transfer_complete_response": transfer_complete_response,
    "soap_fault": soap_fault, "get_parameter_values": get_parameter_values,
    "set_parameter_values": set_parameter_values, "get_parameter_names": get_parameter_names,
    "get_parameter_attributes": get_parameter_attributes,
    "set_parameter_attributes": set_parameter_attributes, "add_object": add_object,
    "delete_object": delete_object, "reboot": reboot, "factory_reset": factory_reset,
    "get_rpc_methods": get_rpc_methods, "download": download, "upload": upload,
    "schedule_inform": schedule_inform, "rpc_raw": rpc_raw, "raw_body": raw_body,
    "malformed_body": malformed_body, "raw_response": raw_response, "no_content": no_content,
    "status": status_reply, "redirect": redirect, "challenge": challenge,
}


def reply_from_json(d: dict) -> Reply:
    d = dict(d)
    kind = d.pop("type", None)
    if kind not in BUILDERS:
        raise ValueError(f"unknown reply type {kind!r}; known: {', '.join(sorted(BUILDERS))}")
    if "headers" in d:
        d["headers"] = [tuple(h) for h in d["headers"]]
    return BUILDERS[kind](**d)


def step_from_json(d: dict) -> Step:
    known = {"expect", "reply", "action", "optional"}
    unknown = set(d) - known
    if unknown:
        raise ValueError(f"unknown step keys {sorted(unknown)}")
    reply = reply_from_json(d["reply"]) if "reply" in d else None
    return Step(d.get("expect", "any"), reply, d.get("action"), bool(d.get("optional", False)))


def script_from_json(doc: dict) -> tuple:
    """(queued sessions, default script or None) from a script document."""
    sessions = [[step_from_json(s) for s in session] for session in doc.get("sessions", [])]
    default = doc.get("default")
    if default is not None:
        default = [step_from_json(s) for s in default]
    return sessions, default


# ---------------------------------------------------------------------------
# Program
# ---------------------------------------------------------------------------

def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Scripted test ACS on loopback.")
    ap.add_argument("--port", type=int, default=0, help="port (0: chosen by the kernel)")
    ap.add_argument("--path", default="/acs")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--auth", choices=("digest", "basic", "none"), default="none")
    ap.add_argument("--realm", default="test_acs")
    ap.add_argument("--script", help="JSON script file")
    ap.add_argument("--transcript", help="write the JSON transcript here at the end")
    ap.add_argument("--sessions", type=int, default=0, help="end after this many sessions (0: run until a signal)")
    ap.add_argument("--header-case", choices=("lower", "canonical", "mixed"), default="lower")
    ap.add_argument("--require-cookies", action="store_true")
    ap.add_argument("--chunk", type=int, default=None,
                    help="write every answer in pieces of at most this many bytes")
    ap.add_argument("--verbose", action="store_true", help="print the readable transcript at the end")
    args = ap.parse_args(argv)

    sessions: list = []
    default = None
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            sessions, default = script_from_json(json.load(f))
    auth = None
    if args.auth != "none":
        auth = AuthConfig(args.auth, args.user, args.password, realm=args.realm)

    def show(ex: Exchange) -> None:
        print(ex.describe(), flush=True)

    acs = ScriptedAcs(args.port, args.path, auth=auth, sessions=sessions, default_script=default,
                      header_case=args.header_case, require_cookies=args.require_cookies,
                      on_exchange=show, chunk=args.chunk)
    done = threading.Event()

    def on_signal(signum, frame):
        done.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    acs.start()
    print(f"listening {acs.url}", flush=True)
    try:
        while not done.is_set():
            if args.sessions and acs.sessions_ended() >= args.sessions:
                break
            done.wait(0.2)
    finally:
        acs.stop()
        if args.transcript:
            acs.write_transcript(args.transcript)
        if args.verbose:
            acs.print_transcript(sys.stdout)
    for err in acs.errors:
        print(f"error: {err}", flush=True)
    return 1 if acs.errors else 0


if __name__ == "__main__":
    sys.exit(main())
