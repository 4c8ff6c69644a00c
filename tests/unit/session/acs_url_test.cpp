// ACS URL parsing (loopback and numeric hosts only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/logger.h"
#include "session/acs_url.h"

namespace {

// One row per URL: the return code dev_get_acs_ip_path must give, then the outputs it fills and
// the Host header text expected afterwards; the outputs are compared only for rows whose rc is 0.
struct UrlCase {
    const char* url;
    int rc;
    const char* ip;
    const char* port;
    const char* path;
    // In the rows, mode is 0 for an http URL, 1 for https and -1 for a URL with no scheme; no_port
    // is 1 where the URL itself gave no port.
    int mode;
    int no_port;
    const char* host_header;
};

// The rows show that a host name such as localhost yields its address in ip but stays a name in
// the Host header, and that an IPv6 address loses its brackets in ip but keeps them in the header.
// The failing rows cover an unbracketed IPv6 address, a missing or misplaced closing bracket, an
// empty port, an IPv4 address in brackets, empty brackets and an empty host.
TEST(AcsUrl, Parsing) {
    const UrlCase cases[] = {
        {"http://localhost/cwmp", 0, "127.0.0.1", "80", "/cwmp", 0, 1, "localhost:80"},
        {"http://127.0.0.1:7547", 0, "127.0.0.1", "7547", "/", 0, 0, "127.0.0.1:7547"},
        {"127.0.0.1:8080/acs/x", 0, "127.0.0.1", "8080", "/acs/x", -1, 0, "127.0.0.1:8080"},
        {"127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", -1, 1, "127.0.0.1:80"},
        {"https://127.0.0.1/acs", 0, "127.0.0.1", "443", "/acs", 1, 1, "127.0.0.1:443"},
        {"https://127.0.0.2:8443", 0, "127.0.0.2", "8443", "/", 1, 0, "127.0.0.2:8443"},
        // The scheme counts only at the start.
        {"https://127.0.0.2/?r=http://127.0.0.1/x", 0, "127.0.0.2", "443", "/?r=http://127.0.0.1/x", 1, 1,
         "127.0.0.2:443"},
        {"HTTP://127.0.0.3/A", 0, "127.0.0.3", "80", "/A", 0, 1, "127.0.0.3:80"},
        {"", -1, "", "", "", 0, 0, ""},
        // IPv6 literals in brackets; the Host header keeps them.
        {"http://[::1]:7547/", 0, "::1", "7547", "/", 0, 0, "[::1]:7547"},
        {"http://[::1]/cwmp", 0, "::1", "80", "/cwmp", 0, 1, "[::1]:80"},
        {"https://[2001:db8::5]", 0, "2001:db8::5", "443", "/", 1, 1, "[2001:db8::5]:443"},
        {"http://[::ffff:127.0.0.1]:9/a", 0, "::ffff:127.0.0.1", "9", "/a", 0, 0, "[::ffff:127.0.0.1]:9"},
        {"http://::1:7547/", -1, "", "", "", 0, 0, ""},
        {"http://[::1:7547/", -1, "", "", "", 0, 0, ""},
        {"http://[::1]x/", -1, "", "", "", 0, 0, ""},
        {"http://[::1]:/", -1, "", "", "", 0, 0, ""},
        {"http://[127.0.0.1]/", -1, "", "", "", 0, 0, ""},
        {"http://[]/", -1, "", "", "", 0, 0, ""},
        {"http:///cwmp", -1, "", "", "", 0, 0, ""},
        {"http://:80/cwmp", -1, "", "", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Outputs start from values the parser would not produce, "-" and 99, so a field it leaves
        // unset cannot match the expected value by accident.
        std::string name = "-", ip, port, path;
        int mode = 99, no_port = 99;
        EXPECT_EQ(dev_get_acs_ip_path(c.url, name, ip, port, path, mode, true, no_port), c.rc) << c.url;
        // A failing row checks only the return code; nothing is required of the outputs then.
        if (c.rc != 0) continue;
        EXPECT_EQ(ip, c.ip) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(mode, c.mode) << c.url;
        EXPECT_EQ(no_port, c.no_port) << c.url;
        // Besides its outputs, a parse sets acshost_buf and solve_Tembrix and changes what
        // host_header_text returns, so all three are checked after each row.
        EXPECT_EQ(acshost_buf, c.host_header) << c.url;
        EXPECT_EQ(solve_Tembrix.load(), 1);
        EXPECT_EQ(cwmp::session::host_header_text(), c.host_header);
    }
    // The seventh argument decides whether name is written: false leaves the "-" set beforehand,
    // and true stores the URL's host name.
    std::string name = "-", ip, port, path;
    int mode = 0, no_port = 0;
    ASSERT_EQ(dev_get_acs_ip_path("http://localhost:7547/x", name, ip, port, path, mode, false, no_port), 0);
    EXPECT_EQ(name, "-");  // not asked for
    ASSERT_EQ(dev_get_acs_ip_path("http://localhost:7547/x", name, ip, port, path, mode, true, no_port), 0);
    EXPECT_EQ(name, "localhost");
}

// With the host listed in CPE_ACS_HOSTS_BY_IP, solve_Tembrix becomes 0 and the Host header is the
// bracketed address without a port, while acs_address gives it unbracketed. The variable is unset
// at the end so later tests start without it.
TEST(AcsUrl, IpFormOfAnIpv6AddressIsBracketed) {
    ::setenv("CPE_ACS_HOSTS_BY_IP", "::1", 1);
    EXPECT_EQ(cwmp::session::load_acs_connection("http://[::1]:7547/cwmp"), 0);
    EXPECT_EQ(solve_Tembrix.load(), 0);
    EXPECT_EQ(cwmp::session::host_header_text(), "[::1]");
    EXPECT_EQ(cwmp::session::acs_address(), "::1");
    ::unsetenv("CPE_ACS_HOSTS_BY_IP");
}

// resolve_address returns the address as text, an IPv6 address in its compressed form
// ("2001:db8:0:0::9" gives "2001:db8::9"), and nullopt for empty input; resolve_ipv4 gives nullopt
// for an IPv6 address.
TEST(AcsUrl, ResolvedAddressIsIpv4FirstThenIpv6) {
    EXPECT_EQ(cwmp::session::resolve_address("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(cwmp::session::resolve_address("localhost"), "127.0.0.1");
    EXPECT_EQ(cwmp::session::resolve_address("::1"), "::1");
    EXPECT_EQ(cwmp::session::resolve_address("2001:db8:0:0::9"), "2001:db8::9");
    EXPECT_EQ(cwmp::session::resolve_address(""), std::nullopt);
    // The STUN client's resolver stays with IPv4.
    EXPECT_EQ(cwmp::session::resolve_ipv4("::1"), std::nullopt);
}

TEST(AcsUrl, HostsThatWantTheIpForms) {
    ::setenv("CPE_ACS_HOSTS_BY_IP", "acs.example.net,LOCALHOST", 1);
    EXPECT_EQ(cwmp::session::load_acs_connection("http://localhost:7547/cwmp"), 0);
    EXPECT_EQ(solve_Tembrix.load(), 0);
    EXPECT_EQ(cwmp::session::host_header_text(), "127.0.0.1");
    EXPECT_EQ(acs_path, "/cwmp");
    EXPECT_EQ(http_port, "7547");
    // Only the host counts, not a host name elsewhere in the URL.
    EXPECT_EQ(cwmp::session::load_acs_connection("http://127.0.0.1/acs.example.net"), 0);
    EXPECT_EQ(solve_Tembrix.load(), 1);
    ::unsetenv("CPE_ACS_HOSTS_BY_IP");
    // Once the variable is unset, the same URL gives the name form with its port again.
    EXPECT_EQ(cwmp::session::load_acs_connection("http://localhost:7547/cwmp"), 0);
    EXPECT_EQ(solve_Tembrix.load(), 1);
    EXPECT_EQ(cwmp::session::host_header_text(), "localhost:7547");
}

// Main sets the ACS address and path at every session start while a
// handler may be building a request line and Host header from them; both
// sides meet under host_lock (a ThreadSanitizer build reports the race
// otherwise). The address's IP form is used, so the Host header reads it.
TEST(AcsUrl, AddressReadWhileASessionStartSetsIt) {
    // The log level is 0 while the two threads run and is restored after the join.
    const int level = def_level.exchange(0);
    ::setenv("CPE_ACS_HOSTS_BY_IP", "127.0.0.1,127.0.0.123", 1);
    // The second path is 201 characters long; any host or path read other than the two given here
    // counts as odd.
    const std::string long_path = "/" + std::string(200, 'p');
    const std::string urls[] = {"http://127.0.0.1/a", "http://127.0.0.123" + long_path};
    // Loading once before the thread starts means the first reads already see one of the two URLs
    // rather than state left by an earlier test.
    ASSERT_EQ(cwmp::session::load_acs_connection(urls[0]), 0);
    constexpr int kRounds = 2000;
    std::thread session_starts([&] {
        // Even rounds load the short URL and odd rounds the long one.
        for (int i = 0; i < kRounds; ++i) (void)cwmp::session::load_acs_connection(urls[i % 2]);
    });
    int odd = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string host = cwmp::session::host_header_text();
        const std::string path = cwmp::session::acs_request_path();
        // Host and path come from separate calls and may belong to different loads, so each is
        // checked on its own, not as a pair.
        if ((host != "127.0.0.1" && host != "127.0.0.123") || (path != "/a" && path != long_path)) ++odd;
    }
    session_starts.join();
    ::unsetenv("CPE_ACS_HOSTS_BY_IP");
    def_level = level;
    EXPECT_EQ(odd, 0);
}

}  // namespace
