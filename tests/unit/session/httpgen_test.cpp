// The exact bytes of the requests the agent sends, cookie and Authorization
// lines included, and the Content-Length fill-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/file.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/qbuf.h"
#include "session_fixture.h"

namespace {

using testing_http::HttpTest;

constexpr const char* kChallengeQopOpaque =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr const char* kChallengePlain =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"\r\n\r\n";

const std::string kHead =
    "POST /dir/index.html HTTP/1.1\r\n"
    "Host:127.0.0.1:7547\r\n"
    "User-Agent:TR069_AGENT/1.0\r\n"
    "Content-Length:       \r\n"
    "Connection:keep-alive\r\n"
    "Content-Type:text/xml; charset=utf-8\r\n"
    "SOAPAction:";

const std::string kDigestPrefix =
    "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", ";

std::string digest_line(const char* nc, const char* response) {
    return kDigestPrefix + "qop=\"auth\", algorithm=\"MD5\", uri=\"/dir/index.html\", "
                           "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=" +
           nc + ", cnonce=\"0a4f113b\", response=\"" + response +
           "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
}

std::string fixed_cnonce() { return "0a4f113b"; }

// Takes a 401 as the ACS would send it, with a known client nonce so that
// the response digest is known.
void challenge(const char* response) {
    cwmp::session::set_cnonce_source(&fixed_cnonce);
    const int rc = parse_http_header(response);
    cwmp::session::set_cnonce_source(nullptr);
    ASSERT_EQ(rc, to_int(http_result::STATUS_NEED_AUTH));
    ASSERT_EQ(digest_auth.cnonce, "0a4f113b");
}

TEST_F(HttpTest, ClientNonceIsFreshRandomHexByDefault) {
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(parse_http_header(kChallengeQopOpaque), to_int(http_result::STATUS_NEED_AUTH));
        const std::string& c = digest_auth.cnonce;
        EXPECT_EQ(c.size(), 32u);
        EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
        seen.push_back(c);
    }
    EXPECT_NE(seen[0], seen[1]);
}

std::string header(std::size_t size = 4096) {
    std::vector<char> buf(size, '#');
    const int n = gen_http_header(buf);
    if (n < 0) return "<failed>";
    EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

struct HeaderCase {
    const char* what;
    std::function<void()> setup;
    std::string expected;
};

TEST_F(HttpTest, RequestHeaderBytes) {
    const HeaderCase cases[] = {
        {"seven lines, no cookies, no auth", [] {}, kHead + "\r\n\r\n"},
        {"Set-Cookie cookies, host-name form",
         [] {
             ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2; Path=/\r\n\r\n"), 0);
         },
         kHead + "\r\nCookie: a=1;b=2\r\n\r\n"},
        {"Set-Cookie2 cookie with Version and Path",
         [] { ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie2: a=1;Version=1;Path=/\r\n\r\n"), 0); },
         kHead + "\r\nCookie: $Version=\"1\";a=1;$Path=/\r\n\r\n"},
        {"Set-Cookie2 cookie with domain and port",
         [] {
             ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie2: s=\"x\"; Version=\"1\"; Domain=.acs.test; "
                                         "Port=\"7547\"\r\n\r\n"),
                       0);
         },
         kHead + "\r\nCookie: $Version=\"1\";s=\"x\";$Domain=.acs.test;$Port=\"7547\"\r\n\r\n"},
        {"Basic", [] { auth_status = 1; }, kHead + "\r\nAuthorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n\r\n"},
        {"Digest with qop and opaque", [] { challenge(kChallengeQopOpaque); },
         kHead + "\r\n" + digest_line("00000001", "440c5a7b9ed304fecd2ddd39c9c7b726") + "\r\n\r\n"},
        {"Digest without qop or opaque", [] { challenge(kChallengePlain); },
         kHead + "\r\n" + kDigestPrefix +
             "algorithm=\"MD5\", uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
             "response=\"606b58711e1cc9535f12f39968f07304\"\r\n\r\n"},
        {"cookie set with the 401, then Digest",
         [] {
             ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nSet-Cookie: sid=42\r\nWWW-Authenticate: Basic "
                                         "realm=\"acs\"\r\n\r\n"),
                       1);
             EXPECT_EQ(tembrix_setcookie_flag, 1);
         },
         kHead + "\r\nCookie: sid=42\r\nAuthorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cwmp::session::reset_http_state();
        c.setup();
        EXPECT_EQ(header(), c.expected);
    }
}

TEST_F(HttpTest, EmptyPostBytes) {
    char buf[512];
    const int n = gen_http_header_empty(buf);
    const std::string expected =
        "POST /dir/index.html HTTP/1.1\r\nHost:127.0.0.1:7547\r\nUser-Agent:TR069_AGENT/1.0\r\n"
        "Content-Length:0\r\nConnection:keep-alive\r\nContent-Type: text/plain; charset=utf-8\r\nSOAPAction:\r\n\r\n";
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buf), expected);
}

