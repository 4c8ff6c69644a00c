// What the connection-request paths (TCP server, STUN client, UDP requests)
// share: the credentials an ACS must prove, the system's secure random
// source, and comparisons that take the same time whatever the input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/logger.h"

namespace cwmp::connreq {

// The connection-request user name and password of the agent configuration.
struct Credentials {
    std::string user;
    std::string password;
};

// Where the credentials come from; nullopt when they cannot be read.
using CredentialSource = std::function<std::optional<Credentials>()>;

// Reads them from agent.conf (get_agent_conf) at every call, so a changed
// configuration applies to the next request.
std::optional<Credentials> agent_conf_credentials();

// Fills out from the kernel's random source (getrandom). False only when
// the kernel refuses, which the callers treat as a failed step.
[[nodiscard]] bool random_bytes(std::span<unsigned char> out);

// a == b, in a time that depends only on the lengths.
bool equal_secret(std::string_view a, std::string_view b);

// Log-safe rendering of a dotted IPv4 address and port: "a.b.c.d:port".
std::string address_text(std::uint32_t ip_host_order, std::uint16_t port);

// Input from outsiders that is refused (junk datagrams, bad requests) is
// logged at a rate limit, so that nobody can flush the log with it: the
// first refusal in a second of the agent's clock is logged in full, the
// others of that second only counted, and the count is logged as one line
// before the next refusal logged in full (or by flush()). One owner thread.
class RefusalLog {
public:
    // `what` names the refused things in the count line ("datagrams").
    RefusalLog(LogSite site, const char* what) : site_(site), what_(what) {}
    // Whether input handled at `now` may be logged in full (then the count
    // of those not logged is written first); handle it under a
    // ScopedLogMute(!loud).
    bool begin(std::int64_t now);
    // Input handled at `now` was refused; `was_loud` as begin(now) said.
    void refused(std::int64_t now, bool was_loud);
    // Logs the count of refusals not logged in full, if there are any.
    void flush();
    std::uint64_t unlogged() const { return unlogged_; }

private:
    LogSite site_;
    const char* what_;
    std::int64_t logged_second_ = -1;
    std::uint64_t unlogged_ = 0;
};

}  // namespace cwmp::connreq
