// Secrets kept out of the log: which names are secret (checked against the
// shipped data models), and masking by what a message means, whatever legal
// form it is written in.
#include "session/mask.h"
#include "state/secret_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/xml.h"

namespace {

using cwmp::state::is_secret_name;
using cwmp::session::mask_secrets;

std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(CPE_SOURCE_DIR) + "/" + rel, std::ios::binary);
    EXPECT_TRUE(in.good()) << rel;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Full names of every parameter of a definition file (templates as "0").
void collect_params(cwmp::xml::Node* obj, const std::string& path, std::vector<std::string>& out) {
    for (cwmp::xml::Node* c = mxmlGetFirstChild(obj); c != nullptr; c = mxmlGetNextSibling(c)) {
        const char* name = cwmp::xml::name(c);
        const char* attr = cwmp::xml::get_attr(c, "name");
        if (name == nullptr || attr == nullptr) continue;
        if (std::string_view(name) == "param") out.push_back(path + attr);
        if (std::string_view(name) == "obj") collect_params(c, path + attr + ".", out);
    }
}

std::vector<std::string> shipped_params(const std::string& file) {
    auto parsed = cwmp::xml::parse(read_source(file), cwmp::xml::Content::None);
    EXPECT_TRUE(parsed) << file;
    std::vector<std::string> out;
    if (!parsed) return out;
    // The tree is the element that holds the first object.
    cwmp::xml::Node* first = cwmp::xml::find_element(parsed->document_element(), parsed->top.get(), "obj",
                                                     nullptr, nullptr, true);
    EXPECT_NE(first, nullptr) << file;
    if (first != nullptr) collect_params(mxmlGetParent(first), "", out);
    return out;
}

TEST(SecretNames, ExactlyTheSecretsOfTheShippedModels) {
    // What the simulated router reads back as empty (secret in its model).
    const std::set<std::string> secrets = {
        "InternetGatewayDevice.ManagementServer.Password",
        "InternetGatewayDevice.ManagementServer.ConnectionRequestPassword",
        "InternetGatewayDevice.ManagementServer.STUNPassword",
        "InternetGatewayDevice.LANDevice.1.WLANConfiguration.0.KeyPassphrase",
        "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.WANPPPConnection.0.Password",
        "Device.ManagementServer.Password",
        "Device.ManagementServer.ConnectionRequestPassword",
        "Device.ManagementServer.STUNPassword",
        "Device.WiFi.AccessPoint.0.Security.KeyPassphrase",
    };
    std::set<std::string> found;
    for (const char* file : {"conf/param.xml", "conf/param_tr181.xml"}) {
        const auto names = shipped_params(file);
        EXPECT_GT(names.size(), 100u) << file;
        for (const std::string& name : names)
            if (is_secret_name(name)) found.insert(name);
    }
    EXPECT_EQ(found, secrets);
}

TEST(SecretNames, WifiKeysAndOtherSecretsOfTheStandardModels) {
    const std::pair<const char*, bool> cases[] = {
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKey.1.WEPKey", true},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey", true},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.KeyPassphrase", true},
        {"Device.WiFi.AccessPoint.1.Security.WEPKey", true},
        {"Device.WiFi.AccessPoint.1.Security.PreSharedKey", true},
        {"Device.WiFi.AccessPoint.1.Security.SAEPassphrase", true},
        {"Device.WiFi.AccessPoint.1.Security.RadiusSecret", true},
        {"Device.WiFi.AccessPoint.1.Security.SecondaryRadiusSecret", true},
        {"Device.Users.User.1.Password", true},
        {"Device.PPP.Interface.1.Password", true},
        {"  InternetGatewayDevice.ManagementServer.password\n", true},
        {"Password", true},
        {"KeyPassphrase", true},
        {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKeyIndex", false},
        {"InternetGatewayDevice.UserInterface.PasswordRequired", false},
        {"InternetGatewayDevice.ManagementServer.ParameterKey", false},
        {"InternetGatewayDevice.ManagementServer.Username", false},
        {"CommandKey", false},
        {"", false},
    };
    for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_name(name), secret) << name;
}

struct MaskCase {
    const char* what;
    std::string in;
    std::string out;
};

constexpr const char* kPw = "InternetGatewayDevice.ManagementServer.Password";

std::string pvs(const std::string& name, const std::string& value) {
    return "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:string\">" + value +
           "</Value></ParameterValueStruct>";
}

