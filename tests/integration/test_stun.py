"""The STUN client of the real agent and the UDP connection requests it
receives: against Debian's coturn and stund on loopback, and against a
scripted STUN peer for what a real server does not do on demand (error answers, a NAT,
forged answers, silence). UDP connection requests come from the test ACS
module's sender, which shares no code with the agent."""

import os
import re
import socket
import stat
import threading
import time
import unittest

from harness import wait_until
from session_support import (DEADLINE, ITEM_CR_PASSWORD, ITEM_CR_USER, SESSION_END, SessionTestCase)
from stun_peer import (BINDING_CHANGE, BINDING_RESPONSE, CONNECTION_REQUEST_BINDING, MESSAGE_INTEGRITY, USERNAME,
                       Coturn, StunPeer, Stund, attribute, binding_response, error_response, free_udp_port,
                       message)
from test_acs import build_udp_connection_request

OUI = "0A1B2C"
CR_USER = "udp-cr-user-42"      # ten characters and more
CR_PASSWORD = "udp-cr-pw-7f3e"
ADDRESS_PARAM = "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress"
BOUND = re.compile(r"STUN socket bound to 127\.0\.0\.1:(\d+), server 127\.0\.0\.1:(\d+)\n")
CONNECTION_REQUEST = "6 CONNECTION REQUEST"
VALUE_CHANGE = "4 VALUE CHANGE"
STUN_ERROR = f"X {OUI} StunError"


class StunTestCase(SessionTestCase):
    def start_router(self, acs=None, **stun):
        self.acs = acs or self.new_acs()
        router = self.new_router(self.acs, identity={"CPE_STUN_LOCAL_ADDRESS": "127.0.0.1", "NARV_OUI": OUI},
                                 extra=[(ITEM_CR_USER, "text", CR_USER), (ITEM_CR_PASSWORD, "text", CR_PASSWORD)])
        router.write_stun_conf(**stun)
        router.start()
        self.router = router
        return router

    def stun_port(self):
        m = wait_until(lambda: BOUND.search(self.router.log()), DEADLINE, "the STUN socket",
                       lambda: self.router.log()[-3000:])
        return int(m.group(1))

    def settle(self):
        """Every session the ACS saw has ended on both sides."""
        wait_until(lambda: all(c.closed_at for c in self.acs.connections)
                   and self.router.count_in_log(SESSION_END) >= len(self.acs.connections),
                   DEADLINE, "the sessions to end", self.acs.format_transcript)

    def informs_with(self, event):
        return [i for i in self.acs.informs() if event in i.events]

    def reported_address(self, inform):
        values = {p["name"]: p["value"] for p in inform.soap["parameters"]}
        return values.get(ADDRESS_PARAM)