TEST_F(HttpTest, CookieOfTheCorpusInformResponseIsSentBack) {
    ASSERT_EQ(parse_http_header(testing_http::read_fixture("InformResponse-1.http")), 0);
    EXPECT_EQ(header(), kHead + "\r\nCookie: session=b6774c0c97d41be9\r\n\r\n");
}

TEST_F(HttpTest, IpFormsForListedAcsHosts) {
    ::setenv("CPE_ACS_HOSTS_BY_IP", "acs.example.net, 127.0.0.1", 1);
    ASSERT_EQ(cwmp::session::load_acs_connection("http://127.0.0.1:7547/dir/index.html"), 0);
    ::unsetenv("CPE_ACS_HOSTS_BY_IP");
    EXPECT_EQ(solve_Tembrix.load(), 0);
    ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"), 0);
    std::string expected = kHead + "\r\nCookie2: $Version=\"1\"\r\nCookie: a=1;b=2\r\n\r\n";
    expected.replace(expected.find("Host:127.0.0.1:7547"), 19, "Host:127.0.0.1");
    EXPECT_EQ(header(), expected);
}

TEST_F(HttpTest, NonceCountRunsPerChallengeAndSession) {
    challenge(kChallengeQopOpaque);
    EXPECT_EQ(header(), kHead + "\r\n" + digest_line("00000001", "440c5a7b9ed304fecd2ddd39c9c7b726") + "\r\n\r\n");
    EXPECT_EQ(header(), kHead + "\r\n" + digest_line("00000002", "8b6b9e4c4b28f45b60d55de2c3a8d2a3") + "\r\n\r\n");
    EXPECT_EQ(header(), kHead + "\r\n" + digest_line("00000003", "cdba077a7cb261707637cdb245d8381c") + "\r\n\r\n");
    // A new challenge restarts the count...
    challenge(kChallengeQopOpaque);
    EXPECT_NE(header().find("nc=00000001,"), std::string::npos);
    EXPECT_NE(header().find("nc=00000002,"), std::string::npos);
    // ...and so does a new session with the old challenge.
    cwmp::session::reset_nonce_count();
    EXPECT_NE(header().find("nc=00000001,"), std::string::npos);
    // The password is not kept between requests.
    EXPECT_TRUE(digest_auth.password.empty());
}

TEST_F(HttpTest, HeaderFailsWithoutCredentials) {
    cwmp::session::set_credential_source(&testing_http::no_credentials);
    for (int status : {1, 2}) {
        auth_status = status;
        char buf[1024];
        EXPECT_EQ(gen_http_header(buf), -1) << status;
        EXPECT_EQ(gen_http_header_empty(buf), -1) << status;
    }
}

TEST_F(HttpTest, HeaderThatDoesNotFitIsRefused) {
    const std::string full = kHead + "\r\n\r\n";
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, full.size()}) {
        std::vector<char> buf(size + 4, '#');
        EXPECT_EQ(gen_http_header(std::span<char>(buf.data(), size)), -1) << size;
        EXPECT_EQ(buf[size], '#') << "wrote past the end with size " << size;
    }
    std::vector<char> buf(full.size() + 1);
    EXPECT_EQ(gen_http_header(buf), static_cast<int>(full.size()));

    // Long cookies are kept whole; the header grows past what fits.
    const std::string big(3000, 'v');
    ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: big=" + big + "\r\n\r\n"), 0);
    EXPECT_EQ(header(2048), "<failed>");
    EXPECT_NE(header(8192).find("Cookie: big=" + big + "\r\n"), std::string::npos);
}

TEST_F(HttpTest, ContentLengthFillIn) {
    for (std::size_t body_len : {std::size_t{0}, std::size_t{7}, std::size_t{1234}, std::size_t{319000}}) {
        std::vector<char> buf(qbuf_node::kDataSize, '\0');
        const int n = gen_http_header(buf);
        ASSERT_GT(n, 0);
        const std::string body(body_len, 'x');
        std::copy(body.begin(), body.end(), buf.begin() + n);
        ASSERT_EQ(revise_http_cnt_len(buf, body_len), 0);
        std::string expected = kHead + "\r\n\r\n" + body;
        expected.replace(expected.find("Content-Length:       "), 22, "Content-Length:" + std::to_string(body_len));
        EXPECT_EQ(std::string(buf.data()), expected) << body_len;
    }
    char no_placeholder[64] = "POST / HTTP/1.1\r\nContent-Length:0\r\n\r\n";
    EXPECT_EQ(revise_http_cnt_len(no_placeholder, 5), -1);
    // A placeholder is only one on the Content-Length line.
    char blanks[80] = "POST /a       b HTTP/1.1\r\nContent-Length:       \r\n\r\nxy";
    ASSERT_EQ(revise_http_cnt_len(blanks, 2), 0);
    EXPECT_STREQ(blanks, "POST /a       b HTTP/1.1\r\nContent-Length:2\r\n\r\nxy");
    // Text without its NUL inside the buffer is refused.
    char unterminated[22];
    std::memcpy(unterminated, "Content-Length:       ", 22);
    EXPECT_EQ(revise_http_cnt_len(unterminated, 1), -1);
}

}  // namespace
