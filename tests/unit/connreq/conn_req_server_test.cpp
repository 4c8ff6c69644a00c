// The connection-request server on one end of a socket pair: what each
// request earns, byte for byte, and whether a session is asked for. The
// digest responses below were computed apart from the agent's code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/text.h"
#include "connreq/conn_req_server.h"
#include "connreq_fixture.h"

namespace {

using crtest::kPassword;
using crtest::kUser;

// A fixed nonce of 63 Base64-alphabet characters, the shape is_nonce accepts. remember() registers
// it so that requests can answer it.
constexpr const char* kNonce = "Nonce0123456789+/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";

// Builds one Authorization line. With the defaults, kGoodNc1 is the correct response. Each
// parameter lets a case change exactly one thing: the header name, the scheme word, the nonce or
// the nonce count. extra is spliced in after cnonce to add fields.
std::string authorization(const std::string& user, const std::string& response, const std::string& extra = "",
                          const std::string& header = "Authorization", const std::string& scheme = "Digest",
                          const std::string& nonce = kNonce, const std::string& nc = "00000001") {
    // realm, uri and cnonce are fixed, and qop=auth is written unquoted, a form the parser must
    // accept.
    return header + ": " + scheme + " username=\"" + user + "\", realm=\"DigAuth\", nonce=\"" + nonce +
           "\", uri=\"/0\", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\"" + extra +
           "\r\n";
}

// The digest of kUser for kNonce, cnonce 0a4f113b and these nonce counts.
constexpr const char* kGoodNc1 = "1341b644db6492e206e80a9fd0f0ae86";
constexpr const char* kGoodNc2 = "e2c9032c0803a4e1f6a54f227e0e3c0d";
constexpr const char* kGoodNc3 = "a673aa12c5e7d30677d5fc46b4338836";

// 63 characters of the Base64 alphabet.
bool is_nonce(const std::string& n) {
    // Only the length and the character set are checked. A fresh nonce is not known in advance, so
    // tests compare answers against the value read back from s_nonce.
    if (n.size() != 63) return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    return true;
}

// The ctime form "Thu Mar  4 05:06:07 2010".
bool is_date(const std::string& d) {
    // In the shape, A is a letter, 9 a digit, and _ a space or a digit (the space-padded day of
    // the month). Any other character must match itself.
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

// Adds a Host line, the given header lines and the blank line that ends the header. line replaces
// the request line for the method, target and version cases.
std::string request(const std::string& headers, const std::string& line = "GET /0 HTTP/1.1") {
    return line + "\r\nHost: 192.0.2.1:7547\r\n" + headers + "\r\n";
}

// Everything after the Date value of a 200 answer. Content-Length 21 is the length of "Connection
// Request OK".
const std::string kExpected200Tail =
    "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: 21\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\nConnection Request OK";

// The whole 401 answer for a given date and nonce. Callers pass the nonce the server just stored,
// read back from s_nonce.
std::string expected_401(const std::string& date, const std::string& nonce) {
    return "HTTP/1.1 401 Authorization Required\r\nDate: " + date +
           "\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nWWW-Authenticate: Digest realm=\"DigAuth\", nonce=\"" +
           nonce +
           "\", algorithm=MD5, domain=\"/\", qop=\"auth\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\n"
           "Content-Length: 0\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n";
}

// The server's nonce book is emptied before and after each test, so no challenge from one test is
// accepted in the next.
class ConnReqServerTest : public crtest::ConnReqTest {
protected:
    void SetUp() override {
        ConnReqTest::SetUp();
        cwmp::connreq::server_nonces().clear();
    }
    void TearDown() override {
        cwmp::connreq::server_nonces().clear();
        ConnReqTest::TearDown();
    }

    // The only outstanding challenge, issued to another peer just now.
    static void remember(const std::string& nonce) {
        // Clearing first makes the given nonce the only one known, so any other nonce in a request
        // is unknown.
        cwmp::connreq::server_nonces().clear();
        cwmp::connreq::server_nonces().add(nonce, "192.0.2.9", cwmp::sys::now());
        // s_nonce mirrors the nonce, so the tests can tell whether a request left the last
        // challenge in place or replaced it.
        cwmp::text::copy(s_nonce, nonce);
    }

    struct Served {
        // result is what str_process returns, and answer holds every byte the server wrote before
        // its end was closed.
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
        // With empty data nothing is written, and the server sees a connection that stays silent
        // until its wait ends.
        if (!data.empty()) {
            EXPECT_EQ(::write(client.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
        // Only the write half is shut, so the server reads end of file while the client can still
        // read the answer.
        if (close_after) ::shutdown(client.get(), SHUT_WR);
        Served s{str_process(server.get()), {}};
        // Closing the server end lets the read loop below stop at end of file instead of blocking.
        server.reset();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(client.get(), buf, sizeof buf)) > 0) s.answer.append(buf, static_cast<std::size_t>(n));
        return s;
    }
};

// What a case should earn: a 200 with a queued session, a 401 with a fresh challenge, or no bytes
// and a result of -1.
enum class Want { Answer200, Answer401, Nothing };

struct Case {
    const char* what;
    std::string data;
    Want want;
};

TEST_F(ConnReqServerTest, WhatEachRequestEarns) {
    // The same value as kGoodNc1: the correct response for kUser, kNonce and nonce count 00000001.
    const std::string good = "1341b644db6492e206e80a9fd0f0ae86";
    // The cases fall into three groups. Digests with harmless variations must succeed. Digests
    // wrong for one reason each must earn a new challenge. Requests whose method, target, version
    // or scheme is refused must get no answer at all.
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
        {"wrong password", request(authorization(kUser, "05c2c7b9fb953075878f5667ac6abcce")), Want::Answer401},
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
        // Each case starts with an empty event queue, the inform semaphore at zero and kNonce as
        // the only known challenge, so no case's outcome depends on an earlier one.
        cwmp::state::clear_events();
        SEM_INFORM.reset(0);
        remember(kNonce);
        const Served s = serve(c.data);
        // s_date holds the Date value the server wrote, read back so that the expected answer can
        // include it.
        const std::string date(cwmp::text::view(s_date));
        switch (c.want) {
        case Want::Answer200:
            EXPECT_EQ(s.result, 0);
            EXPECT_EQ(s.answer, "HTTP/1.1 200 OK\r\nDate: " + date + kExpected200Tail);
            EXPECT_EQ(std::string(cwmp::text::view(s_nonce)), kNonce);  // stays good after a success
            EXPECT_TRUE(connection_request_queued());
            // A success both queues a connection request and posts the inform semaphore exactly
            // once.
            EXPECT_EQ(SEM_INFORM.value(), 1u);
            break;
        case Want::Answer401: {
            EXPECT_EQ(s.result, 0);
            const std::string nonce(cwmp::text::view(s_nonce));
            // Every 401 replaces the stored nonce, even for a request with no Authorization at
            // all.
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
            // A refused request leaves kNonce in place; only a 401 replaces it.
            EXPECT_EQ(std::string(cwmp::text::view(s_nonce)), kNonce);
            EXPECT_FALSE(connection_request_queued());
            break;
        }
    }
    // Only the last case's date is checked for the ctime shape. Inside the loop, whatever date the
    // server wrote was taken as given.
    EXPECT_TRUE(is_date(std::string(cwmp::text::view(s_date)))) << s_date;
    // After all the cases, the log must hold neither the password nor the valid digest.
    EXPECT_EQ(log().find(kPassword), std::string::npos);
    EXPECT_EQ(log().find("1341b644db6492e206e80a9fd0f0ae86"), std::string::npos);
}

// A 150-character user name must reach the digest check without being cut. A name with an escaped
// quote and an escaped backslash must be unescaped before the check.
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
        // Rewrites the agent configuration with this user. The cache is then invalidated so the
        // server reads the new name rather than the cached one.
        write_agent_conf(c.user, kPassword);
        cwmp::runtime::invalidate_agent_conf_cache();
        remember(kNonce);
        const Served s = serve(request(authorization(c.header_user, c.response)));
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(s.answer.substr(0, 15), "HTTP/1.1 200 OK");
    }
}

TEST_F(ConnReqServerTest, NoNonceBeforeTheFirstChallenge) {
    // An empty nonce, answered for an empty s_nonce, proves nothing.
    s_nonce[0] = '\0';
    // The empty nonce is entered in the book as issued, so the nonce lookup alone cannot be what
    // refuses it.
    cwmp::connreq::server_nonces().add("", "192.0.2.9", cwmp::sys::now());
    const Served s = serve(request(authorization(kUser, "98875598da29973804752572ea43e663", "", "Authorization", "Digest", "")));
    EXPECT_EQ(s.answer.substr(0, 12), "HTTP/1.1 401");
    EXPECT_FALSE(connection_request_queued());
}

TEST_F(ConnReqServerTest, ChallengesCarryFreshNonces) {
    // The comma operator runs serve first and drops its result, then copies the nonce that the
    // challenge stored.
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
        // The timed-out read is logged as a read error.
        EXPECT_TRUE(logged("Read error from "));
    }
    // The peer's end before any byte: the same.
    EXPECT_EQ(serve("", true).result, -1);
    // An unfinished request that stalls is judged on what arrived.
    EXPECT_EQ(serve("GET /0 HTTP/1.1\r\nHost: x\r\n").answer.substr(0, 12), "HTTP/1.1 401");
    // Only the first 1024 bytes count: an Authorization beyond them is not seen.
    const std::string padding = "X-Padding: " + std::string(1100, 'p') + "\r\n";
    // kNonce must be known so that the late header would pass if it were seen. The 401 therefore
    // comes only from the 1024-byte cut.
    remember(kNonce);
    // The padding line alone is over 1100 bytes, so the Authorization line starts past byte 1024.
    const Served late = serve(request(padding + authorization(kUser, "1341b644db6492e206e80a9fd0f0ae86")));
    EXPECT_EQ(late.answer.substr(0, 12), "HTTP/1.1 401");
}

