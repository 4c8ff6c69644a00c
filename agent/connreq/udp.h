// UDP connection requests: a GET request line in one datagram whose query
// carries a timestamp, a message ID, the connection-request user name, a
// client nonce and an HMAC-SHA1 signature. A genuine and fresh one queues
// "6 CONNECTION REQUEST" and posts SEM_INFORM; nothing is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connreq/support.h"

// Replay state, owned by the STUN client thread (the only caller): the
// timestamp and the message ID of the last accepted request (empty and none
// when no request was ever accepted). check_udp_request reads it from
// udp_replay_path at its first call and writes it there at every accepted
// request, so a restart does not open the door to a replay.
extern std::string time_stamp;
extern std::optional<std::uint32_t> last_message_id;

// The query fields of a request, each kept whole.
struct udp_conn_req_fields {
    std::string ts;
    std::string id;
    std::string un;
    std::string cn;
    std::string sig;
};

// Validates one datagram with the agent configuration's credentials. 0 when
// the request was accepted, -1 otherwise (no state changed).
[[nodiscard]] int check_udp_request(std::span<const unsigned char> datagram);

// The first line of the datagram (up to the first CR or LF); 0, or -1 when
// it is empty.
[[nodiscard]] int get_http_header(std::string_view datagram, std::string& line);
// Method "GET" and the Request-URI of a request line; 0 or -1.
[[nodiscard]] int check_http_header(std::string_view line, std::string& uri);
// The fields between "?ts=", "&id=", "&un=", "&cn=" and "&sig=", which must
// all be there in this order; 0 or -1.
[[nodiscard]] int paser_oui_path(std::string_view uri, udp_conn_req_fields& fields);
// sig is the HMAC-SHA1 of ts id un cn keyed with the password, as 40
// hexadecimal digits of either case; 0 or -1.
[[nodiscard]] int check_sig_digest(const udp_conn_req_fields& fields, std::string_view password);

namespace cwmp::connreq {

// The replay state that a validation reads and, on success, moves on.
struct ReplayState {
    std::string& time_stamp;
    std::optional<std::uint32_t>& last_message_id;
};

// check_udp_request with the given credentials and replay state; on success
// the state is updated, the event queued and SEM_INFORM posted.
int validate_udp_request(std::string_view datagram, const CredentialSource& credentials, ReplayState state);

// The message ID as an unsigned 32-bit number: decimal digits only.
std::optional<std::uint32_t> parse_message_id(std::string_view id);

// Timestamps are compared with the agent's clock once the clock is known to
// be set (later than kClockSetAfter, 2020-01-01): one more than kTimestampWindow
// seconds away from it, in either direction, is refused.
inline constexpr std::int64_t kClockSetAfter = 1577836800;
inline constexpr std::int64_t kTimestampWindow = 24 * 3600;

// The replay state file: "<timestamp>\n<message ID>\n" (an empty line for
// no ID). Loading a missing or unreadable file gives the empty state.
ReplayState& load_replay_state(const std::string& path, ReplayState& state);
[[nodiscard]] bool save_replay_state(const std::string& path, const std::string& ts,
                                     const std::optional<std::uint32_t>& id);
// Tests: the next check_udp_request reads the file again.
void forget_replay_state();

}  // namespace cwmp::connreq
