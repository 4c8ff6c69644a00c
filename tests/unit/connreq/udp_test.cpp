// UDP connection requests: which datagrams are accepted, in which order, and
// that an accepted one cannot be replayed. Signatures were computed apart
// from the agent's code (HMAC-SHA1 of ts id un cn keyed with the password).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <sys/stat.h>

#include "connreq/udp.h"
#include "connreq_fixture.h"

namespace {

// The agent configuration written in SetUp and the un field of each datagram both use this name,
// so a datagram carrying any other name is refused with the name message.
constexpr const char* kUser = "udp-user-name-x";  // more than ten characters
constexpr const char* kPassword = "pw-1";

// HMAC-SHA1("pw-1", ts id un cn) for the fields used below.
constexpr const char* kSig_1700000000_42 = "E0269685360FB1DBB54EE75845ED2EA7434EF3D4";  // cn "cnonce1"

// Builds a request line whose query keys always come in the order ts, id, un, cn, sig, followed by
// a Host header and a blank line; passing "POST" as the method is how the method check is reached.
std::string datagram(const std::string& ts, const std::string& id, const std::string& un, const std::string& cn,
                     const std::string& sig, const std::string& method = "GET") {
    return method + " http://192.0.2.1:50001?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn + "&sig=" + sig +
           " HTTP/1.1\r\nHost: 192.0.2.1:50001\r\n\r\n";
}

// Each char is cast to unsigned char before tolower, because passing a negative char value is
// undefined behaviour.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each test starts from an agent configuration holding kUser and kPassword, so check_udp_request
// authenticates against these credentials.
class UdpTest : public crtest::ConnReqTest {
protected:
    void SetUp() override {
        ConnReqTest::SetUp();
        write_agent_conf(kUser, kPassword);
    }
    // Wraps the string's bytes as a span without copying them; the result is 0 when the request is
    // accepted and -1 when it is refused.
    int check(const std::string& d) {
        return check_udp_request(std::span(reinterpret_cast<const unsigned char*>(d.data()), d.size()));
    }
};

// The first acceptance stores the timestamp and message ID, queues a connection request and raises
// SEM_INFORM to 1; replaying the same datagram is then refused on its timestamp.
TEST_F(UdpTest, SignedRequestAcceptedOnceAndOnlyOnce) {
    const std::string good = datagram("1700000000", "42", kUser, "cnonce1", kSig_1700000000_42);
    EXPECT_EQ(check(good), 0);
    EXPECT_TRUE(connection_request_queued());
    EXPECT_EQ(SEM_INFORM.value(), 1u);
    EXPECT_EQ(time_stamp, "1700000000");
    EXPECT_EQ(last_message_id, 42u);
    EXPECT_TRUE(logged("UDP CON REQ HMAC SHA1 authenticate success!\n"));

    // The events are cleared first, so connection_request_queued being false afterwards shows that
    // the replay queued nothing new.
    cwmp::state::clear_events();
    EXPECT_EQ(check(good), -1);  // the replay
    EXPECT_TRUE(logged("Timestamp is not greater than old Timestamp!\n"));
    EXPECT_FALSE(connection_request_queued());
    // The semaphore stays at 1, so the refused replay triggers no second inform.
    EXPECT_EQ(SEM_INFORM.value(), 1u);
}

// `what` labels the trace, `result` is the expected return value, and a null `logged` means no log
// message is checked.
struct Case {
    const char* what;
    std::string data;
    int result;
    const char* logged;
};

// The format of the signature is checked before the HMAC comparison, so a signature that is one
// digit too long or contains a non-hex character fails with the format message, while a signature
// in lower case is accepted. 4294967296 is 2^32 and is refused even though every character is a
// digit.
TEST_F(UdpTest, Refusals) {
    const std::string sig = kSig_1700000000_42;
    const Case cases[] = {
        {"lower-case signature", datagram("1700000000", "42", kUser, "cnonce1", lower(sig)), 0, nullptr},
        {"wrong signature", datagram("1700000000", "42", kUser, "cnonce1", "0" + sig.substr(1)), -1,
         "UDP CON REQ HMAC SHA1 authenticate failed!\n"},
        {"signature with one digit more", datagram("1700000000", "42", kUser, "cnonce1", sig + "0"), -1,
         "check HMAC-SHM1 fail!\n"},
        {"not hexadecimal", datagram("1700000000", "42", kUser, "cnonce1", "G" + sig.substr(1)), -1,
         "check HMAC-SHM1 fail!\n"},
        {"another user", datagram("1700000000", "42", "someone-else", "cnonce1", sig), -1,
         "check UDP CON REQ name is fail!\n"},
        {"POST", datagram("1700000000", "42", kUser, "cnonce1", sig, "POST"), -1, "NOT GET request.\n"},
        {"keys in another order",
         "GET http://x?id=42&ts=1700000000&un=" + std::string(kUser) + "&cn=cnonce1&sig=" + sig + " HTTP/1.1\r\n", -1,
         "Paser path fail!\n"},
        {"no cn", "GET http://x?ts=1700000000&id=42&un=" + std::string(kUser) + "&sig=" + sig + " HTTP/1.1\r\n", -1,
         "Paser path fail!\n"},
        {"ID not digits", datagram("1700000000", "4a", kUser, "cnonce1", sig), -1,
         "Message is not conist of digit!\n"},
        {"empty ID", datagram("1700000000", "", kUser, "cnonce1", sig), -1, "Message is not conist of digit!\n"},
        {"ID beyond 32 bits", datagram("1700000000", "4294967296", kUser, "cnonce1", sig), -1,
         "Message is not conist of digit!\n"},
        {"empty first line", "\r\nGET x", -1, "get http packet first line fail!\n"},
        {"empty timestamp", datagram("", "42", kUser, "cnonce1", sig), -1,
         "Timestamp is not greater than old Timestamp!\n"},
    };
    // The stored state is reset for each case; otherwise the accepted lower-case case would turn
    // every later case into a replay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time_stamp.clear();
        last_message_id.reset();
        EXPECT_EQ(check(c.data), c.result);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged)) << log();
        }
        // An empty timestamp is refused because "" is not greater than the cleared stored
        // timestamp "".
        if (c.result != 0) {
            EXPECT_EQ(time_stamp, "");  // a refusal changes nothing
            EXPECT_FALSE(last_message_id.has_value());
        }
    }
}

