// stun.conf: the STUN settings and results, 14 lines in the configuration
// directory. It holds the STUN password, so it is replaced atomically and
// readable by the agent's user only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct stun_conf_record {
    std::string udp_conn_req_address;  // 1: "a.b.c.d:port" (up to 255 characters)
    int notification_limit = 10;       // 2: not interpreted by the agent
    int stun_enable = 1;               // 3: the client runs only when 1
    std::string stun_server_address;   // 4: host name or dotted address (up to 257); empty: the ACS host
    int stun_server_port = 3478;       // 5: used with a non-empty line 4
    std::string stun_username;         // 6: USERNAME (up to 255)
    std::string stun_password;         // 7: MESSAGE-INTEGRITY key (up to 255)
    int max_keep_alive_period = 10;    // 8: not interpreted by the agent
    int keep_alive_period = 10;        // 9: seconds from an accepted response to the next request
    int nat_detected = 0;              // 10: 0 or 1
    int max_unanswered = 3;            // 11: unanswered requests tolerated
    int response_wait = 2;             // 12: seconds to wait for the answer to one request
    int retry_wait = 30;               // 13: first pause after a STUN error event (doubles)
    int local_port = 50001;            // 14: the client's UDP port (0: the kernel chooses)

    bool operator==(const stun_conf_record&) const = default;
};

// Writes stun.conf with the defaults when it does not exist, and makes an
// existing one readable by the owner only. 0 or -1.
[[nodiscard]] int init_stun_conf();
// Reads stun.conf (at most 4096 bytes, exactly 14 lines). 0 or -1.
[[nodiscard]] int get_stun_conf(stun_conf_record* conf);
// Replaces stun.conf with the record. 0 or -1.
[[nodiscard]] int set_stun_conf(const stun_conf_record* conf);

namespace cwmp::connreq {

// The 14 lines of a record.
std::string format_stun_conf(const stun_conf_record& conf);
// A record from file text; nullopt unless the text is exactly 14 lines
// ended by line feeds. Texts longer than their field are cut.
std::optional<stun_conf_record> parse_stun_conf(std::string_view text);

}  // namespace cwmp::connreq
