// The STUN wire bytes: Binding Requests as built, responses as read. HMAC
// values were computed apart from the agent's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "connreq/stun_message.h"
#include "connreq_fixture.h"

namespace {

namespace stun = cwmp::connreq::stun;

// Spaces are removed, then each pair of hex digits becomes a byte. An odd last digit is dropped,
// so "0a 1" gives {0x0a}.
std::vector<unsigned char> from_hex(std::string hex) {
    std::erase(hex, ' ');
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const std::vector<unsigned char>& v) {
    // Lower-case digits, high nibble first, to match the hex literals below once their spaces are
    // erased.
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : v) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

class StunMessageTest : public crtest::ConnReqTest {};

stun::TransactionId test_id() {
    stun::TransactionId id{};
    // Bytes 0 to 15, the ID spelled by kId.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(i);
    return id;
}

constexpr const char* kId = "000102030405060708090a0b0c0d0e0f";
// Attribute type c001 with a 20-byte value, so it adds 24 bytes to every request built here.
constexpr const char* kBinding = "c0010014 64736c666f72756d2e6f72672f54522d31313120";  // "dslforum.org/TR-111 "

struct RequestCase {
    const char* what;
    stun::RequestFlags flags;
    const char* username;
    const char* password;
    std::string hex;
};

TEST_F(StunMessageTest, RequestWireBytes) {
    const stun::RequestFlags plain{};
    const stun::RequestFlags change{true, true, true, false};
    const stun::RequestFlags integrity{true, false, true, true};
    // The header length counts the body only. The defaults give 24 for the binding attribute plus
    // 4 for an empty USERNAME, making 0x1c. "abcd" adds 4 (0x20), and integrity adds the 24-byte
    // MESSAGE-INTEGRITY (0x38).
    const RequestCase cases[] = {
        {"defaults: binding, empty user name", plain, "", "", std::string("0001001c") + kId + kBinding + "00060000"},
        {"user name", plain, "abcd", "", std::string("00010020") + kId + kBinding + "00060004 61626364"},
        {"binding change", change, "", "", std::string("00010020") + kId + kBinding + "c0020000 00060000"},
        {"message integrity", integrity, "abcd", "pass",
         std::string("00010038") + kId + kBinding + "00060004 61626364" +
             "00080014 2d0d3c60ba50b3534900904c0607fcf6ab19c8ac"},
        // A user name whose length is no multiple of 4: neither USERNAME nor
        // MESSAGE-INTEGRITY, and the length still matches.
        {"user name of 5", integrity, "abcde", "pass", std::string("00010018") + kId + kBinding},
        {"password of 3", integrity, "abcd", "pas", std::string("00010020") + kId + kBinding + "00060004 61626364"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto msg = stun::build_binding_request(test_id(), c.flags, c.username, c.password);
        std::string want = c.hex;
        // Spaces in the expected hex are only for reading and are erased before the comparison.
        std::erase(want, ' ');
        EXPECT_EQ(to_hex(msg), want);
    }
}

const std::string kMapped = "00010008 0001 9c40 7f000009";   // 127.0.0.9:40000
const std::string kSource = "00040008 0001 0d96 7f000001";   // 127.0.0.1:3478

// The length field is the number of attribute bytes, half the hex digits: kMapped + kSource is 48
// digits, so it is "0018". The ID is always kId.
std::string response(const std::string& attrs, const char* type = "0101") {
    std::string a = attrs;
    std::erase(a, ' ');
    char len[24];
    std::snprintf(len, sizeof len, "%04zx", a.size() / 2);
    return std::string(type) + len + kId + a;
}

struct ParseCase {
    const char* what;
    std::string hex;
    bool ok;
    const char* logged;  // message when refused
};



TEST_F(StunMessageTest, Responses) {
    // Several refusals come from lengths. "attribute longer than the message" declares 16 value
    // bytes but carries 8, and "header length wrong" declares 16 for a 12-byte body.
    const ParseCase cases[] = {
        {"mapped and source", response(kMapped + kSource), true, nullptr},
        {"all four addresses", response(kMapped + kSource + "00050008 0001 0d97 7f000002 000b0008 0001 0001 01020304"),
         true, nullptr},
        {"optional attribute skipped", response(kMapped + "80200008 0001 1234 00000000"), true, nullptr},
        {"integrity last", response(kMapped + "00080014" + std::string(40, 'a')), true, nullptr},
        {"error 401", response("00090010 00000401 556e617574686f72697a6564", "0111"), true, nullptr},
        {"error with unknown attributes", response("00090004 00000414 000a0004 c001c002", "0111"), true, nullptr},
        {"XOR-MAPPED-ADDRESS beside MAPPED-ADDRESS", response(kMapped + "00200008 0001 1234 00000000"), true,
         nullptr},
        {"XOR-MAPPED-ADDRESS alone", response("00200008 0001 bd52 5e12a44b"), true, nullptr},
        {"XOR-MAPPED-ADDRESS of IPv6", response("00200014 0002 bd52" + std::string(32, '0')), false,
         "Can't support which family is not IPV4\n"},
        {"another attribute below 0x8000", response(kMapped + "00210004 00000000"), false, "     Unknow attr!\n"},
        {"USERNAME in a response", response(kMapped + "00060004 61626364"), false, "     Unknow attr!\n"},
        {"integrity not last", response("00080014" + std::string(40, 'a') + kMapped), false,
         "MESSAGE-INTEGRITY is not the last attribute or has a wrong length\n"},
        {"IPv6 family", response("00010014 0002 1234" + std::string(32, '0')), false,
         "Can't support which family is not IPV4\n"},
        {"address of 12 bytes", response("0001000c 0001 1234 7f000001 00000000"), false,
         "Can't support which family is not IPV4\n"},
        {"attribute length 0", response("80220000"), false, "attr val length not module 4 or is NULL\n"},
        {"attribute length 5", response("80220005 6162636465000000"), false,
         "attr val length not module 4 or is NULL\n"},
        {"attribute longer than the message", response("00010010 0001 1234 7f000001"), false,
         "Body length is small for attr\n"},
        {"two bytes after the last attribute", response(kMapped + "0001"), false, "Body length is small for attr\n"},
        {"header length wrong", "01010010" + std::string(kId) + "00010008 0001 9c40 7f000009", false,
         "Message length is invalied\n"},
        {"short", "0101000000", false, "Message too small for header\n"},
        {"a Binding Request", response(""), false, nullptr},
        {"unknown type", response("", "0112"), false, "msg type doesn't suport!\n"},
        {"error code with nonzero first bytes", response("00090004 01000401", "0111"), false,
         "ERROR-CODE attribute is malformed\n"},
        {"integrity in an error response", response("00080014" + std::string(40, 'a'), "0111"), false,
         "unknow attr\n"},
        {"unknown attributes of 44 bytes", response("000a002c" + std::string(88, '0'), "0111"), false,
         "UNKNOWN-ATTRIBUTES attribute is too long\n"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string hex = c.hex;
        // response() writes only a response type, so this case replaces its first four digits with
        // 0001 to make a Binding Request. No log line is asserted for it.
        if (std::string(c.what) == "a Binding Request") hex = "0001" + hex.substr(4);
        const auto r = stun::parse_stun_message(from_hex(hex));
        EXPECT_EQ(r.has_value(), c.ok);
        // Cases without a message only check that parsing fails.
        if (!c.ok && c.logged != nullptr) {
            EXPECT_TRUE(logged(c.logged)) << log();
        }
    }
}

TEST_F(StunMessageTest, ResponseFields) {
    // The ports 0x0d97 and 0x0001 read as 3479 and 1 below. The four addresses land in mapped,
    // source, changed and reflected_from.
    auto r = stun::parse_stun_message(from_hex(
        response(kMapped + kSource + "00050008 0001 0d97 7f000002 000b0008 0001 0001 01020304 00080014" +
                 std::string("ba93741ec3595b1064d3bfdd8a14332268dfc7d8"))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 0x0101);
    EXPECT_EQ(r->id, test_id());
    EXPECT_EQ(r->mapped, (stun::Address{0x7f000009, 40000}));
    EXPECT_EQ(r->source, (stun::Address{0x7f000001, 3478}));
    EXPECT_EQ(r->changed, (stun::Address{0x7f000002, 3479}));
    EXPECT_EQ(r->reflected_from, (stun::Address{0x01020304, 1}));
    // hmac holds the 20 value bytes of MESSAGE-INTEGRITY; only the first is compared.
    ASSERT_TRUE(r->hmac);
    EXPECT_EQ((*r->hmac)[0], 0xba);

    // The number byte 0x14 is read in binary as 20, so with class 4 the code is 420. The
    // UNKNOWN-ATTRIBUTES value c001 0000 yields two entries, the zero one included.
    r = stun::parse_stun_message(from_hex(response("00090010 00000414 556e6b6e6f776e20 61747472 000a0004 c0010000",
                                                   "0111")));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_error_code);
    EXPECT_EQ(r->error_class, 4);
    EXPECT_EQ(r->error_number, 20);
    EXPECT_EQ(r->reason, "Unknown attr");
    EXPECT_EQ(r->unknown_attributes, (std::vector<std::uint16_t>{0xc001, 0x0000}));
}

TEST_F(StunMessageTest, MappedAddressPreferredToXorMappedAddress) {
    struct Mapped {
        const char* what;
        std::string hex;
        stun::Address want;
    };
    // MAPPED-ADDRESS is taken whenever present, whatever the attribute order.
    const Mapped cases[] = {
        // XOR-ed with the magic cookie: 127.0.0.9:40000.
        {"XOR-MAPPED-ADDRESS alone", response("00200008 0001 bd52 5e12a44b"), {0x7f000009, 40000}},
        {"both, XOR first", response("00200008 0001 bd52 5e12a44b 00010008 0001 0d96 7f000001"),
         {0x7f000001, 3478}},
        // Debian's stund answering a request without the cookie: it XORs
        // with the transaction ID, so only its MAPPED-ADDRESS is right.
        {"stund", "010100448436a2e22dd17257499fd7dd6139478d000100080001e38f7f00000100040008000187dd7f00000100050008"
                  "000187de7f00000200200008000167b9fb36a2e380220010566f766964612e6f726720302e393700",
         {0x7f000001, 58255}},
    };
    for (const Mapped& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = stun::parse_stun_message(from_hex(c.hex));
        ASSERT_TRUE(r) << log();
        EXPECT_EQ(r->mapped, c.want);
    }
}

TEST_F(StunMessageTest, ResponseIntegrityVerifiesWithThePassword) {
    // A response signed with "pass" (computed apart): the HMAC of all but its
    // last 24 bytes.
    const auto msg = from_hex(
        "01010024000102030405060708090a0b0c0d0e0f0001000800019c407f00000900080014"
        "ba93741ec3595b1064d3bfdd8a14332268dfc7d8");
    const auto r = stun::parse_stun_message(msg);
    ASSERT_TRUE(r && r->hmac);
    // The HMAC covers all but the 24-byte MESSAGE-INTEGRITY attribute (4 header bytes and 20 of
    // HMAC). Of these 56 bytes, the first 32 are hashed.
    const auto h = stun::message_hmac(std::span(msg).first(msg.size() - 24), "pass");
    EXPECT_EQ(h, *r->hmac);
}

}  // namespace
