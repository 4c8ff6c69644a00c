/*
 * Checks UDP connection requests. The datagram's first line must be a GET whose URI carries five
 * query fields in a fixed order. The timestamp must be near the clock once the clock is set, and
 * greater as text than the last accepted one. The message ID must differ from the last accepted
 * one, the user name must match, and the signature must verify. An accepted request moves the
 * replay state (time_stamp, last_message_id), queues "6 CONNECTION REQUEST" and wakes the
 * informer. check_udp_request binds that state to the globals, loads it from udp_replay_path once,
 * and saves it after each acceptance.
 */
#include "connreq/udp.h"

#include <limits>

#include "base/file.h"
#include "base/sha1.h"
#include "base/sys.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"

// Empty means no request was accepted yet. Any non-empty timestamp compares greater than it.
std::string time_stamp;
std::optional<std::uint32_t> last_message_id;

namespace {

// Set after the first load, so the replay file is read only once until forget_replay_state resets
// this.
bool g_replay_loaded = false;  // STUN client thread, as the state

constexpr cwmp::LogSite kLog{13, "udp.c"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char upper_hex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

int get_http_header(std::string_view datagram, std::string& line) {
    // With no CR or LF, find_first_of gives npos and the whole datagram becomes the line.
    line.assign(datagram.substr(0, datagram.find_first_of("\r\n")));
    if (line.empty()) {
        CPE_LOG(kLog, 1, "get http packet first line fail!\n");
        return -1;
    }
    return 0;
}

int check_http_header(std::string_view line, std::string& uri) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t m0 = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // The method must be exactly the token "GET". Leading blanks are skipped, so " GET /x" passes
    // and "GETX /x" does not.
    if (line.substr(m0, i - m0) != "GET") {
        CPE_LOG(kLog, 1, "NOT GET request.\n");
        return -1;
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t u0 = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // A request line that ends right after the method has no URI.
    if (i == u0) return -1;
    uri.assign(line.substr(u0, i - u0));
    return 0;
}

int paser_oui_path(std::string_view uri, udp_conn_req_fields& f) {
    static constexpr std::string_view kMarkers[] = {"?ts=", "&id=", "&un=", "&cn=", "&sig="};
    std::size_t starts[5];
    std::size_t ends[5];
    std::size_t pos = 0;
    // Each marker is looked for after the start of the previous value, so the five must appear in
    // this order. A value runs up to the next marker. For example,
    // "/?ts=1&x&id=2&un=u&cn=c&sig=AB" gives ts "1&x" and sig "AB".
    for (std::size_t k = 0; k < 5; ++k) {
        const std::size_t at = uri.find(kMarkers[k], pos);
        if (at == std::string_view::npos) {
            CPE_LOG(kLog, 1, "Paser path fail!\n");
            return -1;
        }
        if (k > 0) ends[k - 1] = at;
        starts[k] = at + kMarkers[k].size();
        pos = starts[k];
    }
    // The signature runs to the end of the URI, including anything after it.
    ends[4] = uri.size();
    f.ts.assign(uri.substr(starts[0], ends[0] - starts[0]));
    f.id.assign(uri.substr(starts[1], ends[1] - starts[1]));
    f.un.assign(uri.substr(starts[2], ends[2] - starts[2]));
    f.cn.assign(uri.substr(starts[3], ends[3] - starts[3]));
    f.sig.assign(uri.substr(starts[4], ends[4] - starts[4]));
    return 0;
}

int check_sig_digest(const udp_conn_req_fields& f, std::string_view password) {
    std::string signed_text;
    signed_text.reserve(f.ts.size() + f.id.size() + f.un.size() + f.cn.size());
    // The four values are joined with no separators, in the order ts, id, un, cn, to form the
    // signed text.
    signed_text.append(f.ts).append(f.id).append(f.un).append(f.cn);
    const std::string expected =
        cwmp::crypto::to_hex(cwmp::crypto::hmac_sha1(password, signed_text), /*upper=*/true);
    // The same HMAC value in either case of its letters.
    std::string given(f.sig);
    // The hexadecimal HMAC-SHA1 is 40 characters long. A wrong length, or any non-hex character,
    // is refused before the constant-time comparison.
    bool well_formed = given.size() == expected.size();
    for (char& c : given) {
        well_formed = well_formed && is_hex(c);
        c = upper_hex(c);
    }
    if (!well_formed || !cwmp::connreq::equal_secret(given, expected)) {
        CPE_LOG(kLog, 1, "UDP CON REQ HMAC SHA1 authenticate failed!\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "UDP CON REQ HMAC SHA1 authenticate success!\n");
    return 0;
}

int check_udp_request(std::span<const unsigned char> datagram) {
    // The ReplayState holds references to the globals, so a successful validation updates them
    // directly.
    cwmp::connreq::ReplayState state{time_stamp, last_message_id};
    // With no replay path configured, the state lives only in memory and starts empty at each run.
    if (!g_replay_loaded && !udp_replay_path.empty()) {
        cwmp::connreq::load_replay_state(udp_replay_path, state);
        g_replay_loaded = true;
    }
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    const int r = cwmp::connreq::validate_udp_request(text, &cwmp::connreq::agent_conf_credentials, state);
    // A failed save is logged, but the request still counts as accepted.
    if (r == 0 && !udp_replay_path.empty() &&
        !cwmp::connreq::save_replay_state(udp_replay_path, time_stamp, last_message_id))
        CPE_LOG(kLog, 1, "Can't write %s: a restart may accept this request again\n", udp_replay_path.c_str());
    return r;
}

namespace cwmp::connreq {

std::optional<std::uint32_t> parse_message_id(std::string_view id) {
    if (id.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow is checked after each digit, so v stays below 2^32 * 10 and fits in 64 bits.
        // "4294967295" is accepted and "4294967296" gives nullopt.
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

int validate_udp_request(std::string_view datagram, const CredentialSource& credentials, ReplayState state) {
    std::string line;
    if (get_http_header(datagram, line) != 0) return -1;
    std::string uri;
    if (check_http_header(line, uri) != 0) {
        CPE_LOG(kLog, 1, "Paser http fail!\n");
        return -1;
    }
    udp_conn_req_fields f;
    if (paser_oui_path(uri, f) != 0) return -1;

    // Before the clock passes kClockSetAfter, the timestamp is checked only against the stored
    // one.
    if (const std::int64_t now = sys::now(); now > kClockSetAfter) {
        // The clock is set: a timestamp far from it is old (or not one).
        std::int64_t ts = 0;
        // At most 12 digits keeps ts well within int64. Accumulation stops at the first non-digit,
        // and `number` then stays false.
        bool number = !f.ts.empty() && f.ts.size() <= 12;
        for (const char c : f.ts) {
            number = number && c >= '0' && c <= '9';
            if (number) ts = ts * 10 + (c - '0');
        }
        if (!number || ts < now - kTimestampWindow || ts > now + kTimestampWindow) {
            CPE_LOG(kLog, 1, "Timestamp is too far from the clock!\n");
            return -1;
        }
    }
    // Byte-wise text order, as the timestamps are compared.
    if (!(f.ts > state.time_stamp)) {
        CPE_LOG(kLog, 1, "Timestamp is not greater than old Timestamp!\n");
        return -1;
    }
    const auto id = parse_message_id(f.id);
    if (!id) {
        CPE_LOG(kLog, 1, "Message is not conist of digit!\n");
        return -1;
    }
    // Only equality with the last accepted ID is refused. Any other ID, lower or higher, passes
    // this check.
    if (state.last_message_id && *state.last_message_id == *id) {
        CPE_LOG(kLog, 1, "Message ID is equal to the recently recevied Message ID!\n");
        return -1;
    }
    // The credentials are read afresh for each request. An empty CredentialSource, or one that
    // fails, refuses the request without logging.
    const auto creds = credentials ? credentials() : std::nullopt;
    if (!creds) return -1;
    if (!equal_secret(f.un, creds->user)) {
        CPE_LOG(kLog, 1, "check UDP CON REQ name is fail!\n");
        return -1;
    }
    if (check_sig_digest(f, creds->password) != 0) {
        CPE_LOG(kLog, 1, "check HMAC-SHM1 fail!\n");
        return -1;
    }
    // The replay state moves only after every check has passed.
    state.time_stamp = f.ts;
    state.last_message_id = *id;
    if (add_event("6 CONNECTION REQUEST", "") != 0) return -1;
    SEM_INFORM.post();
    return 0;
}

ReplayState& load_replay_state(const std::string& path, ReplayState& state) {
    // The state is cleared first, so a missing, short or malformed file leaves it empty.
    state.time_stamp.clear();
    state.last_message_id.reset();
    // Only the first 256 bytes are read. Both lines must end in '\n', or nothing is taken.
    const auto content = file::read_prefix(path, 256);
    if (!content) return state;
    const std::string_view text(*content);
    const std::size_t first = text.find('\n');
    if (first == std::string_view::npos) return state;
    const std::size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return state;
    state.time_stamp.assign(text.substr(0, first));
    // A second line that is not a valid decimal ID leaves the ID unset, while the timestamp is
    // kept.
    state.last_message_id = parse_message_id(text.substr(first + 1, second - first - 1));
    return state;
}

bool save_replay_state(const std::string& path, const std::string& ts, const std::optional<std::uint32_t>& id) {
    std::string content = ts;
    content += '\n';
    if (id) content += std::to_string(*id);
    content += '\n';
    // The file is replaced as a whole with mode 0600, so a reader sees either the old content or
    // the new.
    return file::write_atomic(path, content, 0600);
}

void forget_replay_state() { g_replay_loaded = false; }

}  // namespace cwmp::connreq
