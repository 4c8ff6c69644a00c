"""What a fleet run did, as the ACS sees it: a relay on loopback between the
agents and an http ACS that forwards every byte unchanged and reads the
CWMP sessions passing through it, and the report made from them.

Used by tools/cpe_fleet (docs/fleet.md). Python 3 standard library only; it
shares no code with the agent: its HTTP and SOAP reading are its own.

A session is one TCP connection from an agent (an Inform answered by a
challenge on a connection the ACS then closes continues on the agent's next
connection). Per session: the events of its Inform, the RPCs the ACS sent,
its time from the agent's connect to the end of its connection, the time of
each exchange (Inform: request to InformResponse, the ACS's time; an ACS
RPC: the RPC's delivery to the CPE's answer, the CPE's time), and its first
failure:

  connect        the relay could not connect to the ACS
  HTTP <status>  the ACS answered with a status of 300 or more (a digest or
                 basic challenge that the agent then answered is none)
  fault <code>   a SOAP Fault, from the ACS (its answer to the Inform, say
                 8005) or from the CPE (its answer to an RPC)
  timeout        no message from the side whose turn it was within
                 --session-timeout
  closed by the CPE / closed by the ACS
                 the connection ended before the InformResponse, or during
                 an exchange, on that side (a CPE that gave up waiting for
                 the ACS closes its side)
  bad HTTP from the CPE / from the ACS
"""

import asyncio
import json
import os
import math
import re
import threading
import time
import urllib.parse

MAX_HEAD = 65536
MAX_BODY = 64 * 1024 * 1024

_BODY_METHOD = re.compile(rb"<(?:[\w.-]+:)?Body\b[^>]*>\s*<(?:[\w.-]+:)?([A-Za-z]\w*)")
_EVENT = re.compile(rb"<EventCode[^>]*>([^<]*)</EventCode>")
_SERIAL = re.compile(rb"<SerialNumber[^>]*>([^<]*)</SerialNumber>")
_FAULT_CODE = re.compile(rb"<FaultCode[^>]*>\s*(\d+)\s*</FaultCode>")
_SOAP_FAULTCODE = re.compile(rb"<faultcode[^>]*>([^<]*)</faultcode>", re.I)


class Message:
    __slots__ = ("start", "headers", "body", "raw", "status", "close")

    def __init__(self, start, headers, body, raw):
        self.start, self.headers, self.body, self.raw = start, headers, body, raw
        self.status = None
        self.close = "close" in headers.get("connection", "").lower()

    def soap_method(self):
        m = _BODY_METHOD.search(self.body) if self.body else None
        return m.group(1).decode("ascii", "replace") if m else None


class HttpError(Exception):
    pass


