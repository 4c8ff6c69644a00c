// Where the session's connection goes: the ACS URL split into its parts and
// the host resolved, at every session start.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

// Guards where the requests go: written by main when a session starts
// (load_acs_connection) and by any thread that parses a URL
// (dev_get_acs_ip_path), read by the handler thread for the request line and
// its Host header. A leaf: nothing is taken under it.
extern cwmp::Mutex host_lock;

// Connection state of the current session, set at session start by the
// session cycle (main thread, in start_comm).
extern std::string acs_ip GUARDED_BY(host_lock);    // resolved ACS address, IPv4 dotted or IPv6 text
extern std::string acs_path GUARDED_BY(host_lock);  // request path, at least "/"
// Main thread only (start_comm reads them to connect).
extern std::string http_port;    // port text from the URL or its default
extern int conn_mode_flag;       // 0 "http://", 1 "https://", -1 no scheme
extern int no_port_flag;         // 1 when the URL gave no port

// Host header text ("host:port") of the last URL parsed, and which form the
// Host header and cookies use: 1 the host-name form, 0 the IP form (the ACS
// hosts listed in CPE_ACS_HOSTS_BY_IP). Written together under host_lock;
// solve_Tembrix is also atomic, for the cookie line's unlocked read.
extern std::string acshost_buf GUARDED_BY(host_lock);
extern std::atomic<int> solve_Tembrix;

// Splits url into host, port text and path, and resolves the host (its
// first IPv4 address, or its first IPv6 one when it has no IPv4 address).
// The scheme is recognised only at the start ("http://" flag 0, "https://"
// flag 1, none -1; case-insensitive). Without a port the port text is "80"
// for http and "443" otherwise, and no_port is 1. name_out receives the host
// name when want_name. Also sets acshost_buf and solve_Tembrix. An IPv6
// literal is written in brackets ("http://[2001:db8::1]:7547/acs");
// authorities with more than one ":" outside brackets are refused. 0 or -1.
[[nodiscard]] int dev_get_acs_ip_path(std::string_view url, std::string& name_out, std::string& ip,
                                      std::string& port, std::string& path, int& mode_flag,
                                      bool want_name, int& no_port) EXCLUDES(host_lock);

namespace cwmp::session {

// The parts of an ACS URL, before name resolution.
struct AcsUrl {
    int mode_flag = -1;   // 0 http, 1 https, -1 none
    std::string host;
    std::string port;     // given or default
    bool no_port = false;
    std::string path;     // at least "/"
    bool has_path = false;  // the URL had a "/" after the authority
    std::string host_header;  // authority, with ":80" added when it has no port
    bool ipv6_literal = false;  // the host was a bracketed IPv6 address (host: without brackets)
};

// Pure parsing of dev_get_acs_ip_path (no resolution, no globals); nullopt
// for an empty URL, an empty host, an authority with more than one ":"
// outside brackets, or brackets that do not hold an IPv6 address.
std::optional<AcsUrl> parse_acs_url(std::string_view url);

// First IPv4 address of host in dotted form, or nullopt; then `reason`, when
// given, receives the resolver's reason ("Name or service not known", ...).
std::optional<std::string> resolve_ipv4(const std::string& host, std::string* reason = nullptr);
// First IPv4 address of host, or when it has none its first IPv6 address,
// as numeric text; nullopt when it resolves to neither (`reason` as above).
std::optional<std::string> resolve_address(const std::string& host, std::string* reason = nullptr);

// Parses url into acs_ip, http_port, acs_path, conn_mode_flag and
// no_port_flag (the URL step of the session start, main thread); 0 or -1.
[[nodiscard]] int load_acs_connection(std::string_view url) EXCLUDES(host_lock);

// The value of the Host header: acshost_buf when solve_Tembrix is 1, acs_ip
// otherwise (an IPv6 address in brackets).
std::string host_header_text() EXCLUDES(host_lock);

// acshost_buf, read under its lock.
std::string acs_authority() EXCLUDES(host_lock);

// acs_path, read under its lock.
std::string acs_request_path() EXCLUDES(host_lock);

// acs_ip, read under its lock.
std::string acs_address() EXCLUDES(host_lock);

// True when host is one of the ACS hosts that want the IP forms (the
// comma-separated host names of the environment variable
// CPE_ACS_HOSTS_BY_IP; empty or unset: none).
bool host_wants_ip_forms(std::string_view host);

}  // namespace cwmp::session
