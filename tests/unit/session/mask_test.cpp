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
        {"never closed", "<Password>s3cr3t", "<Password>***"},
        {"closed by its parent's end", "<Upload><Password>s3cr3t</Upload><X>1</X>", "<Upload><Password>***</Upload><X>1</X>"},
        {"a '<' that starts nothing", "< broken <1", "< broken <1"},
        {"a quote inside an unquoted attribute value", "<Upload a=/x\" b=\"1\"><Password>s3cr3t</Password></Upload>",
         "<Upload a=/x\" b=\"1\"><Password>***</Password></Upload>"},
        {"inner elements left open", "<Password><a><a>s3cr3t</Password><X>1</X>", "<Password>***</Password><X>1</X>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
    // An end tag looks for its element among the innermost 64 open ones;
    // one further down stays open, and is masked to the end.
    std::string deep = "<Password>";
    for (int i = 0; i < 70; ++i) deep += "<a>";
    EXPECT_EQ(mask_secrets(deep + "s3cr3t</Password><X>1</X>"), "<Password>***");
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
        {"Value never closed", std::string("<Name>") + kPw + "</Name><Value>s3cr3t", std::string("<Name>") + kPw + "</Name><Value>***"},
        {"tag never closed", std::string("<Name>") + kPw + "</Name><Value xsi:type=\"xsd:string s3cr3t",
         std::string("<Name>") + kPw + "</Name>***"},
        {"comment never closed", "<X>1</X><!-- <Password>s3cr3t</Password>", "<X>1</X>***"},
        // A byte an XML reader refuses ends a name or a text there, and the
        // reader goes on after it.
        {"end tag cut by a bad byte",
         std::string("<ParameterValueStruct><Name>") + kPw + "</Name\xbe<Value>s3cr3t</Value></ParameterValueStruct>",
         std::string("<ParameterValueStruct><Name>") + kPw + "</Name\xbe<Value>***</Value></ParameterValueStruct>"},
        {"Name cut by a control character", pvs(std::string(kPw) + "\x01tail", "s3cr3t"),
         pvs(std::string(kPw) + "\x01tail", "***")},
        {"Name with UTF-8 text", pvs("X.\xc3\xa9Password", "s3cr3t"), pvs("X.\xc3\xa9Password", "***")},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;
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
