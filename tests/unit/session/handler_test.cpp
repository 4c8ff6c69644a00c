// The request the handler queues for a document, and the retry back-off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/md5.h"
#include "base/xml.h"
#include "rpc/soapgen.h"
#include "session/handler.h"
#include "session/transport.h"
#include "session_fixture.h"

namespace {

using testing_http::HttpTest;

std::string body_of(const std::string& request) {
    const auto pos = request.find("\r\n\r\n");
    return pos == std::string::npos ? "" : request.substr(pos + 4);
}

TEST_F(HttpTest, DocumentWithoutEnvelopeGoesOutAsEmptyXmlPost) {
    ASSERT_NE(gen_xml_header(), nullptr);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string request(buf.data(), static_cast<std::size_t>(len));
    EXPECT_NE(request.find("Content-Length:0\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("Content-Type:text/xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(body_of(request), "");
    EXPECT_EQ(xmlroot, nullptr);  // the document is gone after serialisation
}

TEST_F(HttpTest, BodyLengthIsFilledIn) {
    have_soap_head = 0;
    ASSERT_NE(gen_xml_header(), nullptr);
    ASSERT_NE(gen_soap_frame("RebootResponse"), nullptr);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string request(buf.data(), static_cast<std::size_t>(len));
    const std::string body = body_of(request);
    EXPECT_NE(body.find("<cwmp:RebootResponse/>"), std::string::npos);
    EXPECT_NE(request.find("Content-Length:" + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST_F(HttpTest, DocumentTooBigForTheBufferBecomesResourcesExceededFault) {
    have_soap_head = 0;
    ASSERT_NE(gen_xml_header(), nullptr);
    cwmp::xml::Node* method = gen_soap_frame("GetParameterValuesResponse");
    ASSERT_NE(method, nullptr);
    const std::string big(4000, 'v');
    for (int i = 0; i < 100; ++i) cwmp::xml::new_text_element(method, "Value", big);
    std::vector<char> buf(320000);
    const int len = save_to_sendbuf(buf);
    ASSERT_GT(len, 0);
    const std::string body = body_of(std::string(buf.data(), static_cast<std::size_t>(len)));
    EXPECT_NE(body.find("<FaultCode>9004</FaultCode>"), std::string::npos) << body.substr(0, 400);
    EXPECT_EQ(body.find("GetParameterValuesResponse"), std::string::npos);
}

// With qop "auth-int" the Authorization line covers exactly the body that
// goes out, the 9004 fault that replaces a document too big included; the
// header made for the dropped document does not use up a nonce count.
TEST_F(HttpTest, AuthIntCoversTheBodySent) {
    ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
                                "qop=\"auth-int\", nonce=\"n0\"\r\n\r\n"),
              to_int(http_result::STATUS_NEED_AUTH));
    digest_auth.cnonce = "0a4f113b";
    have_soap_head = 0;
    for (const bool too_big : {false, true}) {
        SCOPED_TRACE(too_big);
        ASSERT_NE(gen_xml_header(), nullptr);
        cwmp::xml::Node* method = gen_soap_frame("GetParameterValuesResponse");
        ASSERT_NE(method, nullptr);
        for (int i = 0; i < (too_big ? 100 : 1); ++i) cwmp::xml::new_text_element(method, "Value", std::string(4000, 'v'));
        std::vector<char> buf(320000);
        const int len = save_to_sendbuf(buf);
        ASSERT_GT(len, 0);
        const std::string request(buf.data(), static_cast<std::size_t>(len));
        const std::string body = body_of(request);
        EXPECT_EQ(body.find("<FaultCode>9004</FaultCode>") != std::string::npos, too_big);

        HASH digest;
        MD5_CTX ctx;
        MD5Init(ctx);
        MD5Update(ctx, body);
        MD5Final(digest, ctx);
        HASHHEX entity{}, ha1{}, expected{};
        CvtHex(digest, entity);
        const std::string nc = too_big ? "00000002" : "00000001";
        DigestCalcHA1("MD5", testing_http::g_user, "r", testing_http::g_password, "n0", "0a4f113b", ha1);
        DigestCalcResponse(ha1, "n0", nc, "0a4f113b", "auth-int", "POST", "/dir/index.html", entity, expected);
        EXPECT_NE(request.find("nc=" + nc + ","), std::string::npos) << request.substr(0, 600);
        EXPECT_NE(request.find(std::string("response=\"") + expected.data() + "\""), std::string::npos)
            << request.substr(0, 600);
    }
}

TEST(RetryBackOff, WaitsByRetryNumber) {
    struct Case {
        int n, raw, expected;
    };
    for (const Case c : {Case{1, 7, 5}, Case{2, 17, 11}, Case{3, 20, 15}, Case{3, 40, 35}, Case{10, 2560, 2555},
                         Case{11, 3000, 2995}})
        EXPECT_EQ(cwmp::session::retry_wait_for(c.n, c.raw), c.expected) << c.n << " " << c.raw;
}

}  // namespace
