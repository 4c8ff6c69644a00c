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

}  // namespace cwmp::connreq
