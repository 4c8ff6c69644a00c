/*
 * Checks the answer-building side. gen_xml_header starts the xmlroot document, gen_soap_frame and
 * gen_method_fault add an envelope, and that envelope carries a Header echoing header_id only
 * while have_soap_head is 1. serialise_xmlroot renders the document so it can be compared with
 * golden files. The fault table lookup, the 9000 text built from a method name, the time text
 * conversions in both directions, the array attributes and the cut of the header ID are tested on
 * their own.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "soap_fixture.h"

namespace {

using soaptest::data_path;
using soaptest::read_file;
using soaptest::SoapTest;

TEST_F(SoapTest, FaultResponseWithSoapHeaderMatchesGolden) {
    ASSERT_NE(gen_xml_header(), nullptr);
    // With have_soap_head set to 1, the frame includes a Header that echoes the ID set on the next
    // line.
    have_soap_head = 1;
    cwmp::rpc::set_header_id("1a27d98298b0001");
    ASSERT_NE(gen_method_fault(xmlroot.get(), "GetParameterValues",
                               cwmp::rpc::fault::InvalidParameterName),
              nullptr);
    EXPECT_EQ(cwmp::rpc::serialise_xmlroot(), read_file(data_path("soap/fault_with_header.xml")));
}

TEST_F(SoapTest, FaultResponseWithoutSoapHeaderHasNoHeaderElement) {
    ASSERT_NE(gen_xml_header(), nullptr);
    cwmp::rpc::set_header_id("left over");  // ignored while have_soap_head is 0
    ASSERT_NE(gen_method_fault(xmlroot.get(), "SetParameterValues",
                               cwmp::rpc::fault::NonWritableParameter),
              nullptr);
    EXPECT_EQ(cwmp::rpc::serialise_xmlroot(),
              read_file(data_path("soap/fault_without_header.xml")));
}

TEST_F(SoapTest, EmptyMethodElementIsAnEmptyElementTag) {
    ASSERT_NE(gen_xml_header(), nullptr);
    have_soap_head = 1;
    cwmp::rpc::set_header_id("1a27d9842b80000");
    // A method with no children must be written as a self-closing tag, and the frame makes
    // xmlroot_has_envelope true.
    ASSERT_NE(gen_soap_frame("RebootResponse"), nullptr);
    EXPECT_TRUE(cwmp::rpc::xmlroot_has_envelope());
    EXPECT_EQ(cwmp::rpc::serialise_xmlroot(), read_file(data_path("soap/reboot_response.xml")));
}

TEST_F(SoapTest, DocumentWithoutEnvelope) {
    // With no document, serialise_xmlroot returns an empty result. A document holding only the
    // declaration has no envelope, and dropping it sets xmlroot back to null.
    EXPECT_FALSE(cwmp::rpc::serialise_xmlroot());  // no document at all
    ASSERT_NE(gen_xml_header(), nullptr);
    EXPECT_FALSE(cwmp::rpc::xmlroot_has_envelope());
    cwmp::rpc::drop_xmlroot();
    EXPECT_EQ(xmlroot, nullptr);
}

TEST_F(SoapTest, BuildersWithoutParentFailCleanly) {
    // No document started: nothing may be built loose (the sanitizer run
    // would report the leak).
    EXPECT_EQ(gen_soap_frame("RebootResponse"), nullptr);
    EXPECT_EQ(gen_method_fault(nullptr, "Reboot", 9002), nullptr);
    EXPECT_EQ(gen_soap_body(nullptr), nullptr);
    EXPECT_EQ(gen_soap_fault(nullptr), nullptr);
    EXPECT_EQ(gen_cwmp_fault(nullptr, 9002, nullptr), nullptr);
}

// The text is the method name, a space, and the table text. A null name leaves just the leading
// space. The name is cut to 50 bytes, and the cut backs off when it would split a UTF-8 sequence:
// 49 ASCII bytes followed by the two bytes of \xc3\xa9 would be cut after \xc3, so only the 49
// bytes remain.
TEST_F(SoapTest, FaultTextFor9000) {
    const struct {
        const char* method;
        const char* text;
    } cases[] = {
        {"X_Foo", "X_Foo Method not supported"},
        {nullptr, " Method not supported"},
        {"X_000000_VendorSpecificMethodWithAnOverlyLongNameThatDoesNotFit",
         "X_000000_VendorSpecificMethodWithAnOverlyLongNameT Method not supported"},
        // 49 ASCII characters then a two-byte character across the cut.
        {"X_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa9z",
         "X_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa Method not supported"},
    };
    for (const auto& c : cases) {
        cwmp::xml::Tree root = cwmp::xml::new_declaration();
        cwmp::xml::Node* f = gen_cwmp_fault(root.get(), 9000, c.method);
        ASSERT_NE(f, nullptr);
        cwmp::xml::Node* fs = cwmp::xml::find_element(f, f, "FaultString", nullptr, nullptr, true);
        EXPECT_EQ(cwmp::xml::text(fs), c.text) << (c.method ? c.method : "(null)");
    }
}

// fault_search maps 9000 to 9013 onto indexes 0 to 13, and 9800 to 9803 onto 14 to 17. Codes in
// the gap, beyond either end, zero or negative give -1, and then get_fault_string fails and
// gen_method_fault builds nothing.
TEST_F(SoapTest, FaultTableLookup) {
    const struct {
        int code;
        int index;
        const char* text;
    } cases[] = {
        {8999, -1, nullptr},
        {9000, 0, "Method not supported"},
        {9008, 8, "Attempt to set non_writable parameter"},
        {9013, 13, "Unsupported protocol for file transfer"},
        {9014, -1, nullptr},
        {9799, -1, nullptr},
        {9800, 14, "Unknow method in envelop"},
        {9803, 17, "Not a valid time zone value"},
        {9804, -1, nullptr},
        {0, -1, nullptr},
        {-9000, -1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fault_search(c.code), c.index) << c.code;
        std::array<char, cwmp::rpc::fault::kTextSize> buf{};
        // Filled with '#' beforehand, so the string checks only pass if get_fault_string wrote a
        // terminated text.
        buf.fill('#');
        if (c.text == nullptr) {
            EXPECT_EQ(get_fault_string(c.code, buf), -1) << c.code;
            cwmp::xml::Tree root = cwmp::xml::new_declaration();
            EXPECT_EQ(gen_method_fault(root.get(), "Reboot", c.code), nullptr) << c.code;
        } else {
            ASSERT_EQ(get_fault_string(c.code, buf), 0) << c.code;
            EXPECT_STREQ(buf.data(), c.text);
            EXPECT_EQ(faultstruct[static_cast<std::size_t>(c.index)].code, c.code);
        }
    }
}

// format_time writes UTC as YYYY-MM-DDTHH:MM:SS, and strtimetosec reads that form back. For
// example, 1262304000 is 14610 days of 86400 seconds (40 years plus 10 leap days), which gives
// 2010-01-01T00:00:00.
TEST_F(SoapTest, TimeTexts) {
    // Seconds to text.
    const struct {
        std::int64_t secs;
        const char* text;
    } out[] = {
        {0, "1970-01-01T00:00:00"},
        {1262304000, "2010-01-01T00:00:00"},
        {1267679167, "2010-03-04T05:06:07"},
        {951782400, "2000-02-29T00:00:00"},
        {2145916799, "2037-12-31T23:59:59"},
        {2147483647, "2038-01-19T03:14:07"},
        {2208988800, "2040-01-01T00:00:00"},  // 64-bit time_t also on 32-bit processors
    };
    for (const auto& c : out) {
        char buf[cwmp::rpc::kTimeTextSize];
        ASSERT_EQ(format_time(c.secs, buf), 0) << c.secs;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(strtimetosec(c.text), c.secs) << c.text;
    }
    // A buffer that cannot take the text, a year that does not fit.
    char small[10];
    // Ten bytes cannot hold the 19 characters plus the terminator.
    EXPECT_EQ(format_time(0, small), -1);
    char buf[cwmp::rpc::kTimeTextSize];
    // 400000000000 seconds lands far past year 9999, which the four-digit year cannot hold.
    EXPECT_EQ(format_time(400000000000LL, buf), -1);

    // Text to seconds.
    const struct {
        const char* text;
        std::int64_t secs;
    } in[] = {
        {"2010-01-01T00:00:00Z", 1262304000},
        {"2010-01-01T00:00:00.123456", 1262304000},
        {"2010-01-01T00:00:00+05:00", 1262304000},  // the zone is ignored
        {"2037-06-15T12:30:45", 2128681845},
        {"2024-02-29T23:59:59", 1709251199},
        {"2001-01-01T00:00:00", 978307200},
        {"1969-12-31T23:59:59", -1},
        // Past 2038 the seconds go on, beyond 32 bits signed and unsigned.
        {"2038-01-19T03:14:08", 2147483648LL},
        {"2106-02-07T06:28:16", 4294967296LL},
        {"9999-12-31T23:59:59", 253402300799LL},
        // Unparsable.
        {"", -1},
        {"2010-01-01", -1},
        {"2010-01-01 00:00:00", -1},
        {"2010-13-01T00:00:00", -1},
        {"2010-01-01T24:00:00", -1},
        {"0000-00-00T00:00:00", -1},
        {"yesterday", -1},
    };
    for (const auto& c : in) EXPECT_EQ(strtimetosec(c.text), c.secs) << c.text;

    // time_text returns the same text as format_time, but as a std::string.
    EXPECT_EQ(cwmp::rpc::time_text(1262304000), "2010-01-01T00:00:00");
}

TEST_F(SoapTest, ArrayAttributesInOrder) {
    cwmp::xml::Tree root = cwmp::xml::new_declaration();
    cwmp::xml::Node* e = cwmp::xml::new_element(root.get(), "ParameterList");
    cwmp::rpc::set_array_type(e, "cwmp:ParameterValueStruct", 12);
    // xsi:type must come before SOAP-ENC:arrayType, and the count is written in brackets after the
    // type.
    EXPECT_EQ(cwmp::xml::element_to_string(e),
              "<ParameterList xsi:type=\"SOAP-ENC:Array\" "
              "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[12]\"/>");
}

TEST_F(SoapTest, HeaderIdIsCutTo256WithoutSplittingACharacter) {
    // set_header_id keeps at most 256 bytes.
    cwmp::rpc::set_header_id(std::string(300, 'i'));
    EXPECT_EQ(cwmp::rpc::header_id(), std::string(256, 'i'));
    // 255 bytes plus the two bytes of \xc3\xa9 would end at 257, and a cut at 256 would split the
    // character, so it is dropped whole and 255 bytes remain.
    cwmp::rpc::set_header_id(std::string(255, 'i') + "\xc3\xa9");
    EXPECT_EQ(cwmp::rpc::header_id(), std::string(255, 'i'));
}

}  // namespace
