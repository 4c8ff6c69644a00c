/*
 * Runs the agent's STUN client thread, which reads the STUN and agent configuration, binds a UDP
 * socket and then drives one StunFlow through the steps Send, Wait, KeepAlive and Backoff until
 * End, one run_step call at a time. Every datagram read in Wait or KeepAlive passes through
 * receive_datagram and handle_datagram. Those send datagrams that begin with a letter to the UDP
 * connection-request check and answers from the server to handle_stun_response. A binding
 * response's mapped address is compared with the bound local address, and set_stun_value stores it
 * with the NAT flag, reports the changed parameters and posts SEM_INFORM. Unanswered requests lead
 * to Backoff, which queues a StunError event and doubles the retry wait.
 */
#include "connreq/stun_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <optional>
#include <vector>

#include "base/sys.h"
#include "base/text.h"
#include "connreq/support.h"
#include "connreq/udp.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/comm.h"
#include "state/changed_params.h"
#include "state/event_list.h"

namespace {

constexpr cwmp::LogSite kLog{13, "stun_client.c"};
// Size of the receive buffer; recvfrom cuts a longer UDP datagram to this many bytes.
constexpr std::size_t kDatagramLimit = 2048;

// Names handed to val_changed when the stored address or NAT flag differs from the new result.
constexpr const char* kAddressParam = "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress";
constexpr const char* kNatParam = "InternetGatewayDevice.ManagementServer.NATDetected";

// Port the STUN socket got from bind, or 0 until stun_start has bound it; it is atomic because
// stun_local_port may be called from other threads.
std::atomic<int> g_local_port{0};

namespace stun = cwmp::connreq::stun;
using cwmp::connreq::DatagramOutcome;
using cwmp::connreq::StunFlow;
using cwmp::connreq::StunStep;

// A configured wait below one second would make the client send as fast as
// the network lets it.
std::int64_t seconds_at_least_one(int v) { return std::max(1, v); }

// Deadlines are given in agent seconds; sys::real_duration turns them into a real duration before
// they are added to the steady clock that poll waits against.
std::chrono::steady_clock::time_point deadline_after(std::int64_t agent_seconds) {
    return std::chrono::steady_clock::now() +
           cwmp::sys::real_duration(std::chrono::milliseconds(agent_seconds * 1000));
}

// Compares only address and port, both in network byte order; the family field is not checked.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Send errors that say the network is not there right now; the request then
// counts as unanswered, and the next one may get through.
bool transient_send_error(int err) {
    switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENOBUFS:
    case EAGAIN:
    case EPERM:
    case EADDRNOTAVAIL:
    case ECONNREFUSED:
        return true;
    default:
        return false;
    }
}

// Datagram means buf and from are filled; the other three values leave them undefined for the
// caller.
enum class WaitResult { Datagram, Timeout, PollError, ReceiveError };

// Waits until flow.deadline for one datagram.
WaitResult wait_datagram(StunFlow& flow, std::vector<unsigned char>& buf, sockaddr_in& from) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            flow.deadline - std::chrono::steady_clock::now());
        // A deadline already past gives 0, so poll returns at once and the result is Timeout
        // unless data is already waiting; the upper bound keeps the value within poll's int
        // argument.
        const auto timeout = std::clamp<std::int64_t>(left.count(), 0, 1 << 30);
        pollfd p{flow.sock.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(timeout));
        if (r < 0) {
            // An interrupted poll loops and recomputes the time left, so the deadline stays fixed.
            if (errno == EINTR) continue;
            return WaitResult::PollError;
        }
        if (r == 0) return WaitResult::Timeout;
        // The buffer is grown to the limit before each receive and shrunk to the received length
        // afterwards, so a reused vector holds only the last datagram.
        buf.resize(kDatagramLimit);
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(flow.sock.get(), buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // EAGAIN after a readable poll goes back to polling instead of counting as a receive
            // error.
            if (errno == EINTR || errno == EAGAIN) continue;
            return WaitResult::ReceiveError;
        }
        buf.resize(static_cast<std::size_t>(n));
        return WaitResult::Datagram;
    }
}