TEST_F(ConnReqServerTest, RequestInPiecesIsReadToTheEndOfItsHeader) {
    // The full wait of real time, so that a loaded machine cannot make the
    // pieces late; the server answers as soon as the header is complete.
    cwmp::sys::set_clock(nullptr);
    remember(kNonce);
    const std::string data = request(authorization(kUser, "1341b644db6492e206e80a9fd0f0ae86"));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    cwmp::UniqueFd client(sv[0]);
    cwmp::UniqueFd server(sv[1]);
    std::thread writer([&] {
        // 50-byte pieces sent 5 ms apart spread the header over several reads, and the server must
        // keep reading until the blank line.
        for (std::size_t i = 0; i < data.size(); i += 50) {
            const std::string part = data.substr(i, 50);
            (void)!::write(client.get(), part.data(), part.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Runs on the test thread while the writer thread feeds the other end.
    const int r = str_process(server.get());
    writer.join();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(connection_request_queued());
}

// One nonce, four requests in turn: a count is accepted only when it is higher than every count
// used with that nonce before.
TEST_F(ConnReqServerTest, AnAuthorisedRequestIsAcceptedOnceAndItsNonceCountMustGrow) {
    remember(kNonce);
    struct Step {
        const char* what;
        std::string nc;
        const char* response;
        bool accepted;
    };
    // The counts come in the order 1, 1, 3, 2. The repeat and the 2 after 3 are refused, while
    // skipping from 1 to 3 is allowed.
    const Step steps[] = {
        {"first use", "00000001", kGoodNc1, true},
        {"the same request again (a replay)", "00000001", kGoodNc1, false},
        {"the next count", "00000003", kGoodNc3, true},
        {"a lower count after it", "00000002", kGoodNc2, false},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // Events are cleared at each step, so connection_request_queued reflects only this step's
        // request.
        cwmp::state::clear_events();
        const Served s =
            serve(request(authorization(kUser, st.response, "", "Authorization", "Digest", kNonce, st.nc)));
        EXPECT_EQ(s.result, 0);
        EXPECT_EQ(connection_request_queued(), st.accepted);
        if (st.accepted) {
            EXPECT_EQ(s.answer.substr(0, 15), "HTTP/1.1 200 OK");
        } else {
            // A fresh challenge, and the nonce it names is a new one.
            EXPECT_EQ(s.answer, expected_401(std::string(cwmp::text::view(s_date)),
                                             std::string(cwmp::text::view(s_nonce))));
            EXPECT_NE(std::string(cwmp::text::view(s_nonce)), kNonce);
        }
    }
    EXPECT_TRUE(logged("Digest with a used nonce count refused (replay)\n"));
}

TEST_F(ConnReqServerTest, ChallengesToOthersLeaveANonceGood) {
    // The 40 challenges below each add a nonce for the socket-pair peer. kNonce must survive them,
    // so other peers' nonces must not push it out of the book.
    remember(kNonce);  // issued to 192.0.2.9
    // Another client asks for challenge after challenge meanwhile.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(serve(request("")).answer.substr(0, 12), "HTTP/1.1 401");
    // Nonce count 1 succeeds because this nonce has not been used yet.
    const Served s = serve(request(authorization(kUser, kGoodNc1)));
    EXPECT_EQ(s.answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(connection_request_queued());
}

// NonceBook keeps nonces per peer with a per-peer cap, a total cap and a lifetime, and it checks
// each nonce count against the counts used before.
TEST(NonceBook, BoundsExpiryAndCounts) {
    using Book = cwmp::connreq::NonceBook;
    using Use = Book::Use;
    Book book;
    book.add("a", "peer-1", 1000);
    // A busy peer pushes out only its own oldest nonces.
    for (int i = 0; i < 20; ++i) book.add("b" + std::to_string(i), "peer-2", 1000 + i);
    // peer-1's a survives peer-2's twenty additions. b0, peer-2's oldest, was pushed out, and b19,
    // its newest, stays.
    EXPECT_TRUE(book.known("a", 1100));
    EXPECT_FALSE(book.known("b0", 1100));
    EXPECT_TRUE(book.known("b19", 1100));
    // The book holds one nonce from peer-1 plus peer-2's capped set.
    EXPECT_EQ(book.size(), 1 + Book::kNoncesPerPeer);
    // Many peers: the book stays bounded, and the peer holding most gives way.
    for (int i = 0; i < 200; ++i) book.add("c" + std::to_string(i), "peer-c" + std::to_string(i), 1050);
    EXPECT_LE(book.size(), Book::kMaxNonces);
    // a may be gone only when the book stands at its total cap.
    EXPECT_TRUE(book.known("a", 1100) || book.size() == Book::kMaxNonces);

    Book counts;
    counts.add("n", "p", 1000);
    struct Count {
        const char* nc;
        std::int64_t at;
        Use want;
    };
    // Counts are read as hexadecimal, so 0000000a is 10. 00000009 after it is lower and refused,
    // and 0000000B, which is 11, is accepted. Malformed counts are refused as replays, and use at
    // the end of the nonce's life reports Unknown.
    const Count cases[] = {
        {"00000001", 1000, Use::Fresh},
        {"00000001", 1000, Use::Replay},   // the same count again
        {"0000000a", 1001, Use::Fresh},    // hexadecimal
        {"00000009", 1001, Use::Replay},   // lower
        {"0000000B", 1001, Use::Fresh},
        {"xyz", 1001, Use::Replay},        // not a count
        {"", 1001, Use::Replay},
        {"000000010", 1001, Use::Replay},  // nine digits
        {"0000000c", 1000 + Book::kNonceLife, Use::Unknown},  // expired
    };
    for (const Count& c : cases) {
        SCOPED_TRACE(std::string(c.nc) + " at " + std::to_string(c.at));
        // use runs in order on one book, so each expectation depends on the counts accepted before
        // it.
        EXPECT_EQ(counts.use("n", c.nc, c.at), c.want);
    }
    // A nonce that was never added is Unknown, whatever count comes with it.
    EXPECT_EQ(counts.use("never-issued", "00000001", 1000), Use::Unknown);
}

// The server's own loop on a loopback listener, in a thread of the test.
class ServerLoopTest : public ConnReqServerTest {
protected:
    void SetUp() override {
        ConnReqServerTest::SetUp();
        // The listener is non-blocking and bound to loopback port 0, so the kernel picks a free
        // port, which getsockname reads back.
        listener = cwmp::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(listener);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener.get(), 32), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
        // The eventfd is the loop's stop signal: stop_loop writes 1 to it and then joins the
        // thread.
        stop = cwmp::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    }
    void stop_loop() {
        // Does nothing when the loop was never started or has already been joined, so TearDown can
        // call it after a test did.
        if (loop.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop.get(), &one, sizeof one);
            loop.join();
        }
    }
    void TearDown() override {
        stop_loop();
        // Puts the default accept function back after tests that replaced it.
        cwmp::connreq::set_accept_function(nullptr);
        ConnReqServerTest::TearDown();
    }
    void start() {
        loop = std::thread([this] { cwmp::connreq::serve_connections(listener.get(), stop.get()); });
    }
    cwmp::UniqueFd connect_client() const {
        cwmp::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        return c;
    }
    // Everything the server sends until it closes, waiting at most `wait`
    // for each piece; "(no answer in time)" when a wait runs out.
    static std::string answer(int fd, std::chrono::milliseconds wait) {
        std::string out;
        char buf[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The poll timeout applies to each piece, so a slow but steady answer may take longer
            // than wait in total.
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out + "(no answer in time)";
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // recv returns 0 when the server closes, which ends the answer; an error ends it too.
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // A request without Authorization, so a live server answers it with a 401.
    std::string ask(std::chrono::milliseconds wait) const {
        const cwmp::UniqueFd c = connect_client();
        const std::string r = request("");
        EXPECT_EQ(::send(c.get(), r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
        return answer(c.get(), wait);
    }

    cwmp::UniqueFd listener;
    cwmp::UniqueFd stop;
    std::uint16_t port = 0;
    std::thread loop;
};

TEST_F(ServerLoopTest, IdleClientsDelayNobodyAndTheIdlestGoesWhenFull) {
    // Real time: a connection may stay idle for 5 s; the answers below are
    // awaited for less, so a server that served the idle ones first fails.
    cwmp::sys::set_clock(nullptr);
    start();
    std::vector<cwmp::UniqueFd> idle;
    // kMaxConnections - 1 idle connections leave exactly one slot for the client that asks.
    for (std::size_t i = 0; i < cwmp::connreq::kMaxConnections - 1; ++i) idle.push_back(connect_client());
    // The answer must come within 2.5 s, although each idle connection could hold the server for 5
    // s.
    EXPECT_EQ(ask(std::chrono::milliseconds(2500)).substr(0, 12), "HTTP/1.1 401");
    // The set is full of idle connections: each newcomer is served all the
    // same, and the connection idle longest is closed for it.
    for (int i = 0; i < 3; ++i) idle.push_back(connect_client());
    EXPECT_EQ(ask(std::chrono::milliseconds(2500)).substr(0, 12), "HTTP/1.1 401");
    // idle[0] connected first, so it has been idle longest and is the one closed. answer sees the
    // close as an empty string, not as a timeout.
    EXPECT_EQ(answer(idle[0].get(), std::chrono::milliseconds(2500)), "");  // closed without answer
    EXPECT_NE(log().find(" connections open: the one idle longest, from 127.0.0.1, is closed\n"), std::string::npos);
}

// The test thread sets it and the accept hook reads it on the loop thread, hence atomic.
std::atomic<int> g_failures_left{0};

int failing_accept(int fd, sockaddr* a, socklen_t* len, int flags) {
    // fetch_sub returns the value before the decrement. With 3, the first three calls fail with
    // EMFILE, and the fourth and later calls go through to accept4.
    if (g_failures_left.fetch_sub(1) > 0) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(fd, a, len, flags);
}

TEST_F(ServerLoopTest, FailedAcceptsAreRetriedAndThePortStaysOpen) {
    g_failures_left = 3;
    cwmp::connreq::set_accept_function(&failing_accept);
    start();
    // The 30 s wait leaves room for whatever delay the loop puts between retries after EMFILE.
    EXPECT_EQ(ask(std::chrono::seconds(30)).substr(0, 12), "HTTP/1.1 401");
    EXPECT_TRUE(logged("accept error.\n"));
    EXPECT_TRUE(logged("accept works again after 3 failures\n")) << log();
    EXPECT_EQ(ask(std::chrono::seconds(30)).substr(0, 12), "HTTP/1.1 401");
}

TEST_F(ServerLoopTest, RefusedRequestsAreLoggedAtARateLimit) {
    // A clock that stands still (every request falls in one second) while
    // the waits take real time.
    struct StillClock final : cwmp::sys::Clock {
        // Atomic because the loop thread reads it while the test increments it.
        std::atomic<std::int64_t> t{1700000000};
        std::int64_t now() override { return t.load(); }
        void sleep(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
        // real passes durations through unchanged, so the server's waits take their full real
        // time.
        std::chrono::milliseconds real(std::chrono::milliseconds d) override { return d; }
    } still;
    cwmp::sys::set_clock(&still);
    start();
    // Thirty refused requests inside one clock second: only the first refusal may be logged.
    for (int i = 0; i < 30; ++i) {
        const cwmp::UniqueFd c = connect_client();
        const std::string junk = "JUNK /0 HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(c.get(), junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
        ASSERT_EQ(answer(c.get(), std::chrono::seconds(30)), "");
    }
    std::string text = log();
    std::size_t lines = 0;
    // Counts every occurrence, with each search resuming just past the last match.
    for (std::size_t at = 0; (at = text.find("NOT GET request.", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u);  // the first of the second only
    // Moving the clock into the next second makes the next refusal log the count of the 29
    // suppressed ones.
    ++still.t;
    {
        const cwmp::UniqueFd c = connect_client();
        const std::string junk = "JUNK /0 HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(c.get(), junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
        ASSERT_EQ(answer(c.get(), std::chrono::seconds(30)), "");
    }
    stop_loop();  // before the clock goes
    cwmp::sys::set_clock(nullptr);
    EXPECT_TRUE(logged("29 more refused connection requests not logged (rate limit)\n")) << log();
}

TEST(ConnReqAnswers, DateIsTheCtimeText) {
    // TZ=UTC makes the ctime text independent of the machine's zone, and tzset applies the change.
    cwmp::test::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    // Day 4 is padded with a space while day 11 fills both places, matching the _ in is_date's
    // shape.
    EXPECT_EQ(cwmp::connreq::date_text(1267679167), "Thu Mar  4 05:06:07 2010");
    EXPECT_EQ(cwmp::connreq::date_text(1267679167 + 7 * 86400), "Thu Mar 11 05:06:07 2010");
}

// The expected result of parse_first_line, plus the method and target it should yield when it
// succeeds.
struct LineCase {
    const char* line;
    int result;
    const char* method;
    const char* target;
};

TEST(ConnReqParsing, FirstLine) {
    // A version is not required, only a space after the target: "GET /0 \r\nX" passes, while "GET
    // /0\r\n" fails. A line that starts with a line end fails too.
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
    // Spaces are allowed around = and commas, and values may be quoted or bare. A comma inside a
    // quoted value stays in it, and \" unescapes to a quote.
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
    // The algorithm field is parsed as given. MD5-sess is refused later, when the digest is
    // checked, as the MD5-sess case earlier shows.
    ASSERT_EQ(parse_authorization_line(" Digest algorithm=\"MD5-sess\"", a), 0);
    EXPECT_EQ(a.algorithm, "MD5-sess");
    // The scheme word is matched case-sensitively, so digest fails just as Basic does.
    EXPECT_EQ(parse_authorization_line(" digest username=\"u\"", a), -1);
    EXPECT_EQ(parse_authorization_line(" Basic abc", a), -1);
    EXPECT_EQ(parse_authorization_line("", a), -1);
}

}  // namespace