async def _read_message(reader, response, timeout, request_method=b"POST"):
    """One HTTP message; None at a clean end of the stream before it."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise HttpError("cut off in the header")
    except asyncio.LimitOverrunError:
        raise HttpError("header too long")
    lines = head[:-4].split(b"\r\n")
    start = lines[0]
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep:
            raise HttpError("malformed header line")
        key = name.strip().lower().decode("latin-1")
        val = value.strip().decode("latin-1")
        headers[key] = headers[key] + ", " + val if key in headers else val
    raw = bytearray(head)
    body = b""
    status = None
    if response:
        parts = start.split(b" ", 2)
        try:
            status = int(parts[1])
        except (IndexError, ValueError):
            raise HttpError("malformed status line")
    te = headers.get("transfer-encoding", "").lower()
    if response and (status < 200 or status in (204, 304) or request_method == b"HEAD"):
        pass
    elif "chunked" in te:
        chunks = []
        while True:
            size_line = await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)
            raw += size_line
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HttpError("malformed chunk size")
            if size == 0:
                while True:
                    trailer = await asyncio.wait_for(reader.readuntil(b"\r\n"), timeout)
                    raw += trailer
                    if trailer == b"\r\n":
                        break
                break
            data = await asyncio.wait_for(reader.readexactly(size + 2), timeout)
            raw += data
            chunks.append(data[:-2])
            if sum(len(c) for c in chunks) > MAX_BODY:
                raise HttpError("body too long")
        body = b"".join(chunks)
    elif "content-length" in headers:
        try:
            n = int(headers["content-length"])
        except ValueError:
            raise HttpError("malformed content-length")
        if n < 0 or n > MAX_BODY:
            raise HttpError("bad content-length")
        body = await asyncio.wait_for(reader.readexactly(n), timeout) if n else b""
        raw += body
    elif response:
        # Delimited by the end of the connection.
        body = await asyncio.wait_for(reader.read(MAX_BODY), timeout)
        raw += body
    m = Message(start, headers, body, bytes(raw))
    m.status = status
    if response and not headers.get("content-length") and "chunked" not in te and body:
        m.close = True
    return m


class Session:
    __slots__ = ("start", "end", "serial", "events", "rpcs", "exchanges", "failure", "inform_ok",
                 "challenged", "pending", "in_flight")

    def __init__(self, start):
        self.start = start
        self.end = None
        self.serial = None
        self.events = []
        self.rpcs = []
        self.exchanges = []          # (name, seconds, who answered: "ACS" or "CPE")
        self.failure = None
        self.inform_ok = False
        self.challenged = False      # the last answer was a challenge
        self.pending = None          # (RPC name, time it reached the CPE)
        self.in_flight = False

    def fail(self, reason):
        if self.failure is None:
            self.failure = reason


class Relay:
    """Listens on 127.0.0.1 (a port of the kernel's choosing) and forwards
    to the ACS; `url` is what the agents are given."""

    def __init__(self, acs_url, session_timeout=120.0):
        u = urllib.parse.urlsplit(acs_url)
        if u.scheme != "http" or not u.hostname:
            raise ValueError("only an http ACS can be observed")
        self.upstream = (u.hostname, u.port or 80)
        self.path = urllib.parse.urlunsplit(("", "", u.path or "/", u.query, ""))
        self.timeout = session_timeout
        self.lock = threading.Lock()
        self.sessions = []           # finished Sessions
        self.challenged = {}         # serial -> Session ended by a challenge, maybe continued
        self.open = 0
        self.t0 = time.monotonic()
        self.loop = asyncio.new_event_loop()
        self.server = None
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(30)
        if self.server is None:
            raise OSError("the relay could not listen")
        port = self.server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{port}{self.path}"

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        try:
            self.server = self.loop.run_until_complete(
                asyncio.start_server(self._handle, "127.0.0.1", 0, backlog=1024, limit=MAX_HEAD))
        finally:
            ready.set()
        self.loop.run_forever()

    def stop(self):
        def shut():
            if self.server is not None:
                self.server.close()
            for task in asyncio.all_tasks(self.loop):
                task.cancel()
            self.loop.call_later(0.2, self.loop.stop)
        if self.loop.is_running():
            self.loop.call_soon_threadsafe(shut)
            self.thread.join(10)
        with self.lock:
            for s in self.challenged.values():
                s.fail("HTTP 401")
                self.sessions.append(s)
            self.challenged.clear()

    # -- one connection ---------------------------------------------------------

    async def _handle(self, reader, writer):
        now = time.monotonic
        s = Session(now() - self.t0)
        with self.lock:
            self.open += 1
        up_w = None
        side = "ACS"   # whose turn it is: a failure is put down to it
        try:
            try:
                up_r, up_w = await asyncio.wait_for(asyncio.open_connection(*self.upstream, limit=MAX_HEAD),
                                                    self.timeout)
            except (OSError, asyncio.TimeoutError):
                s.fail("connect")
                return
            while True:
                side = "CPE"
                try:
                    req = await _read_message(reader, False, self.timeout)
                except asyncio.TimeoutError:
                    s.fail("timeout")
                    break
                if req is None:
                    break
                t_req = now()
                self._request(s, req, t_req)
                side = "ACS"
                up_w.write(req.raw)
                await up_w.drain()
                s.in_flight = True
                try:
                    resp = await _read_message(up_r, True, self.timeout)
                except asyncio.TimeoutError:
                    s.fail("timeout")
                    break
                if resp is None:
                    s.fail("closed by the ACS")
                    break
                s.in_flight = False
                t_resp = now()
                side = "CPE"
                if reader.at_eof():
                    # The CPE gave up waiting for this answer.
                    s.fail("closed by the CPE")
                    break
                writer.write(resp.raw)
                await writer.drain()
                self._response(s, req, resp, t_req, t_resp)
                if resp.close:
                    break
        except HttpError:
            s.fail(f"bad HTTP from the {side}")
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            s.fail(f"closed by the {side}")
        except asyncio.CancelledError:
            s.fail("cut by the stop")
        finally:
            for w in (writer, up_w):
                if w is not None:
                    try:
                        w.close()
                    except Exception:
                        pass
            self._finish(s, now() - self.t0)

    def _request(self, s, req, t):
        method = req.soap_method() if req.body.strip() else "empty"
        if s.pending is not None:
            name, t_sent = s.pending
            s.exchanges.append((name, t - t_sent, "CPE"))
            s.pending = None
        if method == "Inform":
            m = _SERIAL.search(req.body)
            if m:
                s.serial = m.group(1).decode("utf-8", "replace")
            s.events = [e.decode("utf-8", "replace").strip() for e in _EVENT.findall(req.body)]
        elif method == "Fault":
            code = _FAULT_CODE.search(req.body)
            s.fail("fault " + (code.group(1).decode() if code else "?"))

    def _response(self, s, req, resp, t_req, t_resp):
        req_method = req.soap_method() if req.body.strip() else "empty"
        status = resp.status
        if status in (401, 407):
            s.challenged = True
            return
        s.challenged = False
        if status >= 300:
            s.fail(f"HTTP {status}")
            return
        method = resp.soap_method() if resp.body.strip() else None
        if req_method in ("Inform", "TransferComplete", "GetRPCMethods"):
            s.exchanges.append((req_method, t_resp - t_req, "ACS"))
        if method == "Fault":
            code = _FAULT_CODE.search(resp.body) or _SOAP_FAULTCODE.search(resp.body)
            s.fail("fault " + (code.group(1).decode("utf-8", "replace") if code else "?"))
        elif method == "InformResponse":
            s.inform_ok = True
        elif method is not None and not method.endswith("Response"):
            s.rpcs.append(method)
            s.pending = (method, t_resp)

    def _finish(self, s, t_end):
        s.end = t_end
        if s.failure is None and (s.in_flight or not s.inform_ok):
            if s.challenged and s.serial is not None:
                # A challenge that closed the connection: the agent answers it
                # on its next one.
                with self.lock:
                    self.open -= 1
                    self.challenged[s.serial] = s
                return
            s.fail("closed by the CPE" if not s.in_flight else "closed by the ACS")
        with self.lock:
            self.open -= 1
            if s.serial is not None and s.serial in self.challenged:
                first = self.challenged.pop(s.serial)
                s.start = first.start
                s.exchanges = first.exchanges + s.exchanges
            self.sessions.append(s)

    # -- figures ----------------------------------------------------------------

    def counts(self):
        """(sessions done, failed, sessions ended in the last `window` s)."""
        with self.lock:
            done = len(self.sessions)
            failed = sum(1 for s in self.sessions if s.failure)
            ends = [s.end for s in self.sessions[-2000:]]
        return done, failed, ends

    def snapshot(self):
        with self.lock:
            return list(self.sessions)


def percentiles(values):
    """p50, p90, p99 and max of a list of seconds, in milliseconds (nearest
    rank); None for an empty list."""
    if not values:
        return None
    v = sorted(values)

    def rank(p):
        return v[max(0, math.ceil(p / 100 * len(v)) - 1)] * 1000

    return {"count": len(v), "p50": round(rank(50), 2), "p90": round(rank(90), 2), "p99": round(rank(99), 2),
            "max": round(v[-1] * 1000, 2)}


def spread(values, scale=1.0, digits=3):
    if not values:
        return None
    v = sorted(values)
    n = len(v)
    return {"count": n, "mean": round(sum(v) / n * scale, digits), "p50": round(v[(n - 1) // 2] * scale, digits),
            "p90": round(v[max(0, math.ceil(0.9 * n) - 1)] * scale, digits), "max": round(v[-1] * scale, digits),
            "total": round(sum(v) * scale, digits)}


def build_report(sessions, run, agents, duration):
    """The report as a dict: sessions per event, failures by reason, session
    and exchange time percentiles, the agents' CPU and memory, a timeline."""
    ok = [s for s in sessions if not s.failure]
    by_event = {}
    for s in sessions:
        for e in (s.events or ["(no Inform)"]):
            by_event[e] = by_event.get(e, 0) + 1
    failures = {}
    for s in sessions:
        if s.failure:
            failures[s.failure] = failures.get(s.failure, 0) + 1
    times = [s.end - s.start for s in ok]
    by_rpc = {}
    for s in ok:
        for name in sorted(set(s.rpcs)) or ["(Inform only)"]:
            by_rpc.setdefault(name, []).append(s.end - s.start)
    exchanges = {}
    for s in sessions:
        for name, sec, who in s.exchanges:
            exchanges.setdefault(f"{name} ({who})", []).append(sec)
    # Timeline: sessions ended per bucket and the p99 of their times.
    bucket = max(1, math.ceil(duration / 300)) if duration > 0 else 1
    nb = max(1, math.ceil(duration / bucket)) if duration > 0 else 1
    ends = [[] for _ in range(nb)]
    fails = [0] * nb
    for s in sessions:
        i = min(nb - 1, max(0, int(s.end // bucket)))
        if s.failure:
            fails[i] += 1
        else:
            ends[i].append(s.end - s.start)
    timeline = {"bucket_s": bucket, "t": [i * bucket for i in range(nb)],
                "sessions_per_s": [round((len(e) + f) / bucket, 3) for e, f in zip(ends, fails)],
                "failures": fails,
                "p99_ms": [percentiles(e)["p99"] if e else None for e in ends]}
    return {
        "run": run,
        "sessions": {"total": len(sessions), "ok": len(ok), "failed": len(sessions) - len(ok),
                     "per_second": round(len(sessions) / duration, 3) if duration > 0 else None,
                     "by_event": dict(sorted(by_event.items(), key=lambda kv: -kv[1]))},
        "failures": dict(sorted(failures.items(), key=lambda kv: -kv[1])),
        "session_time_ms": {"overall": percentiles(times),
                            "by_rpc": {k: percentiles(v) for k, v in sorted(by_rpc.items())}},
        "exchange_time_ms": {k: percentiles(v) for k, v in sorted(exchanges.items())},
        "agents": agents,
        "timeline": timeline,
    }


def agent_figures(rows):
    """rows: dicts with index, serial, pid, cpu_s, uss, pss, threads."""
    return {"count": len(rows),
            "cpu_s": spread([r["cpu_s"] for r in rows]),
            "uss_mib": spread([r["uss"] for r in rows], 1 / 1048576),
            "pss_mib": spread([r["pss"] for r in rows], 1 / 1048576),
            "threads": spread([r["threads"] for r in rows], 1, 1),
            "per_agent": rows}


def text_report(rep):
    """A short text table of the report."""
    out = []
    run = rep["run"]
    ses = rep["sessions"]
    out.append(f"fleet report: {run.get('started', '?')} of {run.get('agents', '?')} agents, "
               f"{run.get('duration_s', 0):.0f} s, model {run.get('model') or 'shipped'}")
    if not run.get("observed", True):
        out.append(f"sessions: not observed ({run.get('not_observed', '')})")
    else:
        out.append(f"sessions: {ses['total']} ({ses['ok']} ok, {ses['failed']} failed), "
                   f"{ses['per_second'] or 0:.2f} per second")
        if ses["by_event"]:
            out.append("  by event: " + ", ".join(f"{k} {v}" for k, v in ses["by_event"].items()))
        fl = rep["failures"]
        out.append("  failures: " + (", ".join(f"{k} {v}" for k, v in fl.items()) if fl else "none"))
        out.append(f"  {'session time (ms)':<34} {'count':>7} {'p50':>9} {'p90':>9} {'p99':>9} {'max':>9}")

        def row(name, p):
            if p:
                out.append(f"  {name:<34} {p['count']:>7} {p['p50']:>9.1f} {p['p90']:>9.1f} {p['p99']:>9.1f} "
                           f"{p['max']:>9.1f}")
        row("all sessions", rep["session_time_ms"]["overall"])
        for k, p in rep["session_time_ms"]["by_rpc"].items():
            row(f"  with {k}" if not k.startswith("(") else f"  {k}", p)
        out.append(f"  {'exchange time (ms)':<34}")
        for k, p in rep["exchange_time_ms"].items():
            row(k, p)
    ag = rep["agents"]
    if ag and ag.get("count"):
        c, u, p, t = ag["cpu_s"], ag["uss_mib"], ag["pss_mib"], ag["threads"]
        out.append(f"agents at the end ({ag['count']}): CPU s mean {c['mean']:.3f} p50 {c['p50']:.3f} "
                   f"p90 {c['p90']:.3f} max {c['max']:.3f} total {c['total']:.1f}; "
                   f"USS MiB mean {u['mean']:.2f} p90 {u['p90']:.2f} max {u['max']:.2f} total {u['total']:.0f}; "
                   f"PSS MiB mean {p['mean']:.2f}; threads p50 {t['p50']:.0f}")
    return "\n".join(out) + "\n"


def write_report(rep, path):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rep, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)
