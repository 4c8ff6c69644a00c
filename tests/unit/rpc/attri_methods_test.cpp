// GetParameterAttributes and SetParameterAttributes through the real
// dispatch: the answers' bytes, the parameter nodes and attri.conf.
#include <string>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "base/file.h"
#include "base/text.h"
#include "datamodel/param_attri.h"
#include "rpc/param_attri_rpc.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"

namespace {

// The agent's answers use upper-case SOAP-ENV prefixes; answer_to places the cwmp:ID between this
// opening and kBodyOpen.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">";
constexpr const char* kBodyOpen =
    "</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
constexpr const char* kEnvelopeClose = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

constexpr const char* kProvisioning = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
// UpTime's definition gives notification 1, while Manufacturer's noti_rw of 0 keeps its
// notification fixed; the tests below depend on both.
constexpr const char* kUpTime = "InternetGatewayDevice.DeviceInfo.UpTime";  // notification 1 by definition
constexpr const char* kManufacturer = "InternetGatewayDevice.DeviceInfo.Manufacturer";  // noti_rw 0

// The expected complete answer, byte for byte, for one cwmp:ID and one body.
std::string answer_to(const std::string& id, const std::string& body) {
    return std::string(kEnvelopeOpen) + id + kBodyOpen + body + kEnvelopeClose;
}

// Every fault in these tests has faultcode Client and faultstring "CWMP fault"; only the detail's
// code and text vary.
std::string fault(const std::string& id, int code, const char* text) {
    return answer_to(id, "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
                         "<cwmp:Fault><FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>" + text +
                         "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>");
}

// A request as the widely used ACS writes it.
std::string request(const std::string& id, const std::string& method) {
    // A whole HTTP response carrying the request, with lower-case soap-env prefixes.
    // get_head_method parses the status line and headers along with the envelope.
    return "HTTP/1.1 200 OK\r\ncontent-type: text/xml; charset=\"utf-8\"\r\n\r\n"
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soap-env:Envelope xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
           "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">" +
           id + "</cwmp:ID></soap-env:Header><soap-env:Body>" + method + "</soap-env:Body></soap-env:Envelope>";
}

// The arrayType count is names.size(), so an empty list gives "xsd:string[0]" with no strings
// inside.
std::string gpa(const std::vector<std::string>& names) {
    std::string items;
    for (const std::string& n : names) items += "<string>" + n + "</string>";
    return "<cwmp:GetParameterAttributes><ParameterNames soap-enc:arrayType=\"xsd:string[" +
           std::to_string(names.size()) + "]\">" + items + "</ParameterNames></cwmp:GetParameterAttributes>";
}

// One SetParameterAttributesStruct with its five children as given.
std::string spa_struct(const std::string& name, const std::string& noti_change, const std::string& noti,
                       const std::string& acl_change, const std::string& acl_items) {
    // The AccessList count is 1 whenever acl_items is non-empty and 0 otherwise, whatever
    // acl_items holds. An empty argument yields an element with no text, as the real ACS sends for
    // unchanged fields.
    return "<SetParameterAttributesStruct><Name>" + name + "</Name><NotificationChange>" + noti_change +
           "</NotificationChange><Notification>" + noti + "</Notification><AccessListChange>" + acl_change +
           "</AccessListChange><AccessList soap-enc:arrayType=\"xsd:string[" +
           std::to_string(acl_items.empty() ? 0 : 1) + "]\">" + acl_items + "</AccessList></SetParameterAttributesStruct>";
}

// The array count is the number of structs, so spa({}) gives an empty ParameterList declared with
// 0 entries.
std::string spa(const std::vector<std::string>& structs) {
    std::string all;
    for (const std::string& s : structs) all += s;
    return "<cwmp:SetParameterAttributes><ParameterList soap-enc:arrayType=\"cwmp:SetParameterAttributesStruct[" +
           std::to_string(structs.size()) + "]\">" + all + "</ParameterList></cwmp:SetParameterAttributes>";
}

// Collects the text of every <Name> element in order. Adding 6 skips "<Name>" itself, and each
// name runs up to the next '<'.
std::vector<std::string> names_in(const std::string& wire) {
    std::vector<std::string> out;
    for (std::size_t at = wire.find("<Name>"); at != std::string::npos; at = wire.find("<Name>", at)) {
        at += 6;
        out.push_back(wire.substr(at, wire.find('<', at) - at));
    }
    return out;
}

// Loads the fixture trees and registers both attribute methods. TearDown unregisters them with
// empty handlers and drops the XML trees and SOAP head, so no state reaches the next test.
class AttriMethods : public dmtest::DataModelTest {
protected:
    void SetUp() override {
        DataModelTest::SetUp();
        load_fixture_trees();
        cwmp::rpc::register_attri_methods();
    }
    void TearDown() override {
        (void)cwmp::rpc::register_method("GetParameterAttributes", {});
        (void)cwmp::rpc::register_method("SetParameterAttributes", {});
        cwmp::rpc::drop_xmltop();
        cwmp::rpc::drop_xmlroot();
        process_soap_head(nullptr);
        DataModelTest::TearDown();
    }

