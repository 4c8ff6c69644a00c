// stun.conf, what the client makes of each response, and the waits of the
// client against a server that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "connreq/stun_client.h"
#include "connreq/stun_conf.h"
#include "connreq_fixture.h"

namespace {

namespace stun = cwmp::connreq::stun;
using cwmp::connreq::StunFlow;
using cwmp::connreq::StunStep;

// Fourteen newline-ended lines, the content init_stun_conf() creates when no file exists. Every
// stun.conf written in these tests has the same line count.
constexpr const char* kDefaults = "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n";

class StunConfTest : public crtest::ConnReqTest {};

TEST_F(StunConfTest, CreatedWithDefaultsOwnerOnly) {
    ASSERT_EQ(init_stun_conf(), 0);
    EXPECT_EQ(cwmp::test::read_file(stun_conf_path), kDefaults);
    struct stat st {};
    ASSERT_EQ(::stat(stun_conf_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file is kept, but no longer readable by others.
    cwmp::test::write_file(stun_conf_path, "1.2.3.4:5\n10\n0\n\n3478\nu\np\n10\n10\n1\n3\n2\n30\n50001\n");
    ::chmod(stun_conf_path.c_str(), 0644);
    // The second call must keep the existing content and only tighten the mode. The first ten
    // characters (the address line) show the content was kept, and the mode drops from 0644 to
    // 0600.
    ASSERT_EQ(init_stun_conf(), 0);
    EXPECT_EQ(cwmp::test::read_file(stun_conf_path).substr(0, 10), "1.2.3.4:5\n");
    ASSERT_EQ(::stat(stun_conf_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StunConfTest, ReadAndWritten) {
    const std::string text =
        "10.0.0.2:50001\n5\n1\nstun.example.net\n3479\nuser\npw  \n20\n15\n1\n4\n3\n60\n40000\n";
    cwmp::test::write_file(stun_conf_path, text);
    stun_conf_record c;
    ASSERT_EQ(get_stun_conf(&c), 0);
    EXPECT_EQ(c.udp_conn_req_address, "10.0.0.2:50001");
    EXPECT_EQ(c.stun_server_address, "stun.example.net");
    EXPECT_EQ(c.stun_server_port, 3479);
    // The two trailing spaces of the password survive reading.
    EXPECT_EQ(c.stun_password, "pw  ");
    EXPECT_EQ(c.keep_alive_period, 15);
    EXPECT_EQ(c.nat_detected, 1);
    EXPECT_EQ(c.local_port, 40000);
    // Writing the record back must reproduce the file byte for byte, trailing spaces included.
    ASSERT_EQ(set_stun_conf(&c), 0);
    EXPECT_EQ(cwmp::test::read_file(stun_conf_path), text);

    struct Bad {
        const char* what;
        std::string text;
        const char* logged;
    };
    // A file is accepted only with exactly fourteen newline-ended lines. The third case cuts the
    // text just before "40000", leaving thirteen lines and a different log message.
    const Bad bad[] = {
        {"15 lines", text + "x\n", "get stun.conf ERROR!\n"},
        {"text after the 14th line", text + "x", "get stun.conf ERROR!\n"},
        {"13 lines", text.substr(0, text.rfind("40000")), "Read file "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        cwmp::test::write_file(stun_conf_path, b.text);
        EXPECT_EQ(get_stun_conf(&c), -1);
        EXPECT_TRUE(logged(b.logged));
    }
    ::unlink(stun_conf_path.c_str());
    // A missing file fails too, with its own log line that names the path.
    EXPECT_EQ(get_stun_conf(&c), -1);
    EXPECT_TRUE(logged("File " + stun_conf_path + " not exist\n"));
}

class StunResponseTest : public crtest::ConnReqTest {
protected:
    void SetUp() override {
        ConnReqTest::SetUp();
        cwmp::test::write_file(stun_conf_path, "\n10\n1\n127.0.0.1\n3478\nabcd\npass\n10\n10\n0\n3\n2\n30\n0\n");
        ASSERT_EQ(get_stun_conf(&flow.conf), 0);
        flow.local = {0x7f000001, 50001};
        flow.last_id = id(1);
    }

    // All sixteen bytes are zero except the first, so id(1) and id(2) differ only in byte 0.
    static stun::TransactionId id(unsigned char first) {
        stun::TransactionId t{};
        t[0] = first;
        return t;
    }

    // With first left at 1, the response carries the ID that SetUp made the last request's.
    static stun::Response binding(stun::Address mapped, unsigned char first = 1) {
        stun::Response r;
        r.type = stun::kBindingResponse;
        r.id = id(first);
        r.mapped = mapped;
        return r;
    }

    static stun::Response error(int cls, int number) {
        stun::Response r;
        r.type = stun::kBindingErrorResponse;
        r.id = id(1);
        r.has_error_code = true;
        r.error_class = cls;
        r.error_number = number;
        return r;
    }

    StunFlow flow;
};

TEST_F(StunResponseTest, ErrorResponses) {
    struct Case {
        int cls, number, result;
        bool integrity_after;
    };
    const Case cases[] = {
        {4, 1, 1, true},     // 401: sign from now on
        {4, 32, 1, true},    // 432
        {4, 20, 1, false},   // 420
        {4, 0, -1, false},   // 400
        {4, 31, -1, false},  // 431
        {5, 0, 1, false},    // 500: after a pause of 5 s
        {6, 0, 1, false},
        {3, 0, 1, false},
    };
    for (const Case& c : cases) {
        // The code is traced as written in the comments, so class 4 with number 32 prints as 432.
        SCOPED_TRACE(c.cls * 100 + c.number);
        // Flags are cleared for each case, so message_integrity afterwards comes from that
        // response alone.
        flow.flags = {};
        // The expected result is 1 for 401, 432, 420 and the 5xx, 6xx and 3xx classes, and -1 for
        // 400 and 431. Only 401 and 432 leave message integrity on.
        EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, error(c.cls, c.number), {}), c.result);
        EXPECT_EQ(flow.flags.message_integrity, c.integrity_after);
    }
}

TEST_F(StunResponseTest, OnlyTheLastRequestsId) {
    // The response ID ends in 2 while the last request's ends in 1, so the response is refused and
    // logged.
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, binding(flow.local, 2), {}), -1);
    EXPECT_TRUE(logged("id is fail!\n"));
    flow.last_id.reset();  // nothing sent yet
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, binding(flow.local), {}), -1);
    // With no request outstanding, an error response is refused as well, and a 401 then leaves
    // message integrity off.
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, error(4, 1), {}), -1);
    EXPECT_FALSE(flow.flags.message_integrity);
}

