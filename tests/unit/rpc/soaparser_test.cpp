/*
 * Exercises the parsing and dispatch side of the SOAP layer through the SoapTest fixture.
 * get_head_method parses a received message into xmltop and fills slot 0 of envelope_table with
 * the Header and method elements. process_soap_head copies header fields into globals such as
 * header_id_val, have_soap_head and hold_req_val. process_method then runs the method's registered
 * handler, taking tree_lock for the data-model methods and counting answers in cpe_env_num, and
 * otherwise falls back to a 9000 fault. Envelopes are built inline by helpers, while corpus
 * messages and golden answers are read from the test data directory; each test starts from the
 * fixture's reset state.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/TRF_param.h"
#include "soap_fixture.h"

namespace {

using soaptest::data_path;
using soaptest::read_file;
using soaptest::SoapTest;

namespace x = cwmp::xml;

// Builds an envelope with the given prefix bound to the SOAP envelope namespace and cwmp bound to
// the 1.0 namespace. An empty header leaves out the Header element entirely, which is how the
// tests reach the have_soap_head == 0 paths.
std::string envelope(const std::string& prefix, const std::string& header,
                     const std::string& body) {
    return "<" + prefix + ":Envelope xmlns:" + prefix +
           "=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">" +
           (header.empty() ? "" : "<" + prefix + ":Header>" + header + "</" + prefix + ":Header>") +
           "<" + prefix + ":Body>" + body + "</" + prefix + ":Body></" + prefix + ":Envelope>";
}

std::string http(const std::string& body) {
    // Content-Length is the body's byte count, so a 10-byte body gives "Content-Length: 10"; the
    // parser must skip this whole block to reach the XML.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string id_header(const std::string& id) {
    // Always uses the SOAP-ENV prefix on the attribute, whatever prefix the envelope uses, and the
    // tests search the answers for this exact form to check that the ID is echoed.
    return "<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">" + id + "</cwmp:ID>";
}

// Whether another thread can take tree_lock right now.
bool tree_lock_free() {
    // An atomic flag, because it is written on the probe thread and read here after the join.
    std::atomic<bool> got{false};
    // The probe must run on a thread of its own: the caller may be inside a handler that
    // process_method runs while holding the lock, and the lock has to show as taken from
    // elsewhere.
    std::thread t([&] {
        if (tree_lock.try_lock()) {
            got = true;
            // Released at once, so the probe leaves the lock exactly as it found it.
            tree_lock.unlock();
        }
    });
    t.join();
    return got;
}

// filter is expected to drop everything before the first '<' and after the last '>' (including an
// HTTP head), and to delete a run between '>' and '<' only when every character of it is space,
// tab, CR, LF, VT or FF. A run holding any other character is kept whole, leading and trailing
// blanks included, and input with no tags ends up empty.
TEST(SoapFilter, RemovesOnlyRunsThatAreWhiteSpaceThroughout) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n<a>\n  <b>1</b>\r\n\t</a>\n", "<a><b>1</b></a>"},
        {"<v>secret </v>", "<v>secret </v>"},
        {"<v>QUJD\nREVG\n</v>", "<v>QUJD\nREVG\n</v>"},
        {"<v> abc</v>", "<v> abc</v>"},
        {"<v> \t\r\n\v\f</v>", "<v></v>"},
        {"<v>a > </v>", "<v>a > </v>"},  // a '>' inside a value does not start a run
        {"<a x=\"1 > 2\"> </a>", "<a x=\"1 > 2\"> </a>"},
        {"<a></a> trailing", "<a></a>"},
        {"no tags", ""},
        {"> <", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // filter works on s in place and returns 0 even when nothing is left.
        ASSERT_EQ(filter(s), 0) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Every bad input must fail with -1 and leave no half-built state: xmltop and both pointers in
// slot 0 stay null. The inputs are empty text, an HTTP 204 without a body, mismatched tags, an
// unknown entity, a bare ampersand and an unclosed document.
TEST_F(SoapTest, UnparsableMessagesGiveMinusOneAndLeaveNothing) {
    for (const char* bad : {"", "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n",
                            "<a><b></a>", "<a>&bogus;</a>", "<a>x & y</a>",
                            "<?xml version=\"1.0\"?><a><b>"}) {
        EXPECT_EQ(get_head_method(bad), -1) << bad;
        EXPECT_EQ(xmltop, nullptr);
        EXPECT_EQ(envelope_table.p[0].head, nullptr);
        EXPECT_EQ(envelope_table.p[0].method, nullptr);
    }
    // The two recorded 204 responses from the corpus are rejected in the same way.
    for (const char* file : {"acs/status204-1.http", "acs/status204-2.http"})
        EXPECT_EQ(get_head_method(read_file(data_path(file))), -1) << file;
}

// Each corpus file is named after its method up to the first '-', so "SetParameterValues-1.http"
// must parse to the element cwmp:SetParameterValues with a Header. Only one envelope is expected
// per message, so slot 1 of envelope_table stays empty.
TEST_F(SoapTest, CorpusMessagesParse) {
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(data_path("acs"))) {
        const std::string file = e.path().filename().string();
        // rfind at position 0 is a prefix test: files starting with status204 are skipped, since
        // they are covered by the test above.
        if (file.rfind("status204", 0) == 0) continue;
        ++seen;
        const std::string method = "cwmp:" + file.substr(0, file.find('-'));
        const std::string text = read_file(e.path());
        ASSERT_EQ(get_head_method(text), 0) << file;
        ASSERT_NE(envelope_table.p[0].head, nullptr) << file;
        ASSERT_NE(envelope_table.p[0].method, nullptr) << file;
        EXPECT_STREQ(x::name(envelope_table.p[0].method), method.c_str()) << file;
        EXPECT_EQ(envelope_table.p[1].head, nullptr);
        EXPECT_EQ(envelope_table.p[1].method, nullptr);

        // Unhandled so far: answered with fault 9000, echoing the ACS's ID.
        const std::size_t id_at = text.find("mustUnderstand=\"1\">") + 19;
        // The ID starts right after the 19 characters of mustUnderstand="1"> and runs up to the
        // next '<'.
        const std::string id = text.substr(id_at, text.find('<', id_at) - id_at);
        const std::string wire = answer(text);
        EXPECT_NE(wire.find(id_header(id)), std::string::npos) << file;
        // substr(5) removes the "cwmp:" prefix, since the FaultString names the method without it.
        EXPECT_NE(wire.find("<FaultCode>9000</FaultCode><FaultString>" + method.substr(5) +
                            " Method not supported</FaultString>"),
                  std::string::npos)
            << file;
    }
    // Exactly 14 method files are expected, so an empty or changed corpus directory fails here
    // instead of passing silently.
    EXPECT_EQ(seen, 14);
}

TEST_F(SoapTest, CorpusValuesReachTheHandler) {
    std::vector<std::string> texts;
    // The handler walks every element below the method in document order. find_element(n, m, ...)
    // with a null name resumes after n but stays within m. Elements with no text of their own
    // yield "", which is why empty entries surround the name and the value 314.
    ASSERT_TRUE(cwmp::rpc::register_method("SetParameterValues", [&](x::Node* m) {
        for (x::Node* n = x::find_element(m, m, nullptr, nullptr, nullptr, true); n != nullptr;
             n = x::find_element(n, m, nullptr, nullptr, nullptr, true))
            texts.emplace_back(x::text(n));
        return 0;
    }));
    int rc = -1;
    (void)answer(read_file(data_path("acs/SetParameterValues-1.http")), &rc);
    // rc is the handler's result, as passed out through answer().
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "", "", "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
                         "314", ""}));
}

// All variants must give cwmp:Reboot with CommandKey "k". The envelope prefix can be any name, and
// the "indented" case binds it to the namespace "s", so that namespace is not checked. The
// declaration and HTTP head are optional, and indentation and comments are skipped.
TEST_F(SoapTest, EnvelopeVariantsAreAccepted) {
    const std::string body = "<cwmp:Reboot><CommandKey>k</CommandKey></cwmp:Reboot>";
    const struct {
        const char* what;
        std::string text;
        bool has_header;
    } cases[] = {
        {"SOAP-ENV", http("<?xml version=\"1.0\"?>" + envelope("SOAP-ENV", id_header("1"), body)), true},
        {"soap-env", http(envelope("soap-env", id_header("1"), body)), true},
        {"soapenv", http(envelope("soapenv", id_header("1"), body)), true},
        {"soap", http(envelope("soap", id_header("1"), body)), true},
        {"no declaration, no HTTP header", envelope("SOAP-ENV", id_header("1"), body), true},
        {"no SOAP header", http(envelope("SOAP-ENV", "", body)), false},
        {"indented", http("<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"s\">\n  <soap:Header>\n    " +
                          id_header("1") + "\n  </soap:Header>\n  <soap:Body>\n    " + body +
                          "\n  </soap:Body>\n</soap:Envelope>\n"),
         true},
        {"comment before the declaration", "<!-- c -->\n<?xml version=\"1.0\"?>" + envelope("s", id_header("1"), body), true},
        // Comments are no part of the structure, even with a colon inside.
        {"comments with colons",
         "<!-- soap:Envelope follows -->" +
             envelope("s", "<!-- cwmp:ID below -->" + id_header("1"),
                      "<!-- generated: today -->" + body),
         true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(get_head_method(c.text), 0) << c.what;
        EXPECT_EQ(envelope_table.p[0].head != nullptr, c.has_header) << c.what;
        // Passing a null head, as the no-Header case does, must clear the ID left by the previous
        // case; the empty expectation depends on that.
        process_soap_head(envelope_table.p[0].head);
        EXPECT_EQ(cwmp::rpc::header_id(), c.has_header ? "1" : "") << c.what;
        ASSERT_NE(envelope_table.p[0].method, nullptr) << c.what;
        EXPECT_STREQ(x::name(envelope_table.p[0].method), "cwmp:Reboot") << c.what;
        // The search is confined to the method's own subtree.
        x::Node* key = x::find_element(envelope_table.p[0].method, envelope_table.p[0].method,
                                       "CommandKey", nullptr, nullptr, true);
        EXPECT_EQ(x::text(key), "k") << c.what;
    }
}

TEST_F(SoapTest, AnswerWithoutSoapHeaderHasNone) {
    // With no Header in the request, have_soap_head stays 0 and the 9000 fault for the unknown
    // X_Foo is sent without any Header element.
    const std::string wire = answer(http(envelope("soap", "", "<cwmp:X_Foo/>")));
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_EQ(wire.find("Header"), std::string::npos);
    EXPECT_NE(wire.find("<FaultString>X_Foo Method not supported</FaultString>"), std::string::npos);
}

// Each case still parses (rc 0) but yields no method: an unprefixed first child, an empty Body, or
// a root with no prefix at all. process_method then returns -1 and leaves xmlroot without an
// envelope.
TEST_F(SoapTest, EnvelopeWithoutMethod) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"method without prefix", envelope("soap", id_header("1"), "<Reboot><CommandKey/></Reboot>")},
        {"empty body", envelope("soap", id_header("1"), "")},
        {"no envelope", "<?xml version=\"1.0\"?><Envelope><Body><cwmp:Reboot/></Body></Envelope>"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(get_head_method(c.text), 0) << c.what;
        EXPECT_EQ(envelope_table.p[0].method, nullptr) << c.what;
        ASSERT_NE(gen_xml_header(), nullptr);
        EXPECT_EQ(process_method(envelope_table.p[0].method), -1) << c.what;
        EXPECT_FALSE(cwmp::rpc::xmlroot_has_envelope()) << c.what;
    }
    // An element given to the dispatch directly must carry a prefix too.
    ASSERT_EQ(get_head_method("<Reboot/>"), 0);
    // Even an element picked straight out of xmltop is refused without a prefix, and none of these
    // failures counts an answer.
    EXPECT_EQ(process_method(x::find_element(xmltop.get(), xmltop.get(), "Reboot", nullptr,
                                             nullptr, true)),
              -1);
    EXPECT_EQ(cpe_env_num, 0);
}

TEST_F(SoapTest, VendorMethodFaultMatchesGolden) {
    // The vendor name is longer than the fault text allows, and the golden file fixes the whole
    // answer byte for byte, cut name included; FaultTextFor9000 checks the cut itself.
    const std::string wire = answer(http(envelope(
        "soap-env", id_header("vendor-7"),
        "<cwmp:X_000000_VendorSpecificMethodWithAnOverlyLongNameThatDoesNotFit>"
        "<Arg>1</Arg></cwmp:X_000000_VendorSpecificMethodWithAnOverlyLongNameThatDoesNotFit>")));
    EXPECT_EQ(wire, read_file(data_path("soap/fault_9000_vendor.xml")));
    EXPECT_EQ(cpe_env_num, 1);
}

TEST_F(SoapTest, EscapedTextsRoundTrip) {
    // The ACS's ID and a value with all four characters escaped come back
    // escaped the same way, in text and in an attribute.
    ASSERT_TRUE(cwmp::rpc::register_method("GetParameterValues", [](x::Node* m) {
        // The handler echoes the requested name, then adds a value and an attribute that each
        // contain &, <, > and ", so the serialiser has to escape all four in both places.
        x::Node* s = x::find_element(m, m, "string", nullptr, nullptr, true);
        x::Node* method = gen_soap_frame("GetParameterValuesResponse");
        if (method == nullptr) return -1;
        x::Node* list = x::new_element(method, "ParameterList");
        // Declares the list as an array of exactly one ParameterValueStruct.
        cwmp::rpc::set_array_type(list, "cwmp:ParameterValueStruct", 1);
        x::Node* pvs = x::new_element(list, "ParameterValueStruct");
        x::new_text_element(pvs, "Name", x::text(s));
        x::Node* v = x::new_text_element(pvs, "Value", "Tom & Jerry <b> \"x\"");
        x::set_attr(v, "xsi:type", "xsd:string");
        x::set_attr(v, "note", "1 & 2 < 3 > 0 \"q\"");
        return 0;
    }));
    const std::string wire = answer(http(envelope(
        "SOAP-ENV", id_header("a&amp;b&lt;c&gt;d&quot;e"),
        "<cwmp:GetParameterValues><ParameterNames><string>"
        "InternetGatewayDevice.DeviceInfo.Description</string></ParameterNames>"
        "</cwmp:GetParameterValues>")));
    // The stored ID is the unescaped text; it is escaped again only when the answer is written
    // out.
    EXPECT_EQ(std::string(header_id_val), "a&b<c>d\"e");
    EXPECT_EQ(wire, read_file(data_path("soap/escapes.xml")));
}

TEST_F(SoapTest, ValuesEndingInWhiteSpaceReachTheHandlerWhole) {
    std::vector<std::string> seen;
    // Checks that white space belonging to a value survives even though the markup around it is
    // indented, while only a value made of white space alone collapses, by the same run rule that
    // filter follows.
    ASSERT_TRUE(cwmp::rpc::register_method("SetParameterValues", [&](x::Node* m) {
        for (x::Node* v = x::find_element(m, m, "Value", nullptr, nullptr, true); v != nullptr;
             v = x::find_element(v, m, "Value", nullptr, nullptr, true))
            if (std::strcmp(x::name(v), "Value") == 0) seen.emplace_back(x::text(v));
        return 0;
    }));
    // The values are trailing, leading and embedded white space, a tab at the end, and finally
    // white space only.
    const std::string values[] = {"abc ", " abc", "QUJD\nREVG\n", "pass word\t", " \n "};
    std::string list;
    for (const auto& v : values)
        list += "<ParameterValueStruct>\n  <Name>N</Name>\n  <Value>" + v + "</Value>\n</ParameterValueStruct>\n";
    int rc = -1;
    (void)answer(http(envelope("soap", id_header("1"),
                               "<cwmp:SetParameterValues><ParameterList>\n" + list +
                                   "</ParameterList></cwmp:SetParameterValues>")),
                 &rc);
    EXPECT_EQ(rc, 0);
    // A value made of white space only is indistinguishable from indentation.
    EXPECT_EQ(seen, (std::vector<std::string>{"abc ", " abc", "QUJD\nREVG\n", "pass word\t", ""}));
}

// The cases cover an ID of 300 characters cut to 256, and HoldRequests given as 1, 0, true or
// false before or after the ID. They also cover a self-closing empty ID, next to a NoMoreRequests
// that must leave hold_req_val at 0.
TEST_F(SoapTest, SoapHeaderFields) {
    const struct {
        const char* what;
        std::string header;
        std::string id;
        int hold;
    } cases[] = {
        {"ID of 300 characters", id_header(std::string(300, '7')), std::string(256, '7'), 0},
        {"HoldRequests 1", id_header("h") + "<cwmp:HoldRequests SOAP-ENV:mustUnderstand=\"1\">1</cwmp:HoldRequests>", "h", 1},
        {"HoldRequests 0", "<cwmp:HoldRequests>0</cwmp:HoldRequests>" + id_header("h"), "h", 0},
        {"HoldRequests true", "<cwmp:HoldRequests>true</cwmp:HoldRequests>", "", 1},
        {"HoldRequests false", "<cwmp:HoldRequests>false</cwmp:HoldRequests>", "", 0},
        {"empty ID, NoMoreRequests ignored", "<cwmp:ID/><cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>", "", 0},
    };
    for (const auto& c : cases) {
        const std::string wire = answer(http(envelope("soap", c.header, "<cwmp:X_Foo/>")));
        // have_soap_head becomes 1 whenever a Header element is present, even one without an ID.
        EXPECT_EQ(have_soap_head, 1) << c.what;
        EXPECT_EQ(cwmp::rpc::header_id(), c.id) << c.what;
        EXPECT_EQ(hold_req_val, c.hold) << c.what;
        const std::string echoed = c.id.empty() ? "<cwmp:ID SOAP-ENV:mustUnderstand=\"1\"/>"
                                                : id_header(c.id);
        EXPECT_NE(wire.find(echoed), std::string::npos) << c.what;
    }
    // The next message without SOAP header resets everything.
    (void)answer(http(envelope("soap", "", "<cwmp:X_Foo/>")));
    // A message without a Header resets all three fields, as the comment above says.
    EXPECT_EQ(have_soap_head, 0);
    EXPECT_EQ(cwmp::rpc::header_id(), "");
    EXPECT_EQ(hold_req_val, 0);
}

// Each of the 16 built-in method names gets a handler that records whether it saw the prefixed
// name and whether tree_lock was held during the call. The table lists which methods must run
// under the lock and which answers count in cpe_env_num. After each dispatch the lock must be free
// again.
TEST_F(SoapTest, DispatchTableLocksAndCounts) {
    const struct {
        const char* name;
        bool locked;
        bool counted;
    } table[] = {
        {"InformResponse", false, false},        {"Download", false, true},
        {"SetParameterValues", true, true},      {"GetParameterValues", true, true},
        {"Reboot", false, true},                 {"GetRPCMethods", false, true},
        {"GetParameterNames", true, true},       {"SetParameterAttributes", true, true},
        {"GetParameterAttributes", true, true},  {"AddObject", true, true},
        {"DeleteObject", true, true},            {"TransferCompleteResponse", false, false},
        {"Upload", false, true},                 {"FactoryReset", false, false},
        {"ScheduleInform", false, true},         {"Fault", false, false},
    };
    for (const auto& e : table) {
        bool called = false;
        bool locked = false;
        ASSERT_TRUE(cwmp::rpc::register_method(e.name, [&](x::Node* m) {
            called = std::strcmp(x::name(m), (std::string("cwmp:") + e.name).c_str()) == 0;
            locked = !tree_lock_free();
            return 0;
        }));
        // Zeroed for each method, so the check below reflects this dispatch alone.
        cpe_env_num = 0;
        int rc = -1;
        (void)answer(http(envelope("soap", id_header("1"), std::string("<cwmp:") + e.name + "/>")), &rc);
        EXPECT_EQ(rc, 0) << e.name;
        EXPECT_TRUE(called) << e.name;
        EXPECT_EQ(locked, e.locked) << e.name;
        EXPECT_EQ(cpe_env_num, e.counted ? 1 : 0) << e.name;
        EXPECT_TRUE(tree_lock_free()) << e.name;
    }
    // Only names from the built-in table can be registered; X_Foo is refused.
    EXPECT_FALSE(cwmp::rpc::register_method("X_Foo", [](x::Node*) { return 0; }));
    // Names match exactly: neither case nor a longer name finds an entry.
    for (const char* near : {"reboot", "RebootX", "Rebo"}) {
        cpe_env_num = 0;
        // Case differences and longer or shorter names find no entry, so each goes to the 9000
        // fault, and that fault still counts as one answer.
        const std::string wire = answer(http(envelope("soap", "", std::string("<cwmp:") + near + "/>")));
        EXPECT_NE(wire.find(std::string("<FaultString>") + near + " Method not supported"),
                  std::string::npos)
            << near;
        EXPECT_EQ(cpe_env_num, 1);
    }
}

// The lock must be released on every way out of a handler: returning 0, returning -1, returning
// any other value (which process_method reports as -1), or throwing, which process_method also
// turns into -1. Only the successful path counts an answer.
TEST_F(SoapTest, LockIsReleasedOnEveryPath) {
    const struct {
        const char* what;
        std::function<int()> body;
        int rc;
    } paths[] = {
        {"success", [] { return 0; }, 0},
        {"failure", [] { return -1; }, -1},
        {"other result", [] { return 3; }, -1},
        {"exception", []() -> int { throw std::runtime_error("boom"); }, -1},
    };
    for (const auto& p : paths) {
        bool held = false;
        ASSERT_TRUE(cwmp::rpc::register_method("AddObject", [&](x::Node*) {
            held = !tree_lock_free();
            return p.body();
        }));
        cpe_env_num = 0;
        ASSERT_EQ(get_head_method(envelope("soap", "", "<cwmp:AddObject/>")), 0);
        ASSERT_NE(gen_xml_header(), nullptr);
        EXPECT_EQ(process_method(envelope_table.p[0].method), p.rc) << p.what;
        EXPECT_TRUE(held) << p.what;
        EXPECT_EQ(cpe_env_num, p.rc == 0 ? 1 : 0) << p.what;
        // A try_lock from this thread proves the lock is not held; it is unlocked straight away so
        // the next iteration starts clean.
        ASSERT_TRUE(tree_lock.try_lock()) << p.what;
        tree_lock.unlock();
    }
}

TEST_F(SoapTest, UnhandledMethodWithoutDocumentFails) {
    // gen_xml_header is not called, so there is no document to hold the fault answer;
    // process_method fails and counts nothing.
    ASSERT_EQ(get_head_method(envelope("soap", "", "<cwmp:Reboot/>")), 0);
    EXPECT_EQ(process_method(envelope_table.p[0].method), -1);  // no gen_xml_header
    EXPECT_EQ(cpe_env_num, 0);
}

TEST_F(SoapTest, InformResponseFollowUpRunsOnlyAfterAcceptance) {
    int followups = 0;
    // The follow-up must run only after a registered InformResponse handler returns 0. Neither the
    // unhandled case nor a failing handler may trigger it, and InformResponse never counts as an
    // answer.
    cwmp::rpc::set_inform_response_followup([&] { ++followups; });
    const std::string message = read_file(data_path("acs/InformResponse-1.http"));

    // Without its handler the InformResponse is an unknown method.
    int rc = -1;
    EXPECT_NE(answer(message, &rc).find("InformResponse Method not supported"), std::string::npos);
    EXPECT_EQ(followups, 0);

    // -1 runs first, so the follow-up count still reads 0 before the accepting pass raises it to
    // 1.
    for (const int handler_rc : {-1, 0}) {
        ASSERT_TRUE(cwmp::rpc::register_method("InformResponse", [handler_rc](x::Node*) { return handler_rc; }));
        cpe_env_num = 0;
        const std::string wire = answer(message, &rc);
        EXPECT_EQ(rc, handler_rc);
        EXPECT_EQ(followups, handler_rc == 0 ? 1 : 0);
        EXPECT_EQ(cpe_env_num, 0);
    }
    // A failing follow-up does not change the result.
    cwmp::rpc::set_inform_response_followup([]() { throw std::runtime_error("store"); });
    (void)answer(message, &rc);
    // rc stays 0 from the accepting handler registered in the loop; the follow-up's exception is
    // absorbed.
    EXPECT_EQ(rc, 0);
}

// A failed parse must also drop the tree left by the previous message, not just fail. A later
// successful parse replaces everything, including a head that is now absent. drop_xmltop then
// clears the method pointer, so slot 0 never points into a freed tree.
TEST_F(SoapTest, ReparsingReplacesThePreviousMessage) {
    ASSERT_EQ(get_head_method(envelope("soap", id_header("1"), "<cwmp:Reboot/>")), 0);
    ASSERT_EQ(get_head_method("<a><b></a>"), -1);
    EXPECT_EQ(xmltop, nullptr);
    EXPECT_EQ(envelope_table.p[0].method, nullptr);
    ASSERT_EQ(get_head_method(envelope("soap", "", "<cwmp:Upload/>")), 0);
    EXPECT_STREQ(x::name(envelope_table.p[0].method), "cwmp:Upload");
    EXPECT_EQ(envelope_table.p[0].head, nullptr);
    cwmp::rpc::drop_xmltop();
    EXPECT_EQ(envelope_table.p[0].method, nullptr);
}

}  // namespace

namespace {

std::string in_namespace(const std::string& cwmp_ns, const std::string& body, const std::string& prefix = "cwmp") {
    // Binds the chosen prefix (cwmp by default) to cwmp_ns and adds a Header holding ID 7 in that
    // same prefix.
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:" + prefix + "=\"" +
           cwmp_ns + "\"><soap:Header>" + "<" + prefix + ":ID soap:mustUnderstand=\"1\">7</" + prefix +
           ":ID></soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// The namespace the answer's envelope declares for cwmp.
std::string answer_namespace(const std::string& wire) {
    const std::string key = "xmlns:cwmp=\"";
    const auto at = wire.find(key);
    if (at == std::string::npos) return "<none>";
    // The length runs from just past the opening quote to the closing one.
    return wire.substr(at + key.size(), wire.find('"', at + key.size()) - at - key.size());
}

// Messages of every CWMP version are read alike; the answer speaks the
// version of the message it answers, and the version stays until a message
// says another. A namespace the agent does not know makes the method an
// unsupported one.
TEST_F(SoapTest, CwmpVersionsOfTheAcsMessages) {
    ASSERT_TRUE(cwmp::rpc::register_method("GetRPCMethods", [](x::Node*) {
        return gen_soap_frame("GetRPCMethodsResponse") != nullptr ? 0 : -1;
    }));
    // The cases depend on their order. The method-element case sets version 1, and every later
    // case is expected to answer in 1, until the fault case sets 3. The undeclared prefix and the
    // unknown namespaces keep the version that is already set.
    const std::string ns = "urn:dslforum-org:cwmp-1-";
    const std::string rpc = "<cwmp:GetRPCMethods/>";
    const struct {
        const char* what;
        std::string text;
        const char* answer;      // the method of the answer
        std::string answer_ns;   // its cwmp namespace
    } cases[] = {
        {"1.0", in_namespace(ns + "0", rpc), "GetRPCMethodsResponse", ns + "0"},
        {"1.2", in_namespace(ns + "2", rpc), "GetRPCMethodsResponse", ns + "2"},
        {"1.4, another prefix", in_namespace(ns + "4", "<c:GetRPCMethods/>", "c"), "GetRPCMethodsResponse",
         ns + "4"},
        {"declared on the method element",
         envelope("soap", "", "<x:GetRPCMethods xmlns:x=\"" + ns + "1\"/>"), "GetRPCMethodsResponse", ns + "1"},
        {"an undeclared prefix keeps the version", "<a:Envelope><a:Body><cwmp:GetRPCMethods/></a:Body></a:Envelope>",
         "GetRPCMethodsResponse", ns + "1"},
        {"1.5 is unknown", in_namespace(ns + "5", rpc), "GetRPCMethods Method not supported", ns + "1"},
        {"another body's namespace", in_namespace("urn:broadband-forum-org:cwmp-1-2", rpc),
         "GetRPCMethods Method not supported", ns + "1"},
        {"1-10 is unknown", in_namespace(ns + "10", rpc), "GetRPCMethods Method not supported", ns + "1"},
        {"a SOAP fault: the version of its CWMP fault",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:cwmp=\"" + ns +
             "3\"><s:Body><s:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
             "<cwmp:Fault><FaultCode>8005</FaultCode><FaultString>x</FaultString></cwmp:Fault></detail></s:Fault>"
             "</s:Body></s:Envelope>",
         "Fault Method not supported", ns + "3"},
    };
    // The version carries over from one message to the next, so it is set to 1.0 before the cases
    // and again after them, to keep other tests unaffected.
    cwmp::rpc::set_cwmp_version(0);
    for (const auto& c : cases) {
        const std::string wire = answer(c.text);
        EXPECT_NE(wire.find(c.answer), std::string::npos) << c.what << "\n" << wire;
        EXPECT_EQ(answer_namespace(wire), c.answer_ns) << c.what;
    }
    cwmp::rpc::set_cwmp_version(0);
}

TEST(CwmpVersion, Namespaces) {
    EXPECT_EQ(cwmp::rpc::cwmp_namespace_of(0), "urn:dslforum-org:cwmp-1-0");
    EXPECT_EQ(cwmp::rpc::cwmp_namespace_of(4), "urn:dslforum-org:cwmp-1-4");
    // For 0 through kMaxCwmpVersion, cwmp_namespace_of and cwmp_version_of must be inverses of
    // each other.
    for (int n = 0; n <= cwmp::rpc::kMaxCwmpVersion; ++n)
        EXPECT_EQ(cwmp::rpc::cwmp_version_of(cwmp::rpc::cwmp_namespace_of(n)), n);
    // All of these must give -1: empty text, minor version 5, major version 2, an empty minor, a
    // leading zero, and an upper-case URN, since the match is exact.
    for (const char* other : {"", "urn:dslforum-org:cwmp-1-5", "urn:dslforum-org:cwmp-2-0",
                              "urn:dslforum-org:cwmp-1-", "urn:dslforum-org:cwmp-1-00", "URN:dslforum-org:cwmp-1-0"})
        EXPECT_EQ(cwmp::rpc::cwmp_version_of(other), -1) << other;
}

}  // namespace