// Deleter so the getifaddrs list is freed on every return path of local_ipv4.
struct IfaddrsFree {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

}  // namespace

// Returns -1 when the configuration cannot be read or written or val_changed fails, 1 when the
// stored address changed, and 0 otherwise, also when nothing changed. The working copy is updated
// before the comparison, so it holds the new result even when the later write fails.
int set_stun_value(const stun::Address& mapped, stun_conf_record& working, int nat) {
    stun_conf_record fresh;
    if (get_stun_conf(&fresh) != 0) {
        CPE_LOG(kLog, 1, "Get STUN info failed\n");
        return -1;
    }
    // The comparison with the stored configuration is by text, so the address must be formatted
    // exactly as address_text formats it.
    const std::string address = cwmp::connreq::address_text(mapped.ip, mapped.port);
    working.udp_conn_req_address = address;
    working.nat_detected = nat;

    std::vector<std::string> names;
    // The stored value is read fresh, not taken from `working`, so a change is measured against
    // what is really on record.
    const bool address_changed = fresh.udp_conn_req_address != address;
    if (address_changed) {
        CPE_LOG(kLog, 4, "Connection requst ip/port value changed!\n");
        names.emplace_back(kAddressParam);
    }
    if (fresh.nat_detected != nat) {
        CPE_LOG(kLog, 4, "Nat detected value changed!\n");
        names.emplace_back(kNatParam);
    }
    if (names.empty()) return 0;

    // Only the two result lines change: settings that others wrote since
    // the thread started (the ACS through the data model) stay.
    fresh.udp_conn_req_address = address;
    fresh.nat_detected = nat;
    if (set_stun_conf(&fresh) != 0) return -1;

    // val_changed runs under tree_lock. A result of 2 also posts SEM_INFORM so an Inform goes out;
    // -1 is a failure; any other value just goes on.
    int r = 0;
    {
        cwmp::MutexLock tree(tree_lock);
        r = val_changed(names);
    }
    if (r == 2) {
        CPE_LOG(kLog, 4, "call value change!\n");
        SEM_INFORM.post();
    } else if (r == -1) {
        CPE_LOG(kLog, 1, "call val_changed() failed.\n");
        return -1;
    }
    return address_changed ? 1 : 0;
}