TEST_F(StunResponseTest, NoNatRecorded) {
    // The mapped address equals flow.local, so no NAT is logged and 0 is returned. The address
    // goes both into the first line of stun.conf and into flow.conf.
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, binding(flow.local), {}), 0);
    EXPECT_TRUE(logged("no mapping ip/port exist!\n"));
    EXPECT_EQ(cwmp::test::read_file(stun_conf_path).substr(0, 16), "127.0.0.1:50001\n");
    EXPECT_EQ(flow.conf.udp_conn_req_address, "127.0.0.1:50001");
    // Without parameter trees the change cannot be reported.
    EXPECT_TRUE(logged("call val_changed() failed.\n"));
}

TEST_F(StunResponseTest, ResultLinesWrittenOtherLinesKept) {
    // Meanwhile the ACS changed the server and the password through the
    // data model: those lines stay as they are now.
    const std::string changed = "\n10\n1\nstun2.example.net\n3479\nabcd\nnew-password\n10\n10\n0\n3\n2\n30\n0\n";
    cwmp::test::write_file(stun_conf_path, changed);
    const stun::Address mapped{0x7f000009, 40000};
    EXPECT_EQ(set_stun_value(mapped, flow.conf, 1), -1);  // written, but not reported (no trees)
    EXPECT_EQ(cwmp::test::read_file(stun_conf_path),
              "127.0.0.9:40000\n10\n1\nstun2.example.net\n3479\nabcd\nnew-password\n10\n10\n1\n3\n2\n30\n0\n");
    EXPECT_EQ(flow.conf.nat_detected, 1);
    struct stat st {};
    ASSERT_EQ(::stat(stun_conf_path.c_str(), &st), 0);
    // The rewrite keeps the owner-only mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing changed: nothing written, nothing reported.
    EXPECT_EQ(set_stun_value(mapped, flow.conf, 1), 0);
}