    // What the session handler does with one message; the answer's bytes.
    static std::string answer(const std::string& message) {
        // Follows the session handler's order: parse the message, create the answer header,
        // process the first envelope's head, then dispatch its method. Both XML trees are dropped
        // afterwards so the next call starts empty. A failed serialisation gives "", which no
        // expected answer matches.
        EXPECT_EQ(get_head_method(message), 0);
        EXPECT_NE(gen_xml_header(), nullptr);
        process_soap_head(envelope_table.p[0].head);
        EXPECT_EQ(process_method(envelope_table.p[0].method), 0);
        const auto wire = cwmp::rpc::serialise_xmlroot();
        cwmp::rpc::drop_xmlroot();
        cwmp::rpc::drop_xmltop();
        return wire.value_or("");
    }

    // Every record in attri.conf, in file order; read_attr_conf must succeed.
    static std::vector<TR_param_attr> records() {
        int count = 0;
        std::vector<TR_param_attr> out;
        EXPECT_EQ(read_attr_conf(cwmp::datamodel::kAttrAll, count, &out), 0);
        return out;
    }
    // Fails the test if the name is not in the tree; the dereference that follows assumes it is.
    static TR_param& param(const char* name) {
        TR_param* p = param_search(name).param;
        EXPECT_NE(p, nullptr) << name;
        return *p;
    }
    // The trees as a restart builds them: definition files plus attri.conf.
    void restart() {
        // Both trees are cleared first so init_object_tree rebuilds them from nothing.
        cwmp::datamodel::clear_tree(root);
        cwmp::datamodel::clear_tree(root181);
        ASSERT_EQ(init_object_tree(), 0) << log();
    }
};

TEST_F(AttriMethods, GetAnswersTheRealAcsRequestByteForByte) {
    const std::string message = *cwmp::file::read_all(std::string(CPE_TEST_DATA_DIR) + "/acs/GetParameterAttributes-1.http");
    // The request is a captured ACS message; the answer must match exactly, including ID, prefixes
    // and array type.
    EXPECT_EQ(answer(message),
              answer_to("1a27fab06cf0000",
                        "<cwmp:GetParameterAttributesResponse><ParameterList "
                        "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[1]\"><ParameterAttributeStruct>"
                        "<Name>InternetGatewayDevice.DeviceInfo.ProvisioningCode</Name><Notification>0</Notification>"
                        "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber</string></AccessList>"
                        "</ParameterAttributeStruct></ParameterList></cwmp:GetParameterAttributesResponse>"));
}

TEST_F(AttriMethods, GetListsPathsInWalkOrderWithoutTemplates) {
    // Walk order of the whole fixture tree. Forwarding has instances 1 and 10, and no instance-0
    // template path appears.
    const std::vector<std::string> whole = {
        "InternetGatewayDevice.DeviceSummary",
        "InternetGatewayDevice.LANDeviceNumberOfEntries",
        "InternetGatewayDevice.DeviceInfo.Manufacturer",
        "InternetGatewayDevice.DeviceInfo.FirstUseDate",
        "InternetGatewayDevice.DeviceInfo.UpTime",
        "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
        "InternetGatewayDevice.Layer3Forwarding.DefaultConnectionService",
        "InternetGatewayDevice.Layer3Forwarding.Forwarding.1.Enable",
        "InternetGatewayDevice.Layer3Forwarding.Forwarding.1.DestIPAddress",
        "InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable",
        "InternetGatewayDevice.Layer3Forwarding.Forwarding.10.DestIPAddress",
    };
    // A partial path lists its subtree before the later leaf. An empty name list gives no names
    // and an array count of 0.
    const struct {
        std::vector<std::string> asked;
        std::vector<std::string> listed;
    } cases[] = {
        {{"InternetGatewayDevice."}, whole},
        {{""}, whole},  // an empty name stands for the whole tree
        {{"InternetGatewayDevice.Layer3Forwarding.Forwarding.", kUpTime},
         {whole[7], whole[8], whole[9], whole[10], kUpTime}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked.empty() ? "(none)" : c.asked[0]);
        const std::string wire = answer(request("g", gpa(c.asked)));
        EXPECT_EQ(names_in(wire), c.listed);
        // The declared array count must equal the number of structs actually listed.
        EXPECT_NE(wire.find("<ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[" +
                            std::to_string(c.listed.size()) + "]\""),
                  std::string::npos)
            << wire;
    }
}

TEST_F(AttriMethods, GetOfUnknownNamesIsFault9005AndNothingElse) {
    // Each unknown name comes after a good one. The whole answer is then only the 9005 fault, with
    // no partial list. The Forwarding.0. template path counts as unknown.
    for (const char* name : {"InternetGatewayDevice.DeviceInfo.NoSuchThing", "InternetGatewayDevice.NoSuch.",
                             "InternetGatewayDevice.Layer3Forwarding.Forwarding.0.", "Device.Nothing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer(request("u", gpa({kProvisioning, name}))), fault("u", 9005, "Invalid parameter name"));
    }
}

TEST_F(AttriMethods, GetWithoutNamesAnswersAnEmptyResponse) {
    // Neither a missing ParameterNames nor an unrelated child is a fault; both get the
    // self-closing response.
    const std::string empty = answer_to("e", "<cwmp:GetParameterAttributesResponse/>");
    EXPECT_EQ(answer(request("e", "<cwmp:GetParameterAttributes/>")), empty);
    EXPECT_EQ(answer(request("e", "<cwmp:GetParameterAttributes><Other>x</Other></cwmp:GetParameterAttributes>")), empty);
}

TEST_F(AttriMethods, SetThenGetAndRestart) {
    const std::string ok = answer_to("s", "<cwmp:SetParameterAttributesResponse/>");
    // "true" and "1" both count as a set flag, and "0" as clear. UpTime's access list is left as
    // it was.
    ASSERT_EQ(answer(request("s", spa({spa_struct(kProvisioning, "true", "2", "true", "<string>Subscriber2</string>"),
                                         spa_struct(kUpTime, "1", "0", "0", "")}))),
              ok);
    const std::string got = answer(request("g", gpa({kProvisioning, kUpTime})));
    EXPECT_NE(got.find("<Name>InternetGatewayDevice.DeviceInfo.ProvisioningCode</Name><Notification>2</Notification>"
                       "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>Subscriber2</string></AccessList>"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("<Name>InternetGatewayDevice.DeviceInfo.UpTime</Name><Notification>0</Notification>"),
              std::string::npos)
        << got;

    // UpTime's definition says 1: its 0 is kept as a record, so the ACS's
    // choice survives the restart.
    const auto recs = records();
    // Records appear in the order the structs were sent.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(cwmp::text::view(recs[0].name), kProvisioning);
    EXPECT_EQ(recs[0].noti, 2);
    EXPECT_EQ(cwmp::text::view(recs[0].access_list), "Subscriber2");
    EXPECT_EQ(cwmp::text::view(recs[1].name), kUpTime);
    EXPECT_EQ(recs[1].noti, 0);

    // After the rebuild, the nodes carry the recorded values rather than their definitions'.
    restart();
    EXPECT_EQ(param(kProvisioning).noti, 2);
    EXPECT_EQ(cwmp::text::view(param(kProvisioning).access_list), "Subscriber2");
    EXPECT_EQ(param(kUpTime).noti, 0);
}

TEST_F(AttriMethods, AccessListOnlyInTheRealAcsFormIsApplied) {
    // Unchanged flags are "false" with an empty value: <Notification></Notification>.
    ASSERT_EQ(answer(request("a", spa({spa_struct(kProvisioning, "false", "", "true", "<string>Admin</string>")}))),
              answer_to("a", "<cwmp:SetParameterAttributesResponse/>"));
    // With NotificationChange false the notification stays 0; only the access list becomes Admin,
    // and the record keeps noti 0.
    EXPECT_EQ(param(kProvisioning).noti, 0);
    EXPECT_EQ(cwmp::text::view(param(kProvisioning).access_list), "Admin");
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(cwmp::text::view(recs[0].access_list), "Admin");
    EXPECT_EQ(recs[0].noti, 0);

    // And back: an empty AccessList clears it.
    ASSERT_EQ(answer(request("b", spa({spa_struct(kProvisioning, "false", "", "true", "")}))),
              answer_to("b", "<cwmp:SetParameterAttributesResponse/>"));
    EXPECT_EQ(cwmp::text::view(param(kProvisioning).access_list), "");
}

TEST_F(AttriMethods, RecordsFollowWhatADefinitionWouldRestore) {
    const std::string ok = answer_to("r", "<cwmp:SetParameterAttributesResponse/>");
    auto set = [&](const std::string& s) { ASSERT_EQ(answer(request("r", spa({s}))), ok); };

    set(spa_struct(kProvisioning, "1", "1", "0", ""));
    EXPECT_EQ(records().size(), 1u);
    // Back to the definition's 0 with the default access list: no record.
    set(spa_struct(kProvisioning, "1", "0", "0", ""));
    EXPECT_TRUE(records().empty());

    // Back to 0 while the ACS's own access list stays: the record stays.
    set(spa_struct(kProvisioning, "1", "2", "1", "<string>Admin</string>"));
    set(spa_struct(kProvisioning, "1", "0", "0", ""));
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].noti, 0);
    EXPECT_EQ(cwmp::text::view(recs[0].access_list), "Admin");

    // Both flags false still records the current values.
    set(spa_struct(kUpTime, "false", "", "false", ""));
    recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].noti, 1);
    EXPECT_EQ(cwmp::text::view(recs[1].access_list), "Subscriber");
}

