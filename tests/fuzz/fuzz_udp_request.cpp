// UDP connection requests as the STUN client hands them over, validated with
// fixed credentials and a fresh replay state per input. When the input's
// signature is the single letter "X", the harness puts the right HMAC in its
// place, so that the accepting path is fuzzed as well. Checks beyond the
// sanitizers: a refusal leaves the replay state alone; an acceptance moves
// it to the request's timestamp and message ID, which lies within the window
// of the agent's clock (a fixed one here, set and near the corpus's times).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/sha1.h"
#include "base/sys.h"
#include "connreq/udp.h"
#include "runtime/logger.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}

cwmp::sys::FakeClock g_clock{1700000100};

std::optional<cwmp::connreq::Credentials> credentials() {
    return cwmp::connreq::Credentials{"udp-user", "udp-password"};
}

void run(const std::string& datagram, const std::string& last_ts, std::optional<std::uint32_t> last_id) {
    std::string ts = last_ts;
    std::optional<std::uint32_t> id = last_id;
    cwmp::sys::set_clock(&g_clock);
    const int r = cwmp::connreq::validate_udp_request(datagram, &credentials, {ts, id});
    check(r == 0 || r == -1);
    if (r != 0) {
        check(ts == last_ts && id == last_id);
        return;
    }
    std::string line, uri;
    udp_conn_req_fields f;
    check(get_http_header(datagram, line) == 0 && check_http_header(line, uri) == 0 && paser_oui_path(uri, f) == 0);
    check(ts == f.ts && ts > last_ts && id == cwmp::connreq::parse_message_id(f.id) && id != last_id);
    check(f.un == "udp-user");
    check(ts.size() <= 12 && std::stoll(ts) >= g_clock.now() - cwmp::connreq::kTimestampWindow &&
          std::stoll(ts) <= g_clock.now() + cwmp::connreq::kTimestampWindow);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    def_level = 0;
    std::string datagram(reinterpret_cast<const char*>(data), size);
    run(datagram, "", std::nullopt);

    // The same request, signed.
    std::string line, uri;
    udp_conn_req_fields f;
    if (get_http_header(datagram, line) == 0 && check_http_header(line, uri) == 0 && paser_oui_path(uri, f) == 0 &&
        f.sig == "X") {
        const auto at = datagram.find("&sig=X");
        if (at == std::string::npos) return 0;
        const std::string sig = cwmp::crypto::to_hex(
            cwmp::crypto::hmac_sha1("udp-password", f.ts + f.id + f.un + f.cn), (size & 1) != 0);
        datagram.replace(at + 5, 1, sig);
        run(datagram, "", std::nullopt);
        run(datagram, "1", 7);
    }
    return 0;
}