class RealStunServer(StunTestCase):
    def setUp(self):
        self.coturn = Coturn().start()
        self.addCleanup(self.coturn.stop)

    def check_mapping_and_nat(self, server):
        """Against a real server on loopback there is no NAT: the mapped
        address is the socket's own, reported at once, and NATDetected
        (line 10, 1 before the start here) becomes 0."""
        router = self.start_router(server="127.0.0.1", port=server.port, keep_alive=2, nat=1)
        address = f"127.0.0.1:{self.stun_port()}"
        # The first Inform that reports the address (an earlier value change,
        # such as the boot's, may come before the first answer).
        inform = self.acs.wait_for(
            lambda acs: next((i for i in acs.informs()
                              if VALUE_CHANGE in i.events and self.reported_address(i) is not None), None),
            DEADLINE, "an Inform reporting the UDP connection-request address")
        self.assertEqual(self.reported_address(inform), address)
        wait_until(lambda: router.log().count("handler stun response return 0!\n")
                   + router.log().count("Handle stun message return 0!\n") >= 2, DEADLINE,
                   "a second accepted answer (keep-alive)", lambda: router.log()[-3000:])
        conf = router.stun_conf()
        self.assertEqual((conf[0], conf[9]), (address, "0"))
        log = router.log()
        for refused in ("Unknow attr!\n", "Parse msg error!\n", "Handle stun message fail!\n"):
            self.assertNotIn(refused, log)
        self.settle()

    def test_coturn_gives_the_mapped_address_and_nat_detected(self):
        self.check_mapping_and_nat(self.coturn)

    def test_stund_gives_the_mapped_address_and_nat_detected(self):
        # Its answers carry XOR-MAPPED-ADDRESS beside MAPPED-ADDRESS.
        stund = Stund().start()
        self.addCleanup(stund.stop)
        self.check_mapping_and_nat(stund)

    def test_no_nat_address_reported_and_udp_connection_requests(self):
        router = self.start_router(server="127.0.0.1", port=self.coturn.port, keep_alive=2)
        port = self.stun_port()
        address = f"127.0.0.1:{port}"

        inform = self.acs.wait_for_inform(VALUE_CHANGE, timeout=DEADLINE)
        self.assertEqual(self.reported_address(inform), address)
        conf = router.stun_conf()
        self.assertEqual(conf, [address, "10", "1", "127.0.0.1", str(self.coturn.port), "", "", "10", "2", "0",
                                "3", "2", "30", "0"])
        self.assertEqual(stat.S_IMODE(os.stat(router.conf + "stun.conf").st_mode), 0o600)
        self.assertIn("no mapping ip/port exist!\n", router.log())
        self.settle()

        # UDP connection requests, in this order: each accepted one opens a
        # session; the refused ones none.
        ts = int(time.time())
        first = build_udp_connection_request("127.0.0.1", port, CR_USER, CR_PASSWORD, ts=ts, msg_id=1000)
        cases = [
            ("signed request", first, True),
            ("the same datagram again", first, False),
            ("later, same message ID", dict(ts=ts + 1, msg_id=1000), False),
            ("largest unsigned 32-bit ID, lower-case signature", dict(ts=ts + 2, msg_id=4294967295,
                                                                      lowercase_sig=True), True),
            ("ID beyond 32 bits", dict(ts=ts + 3, msg_id=4294967296), False),
            ("older timestamp", dict(ts=ts - 10, msg_id=5), False),
            ("wrong password", dict(ts=ts + 4, msg_id=6, password="wrong"), False),
            ("another user", dict(ts=ts + 5, msg_id=7, user="someone-else"), False),
            ("signature cut short", dict(ts=ts + 6, msg_id=8, sig="ABCDEF"), False),
        ]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for what, request, accepted in cases:
                with self.subTest(what):
                    if isinstance(request, dict):
                        kw = dict(request)
                        user, password = kw.pop("user", CR_USER), kw.pop("password", CR_PASSWORD)
                        request = build_udp_connection_request("127.0.0.1", port, user, password, **kw)
                    before = len(self.informs_with(CONNECTION_REQUEST))
                    sender.sendto(request, ("127.0.0.1", port))
                    if accepted:
                        self.acs.wait_for(lambda a: len(self.informs_with(CONNECTION_REQUEST)) > before,
                                          DEADLINE, "a connection-request session")
                        self.settle()
                    else:
                        time.sleep(self.quiet_period(router))
                        self.assertEqual(len(self.informs_with(CONNECTION_REQUEST)), before)
        self.assertEqual(len(self.informs_with(CONNECTION_REQUEST)), 2)
        self.assertNotIn(CR_PASSWORD, router.log())


