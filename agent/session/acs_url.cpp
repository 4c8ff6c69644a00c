/*
 * Turns an ACS URL into the connection settings the session uses. parse_acs_url splits the URL
 * with no side effects. dev_get_acs_ip_path logs, updates acshost_buf and solve_Tembrix under
 * host_lock, then resolves the host. load_acs_connection stores the resolved address and path
 * under the same lock, and the accessors copy values out under host_lock so the handler never
 * reads a string while main replaces it.
 */
#include "session/acs_url.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "base/text.h"
#include "runtime/logger.h"

cwmp::Mutex host_lock;
std::string acs_ip;
std::string acs_path;
std::string http_port;
int conn_mode_flag = 0;
int no_port_flag = 0;
std::string acshost_buf;
// Starts at 1, the host-name form, until a parsed URL decides otherwise.
std::atomic<int> solve_Tembrix{1};

namespace {

using cwmp::text::iequals;
using cwmp::text::istarts_with;

constexpr cwmp::LogSite kLog{4, "comm.c"};

}  // namespace

namespace cwmp::session {

bool host_wants_ip_forms(std::string_view host) {
    // The variable is read on each call, so a change takes effect at the next parse. Items are
    // trimmed of spaces and compared case-insensitively: " ACS.example.com ,x" matches host
    // "acs.example.com", and empty items are skipped.
    const char* env = std::getenv("CPE_ACS_HOSTS_BY_IP");
    if (env == nullptr || host.empty()) return false;
    std::string_view list(env);
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty() && iequals(item, host)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<AcsUrl> parse_acs_url(std::string_view url) {
    if (url.empty()) return std::nullopt;
    AcsUrl u;
    std::string_view rest;
    if (istarts_with(url, "http://")) {
        u.mode_flag = 0;
        rest = url.substr(7);
    } else if (istarts_with(url, "https://")) {
        u.mode_flag = 1;
        rest = url.substr(8);
    } else {
        u.mode_flag = -1;
        rest = url;
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    u.has_path = slash != std::string_view::npos;
    u.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    if (authority.starts_with('[')) {
        // An IPv6 literal (RFC 3986): "[address]" or "[address]:port".
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The authority starts with "[", so close is at least 1; "[]" gives an empty host, which
        // is refused next.
        u.host = std::string(authority.substr(1, close - 1));
        in6_addr probe{};
        if (u.host.empty() || ::inet_pton(AF_INET6, u.host.c_str(), &probe) != 1) return std::nullopt;
        u.ipv6_literal = true;
        const std::string_view after = authority.substr(close + 1);
        if (after.empty()) {
            u.no_port = true;
            // Only plain http defaults to 80; mode_flag -1 takes 443, like https.
            u.port = u.mode_flag == 0 ? "80" : "443";
            u.host_header = std::string(authority) + (u.mode_flag == 1 ? ":443" : ":80");
        } else if (after.front() == ':' && after.size() > 1) {
            u.port = std::string(after.substr(1));
            u.host_header = std::string(authority);
        } else {
            return std::nullopt;
        }
        return u;
    }
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
        // A second colon outside brackets (an unbracketed IPv6 address, say) is refused.
        if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(0, colon));
        u.port = std::string(authority.substr(colon + 1));
        u.host_header = std::string(authority);
    } else {
        u.host = std::string(authority);
        u.no_port = true;
        u.port = u.mode_flag == 0 ? "80" : "443";
        // The default port of the scheme: an https ACS is not on port 80.
        u.host_header = std::string(authority) + (u.mode_flag == 1 ? ":443" : ":80");
    }
    if (u.host.empty()) return std::nullopt;
    return u;
}

namespace {

// The first IPv4 address of host, or (when IPv6 is allowed and there is no
// IPv4 one) its first IPv6 address, as numeric text.
std::optional<std::string> first_address(const std::string& host, bool allow_ipv6, std::string* reason) {
    addrinfo hints{};
    // AF_UNSPEC asks for both families; AF_INET limits results to IPv4.
    hints.ai_family = allow_ipv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        if (reason != nullptr) {
            // With EAI_SYSTEM the cause is in errno; a zero return with no results gets a fixed
            // text.
            if (rc == EAI_SYSTEM) *reason = std::strerror(errno);
            else if (rc != 0) *reason = gai_strerror(rc);
            else *reason = "no address";
        }
        return std::nullopt;
    }
    std::optional<std::string> v4, v6;
    // The loop ends at the first IPv4 result; only the first IPv6 result is kept, and it is
    // returned only if no IPv4 result appears anywhere in the list.
    for (const addrinfo* a = res; a != nullptr && !v4; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) v4 = std::string(text);
        } else if (a->ai_family == AF_INET6 && allow_ipv6 && !v6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr) v6 = std::string(text);
        }
    }
    freeaddrinfo(res);
    if (!v4 && !v6 && reason != nullptr) *reason = allow_ipv6 ? "no IPv4 or IPv6 address" : "no IPv4 address";
    return v4 ? v4 : v6;
}

}  // namespace