// The stored state is "99"/42 and the all-'A' signature can never match, so each step shows which
// check runs first: the timestamp, then the message ID, and only then the HMAC.
TEST_F(UdpTest, ReplayStateOrder) {
    // The signature is only reached by fresh requests; these tests use
    // the state alone.
    time_stamp = "99";
    last_message_id = 42;
    const std::string any_sig(40, 'A');
    struct Step {
        const char* what;
        std::string ts, id;
        const char* logged;
    };
    const Step steps[] = {
        // Timestamps compare as text: "100" sorts before "99".
        {"100 after 99", "100", "7", "Timestamp is not greater than old Timestamp!\n"},
        {"same ID, later time", "991", "42", "Message ID is equal to the recently recevied Message ID!\n"},
        {"fresh", "991", "43", "UDP CON REQ HMAC SHA1 authenticate failed!\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // "100" versus "99": the text comparison stops at '1' < '9', so "100" counts as older.
        // "991" is greater than "99", so it passes the timestamp check and then fails on ID 42.
        EXPECT_EQ(check(datagram(s.ts, s.id, kUser, "c", any_sig)), -1);
        EXPECT_TRUE(logged(s.logged));
    }
    // None of the three refusals writes to the stored state.
    EXPECT_EQ(time_stamp, "99");
    EXPECT_EQ(last_message_id, 42u);
}

// With udp_replay_path set, an accepted request is written to the file as "ts\nid\n".
// forget_replay_state drops the copy in memory, so the next check has to read the file again.
TEST_F(UdpTest, AcceptedRequestIsNotAcceptedAgainAfterARestart) {
    udp_replay_path = dir.file("udp_cr_state");
    cwmp::connreq::forget_replay_state();
    const std::string good = datagram("1700000000", "42", kUser, "cnonce1", kSig_1700000000_42);
    EXPECT_EQ(check(good), 0);
    EXPECT_EQ(cwmp::test::read_file(udp_replay_path), "1700000000\n42\n");
    // Only the permission bits are compared, so the file must be readable and writable by its
    // owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(udp_replay_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A restart: the state in memory is gone, the file is read again.
    time_stamp.clear();
    last_message_id.reset();
    cwmp::connreq::forget_replay_state();
    cwmp::state::clear_events();
    EXPECT_EQ(check(good), -1);
    EXPECT_TRUE(logged("Timestamp is not greater than old Timestamp!\n"));
    EXPECT_FALSE(connection_request_queued());

    // An unreadable or cut file is the empty state.
    cwmp::test::write_file(udp_replay_path, "1700000000");
    cwmp::connreq::forget_replay_state();
    EXPECT_EQ(check(good), 0);
    // The path and the cache are cleared so that later tests neither read nor write this file.
    udp_replay_path.clear();
    cwmp::connreq::forget_replay_state();
}

// 1267679167 is earlier than 2020, which counts as a clock that is not set, so no window applies.
// Exactly kTimestampWindow away is still accepted, and one second beyond it is refused.
TEST_F(UdpTest, TimestampFarFromASetClockIsRefused) {
    const std::string good = datagram("1700000000", "42", kUser, "cnonce1", kSig_1700000000_42);
    struct Clocked {
        const char* what;
        std::int64_t now;
        int result;
    };
    const Clocked cases[] = {
        {"clock not set (before 2020)", 1267679167, 0},
        {"a minute later", 1700000000 + 60, 0},
        {"a minute earlier", 1700000000 - 60, 0},
        {"within the window", 1700000000 + cwmp::connreq::kTimestampWindow, 0},
        {"two days later", 1700000000 + 2 * 86400, -1},
        {"a day and a second earlier", 1700000000 - cwmp::connreq::kTimestampWindow - 1, -1},
    };
    for (const Clocked& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock is uninstalled at the end of each iteration because `at` is destroyed there,
        // and it must not stay installed after that.
        cwmp::sys::FakeClock at(c.now);
        cwmp::sys::set_clock(&at);
        time_stamp.clear();
        last_message_id.reset();
        EXPECT_EQ(check(good), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(logged("Timestamp is too far from the clock!\n"));
        }
        cwmp::sys::set_clock(nullptr);
    }
}

// Fields are split as raw text: a bracketed IPv6 host, the largest 32-bit ID, a 64-character un
// and a 200-character cn all come through whole. parse_message_id accepts 0 and 4294967295 but
// refuses a leading '+', and check_http_header skips leading and repeated spaces around the URI.
TEST(UdpParsing, FieldsKeptWhole) {
    udp_conn_req_fields f;
    const std::string un(64, 'u');
    ASSERT_EQ(paser_oui_path("http://[::1]:7547?ts=1700000000&id=4294967295&un=" + un +
                                 "&cn=" + std::string(200, 'c') + "&sig=%41B",
                             f),
              0);
    EXPECT_EQ(f.ts, "1700000000");
    EXPECT_EQ(f.id, "4294967295");
    EXPECT_EQ(f.un, un);
    EXPECT_EQ(f.cn.size(), 200u);
    EXPECT_EQ(f.sig, "%41B");  // nothing is percent-decoded
    EXPECT_EQ(cwmp::connreq::parse_message_id("4294967295"), 4294967295u);
    EXPECT_EQ(cwmp::connreq::parse_message_id("0"), 0u);
    EXPECT_FALSE(cwmp::connreq::parse_message_id("+1"));

    std::string uri;
    EXPECT_EQ(check_http_header("  GET   /x?a  HTTP/1.1", uri), 0);
    EXPECT_EQ(uri, "/x?a");
}

// The configuration cache is invalidated so that the new empty password is read; an empty password
// is used as an empty HMAC key rather than being refused.
TEST_F(UdpTest, EmptyPasswordIsAnEmptyKey) {
    write_agent_conf(kUser, "");
    cwmp::runtime::invalidate_agent_conf_cache();
    // HMAC-SHA1("", "1700000000" "42" user "cnonce1"), computed apart.
    EXPECT_EQ(check(datagram("1700000000", "42", kUser, "cnonce1", "DE27523EE396F894DF2E7A830A5D151CAE6259DD")), 0);
}

}  // namespace
