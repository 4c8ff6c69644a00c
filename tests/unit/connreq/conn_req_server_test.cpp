// The connection-request server on one end of a socket pair: what each
// request earns, byte for byte, and whether a session is asked for. The
// digest responses below were computed apart from the agent's code.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"
#include "connreq/conn_req_server.h"
#include "connreq_fixture.h"

namespace {

using crtest::kPassword;
using crtest::kUser;

constexpr const char* kNonce = "Nonce0123456789+/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";

std::string authorization(const std::string& user, const std::string& response, const std::string& extra = "",
                          const std::string& header = "Authorization", const std::string& scheme = "Digest",
                          const std::string& nonce = kNonce) {
    return header + ": " + scheme + " username=\"" + user + "\", realm=\"DigAuth\", nonce=\"" + nonce +
           "\", uri=\"/0\", response=\"" + response + "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"" + extra +
           "\r\n";
}

// 63 characters of the Base64 alphabet.
bool is_nonce(const std::string& n) {
    if (n.size() != 63) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    return true;
}

// The ctime form "Thu Mar  4 05:06:07 2010".
bool is_date(const std::string& d) {
    const std::string shape = "AAA AAA _9 99:99:99 9999";
    if (d.size() != shape.size()) return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const auto c = static_cast<unsigned char>(d[i]);
        const bool ok = shape[i] == 'A'   ? std::isalpha(c) != 0
                        : shape[i] == '9' ? std::isdigit(c) != 0
                        : shape[i] == '_' ? (c == ' ' || std::isdigit(c) != 0)
                                          : d[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

std::string request(const std::string& headers, const std::string& line = "GET /0 HTTP/1.1") {
    return line + "\r\nHost: 192.0.2.1:7547\r\n" + headers + "\r\n";
}

const std::string kExpected200Tail =
    "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: 21\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nConnection Request OK";

std::string expected_401(const std::string& date, const std::string& nonce) {
    return "HTTP/1.1 401 Authorization Required\r\nDate: " + date +
           "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nWWW-Authenticate: Digest realm=\"DigAuth\", nonce=\"" +
           nonce +
           "\", algorithm=MD5, domain=\"/\", qop=\"auth\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\n"
           "Content-Length: 0\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n";
}

class ConnReqServerTest : public crtest::ConnReqTest {
protected:
    struct Served {
        int result;
        std::string answer;
    };

    // Sends `data` (nothing more, the connection stays open) and lets the
    // server process the other end.
    Served serve(const std::string& data, bool close_after = false) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        cwmp::UniqueFd client(sv[0]);
        cwmp::UniqueFd server(sv[1]);
        if (!data.empty()) {
            EXPECT_EQ(::write(client.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
        if (close_after) ::shutdown(client.get(), SHUT_WR);
        Served s{str_process(server.get()), {}};
        server.reset();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(client.get(), buf, sizeof buf)) > 0) s.answer.append(buf, static_cast<std::size_t>(n));
        return s;
    }
};

enum class Want { Answer200, Answer401, Nothing };

struct Case {
    const char* what;
    std::string data;
    Want want;
};

TEST_F(ConnReqServerTest, WhatEachRequestEarns) {
    const std::string good = "1341b644db6492e206e80a9fd0f0ae86";
    const Case cases[] = {
        {"no Authorization", request(""), Want::Answer401},
        {"valid digest", request(authorization(kUser, good)), Want::Answer200},
        {"header name in capitals", request(authorization(kUser, good, "", "AUTHORIZATION")), Want::Answer200},
        {"algorithm named", request(authorization(kUser, good, ", algorithm=MD5")), Want::Answer200},
        {"opaque and other fields ignored", request(authorization(kUser, good, ", opaque=\"x,y\", foo=bar")),
         Want::Answer200},
        {"only LF line ends", "GET /0 HTTP/1.1\nAuthorization: Digest username=\"" + kUser +
                                  "\", realm=\"DigAuth\", nonce=\"" + kNonce +
                                  "\", uri=\"/0\", response=\"" + good +
                                  "\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"\n\n",
         Want::Answer200},
        {"wrong password", request(authorization(kUser, "05899163a3f64f6e97bbfb3520bb84b1")), Want::Answer401},
        {"stale nonce", request(authorization(kUser, "da17de651206866d81618339968627e1", "", "Authorization", "Digest",
                                              "Stale0123456789+/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST")),
         Want::Answer401},
        {"MD5-sess", request(authorization(kUser, "f0607e11cf20dc87e2f9e6b46b064433", ", algorithm=MD5-sess")),
         Want::Answer401},
        {"another user, right digest for that name",
         request(authorization("someone-else", "16ae9a98c47df54fd7d6a4e5d7e44ff2")), Want::Answer401},
        {"Authorization in the body", request("") + authorization(kUser, good), Want::Answer401},
        {"POST", request(authorization(kUser, good), "POST /0 HTTP/1.1"), Want::Nothing},
        {"GET /1", request(authorization(kUser, good), "GET /1 HTTP/1.1"), Want::Nothing},
        {"query after /0", request("", "GET /0?a=b HTTP/1.1"), Want::Nothing},
        {"method in lower case", request("", "get /0 HTTP/1.1"), Want::Nothing},
        {"no version after the target", request("", "GET /0"), Want::Nothing},
        {"scheme in lower case", request(authorization(kUser, good, "", "Authorization", "digest")), Want::Nothing},
        {"Basic", request("Authorization: Basic Y3I6cHc=\r\n"), Want::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cwmp::state::clear_events();
        SEM_INFORM.reset(0);
        cwmp::text::copy(s_nonce, kNonce);
        const Served s = serve(c.data);
        const std::string date(cwmp::text::view(s_date));
        switch (c.want) {
        case Want::Answer200:
            EXPECT_EQ(s.result, 0);
            EXPECT_EQ(s.answer, "HTTP/1.1 200 OK\r\nDate: " + date + kExpected200Tail);
            EXPECT_EQ(std::string(cwmp::text::view(s_nonce)), kNonce);  // stays good after a success
            EXPECT_TRUE(connection_request_queued());
            EXPECT_EQ(SEM_INFORM.value(), 1u);
            break;
        case Want::Answer401: {
            EXPECT_EQ(s.result, 0);
            const std::string nonce(cwmp::text::view(s_nonce));
            EXPECT_NE(nonce, kNonce);
            EXPECT_TRUE(is_nonce(nonce)) << nonce;
            EXPECT_EQ(s.answer, expected_401(date, nonce));
            EXPECT_FALSE(connection_request_queued());
            EXPECT_EQ(SEM_INFORM.value(), 0u);
            break;
        }
        case Want::Nothing:
            EXPECT_EQ(s.result, -1);
            EXPECT_EQ(s.answer, "");
            EXPECT_EQ(std::string(cwmp::text::view(s_nonce)), kNonce);
            EXPECT_FALSE(connection_request_queued());
            break;
        }
    }
    EXPECT_TRUE(is_date(std::string(cwmp::text::view(s_date)))) << s_date;
    EXPECT_EQ(log().find(kPassword), std::string::npos);
    EXPECT_EQ(log().find("1341b644db6492e206e80a9fd0f0ae86"), std::string::npos);
}

TEST_F(ConnReqServerTest, ValuesAreKeptWhole) {
    struct Whole {
        std::string user;
        std::string header_user;  // as written in the header
        const char* response;
    };
    const Whole cases[] = {
        {std::string(150, 'L'), std::string(150, 'L'), "8698f4944258a617c301c48d16437110"},
        {"a\"b\\c", "a\\\"b\\\\c", "58aa328dd37cf02c3bbf113ff61fa1c7"},  // quoted-string escapes
    };
    for (const Whole& c : cases) {
        SCOPED_TRACE(c.user);
        write_agent_conf(c.user, kPassword);
        cwmp::runtime::invalidate_agent_conf_cache();
        cwmp::text::copy(s_nonce, kNonce);
        const Served s = serve(request(authorization(c.header_user, c.response)));
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.answer.substr(0, 15), "HTTP/1.1 200 OK");
    }
}

TEST_F(ConnReqServerTest, NoNonceBeforeTheFirstChallenge) {
    // An empty nonce, answered for an empty s_nonce, proves nothing.
    s_nonce[0] = '\0';
    const Served s = serve(request(authorization(kUser, "98875598da29973804752572ea43e663", "", "Authorization", "Digest", "")));
    EXPECT_EQ(s.answer.substr(0, 12), "HTTP/1.1 401");
    EXPECT_FALSE(connection_request_queued());
}

TEST_F(ConnReqServerTest, ChallengesCarryFreshNonces) {
    const std::string first = (serve(request("")), std::string(cwmp::text::view(s_nonce)));
    const std::string second = (serve(request("")), std::string(cwmp::text::view(s_nonce)));
    EXPECT_NE(first, second);
}

TEST_F(ConnReqServerTest, ReadingStopsAtTheWaitTheHeaderEndOrTheLimit) {
    // Nothing arrives: the server gives up after its wait (10 s of agent
    // time, a tenth of a second here) without answer.
    {
        const Served s = serve("");
        EXPECT_EQ(s.result, -1);
        EXPECT_EQ(s.answer, "");
        EXPECT_TRUE(logged("Read error from "));
    }
    // The peer's end before any byte: the same.
    EXPECT_EQ(serve("", true).result, -1);
    // An unfinished request that stalls is judged on what arrived.
    EXPECT_EQ(serve("GET /0 HTTP/1.1\r\nHost: x\r\n").answer.substr(0, 12), "HTTP/1.1 401");
    // Only the first 1024 bytes count: an Authorization beyond them is not seen.
    const std::string padding = "X-Padding: " + std::string(1100, 'p') + "\r\n";
    cwmp::text::copy(s_nonce, kNonce);
    const Served late = serve(request(padding + authorization(kUser, "1341b644db6492e206e80a9fd0f0ae86")));
    EXPECT_EQ(late.answer.substr(0, 12), "HTTP/1.1 401");
}

TEST_F(ConnReqServerTest, RequestInPiecesIsReadToTheEndOfItsHeader) {
    // The full wait of real time, so that a loaded machine cannot make the
    // pieces late; the server answers as soon as the header is complete.
    cwmp::sys::set_clock(nullptr);
    cwmp::text::copy(s_nonce, kNonce);
    const std::string data = request(authorization(kUser, "1341b644db6492e206e80a9fd0f0ae86"));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    cwmp::UniqueFd client(sv[0]);
    cwmp::UniqueFd server(sv[1]);
    std::thread writer([&] {
        for (std::size_t i = 0; i < data.size(); i += 50) {
            const std::string part = data.substr(i, 50);
            (void)!::write(client.get(), part.data(), part.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int r = str_process(server.get());
    writer.join();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(connection_request_queued());
}

TEST(ConnReqAnswers, DateIsTheCtimeText) {
    cwmp::test::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(cwmp::connreq::date_text(1267679167), "Thu Mar  4 05:06:07 2010");
    EXPECT_EQ(cwmp::connreq::date_text(1267679167 + 7 * 86400), "Thu Mar 11 05:06:07 2010");
}

struct LineCase {
    const char* line;
    int result;
    const char* method;
    const char* target;
};

TEST(ConnReqParsing, FirstLine) {
    const LineCase cases[] = {
        {"GET /0 HTTP/1.1\r\n", 0, "GET", "/0"},
        {"  GET   /0   HTTP/1.1", 0, "GET", "/0"},
        {"GET /0 \r\nX", 0, "GET", "/0"},
        {"GET /0\r\n", -1, "", ""},
        {"GET\r\n", -1, "", ""},
        {"", -1, "", ""},
        {"\r\nGET /0 HTTP/1.1", -1, "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string method, target;
        EXPECT_EQ(parse_first_line(c.line, method, target), c.result);
        if (c.result == 0) {
            EXPECT_EQ(method, c.method);
            EXPECT_EQ(target, c.target);
        }
    }
}

TEST_F(ConnReqServerTest, AuthorizationFields) {
    conn_req_auth a;
    ASSERT_EQ(parse_authorization_line(
                  "  Digest username = \"u,1\" ,realm=\"DigAuth\",nonce=\"n\", uri=/0 , qop=auth,nc=00000002, "
                  "cnonce=\"c\\\"q\", response=\"r\"",
                  a),
              0);
    EXPECT_EQ(a.username, "u,1");
    EXPECT_EQ(a.realm, "DigAuth");
    EXPECT_EQ(a.nonce, "n");
    EXPECT_EQ(a.uri, "/0");
    EXPECT_EQ(a.qop, "auth");
    EXPECT_EQ(a.nc, "00000002");
    EXPECT_EQ(a.cnonce, "c\"q");
    EXPECT_EQ(a.response, "r");
    EXPECT_EQ(a.algorithm, "MD5");  // absent: MD5
    ASSERT_EQ(parse_authorization_line(" Digest algorithm=\"MD5-sess\"", a), 0);
    EXPECT_EQ(a.algorithm, "MD5-sess");
    EXPECT_EQ(parse_authorization_line(" digest username=\"u\"", a), -1);
    EXPECT_EQ(parse_authorization_line(" Basic abc", a), -1);
    EXPECT_EQ(parse_authorization_line("", a), -1);
}

}  // namespace
