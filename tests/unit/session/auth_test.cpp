// Digest and Basic computations, challenge parsing and the masking of
// secrets for the log.
#include <gtest/gtest.h>

#include <string>

#include "session/auth.h"

namespace {

std::string hex(const HASHHEX& h) { return std::string(h.data()); }

TEST(Digest, Rfc2617Example) {
    HASHHEX ha1{}, response{};
    const HASHHEX entity{};
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                  "0a4f113b", ha1);
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                       "/dir/index.html", entity, response);
    EXPECT_EQ(hex(response), "6629fae49393a05397450978507c4ef1");
}

TEST(Digest, VariantsOfTheComputation) {
    const char* nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    HASHHEX ha1{}, response{};
    const HASHHEX entity{};
    DigestCalcHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b", ha1);
    DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "", "POST", "/dir/index.html", entity, response);
    EXPECT_EQ(hex(response), "606b58711e1cc9535f12f39968f07304");  // no qop: MD5(HA1:nonce:HA2)
    DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "auth-int", "POST", "/dir/index.html", entity, response);
    EXPECT_EQ(hex(response), "a8f2c2b442a16beec4b0e2a0cc166f7c");  // HA2 over 32 zero bytes
    DigestCalcHA1("md5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", nonce, "0a4f113b", ha1);
    EXPECT_EQ(hex(ha1), "71f45625a6e5fcdd072ce44e8e101a01");  // over the raw inner digest
}

TEST(Digest, CvtHexIsLowerCase) {
    HASH bin;
    for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<unsigned char>(i * 17);
    HASHHEX out;
    out.fill('x');
    CvtHex(bin, out);
    EXPECT_EQ(hex(out), "00112233445566778899aabbccddeeff");
}

TEST(Basic, AuthorizationLine) {
    std::string out;
    ASSERT_EQ(get_basic_auth_info(out, "a", "b"), 0);
    EXPECT_EQ(out, "Authorization: Basic YTpi");
}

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
    EXPECT_EQ(cwmp::session::mask_digest_response(out).find(out.substr(out.find("response=\"") + 10, 32)),
              std::string::npos);
}

struct ChallengeCase {
    const char* params;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* opaque;  // nullptr: none
};

TEST(Digest, ChallengeParameters) {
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

TEST(MaskSecrets, HidesPasswordsAndAuthorization) {
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.1\r\nHost:a\r\nAuthorization: Basic YTpi\r\nSOAPAction:\r\n\r\n",
         "POST / HTTP/1.1\r\nHost:a\r\nAuthorization: ***\r\nSOAPAction:\r\n\r\n"},
        {"authorization: Digest username=\"u\", response=\"abc\"\nX: 1", "authorization: ***\nX: 1"},
        {"Proxy-Authorization: Basic x\r\n", "Proxy-Authorization: ***\r\n"},
        {"X-Authorization-Note: keep", "X-Authorization-Note: keep"},
        {"<Username>u</Username><Password>secret</Password>", "<Username>u</Username><Password>***</Password>"},
        {"<cwmp:ConnectionRequestPassword xsi:type=\"xsd:string\">s3</cwmp:ConnectionRequestPassword>",
         "<cwmp:ConnectionRequestPassword xsi:type=\"xsd:string\">***</cwmp:ConnectionRequestPassword>"},
        {"<Password/><Password></Password>", "<Password/><Password>***</Password>"},
        {"<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.Password</Name>"
         "<Value xsi:type=\"xsd:string\">pw</Value></ParameterValueStruct>"
         "<ParameterValueStruct><Name>X.PeriodicInformInterval</Name><Value>60</Value></ParameterValueStruct>",
         "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.Password</Name>"
         "<Value xsi:type=\"xsd:string\">***</Value></ParameterValueStruct>"
         "<ParameterValueStruct><Name>X.PeriodicInformInterval</Name><Value>60</Value></ParameterValueStruct>"},
        {"<PasswordHint>h</PasswordHint>", "<PasswordHint>h</PasswordHint>"},
        {"<Password>unterminated", "<Password>***"},
        {"< broken", "< broken"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cwmp::session::mask_secrets(in), out) << in;
}

}  // namespace