class ScriptedStunServer(StunTestCase):
    def new_peer(self, answer=None, port=0):
        peer = StunPeer(answer, port).start()
        self.addCleanup(lambda: self._diagnostics.append(peer.transcript()))
        self.addCleanup(peer.stop)
        return peer

    def test_nat_found_with_message_integrity_and_forged_answers_ignored(self):
        key = "stun-pw-1234"      # a multiple of 4 long, as the integrity key must be
        mapped = ("127.0.0.9", 40000)
        state = {"signed": 0}

        def answer(peer, req):
            if req.attr(MESSAGE_INTEGRITY) is None:
                peer.reply(req, error_response(req.tid, 401))
                return
            state["signed"] += 1
            if state["signed"] == 2:
                # Before the real answer: one with the right ID from another
                # port, and one from the server's port with another ID.
                peer.forge(req, binding_response(req.tid, ("127.0.0.66", 1111), integrity_key=key))
                peer.reply(req, binding_response(bytes(16), ("127.0.0.77", 2222), integrity_key=key))
                return
            peer.reply(req, binding_response(req.tid, mapped, source=("127.0.0.1", peer.port), integrity_key=key))

        peer = self.new_peer(answer)
        router = self.start_router(server="127.0.0.1", port=peer.port, username="stunuser", password=key,
                                   keep_alive=2)
        inform = self.acs.wait_for_inform(VALUE_CHANGE, timeout=DEADLINE)
        self.assertEqual(self.reported_address(inform), "127.0.0.9:40000")
        wait_until(lambda: peer.count() >= 6, DEADLINE, "keep-alive requests", peer.transcript)
        conf = router.stun_conf()
        self.assertEqual((conf[0], conf[9]), ("127.0.0.9:40000", "1"))  # a NAT

        requests = peer.snapshot()
        for i, r in enumerate(requests):
            with self.subTest(request=i + 1):
                self.assertTrue(r.well_formed)
                self.assertEqual(r.attr(CONNECTION_REQUEST_BINDING), b"dslforum.org/TR-111 ")
                self.assertEqual(r.attr(USERNAME), b"stunuser")
                # After the 401 every request is signed, with a valid HMAC.
                self.assertEqual(r.attr(MESSAGE_INTEGRITY) is not None, i > 0)
                if i > 0:
                    self.assertTrue(r.integrity_ok(key))
        # BINDING-CHANGE from the request after the changed mapping on.
        changed = [BINDING_CHANGE in r.types() for r in requests]
        first = changed.index(True)
        self.assertTrue(all(changed[first:]))
        self.assertEqual(len({r.tid for r in requests}), len(requests))  # a new ID every time

        log = router.log()
        self.assertIn("ignored: not the STUN server\n", log)
        # The second forged answer may fall in the same second as the first:
        # then it is only counted (refusals are logged at a rate limit).
        self.assertTrue("id is fail!\n" in log or "more refused datagrams not logged (rate limit)\n" in log)
        for forged in ("127.0.0.66", "127.0.0.77"):
            self.assertNotIn(forged, "\n".join(router.stun_conf()))
            for i in self.acs.informs():
                self.assertNotIn(forged, str(self.reported_address(i)))

    def test_unanswered_requests_raise_stun_error_events(self):
        peer = self.new_peer(answer=None)
        # Pauses of 100 s and 200 s of agent time (5 s and 10 s here): a
        # session on a loaded machine is long over before the next request.
        self.start_router(server="127.0.0.1", port=peer.port, retry_wait=100)
        first = self.acs.wait_for_inform(STUN_ERROR, timeout=DEADLINE)
        # Four requests went unanswered, then the event, then a pause.
        self.assertEqual(sum(1 for r in peer.snapshot() if r.time < first.time_start), 4)
        self.settle()
        second = self.acs.wait_for_inform(STUN_ERROR, timeout=DEADLINE, since=len(self.acs.exchanges))
        # Three more before the next one.
        self.assertEqual(sum(1 for r in peer.snapshot() if r.time < second.time_start), 7)
        self.assertEqual([e["code"] for e in second.soap["events"]], [STUN_ERROR])

    def test_empty_server_means_the_acs_host_at_the_stun_port(self):
        acs = self.new_acs()
        at_http_port = self.new_peer(port=acs.port)   # UDP on the number of the ACS's TCP port
        peer = self.new_peer()
        self.start_router(acs, server="", port=peer.port)
        wait_until(lambda: peer.count() >= 2, DEADLINE, "requests at the ACS host's STUN port", peer.transcript)
        self.assertEqual(at_http_port.count(), 0)

    def test_garbage_answers_never_make_requests_come_faster(self):
        """A server that answers every request with datagrams that are no
        acceptable answer, and a host that floods the client meanwhile: at
        most one request per response wait (line 12) all the same."""
        flooder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(flooder.close)
        target = {}

        def answer(peer, req):
            target.setdefault("address", req.sender)
            tid = req.tid
            peer.reply(req, b"\x01\x01\x00\x04 not STUN at all")
            peer.reply(req, message(BINDING_RESPONSE, tid, []))                          # no address
            peer.reply(req, message(BINDING_RESPONSE, tid, [attribute(0x0021, bytes(4))]))  # unknown attribute
            peer.reply(req, error_response(tid, 400, b"Bad Request"))
            peer.reply(req, binding_response(bytes(16), ("127.0.0.8", 1)))             # another ID
            peer.forge(req, binding_response(tid, ("127.0.0.8", 2)))                   # another port
            flooder.sendto(b"GET /junk HTTP/1.1\r\n\r\n", req.sender)

        peer = self.new_peer(answer)
        router = self.start_router(server="127.0.0.1", port=peer.port, response_wait=2, unanswered=100000)
        wait_until(lambda: peer.count() >= 12, DEADLINE, "requests", peer.transcript)
        requests = peer.snapshot()
        waits_over = router.count_in_log("No response from STUN Server!\n")
        # Counted on the agent's clock: every request after the first
        # follows a response wait that ran out.
        self.assertLessEqual(len(requests), waits_over + 1)
        # And on the real one, with the agent's time scale: no more than
        # one per 2 s of its time over the span they took (one extra for
        # the ends of the span).
        span = (requests[-1].time - requests[0].time) * router.scale
        self.assertLessEqual(len(requests) - 1, span / 2 + 1, peer.transcript())
        self.assertEqual(router.stun_conf()[0], "")  # nothing forged was taken

    def test_junk_datagrams_leave_the_unanswered_count_alone(self):
        """Junk from anywhere while the server is silent: the STUN error
        event comes after the fourth unanswered request as without it."""
        peer = self.new_peer(answer=None)
        router = self.start_router(server="127.0.0.1", port=peer.port, retry_wait=100)
        port = self.stun_port()
        stop = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                end = time.monotonic() + DEADLINE
                while not stop.is_set() and time.monotonic() < end:
                    s.sendto(b"GET /junk HTTP/1.1\r\n\r\n", ("127.0.0.1", port))
                    time.sleep(0.002)

        flooding = threading.Thread(target=flood, daemon=True)
        flooding.start()
        self.addCleanup(flooding.join)
        self.addCleanup(stop.set)
        first = self.acs.wait_for_inform(STUN_ERROR, timeout=DEADLINE)
        stop.set()
        self.assertEqual(sum(1 for r in peer.snapshot() if r.time < first.time_start), 4)
        self.assertIn("more refused datagrams not logged (rate limit)\n", router.log())

    def test_a_flood_of_refused_datagrams_cannot_empty_the_log(self):
        """Errors only (-L 1) and the default log size (30 KiB, then
        cpe.log.bak): an outsider's junk must not push earlier lines out of
        both files."""
        peer = self.new_peer(answer=None)
        self.acs = self.new_acs()
        router = self.new_router(self.acs, identity={"CPE_STUN_LOCAL_ADDRESS": "127.0.0.1", "NARV_OUI": OUI},
                                 extra=[(ITEM_CR_USER, "text", CR_USER), (ITEM_CR_PASSWORD, "text", CR_PASSWORD)])
        port = free_udp_port()  # the socket's line is not logged at level 1
        router.write_stun_conf(server="127.0.0.1", port=peer.port, unanswered=100000, local_port=port)
        router.proc = router.root.start_agent(["-F", router.conf, "-M", "1", "-S", "30", "-L", "1"])
        self.router = router
        wait_until(lambda: peer.count() >= 1, DEADLINE, "the STUN client", peer.transcript)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"GET /first HTTP/1.1\r\n", ("127.0.0.1", port))
            router.wait_for_log_count("process udp connection request fail!\n", 1)
            first_line = router.log().splitlines()[0]
            for i in range(1000):
                s.sendto(b"GET /?ts=%d&id=1&un=x&cn=y&sig=z HTTP/1.1\r\n" % i, ("127.0.0.1", port))
                if i % 50 == 49:
                    time.sleep(0.005)  # within what the socket's buffer holds
            # Then a genuine request (again while one is lost to a full
            # buffer): once it is served, so is the flood.
            end = time.monotonic() + DEADLINE
            for n in range(1, 1000):
                s.sendto(build_udp_connection_request("127.0.0.1", port, CR_USER, CR_PASSWORD,
                                                      ts=int(time.time()) + n, msg_id=n), ("127.0.0.1", port))
                if self.informs_with(CONNECTION_REQUEST) or time.monotonic() > end:
                    break
                time.sleep(0.5)
        self.acs.wait_for_inform(CONNECTION_REQUEST, timeout=DEADLINE)
        self.assertIn(first_line, router.log())


if __name__ == "__main__":
    unittest.main()