TEST_F(StunResponseTest, MessageIntegrityOfResponses) {
    // With integrity on, a response must carry a MESSAGE-INTEGRITY attribute that verifies with
    // the password "pass".
    flow.flags.message_integrity = true;
    // 127.0.0.9:40000 signed with "pass" (computed apart); the ID is 00 01 .. 0f.
    std::vector<unsigned char> msg = {0x01, 0x01, 0x00, 0x24};
    for (unsigned char i = 0; i < 16; ++i) msg.push_back(i);
    const unsigned char rest[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9c, 0x40, 0x7f, 0x00, 0x00, 0x09,
                                  0x00, 0x08, 0x00, 0x14, 0xba, 0x93, 0x74, 0x1e, 0xc3, 0x59, 0x5b, 0x10,
                                  0x64, 0xd3, 0xbf, 0xdd, 0x8a, 0x14, 0x33, 0x22, 0x68, 0xdf, 0xc7, 0xd8};
    msg.insert(msg.end(), std::begin(rest), std::end(rest));
    auto r = stun::parse_stun_message(msg);
    ASSERT_TRUE(r);
    // The response's own ID is made the outstanding one, so only its integrity decides the
    // outcome.
    flow.last_id = r->id;

    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, *r, msg), 0);  // mapping recorded, not reported
    EXPECT_TRUE(logged("MessageIntegrity is SUCCESS!\n"));

    auto tampered = msg;
    // Byte 27 is the second port byte of MAPPED-ADDRESS. The layout is a 20-byte header, a 4-byte
    // attribute header, 2 bytes of family, then the port at 26 and 27. After the flip the port
    // reads 40001 and the HMAC no longer matches.
    tampered[27] ^= 1;  // the mapped address
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, *stun::parse_stun_message(tampered), tampered), -1);
    EXPECT_TRUE(logged("check HMAC-SHA1 from binding response fail!\n"));

    stun::Response unsigned_response = *r;
    unsigned_response.hmac.reset();
    // The raw bytes still hold a valid HMAC; clearing only the parsed field is enough to get the
    // response refused.
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, unsigned_response, msg), -1);
    EXPECT_TRUE(logged("doesn't have msg integrity!\n"));

    stun::Response unmapped = *r;
    unmapped.mapped.reset();
    // A verified response without a mapped address is refused too.
    EXPECT_EQ(cwmp::connreq::handle_stun_response(flow, unmapped, msg), -1);
}

// A clock that records what it is asked to sleep and whose waits on the
// socket take no real time.
class RecordingClock final : public cwmp::sys::Clock {
public:
    // Time moves only through sleep().
    std::int64_t now() override { return now_; }
    void sleep(std::chrono::microseconds d) override {
        // Whole seconds are recorded and added to now_, so a sleep of 1.5 s counts as 1.
        sleeps.push_back(d.count() / 1000000);
        now_ += d.count() / 1000000;
    }
    // Every wait on the socket returns at once, so each response wait runs out without real delay.
    std::chrono::milliseconds real(std::chrono::milliseconds) override { return std::chrono::milliseconds{0}; }
    std::vector<std::int64_t> sleeps;

private:
    std::int64_t now_ = 1267679167;
};

class StunFlowTest : public crtest::ConnReqTest {};

