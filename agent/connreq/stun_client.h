// The STUN client of TR-111: keeps a UDP binding open through a NAT, reports
// the public address (UDPConnectionRequestAddress) and whether a NAT was
// found (NATDetected), and receives the ACS's UDP connection requests on the
// same socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>

#include "base/file.h"
#include "connreq/stun_conf.h"
#include "connreq/stun_message.h"
#include "connreq/support.h"

// Starts the detached client thread. 0, or -1 when it cannot be started.
[[nodiscard]] int init_stun();

// Records a mapped address and the NAT flag in stun.conf and reports what
// changed to the value-change handling. 1 when the address changed, 0 when
// not, -1 on error.
[[nodiscard]] int set_stun_value(const cwmp::connreq::stun::Address& mapped, stun_conf_record& working, int nat);

namespace cwmp::connreq {

// The steps of the client. Every change of step is traced in the log.
enum class StunStep {
    Send,       // build and send a Binding Request
    Wait,       // wait for its answer (response wait)
    KeepAlive,  // an answer was accepted: wait out the keep-alive period
    Backoff,    // too many unanswered requests: STUN error event, pause
    End,        // the thread ends (the agent goes on without STUN)
};

const char* step_name(StunStep s);

// Everything one run of the client owns.
struct StunFlow {
    stun_conf_record conf;          // working copy, read once at the start
    sockaddr_in server{};           // fixed for the life of the thread
    UniqueFd sock;
    stun::Address local;            // the socket's own address and port
    stun::RequestFlags flags;
    std::optional<stun::TransactionId> last_id;  // of the last request sent
    int unanswered = 0;
    std::int64_t retry_wait = 30;   // seconds; doubles after every pause
    std::chrono::steady_clock::time_point deadline{};  // end of the current wait
    std::chrono::steady_clock::time_point sent_at{};   // when the last request went out
    // The server asked for a new request (result 1): it goes out when the
    // response wait of the last one ends, so that nothing that arrives can
    // make the client send more than one request per response wait.
    bool retransmit = false;
    RefusalLog refusals{LogSite{13, "stun_client.c"}, "datagrams"};
    StunStep step = StunStep::Send;
};

// What a received datagram turned out to be.
enum class DatagramOutcome {
    Ignored,            // a STUN message from another address than the server's
    ConnectionRequest,  // a UDP connection request, accepted
    ParseError,         // unreadable, or a refused connection request
    Accepted,           // a response, result 0
    Retransmit,         // a response, result 1
    Failed,             // a response, result -1
};

// Start-up of a run: stun.conf, the server's address, the local address and
// the bound socket. False when the thread must end.
bool stun_start(StunFlow& flow);

// One step; returns the next. Steps that wait use the socket and the clock
// seam.
StunStep stun_send(StunFlow& flow);
StunStep stun_wait(StunFlow& flow);
StunStep stun_keep_alive(StunFlow& flow);
StunStep stun_backoff(StunFlow& flow);
// Runs the step flow.step and moves to the next, with its tracing line.
void run_step(StunFlow& flow);

// Handles one datagram from `from`.
DatagramOutcome handle_datagram(StunFlow& flow, std::span<const unsigned char> data, const sockaddr_in& from);
// handle_datagram with its outcome logged, refusals at their rate limit
// (in_wait: the texts of the Wait step, else those of Keep-alive).
DatagramOutcome receive_datagram(StunFlow& flow, std::span<const unsigned char> data, const sockaddr_in& from,
                                 bool in_wait);

// A parsed response (after the source check): 0 accepted, 1 send a new
// request now, -1 error. `raw` is the datagram (for the HMAC check).
int handle_stun_response(StunFlow& flow, const stun::Response& response, std::span<const unsigned char> raw);

// The event of repeated failures: "X " + OUI + " StunError"; SEM_INFORM is
// posted in every case.
void raise_stun_error_event();

// The IPv4 address the client binds to: CPE_STUN_LOCAL_ADDRESS when set
// (tests), else the first interface that is up and not a loopback.
std::optional<std::uint32_t> local_ipv4();

// The local port of the running client's socket once bound (0 before).
int stun_local_port();

}  // namespace cwmp::connreq
