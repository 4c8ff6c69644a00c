// Digest and Basic computations and challenge parsing.
#include <gtest/gtest.h>

#include <string>

#include "session/auth.h"

namespace {

// Copies the characters of the array up to its first NUL.
std::string hex(const HASHHEX& h) { return std::string(h.data()); }

// HA1 comes from the user, realm, password, nonce and cnonce; the response combines it with nc
// 00000001, qop "auth", the method and the URI.
TEST(Digest, Rfc2617Example) {
    HASHHEX ha1{}, response{};
    const HASHHEX entity{};
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", entity, response);
    EXPECT_EQ(hex(response), "6629fae49393a05397450978507c4ef1");
}

// The same nonce and cnonce serve both computations, so only the qop and algorithm arguments
// differ from the test above.
TEST(Digest, VariantsOfTheComputation) {
    const char* nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    HASHHEX ha1{}, response{};
    const HASHHEX entity{};
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b", ha1);
    DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "", "POST", "/dir/index.html", entity, response);
    EXPECT_EQ(hex(response), "606b58711e1cc9535f12f39968f07304");  // no qop: MD5(HA1:nonce:HA2)
    // With "md5-sess" the same inputs give a different HA1, since nonce and cnonce are folded into
    // it.
    DigestCalcHA1("md5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b", ha1);
    EXPECT_EQ(hex(ha1), "71f45625a6e5fcdd072ce44e8e101a01");  // over the raw inner digest
}

// qop "auth-int": HA2 = MD5(method ":" uri ":" MD5(body)), the body being
// the request's entity (empty for an empty POST).
TEST(Digest, AuthIntCoversTheBody) {
    // The record holds what the challenge and the request supply; get_digest_auth_info takes the
    // body as its third argument.
    digest_auth_record rec;
    rec.username = "Mufasa";
    rec.realm = "testrealm@host.com";
    rec.password = "Circle Of Life";
    rec.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    rec.cnonce = "0a4f113b";
    rec.nc = "00000001";
    rec.algorithm = "MD5";
    rec.method = "POST";
    rec.uri = "/dir/index.html";
    rec.qop = "auth-int";
    const std::pair<const char*, const char*> cases[] = {
        {"", "4bb0e26e65bdae3e89570d68fd7a073b"},
        {"<x/>", "e4243bb4fa132e043210fccc470d7e14"},
    };
    // The two bodies must give different responses, each quoted after response= in the output,
    // with qop="auth-int" quoted as well.
    for (const auto& [body, expected] : cases) {
        std::string out;
        ASSERT_EQ(get_digest_auth_info(rec, out, body), 0);
        EXPECT_NE(out.find(std::string("response=\"") + expected + "\""), std::string::npos) << body << "\n" << out;
        EXPECT_NE(out.find("qop=\"auth-int\""), std::string::npos) << out;
    }
    // With qop "auth" the body does not count.
    rec.qop = "auth";
    std::string a, b;
    ASSERT_EQ(get_digest_auth_info(rec, a, ""), 0);
    ASSERT_EQ(get_digest_auth_info(rec, b, "<x/>"), 0);
    // Equal lines for the same record also show that the call adds nothing that changes between
    // calls, such as a new cnonce or a higher nc.
    EXPECT_EQ(a, b);
}

TEST(Digest, CvtHexIsLowerCase) {
    HASH bin;
    // Byte i is i * 17, which gives 0x00, 0x11 and so on up to 0xff, so each byte shows as one hex
    // digit written twice.
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<unsigned char>(i * 17);
    HASHHEX out;
    // The 'x' fill shows that CvtHex writes the terminating NUL itself, since hex would otherwise
    // read on into the fill.
    out.fill('x');
    CvtHex(bin, out);
    EXPECT_EQ(hex(out), "00112233445566778899aabbccddeeff");
}

TEST(Basic, AuthorizationLine) {
    std::string out;
    // "a:b" encodes to "YTpi" in Base64; the line carries no trailing CRLF.
    ASSERT_EQ(get_basic_auth_info(out, "a", "b"), 0);
    EXPECT_EQ(out, "Authorization: Basic YTpi");
}

// Quotes and backslashes in values are escaped with a backslash, and the CR LF in realm must not
// reach the output, so no second header line can begin.
TEST(Digest, LineQuotesValuesSafely) {
    digest_auth_record rec;
    rec.username = "we\"ird\\";
    rec.realm = "r\r\nX-Injected: 1";
    rec.nonce = "n";
    rec.algorithm = "MD5";
    rec.method = "POST";
    rec.uri = "/";
    rec.opaque = "";
    std::string out;
    ASSERT_EQ(get_digest_auth_info(rec, out), 0);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_NE(out.find("username=\"we\\\"ird\\\\\""), std::string::npos) << out;
    EXPECT_NE(out.find("opaque=\"\""), std::string::npos);  // the challenge had an empty one
    // The 32 characters after `response="`, which is 10 characters long, are the response hash;
    // the masked text must not contain them.
    EXPECT_EQ(cwmp::session::mask_digest_response(out).find(out.substr(out.find("response=\"") + 10, 32)),
              std::string::npos);
}

// rec.opaque is optional: nullptr here means it stays unset, which differs from an empty opaque
// given in the challenge.
struct ChallengeCase {
    const char* params;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* opaque;  // nullptr: none
};

TEST(Digest, ChallengeParameters) {
    // From "auth,auth-int" in either order the parser keeps "auth", and keeps "auth-int" only when
    // it is the sole offer. Commas inside quotes stay in the value, unquoted values and escaped
    // quotes are read, names match in any case and the qop value is lower-cased. An unterminated
    // quote takes the rest of the text.
    const ChallengeCase cases[] = {
        {" realm=\"r\", nonce=\"n\", qop=\"auth\"", "r", "n", "auth", nullptr},
        {" realm=\"r\", qop=\"auth,auth-int\", nonce=\"n\", opaque=\"o\"", "r", "n", "auth", "o"},
        {" realm=\"r\",qop=\"auth-int, auth\",nonce=\"n\"", "r", "n", "auth", nullptr},
        {" qop=\"auth-int\", realm=\"r\", nonce=\"n\"", "r", "n", "auth-int", nullptr},
        {" realm=\"a, b\", nonce=\"n,1\", domain=\"/ /x\", stale=false", "a, b", "n,1", "", nullptr},
        {" realm=r, nonce=n, algorithm=MD5, qop=auth", "r", "n", "auth", nullptr},
        {" realm=\"say \\\"hi\\\"\", nonce=\"n\", opaque=\"\"", "say \"hi\"", "n", "", ""},
        {" REALM=\"r\", Nonce=\"n\", QOP=\"AUTH\"", "r", "n", "auth", nullptr},
        {"", "", "", "", nullptr},
        {" realm=\"unterminated", "unterminated", "", "", nullptr},
    };
    for (const auto& c : cases) {
        digest_auth_record rec;
        cwmp::session::parse_digest_challenge(c.params, rec);
        EXPECT_EQ(rec.realm, c.realm) << c.params;
        EXPECT_EQ(rec.nonce, c.nonce) << c.params;
        EXPECT_EQ(rec.qop, c.qop) << c.params;
        EXPECT_EQ(rec.opaque.has_value(), c.opaque != nullptr) << c.params;
        if (c.opaque != nullptr && rec.opaque) {
            EXPECT_EQ(*rec.opaque, c.opaque) << c.params;
        }
    }
}

}  // namespace