TEST_F(StunFlowTest, SilentServerErrorEventsAndDoublingPauses) {
    // The server: a socket that reads and never answers.
    cwmp::UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    cwmp::test::write_file(stun_conf_path, "\n10\n1\n127.0.0.1\n" + std::to_string(port) +
                                               "\n\n\n10\n10\n0\n3\n2\n30\n0\n");
    cwmp::test::ScopedEnv local("CPE_STUN_LOCAL_ADDRESS", "127.0.0.1");
    RecordingClock recording;
    cwmp::sys::set_clock(&recording);

    StunFlow flow;
    ASSERT_TRUE(cwmp::connreq::stun_start(flow)) << log();
    // Drains every queued datagram without blocking and returns how many there were. Called only
    // at a Backoff step, it counts the requests sent since the previous pause.
    auto requests = [&] {
        int n = 0;
        unsigned char buf[2048];
        while (::recv(server.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
        return n;
    };
    std::vector<int> requests_before_pause;
    int total = 0;
    // The 100-step cap ends the loop even if no pause comes; otherwise it stops after the third
    // pause.
    for (int steps = 0; steps < 100 && recording.sleeps.size() < 3; ++steps) {
        if (flow.step == StunStep::Backoff) {
            total += requests();
            // total is cumulative, so 4, 7, 10 means four requests before the first pause and
            // three before each later one.
            requests_before_pause.push_back(total);
        }
        cwmp::connreq::run_step(flow);
    }
    // The fourth unanswered request raises the event; then three more each time.
    EXPECT_EQ(requests_before_pause, (std::vector<int>{4, 7, 10}));
    // The pauses double each time, starting from 30 s.
    EXPECT_EQ(recording.sleeps, (std::vector<std::int64_t>{30, 60, 120}));
    EXPECT_EQ(SEM_INFORM.value(), 3u);  // posted with every event (the OUI is not readable here)
    EXPECT_TRUE(logged("Invoke dev_func failed.\n"));
    EXPECT_TRUE(logged("STUN step Wait -> Backoff\n"));
    EXPECT_TRUE(logged("STUN step Backoff -> Send\n"));
}

TEST_F(StunFlowTest, StartEndsWhenDisabledOrUnreachable) {
    cwmp::test::ScopedEnv local("CPE_STUN_LOCAL_ADDRESS", "127.0.0.1");
    struct Case {
        const char* what;
        std::string conf;
        const char* logged;
    };
    // Port 70000 lies above 65535. The third text ends with an extra newline, which makes an empty
    // fifteenth line and fails the read itself.
    const Case cases[] = {
        {"disabled", "\n10\n0\n127.0.0.1\n3478\n\n\n10\n10\n0\n3\n2\n30\n0\n", "STUN is disabled\n"},
        {"port out of range", "\n10\n1\n127.0.0.1\n70000\n\n\n10\n10\n0\n3\n2\n30\n0\n", "get host error\n"},
        {"fifteen lines", "\n10\n1\n127.0.0.1\n3478\n\n\n10\n10\n0\n3\n2\n30\n0\n\n", "Get STUN info failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cwmp::test::write_file(stun_conf_path, c.conf);
        StunFlow flow;
        // stun_start returns false in each case, and the log line names the cause.
        EXPECT_FALSE(cwmp::connreq::stun_start(flow));
        EXPECT_TRUE(logged(c.logged));
    }
}

// A loopback UDP socket with its address.
struct UdpEnd {
    cwmp::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    // Binds to loopback port 0 and reads back the chosen port, as the silent server above does.
    UdpEnd() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    }
    int port() const { return ntohs(addr.sin_port); }
    // Any error from sendto is discarded.
    void send_to(const sockaddr_in& to, const std::vector<unsigned char>& d) const {
        (void)::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(StunFlowTest, DatagramsThatAreNoAnswerCountAsSilence) {
    // A server that answers every request with garbage, at once, while
    // another host sends junk and forged answers to the client.
    UdpEnd server, other;
    cwmp::test::write_file(stun_conf_path, "\n10\n1\n127.0.0.1\n" + std::to_string(server.port()) +
                                               "\n\n\n10\n10\n0\n3\n50\n30\n0\n");
    cwmp::test::ScopedEnv local("CPE_STUN_LOCAL_ADDRESS", "127.0.0.1");
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread answering([&] {
        unsigned char buf[2048];
        // poll waits at most 50 ms, so the loop checks stop at least that often and join() returns
        // soon after stop is set.
        while (!stop) {
            pollfd p{server.fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(server.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Datagrams shorter than the 20-byte header are not counted as requests.
            if (n < 20) continue;
            ++requests;
            // Bytes 4 to 19 of a request are its transaction ID, copied so that each reply matches
            // the request.
            const std::vector<unsigned char> id(buf + 4, buf + 20);
            // Builds header, then ID, then attributes. For example, with_id({0x01,0x01,0x00,0x00},
            // {}) is a 20-byte Binding Response with no attributes.
            auto with_id = [&](std::vector<unsigned char> head, std::vector<unsigned char> tail) {
                head.insert(head.end(), id.begin(), id.end());
                head.insert(head.end(), tail.begin(), tail.end());
                return head;
            };
            const std::vector<unsigned char> mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x9c, 0x40,
                                                       0x7f, 0x00, 0x00, 0x09};
            server.send_to(from, bytes("\x01\x01\x00\x04garbage that is no STUN"));              // unreadable
            server.send_to(from, with_id({0x01, 0x01, 0x00, 0x00}, {}));                         // no address
            // An ERROR-CODE attribute of type 0x0009 with a four-byte value: class 4, number 0.
            server.send_to(from, with_id({0x01, 0x11, 0x00, 0x08}, {0, 9, 0, 4, 0, 0, 4, 0}));   // error 400
            // Attribute type 0x0021 is below 0x8000 and not one the parser knows, so the response
            // is refused.
            server.send_to(from, with_id({0x01, 0x01, 0x00, 0x08}, {0, 0x21, 0, 4, 0, 0, 0, 0}));  // unknown attribute
            other.send_to(from, bytes("GET /junk HTTP/1.1\r\n\r\n"));                             // refused request
            // Well-formed and carrying the right ID, but sent from a different port than the
            // server's.
            other.send_to(from, with_id({0x01, 0x01, 0x00, 0x0c}, mapped));                      // not the server
        }
    });
    StunFlow flow;
    ASSERT_TRUE(cwmp::connreq::stun_start(flow)) << log();
    std::vector<int> unanswered;
    // The 50-step cap ends the loop in any case; otherwise it stops at the first pause.
    for (int steps = 0; steps < 50 && flow.step != StunStep::Backoff; ++steps) {
        // flow.unanswered is sampled at each Send, before that request goes out.
        if (flow.step == StunStep::Send) unanswered.push_back(flow.unanswered);
        cwmp::connreq::run_step(flow);
    }
    stop = true;
    answering.join();
    // Exactly as against a silent server: four requests, each after the
    // whole response wait of the one before, then the error event's pause.
    EXPECT_EQ(flow.step, StunStep::Backoff);
    EXPECT_EQ(unanswered, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(requests.load(), 4);
    const std::string text = log();
    std::size_t timeouts = 0;
    // Each match moves the search one past its start, so every occurrence is counted once.
    for (std::size_t at = 0; (at = text.find("No response from STUN Server!\n", at)) != std::string::npos; ++at)
        ++timeouts;
    EXPECT_EQ(timeouts, 4u);
    EXPECT_EQ(flow.conf.udp_conn_req_address, "");  // nothing forged was taken
}

TEST_F(StunFlowTest, RefusedDatagramsAreLoggedAtARateLimit) {
    // A clock that moves only through advance(), so all 400 datagrams fall into the same second.
    cwmp::sys::FakeClock still(1267679167);
    cwmp::sys::set_clock(&still);
    StunFlow flow;
    flow.last_id = stun::TransactionId{};
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000001);
    const std::vector<unsigned char> junk = bytes("Xjunk that is no request");
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(cwmp::connreq::receive_datagram(flow, junk, from, true), cwmp::connreq::DatagramOutcome::ParseError);
    auto count = [&](const std::string& line) {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("): " + line, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Within that second only the first datagram is logged.
    EXPECT_EQ(count("process udp connection request fail!\n"), 1u);
    EXPECT_EQ(count("Parse msg error!\n"), 1u);
    // One second later, the next refusal first reports the 399 skipped ones (400 sent, 1 logged)
    // and is then logged itself.
    still.advance(1);
    (void)cwmp::connreq::receive_datagram(flow, junk, from, true);
    EXPECT_EQ(count("399 more refused datagrams not logged (rate limit)\n"), 1u) << log();
    EXPECT_EQ(count("Parse msg error!\n"), 2u);
}

TEST_F(StunFlowTest, NoServerNamedMeansTheAcsHostAtTheStunPort) {
    cwmp::test::ScopedEnv local("CPE_STUN_LOCAL_ADDRESS", "127.0.0.1");
    write_agent_conf(crtest::kUser, crtest::kPassword, "http://127.0.0.1:7547/acs");
    // The cache is dropped again so the rewritten agent.conf is read.
    cwmp::runtime::invalidate_agent_conf_cache();
    cwmp::test::write_file(stun_conf_path, "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n0\n");
    StunFlow flow;
    ASSERT_TRUE(cwmp::connreq::stun_start(flow)) << log();
    EXPECT_EQ(ntohl(flow.server.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(flow.server.sin_port), 3478);  // not the ACS's 7547
}

}  // namespace