std::optional<std::string> resolve_ipv4(const std::string& host, std::string* reason) {
    return first_address(host, false, reason);
}

std::optional<std::string> resolve_address(const std::string& host, std::string* reason) {
    return first_address(host, true, reason);
}

int load_acs_connection(std::string_view url) {
    std::string name;
    std::string ip;
    std::string path;
    // dev_get_acs_ip_path sets http_port once parsing succeeds, even if resolution then fails;
    // acs_ip and acs_path change only when rc is 0.
    http_port.clear();
    const int rc = dev_get_acs_ip_path(url, name, ip, http_port, path, conn_mode_flag, false, no_port_flag);
    if (rc == 0) {
        // The handler's Host header reads the address under this lock.
        cwmp::MutexLock lk(host_lock);
        acs_ip = std::move(ip);
        acs_path = std::move(path);
    }
    return rc;
}

std::string acs_authority() {
    cwmp::MutexLock lk(host_lock);
    return acshost_buf;
}

std::string acs_address() {
    cwmp::MutexLock lk(host_lock);
    return acs_ip;
}

std::string acs_request_path() {
    cwmp::MutexLock lk(host_lock);
    return acs_path;
}

std::string host_header_text() {
    cwmp::MutexLock lk(host_lock);
    // 1 gives the authority with its port, such as "acs.example.com:80"; 0 gives the resolved
    // address with no port, bracketed when it holds ":", as in "[2001:db8::1]".
    if (solve_Tembrix.load() == 1) return acshost_buf;
    // An IPv6 address is written in brackets, as in a URL.
    return acs_ip.find(':') != std::string::npos ? "[" + acs_ip + "]" : acs_ip;
}

}  // namespace cwmp::session

int dev_get_acs_ip_path(std::string_view url, std::string& name_out, std::string& ip, std::string& port,
                        std::string& path, int& mode_flag, bool want_name, int& no_port) {
    if (url.empty()) {
        CPE_LOG(kLog, 1, "The ACS URL is empty\n");
        return -1;
    }
    // These notices are informational only; a URL with no scheme is still parsed, with mode_flag
    // -1.
    if (!istarts_with(url, "http://")) {
        CPE_LOG(kLog, 4, "There is no \"http://\" in given url.\n");
        if (!istarts_with(url, "https://")) CPE_LOG(kLog, 4, "There is no \"https://\" in given url.\n");
    }
    const auto parsed = cwmp::session::parse_acs_url(url);
    if (!parsed) {
        CPE_LOG(kLog, 1, "The acs host is not valid\n");
        return -1;
    }
    {
        // Both are updated before resolution, so they change even when the host then fails to
        // resolve.
        cwmp::MutexLock lk(host_lock);
        solve_Tembrix = cwmp::session::host_wants_ip_forms(parsed->host) ? 0 : 1;
        acshost_buf = parsed->host_header;
    }
    mode_flag = parsed->mode_flag;
    no_port = parsed->no_port ? 1 : 0;
    port = parsed->port;
    if (want_name) name_out = parsed->host;
    std::string reason;
    // IPv6 is allowed here, so ip can hold IPv6 text; host_header_text brackets it when used.
    const auto addr = cwmp::session::resolve_address(parsed->host, &reason);
    if (!addr) {
        if (parsed->has_path)
            CPE_LOG(kLog, 1, "gethostname unsuccessfully.\n");
        else
            CPE_LOG(kLog, 1, "gethostbyname unsuccessfully.\n");
        CPE_LOG(kLog, 1, "Can't resolve %s (port %s): %s\n", parsed->host.c_str(), port.c_str(), reason.c_str());
        return -1;
    }
    // ip and path are written only after resolution succeeds, while mode_flag, no_port and port
    // were already set from the parse.
    ip = *addr;
    path = parsed->path;
    if (want_name) CPE_LOG(kLog, 4, "The acs name is %s\n", name_out.c_str());
    CPE_LOG(kLog, 4, "The acs ip is %s\n", ip.c_str());
    CPE_LOG(kLog, 4, "The acs port is %s\n", port.c_str());
    CPE_LOG(kLog, 4, "The acs path is %s\n", path.c_str());
    return 0;
}