// Returns as soon as the thread is started; configuration problems found later only end that
// thread and cannot reach this return value.
int init_stun() {
    try {
        // The thread runs stun_start once and then calls run_step until the step is End. An
        // exception inside it ends the client with the same log line as a normal end.
        std::thread([] {
            try {
                StunFlow flow;
                if (!cwmp::connreq::stun_start(flow)) return;
                while (flow.step != StunStep::End) cwmp::connreq::run_step(flow);
                CPE_LOG(kLog, 1, "STUN client ended.\n");
            } catch (const std::exception&) {
                CPE_LOG(kLog, 1, "STUN client ended.\n");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread reports a failed thread creation as std::system_error, and its error code
        // picks the log text.
        if (e.code() == std::errc::resource_unavailable_try_again) {
            CPE_LOG(kLog, 1, "pthread_create(p_stun) failed, show cause: ? too much thread numbers.\n");
        } else if (e.code() == std::errc::invalid_argument) {
            CPE_LOG(kLog, 1, "pthread_create(p_stun) failed, show cause: ? thread id illegality.\n");
        } else {
            CPE_LOG(kLog, 1, "pthread_create(p_stun) failed, show cause: ? unknown.\n");
        }
        return -1;
    }
    CPE_LOG(kLog, 4, "Init stun client successful\n");
    return 0;
}

namespace cwmp::connreq {

const char* step_name(StunStep s) {
    switch (s) {
    case StunStep::Send: return "Send";
    case StunStep::Wait: return "Wait";
    case StunStep::KeepAlive: return "KeepAlive";
    case StunStep::Backoff: return "Backoff";
    case StunStep::End: return "End";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::optional<std::uint32_t> local_ipv4() {
    // A set, non-empty CPE_STUN_LOCAL_ADDRESS replaces the interface search. When it does not
    // parse as IPv4, the result is nullopt and the interfaces are not tried.
    if (const char* env = std::getenv("CPE_STUN_LOCAL_ADDRESS"); env != nullptr && *env != '\0') {
        in_addr a{};
        if (::inet_pton(AF_INET, env, &a) != 1) return std::nullopt;
        return ntohl(a.s_addr);
    }
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    // The first IPv4 interface in getifaddrs order that is up and not loopback wins. The address
    // is returned in host byte order.
    for (const ifaddrs* i = raw; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        sockaddr_in sin{};
        std::memcpy(&sin, i->ifa_addr, sizeof sin);
        return ntohl(sin.sin_addr.s_addr);
    }
    return std::nullopt;
}

int stun_local_port() { return g_local_port.load(); }

// Returns false without touching the socket when STUN is disabled or any setting is unusable. On
// success the flow is bound, knows its server and starts at Send.
bool stun_start(StunFlow& flow) {
    if (get_stun_conf(&flow.conf) != 0) {
        CPE_LOG(kLog, 1, "Get STUN info failed\n");
        return false;
    }
    if (flow.conf.stun_enable != 1) {
        CPE_LOG(kLog, 4, "STUN is disabled\n");
        return false;
    }
    agent_conf_record agent{};
    if (get_agent_conf(&agent) != 0) {
        CPE_LOG(kLog, 1, "Get Agent info failed\n");
        return false;
    }
    // The ACS URL must parse even when a STUN server is configured, because a parse failure stops
    // the client before the host fallback is reached.
    const auto url = session::parse_acs_url(text::view(agent.acs_url));
    if (!url) {
        CPE_LOG(kLog, 1, "Get file server ip and name unsuccessfully\n");
        return false;
    }

    // No server named: the ACS host, at the STUN port all the same (an
    // ACS's HTTP port has no STUN server behind it).
    std::string host = flow.conf.stun_server_address;
    const int port = flow.conf.stun_server_port;
    if (host.empty()) host = url->host;
    const auto ip = session::resolve_ipv4(host);
    in_addr server_ip{};
    // The server must resolve to IPv4 text that inet_pton accepts, and the port must be within 1
    // to 65535.
    if (!ip || port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip->c_str(), &server_ip) != 1) {
        CPE_LOG(kLog, 1, "get host error\n");
        return false;
    }
    flow.server.sin_family = AF_INET;
    flow.server.sin_addr = server_ip;
    flow.server.sin_port = htons(static_cast<std::uint16_t>(port));

    const auto local = local_ipv4();
    if (!local) {
        CPE_LOG(kLog, 1, "No network interface address for STUN\n");
        return false;
    }
    flow.sock = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!flow.sock) {
        CPE_LOG(kLog, 1, "Set socket error!\n");
        return false;
    }
    const int on = 1;
    if (::setsockopt(flow.sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        CPE_LOG(kLog, 1, "set port reuse fail!\n");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(*local);
    // Only the low 16 bits of the configured port are used; 0 lets the kernel choose.
    addr.sin_port = htons(static_cast<std::uint16_t>(flow.conf.local_port & 0xFFFF));
    // A failed bind is retried every 3 seconds with no limit, so stun_start does not return until
    // the address can be bound.
    while (::bind(flow.sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        CPE_LOG(kLog, 1, "Bind STUN socket error!\n");
        sys::sleep_seconds(3);
    }
    CPE_LOG(kLog, 4, "Bind STUN socket success!\n");
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(flow.sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        CPE_LOG(kLog, 1, "Set socket error!\n");
        return false;
    }
    // getsockname gives the address actually bound. flow.local is what a mapped address is
    // compared with when deciding whether there is a NAT.
    flow.local = stun::Address{ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port)};
    g_local_port = flow.local.port;
    // Port 0 in stun.conf lets the kernel choose; this line tells which.
    CPE_LOG(kLog, 4, "STUN socket bound to %s, server %s\n",
            address_text(flow.local.ip, flow.local.port).c_str(),
            address_text(ntohl(flow.server.sin_addr.s_addr), ntohs(flow.server.sin_port)).c_str());

    flow.unanswered = 0;
    // Values below one second become one, as everywhere a configured wait is read.
    flow.retry_wait = seconds_at_least_one(flow.conf.retry_wait);
    flow.step = StunStep::Send;
    return true;
}

StunStep stun_send(StunFlow& flow) {
    // A fresh random transaction ID goes with each request, including retransmissions.
    // handle_stun_response accepts only answers that carry the ID in last_id, so answers to
    // earlier requests are refused.
    stun::TransactionId id{};
    if (!random_bytes(id)) {
        CPE_LOG(kLog, 1, "No random transaction ID\n");
        return StunStep::End;
    }
    // flow.flags decide what the request carries; handle_stun_response sets message_integrity and
    // binding_change in them.
    const auto msg = stun::build_binding_request(id, flow.flags, flow.conf.stun_username, flow.conf.stun_password);
    flow.last_id = id;
    flow.retransmit = false;
    flow.sent_at = std::chrono::steady_clock::now();
    flow.deadline = deadline_after(seconds_at_least_one(flow.conf.response_wait));
    const ssize_t n = ::sendto(flow.sock.get(), msg.data(), msg.size(), 0,
                               reinterpret_cast<const sockaddr*>(&flow.server), sizeof flow.server);
    if (n < 0) {
        const int err = errno;
        CPE_LOG(kLog, 1, "send bing req msg error!\n");
        // After a transient error the flow still moves to Wait. The request then times out as an
        // unanswered one, and max_unanswered still bounds the attempts.
        if (!transient_send_error(err)) return StunStep::End;
    }
    return StunStep::Wait;
}

// One datagram of a wait, or why there is none: a timeout (nullopt with
// *timed_out), or a socket error, logged, with the step it leads to (after a
// failed poll `after_poll_error`, after a failed receive the end).
std::optional<StunStep> next_datagram(StunFlow& flow, std::vector<unsigned char>& buf, sockaddr_in& from,
                                      StunStep after_poll_error, bool& timed_out) {
    // Only Timeout sets timed_out; a received datagram gives nullopt with timed_out false, so the
    // caller goes on to handle it.
    timed_out = false;
    switch (wait_datagram(flow, buf, from)) {
    case WaitResult::PollError:
        CPE_LOG(kLog, 1, "Select error!\n");
        return after_poll_error;
    case WaitResult::ReceiveError:
        CPE_LOG(kLog, 1, "receive message error!\n");
        return StunStep::End;
    case WaitResult::Timeout:
        // A timeout flushes the refusals that were held back while logging was muted.
        flow.refusals.flush();
        timed_out = true;
        return std::nullopt;
    case WaitResult::Datagram: break;
    }
    return std::nullopt;
}

// Example with max_unanswered 3: unanswered counts 0, 1, 2, 3 over four timed-out requests, and
// the fifth timeout goes to Backoff. After Backoff the count starts at 1, so three more timeouts
// lead to Backoff again.
StunStep stun_wait(StunFlow& flow) {
    std::vector<unsigned char> buf;
    sockaddr_in from{};
    for (;;) {
        bool timed_out = false;
        // A failed poll leads back to Send; a failed receive ends the client.
        if (const auto failed = next_datagram(flow, buf, from, StunStep::Send, timed_out)) return *failed;
        if (timed_out) {
            // The server asked for the request again, so it is resent at once without counting as
            // unanswered.
            if (flow.retransmit) {  // the server answered: not an unanswered request
                flow.unanswered = 0;
                return StunStep::Send;
            }
            CPE_LOG(kLog, 4, "No response from STUN Server!\n");
            if (flow.unanswered >= flow.conf.max_unanswered) return StunStep::Backoff;
            ++flow.unanswered;
            return StunStep::Send;
        }
        switch (receive_datagram(flow, buf, from, true)) {
        case DatagramOutcome::Accepted:
            flow.unanswered = 0;
            flow.retransmit = false;
            // The keep-alive deadline replaces the response deadline, so KeepAlive polls until the
            // keep-alive period has passed since this answer.
            flow.deadline = deadline_after(seconds_at_least_one(flow.conf.keep_alive_period));
            return StunStep::KeepAlive;
        case DatagramOutcome::Retransmit:
            // The wait goes on to its deadline and does not send at once. Later datagrams can
            // still bring an Accepted answer within it.
            flow.retransmit = true;  // sent when this wait ends
            break;
        default:
            // Nothing else is an answer: it neither shortens the wait nor
            // changes the count of unanswered requests.
            break;
        }
    }
}

// Here a failed poll ends the client, unlike in Wait; when the period runs out a new binding
// request refreshes the mapping.
StunStep stun_keep_alive(StunFlow& flow) {
    std::vector<unsigned char> buf;
    sockaddr_in from{};
    for (;;) {
        bool timed_out = false;
        if (const auto failed = next_datagram(flow, buf, from, StunStep::End, timed_out)) return *failed;
        if (timed_out) {
            CPE_LOG(kLog, 4, "Time out need send request for keep alive.\n");
            return StunStep::Send;
        }
        // Only the last request's ID is accepted, so Retransmit here means the server answered
        // that request again and asked for a new one. An example is a mapped address that changed.
        if (receive_datagram(flow, buf, from, false) == DatagramOutcome::Retransmit) {
            flow.unanswered = 0;
            // Not before the response wait of the last request is over.
            const auto earliest = flow.sent_at + sys::real_duration(std::chrono::milliseconds(
                                                     seconds_at_least_one(flow.conf.response_wait) * 1000));
            // Example with response_wait 5: an answer 2 seconds after sending waits 3 more seconds
            // in Wait with retransmit set, and that timeout sends with the count reset.
            if (std::chrono::steady_clock::now() >= earliest) return StunStep::Send;
            flow.deadline = earliest;
            flow.retransmit = true;
            return StunStep::Wait;
        }
        // Anything else keeps the rest of the keep-alive period.
    }
}

// Blocks the thread for the whole retry wait, so datagrams that arrive meanwhile stay unread until
// the next Wait. Example: retry_wait 10 sleeps 10, then 20, then 40 on later backoffs.
StunStep stun_backoff(StunFlow& flow) {
    raise_stun_error_event();
    CPE_LOG(kLog, 4, "wait to retry send message!\n");
    sys::sleep_seconds(flow.retry_wait);
    // Doubling stops at the largest 32-bit signed value.
    flow.retry_wait = std::min<std::int64_t>(flow.retry_wait * 2, 0x7FFFFFFF);
    // Starting at 1 means that after a backoff one timeout fewer leads to the next one than at the
    // start.
    flow.unanswered = 1;
    return StunStep::Send;
}

// Performs exactly one step and stores its result; the transition is logged only when the step
// changes.
void run_step(StunFlow& flow) {
    const StunStep from = flow.step;
    StunStep next = StunStep::End;
    switch (from) {
    case StunStep::Send: next = stun_send(flow); break;
    case StunStep::Wait: next = stun_wait(flow); break;
    case StunStep::KeepAlive: next = stun_keep_alive(flow); break;
    case StunStep::Backoff: next = stun_backoff(flow); break;
    case StunStep::End: return;
    }
    if (next != from) CPE_LOG(kLog, 4, "STUN step %s -> %s\n", step_name(from), step_name(next));
    flow.step = next;
}

DatagramOutcome receive_datagram(StunFlow& flow, std::span<const unsigned char> data, const sockaddr_in& from,
                                 bool in_wait) {
    // flow.refusals.begin tells whether this datagram's log lines are written. The lines written
    // inside handle_datagram are muted along with the ones here.
    const std::int64_t now = sys::now();
    const bool loud = flow.refusals.begin(now);
    DatagramOutcome out;
    {
        const ScopedLogMute mute(!loud);
        out = handle_datagram(flow, data, from);
        switch (out) {
        case DatagramOutcome::Ignored:
            break;
        case DatagramOutcome::ConnectionRequest:
            CPE_LOG(kLog, 4, "Parse connection request success!\n");
            break;
        case DatagramOutcome::ParseError:
            CPE_LOG(kLog, 1, "Parse msg error!\n");
            break;
        case DatagramOutcome::Accepted:
            if (in_wait)
                CPE_LOG(kLog, 4, "handler stun response return 0!\n");
            else
                CPE_LOG(kLog, 4, "Handle stun message return 0!\n");
            break;
        case DatagramOutcome::Retransmit:
            if (in_wait)
                CPE_LOG(kLog, 4, "handler stun response return 1, and need retransmit!\n");
            else
                CPE_LOG(kLog, 4, "Need retransmit!\n");
            break;
        case DatagramOutcome::Failed:
            CPE_LOG(kLog, 1, "Handle stun message fail!\n");
            break;
        }
    }
    // Only Ignored, ParseError and Failed count as refusals; answers and connection requests never
    // do.
    if (out == DatagramOutcome::Ignored || out == DatagramOutcome::ParseError || out == DatagramOutcome::Failed)
        flow.refusals.refused(now, loud);
    return out;
}

DatagramOutcome handle_datagram(StunFlow& flow, std::span<const unsigned char> data, const sockaddr_in& from) {
    // A datagram that begins with a letter is a UDP connection request, from
    // wherever it comes; its signature decides.
    if (!data.empty() && ((data[0] >= 'A' && data[0] <= 'Z') || (data[0] >= 'a' && data[0] <= 'z'))) {
        // The signature check does not depend on the sender, so a connection request is handled
        // from any address, even while a STUN answer is awaited.
        if (check_udp_request(data) == 0) {
            CPE_LOG(kLog, 4, "process udp connection request success!\n");
            return DatagramOutcome::ConnectionRequest;
        }
        CPE_LOG(kLog, 1, "process udp connection request fail!\n");
        return DatagramOutcome::ParseError;
    }
    // STUN answers come from the server, or they are not answers.
    if (!same_endpoint(from, flow.server)) {
        CPE_LOG(kLog, 1, "STUN message from %s ignored: not the STUN server\n",
                address_text(ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)).c_str());
        return DatagramOutcome::Ignored;
    }
    const auto response = stun::parse_stun_message(data);
    if (!response) return DatagramOutcome::ParseError;
    // handle_stun_response returns 0 for a usable answer, 1 for a request to send again, and
    // anything else for a rejection.
    switch (handle_stun_response(flow, *response, data)) {
    case 0: return DatagramOutcome::Accepted;
    case 1: return DatagramOutcome::Retransmit;
    default: return DatagramOutcome::Failed;
    }
}

int handle_stun_response(StunFlow& flow, const stun::Response& r, std::span<const unsigned char> raw) {
    // No request sent yet, or an ID other than the last request's, rejects the message. Answers to
    // requests sent before the last are refused.
    if (!flow.last_id || r.id != *flow.last_id) {
        CPE_LOG(kLog, 1, "id is fail!\n");
        return -1;
    }
    if (r.type == stun::kBindingResponse) {
        if (flow.flags.message_integrity) {
            if (!r.hmac || raw.size() < stun::kHeaderSize + stun::kIntegritySize) {
                CPE_LOG(kLog, 1, "doesn't have msg integrity!\n");
                return -1;
            }
            stun_conf_record fresh;
            // The password is read fresh from the configuration, so a password changed since start
            // is used for the check.
            if (get_stun_conf(&fresh) != 0) return -1;
            // A password whose length is not a multiple of 4 is refused before any HMAC is
            // computed.
            if (fresh.stun_password.size() % 4 != 0) {
                CPE_LOG(kLog, 1, "Password is not the moudle 4\n");
                return -1;
            }
            // The HMAC covers the raw message without its trailing integrity bytes and is compared
            // with equal_secret.
            const stun::Hmac expected =
                stun::message_hmac(raw.first(raw.size() - stun::kIntegritySize), fresh.stun_password);
            const std::string_view a(reinterpret_cast<const char*>(expected.data()), expected.size());
            const std::string_view b(reinterpret_cast<const char*>(r.hmac->data()), r.hmac->size());
            if (!equal_secret(a, b)) {
                CPE_LOG(kLog, 1, "check HMAC-SHA1 from binding response fail!\n");
                return -1;
            }
            CPE_LOG(kLog, 4, "MessageIntegrity is SUCCESS!\n");
        }
        if (!r.mapped) {
            CPE_LOG(kLog, 1, "Binding response without MAPPED-ADDRESS\n");
            return -1;
        }
        // A mapped address equal to the bound one means no NAT, so the flag is stored as 0 and the
        // answer is accepted; a failed store does not change that.
        if (*r.mapped == flow.local) {
            CPE_LOG(kLog, 4, "no mapping ip/port exist!\n");
            (void)set_stun_value(*r.mapped, flow.conf, 0);
            return 0;
        }
        CPE_LOG(kLog, 4, "mapping exist!\n");
        // Only a changed address turns the answer into a retransmission with binding_change set.
        // flow.flags carry that flag into the next request.
        if (set_stun_value(*r.mapped, flow.conf, 1) == 1) {
            flow.flags.binding_change = true;
            return 1;
        }
        return 0;
    }
    // Binding Error Response.
    if (r.error_class == 4) {
        if (r.error_number == 1 || r.error_number == 32) {
            flow.flags.message_integrity = true;  // 401, 432: the server wants integrity
            return 1;
        }
        if (r.error_number == 20) return 1;  // 420
        return -1;
    }
    // A server error class waits 5 seconds on this thread before asking for a retransmission.
    if (r.error_class == 5) {
        sys::sleep_seconds(5);
        return 1;
    }
    // Any other class is also answered with a retransmission.
    return 1;
}

void raise_stun_error_event() {
    char oui[256] = {};
    int r = -1;
    {
        cwmp::MutexLock tree(tree_lock);
        // The OUI comes from the device function under tree_lock into a fixed buffer. The buffer
        // is then terminated at its last byte so that a string is read whatever was written.
        r = call_dev_func(oui_dev_func, 0, oui, nullptr);
    }
    if (r != 0) {
        CPE_LOG(kLog, 1, "Invoke dev_func failed.\n");
    } else {
        oui[sizeof oui - 1] = '\0';
        // Up to six characters of the OUI form the event code, for example "X " followed by those
        // characters and " StunError".
        const std::string code = "X " + std::string(text::view(oui).substr(0, 6)) + " StunError";
        if (add_event(code.c_str(), "") == 0) {
            CPE_LOG(kLog, 4, "Add \"%s\" node in event_list success!\n", code.c_str());
        } else {
            CPE_LOG(kLog, 1, "Add \"%s\" node in event_list failed!\n", code.c_str());
        }
    }
    // SEM_INFORM is posted even when the OUI or the event could not be had, so an Inform session
    // is still started.
    SEM_INFORM.post();
}

}  // namespace cwmp::connreq