TEST(MaskSecrets, HeaderLines) {
    const MaskCase cases[] = {
        {"basic", "POST / HTTP/1.1\r\nHost:a\r\nAuthorization: Basic YTpi\r\nSOAPAction:\r\n\r\n",
         "POST / HTTP/1.1\r\nHost:a\r\nAuthorization: ***\r\nSOAPAction:\r\n\r\n"},
        {"lower case, LF only", "authorization: Digest username=\"u\", response=\"abc\"\nX: 1",
         "authorization: ***\nX: 1"},
        {"proxy", "Proxy-Authorization: Basic x\r\n", "Proxy-Authorization: ***\r\n"},
        {"blank before the colon", "Authorization : Basic YTpi\r\n\r\n", "Authorization : ***\r\n\r\n"},
        {"folded value", "Authorization: Digest username=\"u\",\r\n response=\"abc\"\r\nX: 1\r\n\r\n",
         "Authorization: ***\r\nX: 1\r\n\r\n"},
        {"other header", "X-Authorization-Note: keep", "X-Authorization-Note: keep"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
}

// Each form hides the secret "s3cr3t" (or pieces of it); the masked text
// must be exactly the expected one.
TEST(MaskSecrets, SecretElementsInEveryLegalForm) {
    const MaskCase cases[] = {
        {"Download credentials", "<cwmp:Download><Username>u</Username><Password>s3cr3t</Password></cwmp:Download>",
         "<cwmp:Download><Username>u</Username><Password>***</Password></cwmp:Download>"},
        {"prefixed element", "<cwmp:ConnectionRequestPassword xsi:type=\"xsd:string\">s3</cwmp:ConnectionRequestPassword>",
         "<cwmp:ConnectionRequestPassword xsi:type=\"xsd:string\">***</cwmp:ConnectionRequestPassword>"},
        {"other prefix, blanks in the tags", "<ns9:Password >s3cr3t</ns9:Password\n>",
         "<ns9:Password >***</ns9:Password\n>"},
        {"CDATA", "<Password><![CDATA[s3<cr>3t]]></Password>", "<Password>***</Password>"},
        {"comment inside", "<Password>s3c<!-- note -->r3t</Password>", "<Password>***</Password>"},
        {"end tag inside a comment", "<Password>a<!-- </Password> -->s3cr3t</Password><X>1</X>",
         "<Password>***</Password><X>1</X>"},
        {"end tag inside CDATA", "<Password><![CDATA[</Password>]]>s3cr3t</Password><X>1</X>",
         "<Password>***</Password><X>1</X>"},
        {"entities", "<Password>&#115;3cr&amp;3t</Password>", "<Password>***</Password>"},
        {"nested markup", "<Password><b>s3</b>cr3t</Password>", "<Password>***</Password>"},
        {"empty and self-closing", "<Password/><Password></Password>", "<Password/><Password>***</Password>"},
        {"not a secret name", "<PasswordHint>h</PasswordHint><Username>u</Username>",
         "<PasswordHint>h</PasswordHint><Username>u</Username>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
    // Deep nesting, well-formed.
    std::string deep = "<Password>";
    std::string deep_end;
    for (int i = 0; i < 70; ++i) deep += "<a>", deep_end += "</a>";
    EXPECT_EQ(mask_secrets(deep + "s3cr3t" + deep_end + "</Password><X>1</X>"), "<Password>***</Password><X>1</X>");
}

TEST(MaskSecrets, ValuesOfSecretParameters) {
    const std::string interval = pvs("InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "60");
    const MaskCase cases[] = {
        {"plain", pvs(kPw, "s3cr3t") + interval, pvs(kPw, "***") + interval},
        {"Wi-Fi keys of both models",
         pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKey.2.WEPKey", "0123456789") +
             pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey", "abcdef") +
             pvs("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "correct horse") +
             pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKeyIndex", "2"),
         pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKey.2.WEPKey", "***") +
             pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey", "***") +
             pvs("Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "***") +
             pvs("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.WEPKeyIndex", "2")},
        {"blanks around the Name", pvs(std::string("\n  ") + kPw + " \t", "s3cr3t"),
         pvs(std::string("\n  ") + kPw + " \t", "***")},
        {"Name with entities", pvs("InternetGatewayDevice.ManagementServer.Pass&#119;or&#x64;", "s3cr3t"),
         pvs("InternetGatewayDevice.ManagementServer.Pass&#119;or&#x64;", "***")},
        {"Name in CDATA", pvs(std::string("<![CDATA[") + kPw + "]]>", "s3cr3t"),
         pvs(std::string("<![CDATA[") + kPw + "]]>", "***")},
        {"Name with a comment inside", pvs("InternetGatewayDevice.ManagementServer.Pass<!-- x -->word", "s3cr3t"),
         pvs("InternetGatewayDevice.ManagementServer.Pass<!-- x -->word", "***")},
        {"Name whose first piece names a secret", pvs(std::string(kPw) + "<!-- -->.x", "s3cr3t"),
         pvs(std::string(kPw) + "<!-- -->.x", "***")},
        {"Value in CDATA with a comment", pvs(kPw, "<![CDATA[s3c]]><!-- -->r3t"), pvs(kPw, "***")},
        {"prefixed Name and Value",
         std::string("<ParameterValueStruct><cwmp:Name>") + kPw + "</cwmp:Name><x:Value>s3cr3t</x:Value>"
             "</ParameterValueStruct>",
         std::string("<ParameterValueStruct><cwmp:Name>") + kPw + "</cwmp:Name><x:Value>***</x:Value>"
             "</ParameterValueStruct>"},
        {"Value before Name",
         std::string("<ParameterValueStruct><Value>s3cr3t</Value><Name>") + kPw + "</Name></ParameterValueStruct>",
         std::string("<ParameterValueStruct><Value>***</Value><Name>") + kPw + "</Name></ParameterValueStruct>"},
        {"'>' in an attribute",
         std::string("<ParameterValueStruct><Name>") + kPw + "</Name><Value a=\"x>y\">s3cr3t</Value></ParameterValueStruct>",
         std::string("<ParameterValueStruct><Name>") + kPw + "</Name><Value a=\"x>y\">***</Value></ParameterValueStruct>"},
        {"Name with UTF-8 text", pvs("X.\xc3\xa9Password", "s3cr3t"), pvs("X.\xc3\xa9Password", "***")},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
}

// Forms a strict reader accepts; the lenient parts of what is accepted
// (several top-level elements, text around them) leave no doubt about where
// an element begins and ends.
TEST(MaskSecrets, WellFormedMarkupIsMaskedInPlace) {
    const MaskCase cases[] = {
        {"declaration, comment, text after the last element",
         "<?xml version=\"1.0\"?>\n<!-- a -->\r\n<Password>s3cr3t</Password>\r\n0\r\n\r\n",
         "<?xml version=\"1.0\"?>\n<!-- a -->\r\n<Password>***</Password>\r\n0\r\n\r\n"},
        {"text in front of the markup", "1a3\r\n<Password>s3cr3t</Password>", "1a3\r\n<Password>***</Password>"},
        {"single quotes, blanks around '='", "<Password a = 'x\">' b='y'>s3cr3t</Password>",
         "<Password a = 'x\">' b='y'>***</Password>"},
        {"UTF-8 of every length and references to them",
         "<X>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80&#x1F600;&#233;</X><Password>s3cr3t</Password>",
         "<X>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80&#x1F600;&#233;</X><Password>***</Password>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
}

// Where markup is broken, readers repair it each in its own way, so no
// reading of it can be sure to find every secret: the markup is left out,
// and the log says where it broke. Each input holds the secret "s3cr3t".
TEST(MaskSecrets, MarkupThatIsNotWellFormedIsLeftOut) {
    const std::string spv_head = "<ParameterValueStruct><Name>" + std::string(kPw) + "</Name>";
    struct Case {
        const char* what;
        std::string kept;    // the text in front of the markup, as logged
        std::string markup;  // from the first '<' on
        std::size_t at;      // where it stops being well-formed
    };
    const Case cases[] = {
        {"element never closed", "", "<Password>s3cr3t", 16},
        {"closed by its parent's end", "", "<Upload><Password>s3cr3t</Upload><X>1</X>", 24},
        {"end tag in another case", "", "<Password>s3cr3t</password>", 16},
        {"a '<' that starts nothing", "", "< broken <1><Password>s3cr3t</Password>", 0},
        {"unquoted attribute value", "", "<Upload a=/x\" b=\"1\"><Password>s3cr3t</Password></Upload>", 10},
        {"attribute without a value", "", "<Upload a b=\"1\"><Password>s3cr3t</Password></Upload>", 10},
        {"attributes without a blank between", "", "<Upload a=\"1\"b=\"2\"><Password>s3cr3t</Password></Upload>", 13},
        {"'<' in an attribute value", "", "<Upload a=\"<\"><Password>s3cr3t</Password></Upload>", 11},
        {"comment never closed", "", "<X>1</X><!-- <Password>s3cr3t</Password>", 8},
        {"empty comment", "", "<X><!----><Password>s3cr3t</Password>--></X>", 7},
        {"'--' inside a comment", "", "<X><!-- a -- b --><Password>s3cr3t</Password></X>", 10},
        {"document type declaration", "", "<!DOCTYPE x><Password>s3cr3t</Password>", 0},
        {"undefined entity", "", "<Password>s3cr3t&nbsp;</Password>", 16},
        {"reference to NUL", "", "<X><Name>" + std::string(kPw) + "&#0;x</Name><Value>s3cr3t</Value></X>", 56},
        {"tag never closed", "", spv_head + "<Value xsi:type=\"xsd:string s3cr3t", 98},
        {"end tag cut by a bad byte", "", spv_head.substr(0, 81) + "\xbe<Value>s3cr3t</Value></ParameterValueStruct>", 81},
        {"control character in a Name", "", "<X><Name>" + std::string(kPw) + "\x01tail</Name><Value>s3cr3t</Value></X>", 56},
        {"control character where a quote was",
         "", "<L arrayType=\"cwmp:ParameterValueStruct[2]\x19><Name>" + std::string(kPw) +
                 "</Name><Value a=\"x\">s3cr3t</Value></L>",
         42},
        {"byte above 0x7F where a quote was", "",
         spv_head + "<Value xsi:type=\"xsd:string\xc1>s3cr3t</Value></ParameterValueStruct><X a=\"1\"/>", 109},
        {"overlong UTF-8", "", "<Password>s3cr3t\xc0\xbc/Password></Password>", 16},
        {"UTF-8 of a surrogate", "", "<Password>\xed\xa0\x80s3cr3t</Password>", 10},
        {"after an HTTP header", "HTTP/1.1 200 OK\r\nAuthorization: ***\r\n\r\n",
         "<Password>s3cr3t</Passwor>", 16},
    };
    for (const auto& c : cases) {
        const std::string in = (c.kept.empty() ? "" : "HTTP/1.1 200 OK\r\nAuthorization: x\r\n\r\n") + c.markup;
        const std::string masked = mask_secrets(in);
        EXPECT_EQ(masked, c.kept + "[" + std::to_string(c.markup.size()) +
                              " bytes of markup left out of the log: not well-formed at byte " +
                              std::to_string(c.at) + masked.substr(masked.find(" of them (")))
            << c.what;
        EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << c.what << ": " << masked;
    }
    // The reason is named.
    EXPECT_EQ(mask_secrets("<Password>s3cr3t"),
              "[16 bytes of markup left out of the log: not well-formed at byte 16 of them "
              "(an element that is never closed)]");
    // Markup inside the header block: the reader would start there.
    EXPECT_EQ(mask_secrets("HTTP/1.1 200 OK\r\nLink: <x>\r\nAuthorization: x\r\n\r\n<Password>s3cr3t</Password>"),
              "HTTP/1.1 200 OK\r\nLink: [52 bytes left out of the log: markup in the HTTP header]");
}

TEST(MaskSecrets, WholeMessageHeaderAndBody) {
    const std::string body = "<soap:Envelope xmlns:soap=\"x\"><soap:Body><cwmp:SetParameterValues><ParameterList>" +
                             pvs(kPw, "s3cr3t") + "</ParameterList></cwmp:SetParameterValues></soap:Body></soap:Envelope>";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string masked = mask_secrets(head + body);
    EXPECT_EQ(masked.substr(0, head.size()), head);
    EXPECT_EQ(masked.find("s3cr3t"), std::string::npos) << masked;
    EXPECT_NE(masked.find("<Value xsi:type=\"xsd:string\">***</Value>"), std::string::npos) << masked;
    // A header block that is not complete yet is masked both ways.
    EXPECT_EQ(mask_secrets("HTTP/1.1 200 OK\r\nAuthorization: x\r\n<Password>s3cr3t</Password>"),
              "HTTP/1.1 200 OK\r\nAuthorization: ***\r\n<Password>***</Password>");
}

}  // namespace