// Every leaf under Layer3Forwarding. gets a record in walk order; the template instance gets none.
TEST_F(AttriMethods, PartialPathSetsEveryParameterBelowIt) {
    ASSERT_EQ(answer(request("p", spa({spa_struct("InternetGatewayDevice.Layer3Forwarding.", "1", "1", "0", "")}))),
              answer_to("p", "<cwmp:SetParameterAttributesResponse/>"));
    std::vector<std::string> recorded;
    for (const TR_param_attr& r : records()) recorded.emplace_back(cwmp::text::view(r.name));
    EXPECT_EQ(recorded, (std::vector<std::string>{
                            "InternetGatewayDevice.Layer3Forwarding.DefaultConnectionService",
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.1.Enable",
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.1.DestIPAddress",
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable",
                            "InternetGatewayDevice.Layer3Forwarding.Forwarding.10.DestIPAddress",
                        }));
}

TEST_F(AttriMethods, RefusedRequestsChangeNothing) {
    const std::string good = spa_struct(kProvisioning, "1", "2", "1", "<string>Admin</string>");
    // The prefix is 33 characters, so the name is 260 characters in all, which this request
    // refuses with 9003.
    const std::string long_name = "InternetGatewayDevice.DeviceInfo." + std::string(260 - 33, 'N');
    // Each case pairs a bad struct with the fault it must produce. Malformed structs or
    // out-of-range values give 9003, unknown or template names 9005, and a new notification on a
    // fixed parameter 9009.
    const struct {
        const char* what;
        std::string bad;
        int code;
        const char* text;
    } cases[] = {
        {"four children",
         "<SetParameterAttributesStruct><Name>" + std::string(kUpTime) +
             "</Name><NotificationChange>1</NotificationChange><Notification>1</Notification>"
             "<AccessListChange>0</AccessListChange></SetParameterAttributesStruct>",
         9003, "Invalid arguments"},
        {"NotificationChange without text", spa_struct(kUpTime, "", "1", "0", ""), 9003, "Invalid arguments"},
        {"NotificationChange yes", spa_struct(kUpTime, "yes", "1", "0", ""), 9003, "Invalid arguments"},
        {"Notification 3", spa_struct(kUpTime, "true", "3", "0", ""), 9003, "Invalid arguments"},
        {"Notification -1", spa_struct(kUpTime, "true", "-1", "0", ""), 9003, "Invalid arguments"},
        {"Notification without text", spa_struct(kUpTime, "true", "", "0", ""), 9003, "Invalid arguments"},
        {"Notification not a number", spa_struct(kUpTime, "true", "two", "0", ""), 9003, "Invalid arguments"},
        {"AccessListChange without text", spa_struct(kUpTime, "0", "", "", ""), 9003, "Invalid arguments"},
        {"access list of 66", spa_struct(kUpTime, "0", "", "1", "<string>" + std::string(66, 'a') + "</string>"),
         9003, "Invalid arguments"},
        {"name of 260", spa_struct(long_name, "1", "1", "0", ""), 9003, "Invalid arguments"},
        {"unknown name", spa_struct("InternetGatewayDevice.DeviceInfo.Nothing", "1", "1", "0", ""), 9005,
         "Invalid parameter name"},
        {"template path", spa_struct("InternetGatewayDevice.Layer3Forwarding.Forwarding.0.", "1", "1", "0", ""), 9005,
         "Invalid parameter name"},
        {"another notification on a fixed one", spa_struct(kManufacturer, "1", "0", "0", ""), 9009,
         "notification request rejected"},
        {"path over a fixed notification", spa_struct("InternetGatewayDevice.DeviceInfo.", "true", "0", "1", ""),
         9009, "notification request rejected"},
    };
    // Whatever the fault, the good ProvisioningCode struct sent first must leave no trace:
    // notification 0, access list Subscriber, and no records.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A good struct first: nothing is applied before every struct is read.
        EXPECT_EQ(answer(request("f", spa({good, c.bad}))), fault("f", c.code, c.text));
        EXPECT_EQ(param(kProvisioning).noti, 0);
        EXPECT_EQ(cwmp::text::view(param(kProvisioning).access_list), "Subscriber");
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(AttriMethods, AFixedNotificationTakesAnAccessListAndItsOwnValue) {
    // An ACS that sets an access list alone says NotificationChange false
    // (and may send the notification the parameter already has): only a
    // notification that differs is refused.
    const std::int32_t own = param(kManufacturer).noti;
    ASSERT_EQ(param(kManufacturer).noti_rw, 0);
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"access list alone", spa_struct(kManufacturer, "false", "", "true", "<string>Admin</string>")},
        {"its own notification", spa_struct(kManufacturer, "true", std::to_string(own), "true", "<string>Admin</string>")},
        {"a path, access list alone", spa_struct("InternetGatewayDevice.DeviceInfo.", "0", "", "1",
                                                 "<string>Admin</string>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(request("a", spa({c.request}))), answer_to("a", "<cwmp:SetParameterAttributesResponse/>"));
        // None of the three requests changes the fixed notification, yet each one replaces the
        // access list.
        EXPECT_EQ(param(kManufacturer).noti, own);
        EXPECT_EQ(cwmp::text::view(param(kManufacturer).access_list), "Admin");
    }
}

TEST_F(AttriMethods, ARecordBeyondTheStoresRoomIsRefusedWhole) {
    // The file already holds as many records as the store's mirror has room
    // for: a request that needs one more is refused with 9004 and changes
    // nothing, neither the tree nor the file.
    std::vector<TR_param_attr> full(cwmp::datamodel::kMaxAttrRecords,
                                    cwmp::datamodel::make_attr("InternetGatewayDevice.X.p", 1, "Subscriber"));
    // Written as a file: filling the store's mirror piece by piece is slow.
    ASSERT_TRUE(cwmp::file::write_atomic(attri_conf_path, cwmp::datamodel::encode_attr_file(full)));
    const auto before = cwmp::file::read_all(attri_conf_path);
    // The request needs one new record for ProvisioningCode. It gets 9004, and the file's bytes
    // must stay identical.
    EXPECT_EQ(answer(request("r", spa({spa_struct(kProvisioning, "1", "1", "1", "<string>Admin</string>")}))),
              fault("r", 9004, "Resources exceeded"));
    EXPECT_EQ(param(kProvisioning).noti, 0);
    EXPECT_EQ(cwmp::text::view(param(kProvisioning).access_list), "Subscriber");
    EXPECT_EQ(cwmp::file::read_all(attri_conf_path), before);
}

TEST_F(AttriMethods, NotificationIsNotReadWhenItsFlagIsFalse) {
    // With NotificationChange false, even out-of-range, non-numeric or empty Notification text is
    // accepted and ignored; UpTime keeps 1.
    for (const char* noti : {"3", "-1", "abc", ""}) {
        SCOPED_TRACE(noti);
        EXPECT_EQ(answer(request("n", spa({spa_struct(kUpTime, "false", noti, "false", "")}))),
                  answer_to("n", "<cwmp:SetParameterAttributesResponse/>"));
        EXPECT_EQ(param(kUpTime).noti, 1);
    }
}

TEST_F(AttriMethods, SetWithoutStructsAnswersAnEmptyResponse) {
    const std::string ok = answer_to("z", "<cwmp:SetParameterAttributesResponse/>");
    // A missing ParameterList and an empty one both get the plain success response.
    EXPECT_EQ(answer(request("z", "<cwmp:SetParameterAttributes/>")), ok);
    EXPECT_EQ(answer(request("z", spa({}))), ok);
    // A struct without children says nothing.
    EXPECT_EQ(answer(request("z", spa({"<SetParameterAttributesStruct></SetParameterAttributesStruct>"}))), ok);
}

TEST_F(AttriMethods, UnreadableStoreIsFault9002WithNothingChanged) {
    // attri.conf cannot be read and there is no start-up copy to restore.
    std::filesystem::remove(attri_conf_path);
    std::filesystem::create_directory(attri_conf_path);
    EXPECT_EQ(answer(request("i", spa({spa_struct(kProvisioning, "1", "2", "0", "")}))),
              fault("i", 9002, "Internal error"));
    // The 9002 fault leaves the notification untouched.
    EXPECT_EQ(param(kProvisioning).noti, 0);
}

}  // namespace
