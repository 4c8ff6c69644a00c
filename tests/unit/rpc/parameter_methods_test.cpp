// The parameter and object methods on a small tree and the recording fake
// plug-in: the answers' bytes, the walk orders and what reaches the device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "datamodel/param_attri.h"
#include "rpc/device_tasks.h"
#include "rpc/object.h"
#include "rpc/param_methods.h"
#include "rpc/set_param_val.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "state/event_list.h"

namespace {

// In file order; the tree lists A, C, B. Secret.W is readable by its full
// name only when its access is 1.
std::string tree_text(int secret_rw, const std::string& secret_func) {
    // A is a read-only string, B a writable unsignedInt and C a writable boolean. Table is the
    // only object with rw 1 and a max of 2, with template instance 0. secret_rw sets Secret.W's
    // access and secret_func its function, so a test can give it access 1 or name a function that
    // cannot be reached.
    return R"(<!--Param.xml rpc tests-->
<?xml version="1.0" encoding="UTF-8"?>
<TR069><slots><lib name="/lib/libnarv.so"/><paramkey name="fake_str"/></slots><model>
<obj name="InternetGatewayDevice" rw="0">
  <param name="A" type="string" rw="0" dev_func="fake_str"/>
  <param name="B" type="unsignedInt" rw="2" dev_func="fake_int"/>
  <param name="C" type="boolean" rw="2" dev_func="fake_int"/>
  <obj name="One" rw="0">
    <param name="P" type="string" rw="2" dev_func="fake_str"/>
    <obj name="Deep" rw="0"><param name="Q" type="int" rw="0" dev_func="fake_int"/></obj>
  </obj>
  <obj name="Two" rw="0">
    <param name="R" type="dateTime" rw="0" dev_func="fake_str"/>
    <obj name="Table" rw="1" max="2" obj_dev_func="fake_obj">
      <obj name="0" rw="0">
        <param name="X" type="string" rw="2" dev_func="fake_str"/>
        <param name="Y" type="int" rw="2" dev_func="fake_int"/>
      </obj>
    </obj>
  </obj>
  <obj name="Secret" rw="0"><param name="W" type="string" rw=")" +
           std::to_string(secret_rw) + R"(" dev_func=")" + secret_func + R"("/></obj>
</obj>
</model></TR069>
)";
}

// The fixed start of every reply, ID included: ask() always sends id-1, so every expected reply
// here shares it.
constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">id-1"
    "</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

std::string wire(const std::string& body) { return kEnvelopeStart + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n"; }

// more holds SetParameterValuesFault entries, placed inside cwmp:Fault after the FaultString.
std::string fault_body(int code, const std::string& text, const std::string& more = "") {
    return "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
           "<FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>" + text + "</FaultString>" + more +
           "</cwmp:Fault></detail></SOAP-ENV:Fault>";
}

std::string value_struct(const std::string& name, const std::string& type, const std::string& value) {
    return "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"" + type + "\">" + value +
           "</Value></ParameterValueStruct>";
}

std::string info_struct(const std::string& name, int writable) {
    return "<ParameterInfoStruct><Name>" + name + "</Name><Writable>" + std::to_string(writable) +
           "</Writable></ParameterInfoStruct>";
}

class ParameterMethods : public dmtest::DataModelTest {
protected:
    // Loads the tree with Secret.W at access 2, initialises the attribute records and resets the
    // device task counts that writes and object calls raise.
    void SetUp() override {
        DataModelTest::SetUp();
        ASSERT_TRUE(install_plugin());
        load(2);
        ASSERT_EQ(init_attr(), 0);
        cwmp::rpc::register_parameter_methods();
        cwmp::rpc::reset_device_task_counts();
    }
    void TearDown() override {
        cwmp::rpc::drop_xmltop();
        cwmp::rpc::drop_xmlroot();
        process_soap_head(nullptr);
        cwmp::state::clear_events();
        DataModelTest::TearDown();
    }

    void load(int secret_rw, const std::string& secret_func = "fake_str") {
        load_tree(tree_text(secret_rw, secret_func));
    }
    // clear_tree empties the old tree so that a reload replaces it. Instances are not walked from
    // the device and attribute records are skipped, so the tree holds only what the text defines.
    void load_tree(const std::string& text) {
        cwmp::datamodel::clear_tree(root);
        cwmp::datamodel::LoadOptions options;
        options.walk_instances = false;
        options.attributes = cwmp::datamodel::AttrUse::Skip;
        ASSERT_TRUE(cwmp::datamodel::load_definition_text(cwmp::datamodel::kPassTr098, text, options)) << log();
    }

    // One request through parse, header and dispatch; the answer's wire form.
    std::string ask(const std::string& method_xml, int expect_rc = 0) {
        const std::string message =
            "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
            "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">id-1</cwmp:ID></soap-env:Header>"
            "<soap-env:Body>" + method_xml + "</soap-env:Body></soap-env:Envelope>";
        EXPECT_EQ(get_head_method(message), 0);
        EXPECT_NE(gen_xml_header(), nullptr);
        process_soap_head(envelope_table.p[0].head);
        const int rc = process_method(envelope_table.p[0].method);
        EXPECT_EQ(rc, expect_rc) << method_xml;
        auto out = cwmp::rpc::serialise_xmlroot();
        cwmp::rpc::drop_xmlroot();
        cwmp::rpc::drop_xmltop();
        // A non-zero rc returns an empty string, which is how the tests expect a request that ends
        // the session to compare.
        return rc == 0 ? out.value_or("") : "";
    }

    static std::string gpv(const std::vector<std::string>& names) {
        std::string s = "<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[" +
                        std::to_string(names.size()) + "]\">";
        for (const auto& n : names) s += "<string>" + n + "</string>";
        return s + "</ParameterNames></cwmp:GetParameterValues>";
    }
    static std::string gpn(const std::string& path, const std::string& next) {
        return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next +
               "</NextLevel></cwmp:GetParameterNames>";
    }
    struct Set {
        std::string name, type, value;
    };
    static std::string spv(const std::vector<Set>& sets, const std::string& key = "k1") {
        // The arrayType count is taken from the vector's size, so requests built here always agree
        // with their entries; mismatched counts are written out by hand in the tests.
        std::string s = "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[" +
                        std::to_string(sets.size()) + "]\">";
        for (const auto& e : sets)
            s += "<ParameterValueStruct><Name>" + e.name + "</Name><Value xsi:type=\"" + e.type + "\">" + e.value +
                 "</Value></ParameterValueStruct>";
        return s + "</ParameterList><ParameterKey>" + key + "</ParameterKey></cwmp:SetParameterValues>";
    }
    // Object requests carry key k2 unless given another, which the journal expectations below look
    // for.
    static std::string object_rpc(const char* method, const std::string& name, const std::string& key = "k2") {
        return std::string("<cwmp:") + method + "><ObjectName>" + name + "</ObjectName><ParameterKey>" + key +
               "</ParameterKey></cwmp:" + method + ">";
    }

    // The fake device's journal lines that record writes and object calls.
    std::vector<std::string> device_changes() const {
        // Keeps only lines with " write " or starting with fake_obj, so reads drop out and the
        // expectations list the device's changes in order; a last line with no newline is kept
        // too.
        std::vector<std::string> out;
        std::string j = journal();
        for (std::size_t pos = 0; pos < j.size();) {
            const auto nl = j.find('\n', pos);
            const std::string line = j.substr(pos, nl - pos);
            if (line.find(" write ") != std::string::npos || line.starts_with("fake_obj")) out.push_back(line);
            pos = nl == std::string::npos ? j.size() : nl + 1;
        }
        return out;
    }
};

TEST_F(ParameterMethods, ValuesOfFullNamesPartialPathsAndTheWholeTree) {
    const std::string igd = "InternetGatewayDevice.";
    // A partial path lists all parameters of one level before the levels
    // below it; the lower levels of later objects come first.
    const std::string whole = value_struct(igd + "A", "xsd:string", "str:0.0.0.0") +
                              value_struct(igd + "C", "xsd:boolean", "1") +
                              value_struct(igd + "B", "xsd:unsignedInt", "42") +
                              value_struct(igd + "One.P", "xsd:string", "str:0.0.0.0") +
                              value_struct(igd + "Two.R", "xsd:dateTime", "str:0.0.0.0") +
                              value_struct(igd + "Secret.W", "xsd:string", "str:0.0.0.0") +
                              value_struct(igd + "One.Deep.Q", "xsd:int", "42");
    const std::string list = "<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                             "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[7]\">" + whole +
                             "</ParameterList></cwmp:GetParameterValuesResponse>";
    // Seven values: nothing below Table's template instance 0 is listed.
    EXPECT_EQ(ask(gpv({igd})), wire(list));
    EXPECT_EQ(ask(gpv({""})), wire(list));  // the empty name asks for the whole tree

    // Full names, one of them unknown: answered with the stand-in's value
    // (here absent, so the request fails) or by its own.
    EXPECT_EQ(ask(gpv({igd + "One.P", igd + "Two."})),
              wire("<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                   "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[2]\">" +
                   value_struct(igd + "One.P", "xsd:string", "str:0.0.0.0") +
                   value_struct(igd + "Two.R", "xsd:dateTime", "str:0.0.0.0") +
                   "</ParameterList></cwmp:GetParameterValuesResponse>"));
    // One unknown full name fails the whole request with 9005, and so does one unknown partial
    // path.
    EXPECT_EQ(ask(gpv({igd + "One.P", igd + "NoSuchThing"})), wire(fault_body(9005, "Invalid parameter name")));
    EXPECT_EQ(ask(gpv({igd + "One.", igd + "Nowhere."})), wire(fault_body(9005, "Invalid parameter name")));
    // An empty list is answered with a count of 0 and a self-closing ParameterList.
    EXPECT_EQ(ask(gpv({})), wire("<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                                 "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[0]\"/></cwmp:GetParameterValuesResponse>"));
}

TEST_F(ParameterMethods, APartialPathOverAParameterWithAccessOneFails) {
    // Reloads with Secret.W at access 1: a partial path that reaches it fails with 9002, even when
    // it follows a name that would read.
    load(1);
    EXPECT_EQ(ask(gpv({"InternetGatewayDevice.One.P", "InternetGatewayDevice."})),
              wire(fault_body(9002, "Internal error")));
    EXPECT_EQ(ask(gpv({"InternetGatewayDevice.Secret."})), wire(fault_body(9002, "Internal error")));
    // By its full name it reads.
    EXPECT_NE(ask(gpv({"InternetGatewayDevice.Secret.W"})).find("<Name>InternetGatewayDevice.Secret.W</Name>"),
              std::string::npos);
}

TEST_F(ParameterMethods, NamesInTheWalkOrderWithTheirWritableFlags) {
    const std::string igd = "InternetGatewayDevice.";
    auto response = [](const std::string& items, int n) {
        const std::string list = "<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[" +
                                 std::to_string(n) + "]\"";
        return wire("<cwmp:GetParameterNamesResponse>" + (n == 0 ? list + "/>" : list + ">" + items + "</ParameterList>") +
                    "</cwmp:GetParameterNamesResponse>");
    };
    // NextLevel false lists the path itself, its parameters in the same order as the values, then
    // each first-level object with its parameters, then Two.Table. (writable) and One.Deep. with
    // theirs: 13 entries.
    const std::string all = info_struct(igd, 0) + info_struct(igd + "A", 0) + info_struct(igd + "C", 1) +
                            info_struct(igd + "B", 1) + info_struct(igd + "One.", 0) + info_struct(igd + "One.P", 1) +
                            info_struct(igd + "Two.", 0) + info_struct(igd + "Two.R", 0) +
                            info_struct(igd + "Secret.", 0) + info_struct(igd + "Secret.W", 1) +
                            info_struct(igd + "Two.Table.", 1) + info_struct(igd + "One.Deep.", 0) +
                            info_struct(igd + "One.Deep.Q", 0);
    EXPECT_EQ(ask(gpn(igd, "false")), response(all, 13));
    // "false" and "0" are read alike, as are "true" and "1"; an empty path stands for the root.
    EXPECT_EQ(ask(gpn("", "0")), response(all, 13));
    EXPECT_EQ(ask(gpn(igd, "true")),
              response(info_struct(igd + "A", 0) + info_struct(igd + "C", 1) + info_struct(igd + "B", 1) +
                           info_struct(igd + "One.", 0) + info_struct(igd + "Two.", 0) + info_struct(igd + "Secret.", 0),
                       6));
    // With NextLevel 1, the empty path lists only the root object itself.
    EXPECT_EQ(ask(gpn("", "1")), response(info_struct(igd, 0), 1));
    // The template is never listed; instances are.
    EXPECT_EQ(ask(gpn(igd + "Two.Table.", "1")), response("", 0));
    // A parameter with NextLevel 0 lists just itself; with 1 it is refused with 9003, below.
    EXPECT_EQ(ask(gpn(igd + "One.P", "0")), response(info_struct(igd + "One.P", 1), 1));

    // An unknown path, a NextLevel of yes or empty, or no NextLevel at all gives 9005.
    struct Case {
        std::string request;
        int code;
        const char* text;
    } const faults[] = {
        {gpn(igd + "One.P", "1"), 9003, "Invalid arguments"},
        {gpn(igd + "Nowhere.", "0"), 9005, "Invalid parameter name"},
        {gpn(igd + "Nothing", "0"), 9005, "Invalid parameter name"},
        {gpn(igd, "yes"), 9005, "Invalid parameter name"},
        {gpn(igd, ""), 9005, "Invalid parameter name"},
        {"<cwmp:GetParameterNames><ParameterPath>" + igd + "</ParameterPath></cwmp:GetParameterNames>", 9005,
         "Invalid parameter name"},
    };
    for (const Case& c : faults) EXPECT_EQ(ask(c.request), wire(fault_body(c.code, c.text))) << c.request;
}

TEST_F(ParameterMethods, UnreadableSetParameterValuesEndsTheSession) {
    const std::string one = "<ParameterValueStruct><Name>InternetGatewayDevice.One.P</Name>"
                            "<Value xsi:type=\"xsd:string\">v</Value></ParameterValueStruct>";
    // Requests with no ParameterList, no arrayType, no count, an unclosed bracket, a negative
    // count, or a count that disagrees with the entries all end the session (rc -1) with no reply.
    const std::string cases[] = {
        "<cwmp:SetParameterValues/>",
        "<cwmp:SetParameterValues><ParameterList>" + one + "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct\">" + one +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[1\">" + one +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[-1]\">" + one +
            "</ParameterList></cwmp:SetParameterValues>",
        "<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[1]\">" + one + one +
            "</ParameterList></cwmp:SetParameterValues>",
    };
    for (const std::string& c : cases) EXPECT_EQ(ask(c, -1), "") << c;
    // None of them reached the device.
    EXPECT_EQ(device_changes(), std::vector<std::string>{});
}

TEST_F(ParameterMethods, SetParameterValuesChecksEveryEntryBeforeWritingAny) {
    const std::string igd = "InternetGatewayDevice.";
    // Every entry is checked before any write, and each bad one is reported in request order with
    // its own code. Unknown names, partial paths and empty names get 9005. A declared type that
    // differs from the parameter's or is unknown gets 9006. A value that does not convert gets
    // 9007, and the read-only A gets 9008. The good first entry is not listed.
    const std::string request = spv({
        {igd + "One.P", "xsd:string", "fine"},
        {igd + "Nowhere", "xsd:string", "x"},
        {igd + "Two.", "xsd:string", "x"},
        {igd + "B", "xsd:int", "5"},
        {igd + "B", "xsd:unsignedInt", "4294967296"},
        {igd + "C", "xsd:boolean", "yes"},
        {igd + "A", "xsd:string", "x"},
        {igd + "B", "xsd:hexBinary", "5"},
        {"", "xsd:string", "x"},
    });
    auto entry = [](const std::string& name, int code, const char* text) {
        // An empty name is written as <ParameterName/>.
        const std::string n = name.empty() ? "<ParameterName/>" : "<ParameterName>" + name + "</ParameterName>";
        return "<SetParameterValuesFault>" + n + "<FaultCode>" +
               std::to_string(code) + "</FaultCode><FaultString>" + text + "</FaultString></SetParameterValuesFault>";
    };
    EXPECT_EQ(ask(request), wire(fault_body(9003, "Invalid arguments",
                                            entry(igd + "Nowhere", 9005, "Invalid parameter name") +
                                                entry(igd + "Two.", 9005, "Invalid parameter name") +
                                                entry(igd + "B", 9006, "Invalid parameter type") +
                                                entry(igd + "B", 9007, "Invalid parameter value") +
                                                entry(igd + "C", 9007, "Invalid parameter value") +
                                                entry(igd + "A", 9008, "Attempt to set non_writable parameter") +
                                                entry(igd + "B", 9006, "Invalid parameter type") +
                                                entry("", 9005, "Invalid parameter name"))));
    // Nothing was written, not even the valid entry, and not the key.
    EXPECT_EQ(device_changes(), std::vector<std::string>{});
}

TEST_F(ParameterMethods, SetParameterValuesWritesInOrderThenTheKey) {
    const std::string igd = "InternetGatewayDevice.";
    // XML entities in the value are decoded before the write, trailing space kept; the key goes
    // last, through the paramkey slot's function with loc=none.
    EXPECT_EQ(ask(spv({{igd + "One.P", "xsd:string", "a&amp;b &lt;c&gt; "}, {igd + "B", "xsd:unsignedInt", "7"},
                       {igd + "C", "xsd:boolean", "true"}},
                      "key-9")),
              wire("<cwmp:SetParameterValuesResponse><Status>1</Status></cwmp:SetParameterValuesResponse>"));
    EXPECT_EQ(device_changes(), (std::vector<std::string>{
                                    "fake_str write a&b <c>  loc=0.0.0.0",
                                    "fake_int write 7 loc=0.0.0.0",  // answers 1: a reboot is needed
                                    "fake_int write 1 loc=0.0.0.0",
                                    "fake_str write key-9 loc=none",
                                }));
    // The unsignedInt write answered 1, which sets Status to 1 and counts one reboot.
    EXPECT_EQ(cwmp::rpc::device_task_counts().reboot, 1);

}

TEST_F(ParameterMethods, AFunctionThatCannotBeReachedRefusesTheRequestBeforeAnyWrite) {
    // Secret.W now names fake_missing; the fault lists only that entry, with 9002.
    load(2, "fake_missing");
    const std::string igd = "InternetGatewayDevice.";
    EXPECT_EQ(ask(spv({{igd + "One.P", "xsd:string", "x"}, {igd + "Secret.W", "xsd:string", "y"},
                       {igd + "C", "xsd:boolean", "0"}})),
              wire(fault_body(9003, "Invalid arguments",
                              "<SetParameterValuesFault><ParameterName>" + igd +
                                  "Secret.W</ParameterName><FaultCode>9002</FaultCode><FaultString>Internal "
                                  "error</FaultString></SetParameterValuesFault>")));
    // Its old value cannot be read, so it could not be put back: nothing
    // is written, neither the entries around it nor the key.
    EXPECT_EQ(device_changes(), std::vector<std::string>{});
}

TEST_F(ParameterMethods, AddObjectUpToItsMaximumThenDeleteObject) {
    const std::string table = "InternetGatewayDevice.Two.Table.";
    // The expected AddObject reply for an instance number and a status.
    auto added = [](int n, int status) {
        return wire("<cwmp:AddObjectResponse><InstanceNumber>" + std::to_string(n) + "</InstanceNumber><Status>" +
                    std::to_string(status) + "</Status></cwmp:AddObjectResponse>");
    };
    // With no FAKE_ADD_NUMBER set, the device answers instance 7 and the tree gains that instance.
    EXPECT_EQ(ask(object_rpc("AddObject", table)), added(7, 0));
    ASSERT_NE(dmtest::object("InternetGatewayDevice.Two.Table.7."), nullptr);
    set_env("FAKE_ADD_NUMBER", "3");
    set_env("FAKE_OBJ_RESULT", "1");  // this one asks for a reboot
    EXPECT_EQ(ask(object_rpc("AddObject", table)), added(3, 1));
    // Instances are listed in the order they were added, after template 0.
    EXPECT_EQ(dmtest::child_names(dmtest::object(table.c_str())), (std::vector<std::string>{"0", "7", "3"}));
    EXPECT_EQ(cwmp::rpc::device_task_counts().reboot, 1);
    // Full: refused before the device is asked.
    EXPECT_EQ(ask(object_rpc("AddObject", table)), wire(fault_body(9004, "Resources exceeded")));

    // An instance path, a table name with no trailing dot, a missing ParameterKey or an empty name
    // gets 9005, and the non-table One. gets 9001. DeleteObject needs the exact instance number,
    // so 9. and 07. are both unknown.
    struct Case {
        std::string request;
        int code;
        const char* text;
    } const faults[] = {
        {object_rpc("AddObject", table + "7."), 9005, "Invalid parameter name"},
        {object_rpc("AddObject", "InternetGatewayDevice.Two.Table"), 9005, "Invalid parameter name"},
        {object_rpc("AddObject", "InternetGatewayDevice.One."), 9001, "Request denied"},
        {"<cwmp:AddObject><ObjectName>" + table + "</ObjectName></cwmp:AddObject>", 9005, "Invalid parameter name"},
        {"<cwmp:AddObject><ObjectName></ObjectName><ParameterKey/></cwmp:AddObject>", 9005, "Invalid parameter name"},
        {object_rpc("DeleteObject", table + "9."), 9005, "Invalid parameter name"},
        {object_rpc("DeleteObject", table + "07."), 9005, "Invalid parameter name"},
    };
    for (const Case& c : faults) EXPECT_EQ(ask(c.request), wire(fault_body(c.code, c.text))) << c.request;

    // The attribute records below the deleted instance go with it.
    ASSERT_EQ(edit_attri_conf(1, cwmp::datamodel::make_attr(table + "7.X", 2, "Subscriber"), 0), 0);
    ASSERT_EQ(edit_attri_conf(1, cwmp::datamodel::make_attr(table + "3.X", 1, "Subscriber"), 0), 0);
    set_env("FAKE_OBJ_RESULT", "0");
    EXPECT_EQ(ask(object_rpc("DeleteObject", table + "7.", "k3")),
              wire("<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>"));
    EXPECT_EQ(param_in_attri_conf((table + "7.X").c_str()), -2);
    EXPECT_GE(param_in_attri_conf((table + "3.X").c_str()), 0);
    // The whole table: every instance.
    EXPECT_EQ(ask(object_rpc("DeleteObject", table, "k4")),
              wire("<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>"));
    EXPECT_EQ(dmtest::child_names(dmtest::object(table.c_str())), std::vector<std::string>{"0"});
    // Adds write their key after the device call, deletions before it. The location passed for a
    // deletion starts with the instance number, and the whole-table delete writes k4 once, then
    // removes the one instance left.
    EXPECT_EQ(device_changes(), (std::vector<std::string>{
                                    "fake_obj op=0 instance=7 loc=0.0.0.0",
                                    "fake_str write k2 loc=none",
                                    "fake_obj op=0 instance=3 loc=0.0.0.0",
                                    "fake_str write k2 loc=none",
                                    // A deletion cannot be undone: its key goes first.
                                    "fake_str write k3 loc=none",
                                    "fake_obj op=1 instance=7 loc=7.0.0.0",
                                    "fake_str write k4 loc=none",
                                    "fake_obj op=1 instance=3 loc=3.0.0.0",
                                }));
}

TEST_F(ParameterMethods, StartUpAddsOnlyWhatTheDeviceAdded) {
    const char* table = "InternetGatewayDevice.Two.Table.";
    // init_adobj-style start-up adds nothing when the device answers -1 or names instance 0, and
    // otherwise adds the instance the device names; deleting the same instance a second time
    // fails.
    set_env("FAKE_OBJ_RESULT", "-1");
    EXPECT_EQ(init_addobj(table), -1);
    set_env("FAKE_OBJ_RESULT", "0");
    set_env("FAKE_ADD_NUMBER", "0");
    EXPECT_EQ(init_addobj(table), -1);
    EXPECT_EQ(dmtest::child_names(dmtest::object(table)), std::vector<std::string>{"0"});
    set_env("FAKE_ADD_NUMBER", "2");
    EXPECT_EQ(init_addobj(table), 0);
    EXPECT_EQ(init_deleteobj("InternetGatewayDevice.Two.Table.2."), 0);
    EXPECT_EQ(init_deleteobj("InternetGatewayDevice.Two.Table.2."), -1);  // gone already
    EXPECT_EQ(dmtest::child_names(dmtest::object(table)), std::vector<std::string>{"0"});
}

TEST_F(ParameterMethods, GetRpcMethodsListsTheThirteenMethods) {
    std::string items;
    // The method order and the count of 13 in arrayType are both fixed.
    for (const char* m : {"GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames",
                          "GetParameterAttributes", "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot",
                          "Download", "Upload", "FactoryReset", "ScheduleInform"})
        items += std::string("<string>") + m + "</string>";
    EXPECT_EQ(ask("<cwmp:GetRPCMethods/>"),
              wire("<cwmp:GetRPCMethodsResponse><MethodList xsi:type=\"SOAP-ENC:Array\" "
                   "SOAP-ENC:arrayType=\"cwmp:string[13]\">" + items + "</MethodList></cwmp:GetRPCMethodsResponse>"));
}

// A device that keeps its values, to show what a failed request leaves
// behind: every request applies whole (values, instances and key) or not
// at all.
constexpr const char* kKeptTree = R"(<!--Param.xml rpc tests-->
<?xml version="1.0" encoding="UTF-8"?>
<TR069><slots><lib name="/lib/libnarv.so"/><paramkey name="fake_kept_key"/></slots><model>
<obj name="InternetGatewayDevice" rw="0">
  <param name="First" type="string" rw="2" dev_func="fake_kept_a"/>
  <param name="Second" type="string" rw="2" dev_func="fake_kept_b"/>
  <param name="Count" type="unsignedInt" rw="2" dev_func="fake_kept_n"/>
  <param name="AdminPassword" type="string" rw="2" dev_func="fake_kept_secret"/>
  <obj name="Table" rw="1" max="4" obj_dev_func="fake_obj">
    <obj name="0" rw="0"><param name="X" type="string" rw="2" dev_func="fake_str"/></obj>
  </obj>
</obj>
</model></TR069>
)";

// Runs on kKeptTree, whose fake_kept_* functions keep each value in a file named after the
// function under root_dir_. FAKE_WRITE_<function> and FAKE_READ_<function> set what a write or a
// read answers, and FAKE_OBJ_RESULT sets what fake_obj answers. fr_conf_path is pointed under
// conf_ for the test and put back after, so a bootstrap writes its file inside the test's
// directory.
class AllOrNothing : public ParameterMethods {
protected:
    // The variables for every function in this list are cleared before each case, so one case's
    // answers never leak into the next.
    static constexpr const char* kFunctions[] = {"fake_kept_a", "fake_kept_b", "fake_kept_n", "fake_kept_secret",
                                                 "fake_kept_key"};

    void SetUp() override {
        ParameterMethods::SetUp();
        load_tree(kKeptTree);
        saved_fr_conf_ = fr_conf_path;
        fr_conf_path = conf_ + "fr.conf";
    }
    void TearDown() override {
        clear_device_env();
        fr_conf_path = saved_fr_conf_;
        ParameterMethods::TearDown();
    }

    static void clear_device_env() {
        for (const char* fn : kFunctions) {
            ::unsetenv((std::string("FAKE_WRITE_") + fn).c_str());
            ::unsetenv((std::string("FAKE_READ_") + fn).c_str());
        }
        ::unsetenv("FAKE_OBJ_RESULT");
    }

    // The device before each case: its values, no journal, the table with
    // instance 3 only, no tasks and no events.
    void fresh_device(const std::vector<std::pair<std::string, std::string>>& env) {
        // Every case starts from the same device: a0, b0, 5, s0 and key0, no journal, only
        // instance 3 besides the template, and no counts, events or fr.conf.
        clear_device_env();
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        const std::pair<const char*, const char*> values[] = {
            {"fake_kept_a", "a0"}, {"fake_kept_b", "b0"}, {"fake_kept_n", "5"},
            {"fake_kept_secret", "s0"}, {"fake_kept_key", "key0"},
        };
        for (const auto& [fn, v] : values) ASSERT_TRUE(cwmp::file::write_atomic(root_dir_ + "/" + fn + ".txt", v));
        std::filesystem::remove(root_dir_ + "/fake_journal.txt");
        TR_obj* table = dmtest::object("InternetGatewayDevice.Table.");
        ASSERT_NE(table, nullptr);
        for (const std::string& n : dmtest::child_names(table)) {
            if (n == "0") continue;
            // Removes whatever an earlier case added, except the template.
            ASSERT_EQ(del_object(table, dmtest::object(("InternetGatewayDevice.Table." + n + ".").c_str())), 0);
        }
        ASSERT_EQ(add_object_tree(3, table), 0);
        cwmp::rpc::reset_device_task_counts();
        cwmp::state::clear_events();
        std::filesystem::remove(fr_conf_path);
    }

    // What the device holds: First, Second, Count, AdminPassword, the key.
    std::vector<std::string> device_values() const {
        std::vector<std::string> out;
        for (const char* fn : kFunctions)
            out.push_back(cwmp::file::read_all(root_dir_ + "/" + fn + ".txt").value_or("(none)"));
        return out;
    }

    static std::string spv_fault(const std::string& name, int code, const char* text) {
        return "<SetParameterValuesFault><ParameterName>InternetGatewayDevice." + name + "</ParameterName><FaultCode>" +
               std::to_string(code) + "</FaultCode><FaultString>" + text + "</FaultString></SetParameterValuesFault>";
    }

private:
    std::string saved_fr_conf_;
};

TEST_F(AllOrNothing, SetParameterValuesAppliesWholeOrLeavesTheDeviceAsItWas) {
    // The values fresh_device writes, which every refused case must leave in place.
    const std::vector<std::string> before = {"a0", "b0", "5", "s0", "key0"};
    const std::string igd = "InternetGatewayDevice.";
    // 256 characters is one more than the device takes for the key; 255 is accepted.
    const std::string long_key(256, 'k');
    const std::string longest_key(255, 'k');
    // Status 0 when nothing further is needed; 1 when a write asked for a reboot.
    const std::string ok = wire("<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>");
    const std::string ok_reboot =
        wire("<cwmp:SetParameterValuesResponse><Status>1</Status></cwmp:SetParameterValuesResponse>");
    // The reply when the device answers -2 for Second: 9003 with a 9007 entry for it, where -1
    // gives a 9002 entry instead.
    const std::string refused_second = wire(fault_body(9003, "Invalid arguments", spv_fault("Second", 9007, "Invalid parameter value")));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string request;
        std::string answer;
        std::vector<std::string> writes;  // the device's journal
        std::vector<std::string> after;   // device_values()
        int reboots = 0;
        bool bootstrap = false;
    };
    // Undoing runs in reverse order, each write putting back the value read before any write; a
    // name given twice is put back twice to its first value. A write answering 1 asks for a
    // reboot, and one answering 3 leads to a bootstrap, but neither happens when the request is
    // undone. A secret is written after the key, so its failure undoes the key as well. A read
    // failure or an over-long key is refused before any write.
    const Case cases[] = {
        {"all applied, then the key",
         {},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"},
              {igd + "Count", "xsd:unsignedInt", "6"}}, "key1"),
         ok,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_n write 6 loc=0.0.0.0",
          "fake_kept_key write key1 loc=none"},
         {"a1", "b1", "6", "s0", "key1"}},
        {"the first accepted, the second refused by the device: the first is put back",
         {{"FAKE_WRITE_fake_kept_b", "-2"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"}}),
         refused_second,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"a write failing midway: those before it are put back, the last first",
         {{"FAKE_WRITE_fake_kept_n", "-1"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"},
              {igd + "Count", "xsd:unsignedInt", "6"}}),
         wire(fault_body(9003, "Invalid arguments", spv_fault("Count", 9002, "Internal error"))),
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_n write 6 loc=0.0.0.0",
          "fake_kept_b write b0 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"a parameter named twice ends with its old value",
         {{"FAKE_WRITE_fake_kept_b", "-2"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "First", "xsd:string", "a2"},
              {igd + "Second", "xsd:string", "b1"}}),
         refused_second,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_a write a2 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0",
          "fake_kept_a write a0 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"a reboot asked for by a write that is then put back is not scheduled",
         {{"FAKE_WRITE_fake_kept_a", "1"}, {"FAKE_WRITE_fake_kept_b", "-2"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"}}),
         refused_second,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"nor a bootstrap",
         {{"FAKE_WRITE_fake_kept_a", "3"}, {"FAKE_WRITE_fake_kept_b", "-2"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"}}),
         refused_second,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"the work asked for follows a request that applied",
         {{"FAKE_WRITE_fake_kept_a", "3"}, {"FAKE_WRITE_fake_kept_b", "1"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"}}),
         ok_reboot,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_b write b1 loc=0.0.0.0", "fake_kept_key write k1 loc=none"},
         {"a1", "b1", "5", "s0", "k1"},
         1,
         true},
        {"a secret is written last, after the key",
         {},
         spv({{igd + "AdminPassword", "xsd:string", "s1"}, {igd + "First", "xsd:string", "a1"}}),
         ok,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write k1 loc=none",
          "fake_kept_secret write s1 loc=0.0.0.0"},
         {"a1", "b0", "5", "s1", "k1"}},
        {"so a failure there puts back the rest and the key",
         {{"FAKE_WRITE_fake_kept_secret", "-1"}},
         spv({{igd + "AdminPassword", "xsd:string", "s1"}, {igd + "First", "xsd:string", "a1"}}),
         wire(fault_body(9003, "Invalid arguments", spv_fault("AdminPassword", 9002, "Internal error"))),
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write k1 loc=none",
          "fake_kept_secret write s1 loc=0.0.0.0", "fake_kept_a write a0 loc=0.0.0.0",
          "fake_kept_key write key0 loc=none"},
         before},
        {"a value that cannot be read first is refused before any write",
         {{"FAKE_READ_fake_kept_b", "-1"}},
         spv({{igd + "First", "xsd:string", "a1"}, {igd + "Second", "xsd:string", "b1"}}),
         wire(fault_body(9003, "Invalid arguments", spv_fault("Second", 9002, "Internal error"))),
         {},
         before},
        {"a key longer than the device takes: nothing is written",
         {},
         spv({{igd + "First", "xsd:string", "a1"}}, long_key),
         wire(fault_body(9007, "Invalid parameter value")),
         {},
         before},
        {"the longest key the device takes",
         {},
         spv({{igd + "First", "xsd:string", "a1"}}, longest_key),
         ok,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write " + longest_key + " loc=none"},
         {"a1", "b0", "5", "s0", longest_key}},
        {"a key the device refuses: the values are put back",
         {{"FAKE_WRITE_fake_kept_key", "-2"}},
         spv({{igd + "First", "xsd:string", "a1"}}),
         wire(fault_body(9007, "Invalid parameter value")),
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write k1 loc=none", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"a key write that fails",
         {{"FAKE_WRITE_fake_kept_key", "-1"}},
         spv({{igd + "First", "xsd:string", "a1"}}),
         wire(fault_body(9002, "Internal error")),
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write k1 loc=none", "fake_kept_a write a0 loc=0.0.0.0"},
         before},
        {"a key write that asks for a reboot",
         {{"FAKE_WRITE_fake_kept_key", "1"}},
         spv({{igd + "First", "xsd:string", "a1"}}),
         ok_reboot,
         {"fake_kept_a write a1 loc=0.0.0.0", "fake_kept_key write k1 loc=none"},
         {"a1", "b0", "5", "s0", "k1"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_device(c.env);
        EXPECT_EQ(ask(c.request), c.answer);
        EXPECT_EQ(device_changes(), c.writes);
        EXPECT_EQ(device_values(), c.after);
        EXPECT_EQ(cwmp::rpc::device_task_counts().reboot, c.reboots);
        const auto events = cwmp::state::snapshot_events();
        // A bootstrap shows as both a first event of 0 BOOTSTRAP and an fr.conf file; both must
        // match the case.
        EXPECT_EQ(!events.empty() && std::string(events.front().event_code) == "0 BOOTSTRAP", c.bootstrap);
        EXPECT_EQ(cwmp::file::read_all(fr_conf_path).has_value(), c.bootstrap);
    }
}

TEST_F(AllOrNothing, ObjectsAndTheirKeyChangeTogetherOrNotAtAll) {
    const std::string table = "InternetGatewayDevice.Table.";
    const std::string long_key(256, 'k');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string request;
        std::string answer;
        std::vector<std::string> changes;   // the device's journal
        std::vector<std::string> children;  // of the table
        std::string key;                    // on the device afterwards
    };
    // An add is undone by deleting the new instance when its key is refused. A delete writes the
    // key first and puts the old key back when the device refuses. An over-long key stops both
    // before the device is asked, and no case here counts a reboot.
    const Case cases[] = {
        {"AddObject",
         {},
         object_rpc("AddObject", table),
         wire("<cwmp:AddObjectResponse><InstanceNumber>7</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>"),
         {"fake_obj op=0 instance=7 loc=0.0.0.0", "fake_kept_key write k2 loc=none"},
         {"0", "3", "7"},
         "k2"},
        {"AddObject with a key longer than the device takes: the device is not asked",
         {},
         object_rpc("AddObject", table, long_key),
         wire(fault_body(9007, "Invalid parameter value")),
         {},
         {"0", "3"},
         "key0"},
        {"AddObject whose key the device refuses: the instance is taken back",
         {{"FAKE_WRITE_fake_kept_key", "-2"}},
         object_rpc("AddObject", table),
         wire(fault_body(9007, "Invalid parameter value")),
         {"fake_obj op=0 instance=7 loc=0.0.0.0", "fake_kept_key write k2 loc=none",
          "fake_obj op=1 instance=7 loc=7.0.0.0"},
         {"0", "3"},
         "key0"},
        {"DeleteObject: the key first",
         {},
         object_rpc("DeleteObject", table + "3."),
         wire("<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>"),
         {"fake_kept_key write k2 loc=none", "fake_obj op=1 instance=3 loc=3.0.0.0"},
         {"0"},
         "k2"},
        {"DeleteObject with a key longer than the device takes: nothing is deleted",
         {},
         object_rpc("DeleteObject", table + "3.", long_key),
         wire(fault_body(9007, "Invalid parameter value")),
         {},
         {"0", "3"},
         "key0"},
        {"DeleteObject whose key the device refuses: nothing is deleted",
         {{"FAKE_WRITE_fake_kept_key", "-2"}},
         object_rpc("DeleteObject", table + "3."),
         wire(fault_body(9007, "Invalid parameter value")),
         {"fake_kept_key write k2 loc=none"},
         {"0", "3"},
         "key0"},
        {"DeleteObject the device refuses: the old key is put back",
         {{"FAKE_OBJ_RESULT", "-1"}},
         object_rpc("DeleteObject", table + "3."),
         wire(fault_body(9002, "Internal error")),
         {"fake_kept_key write k2 loc=none", "fake_obj op=1 instance=3 loc=3.0.0.0", "fake_kept_key write key0 loc=none"},
         {"0", "3"},
         "key0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same fresh device for each case, so the table starts as 0 and 3 with key key0.
        fresh_device(c.env);
        EXPECT_EQ(ask(c.request), c.answer);
        EXPECT_EQ(device_changes(), c.changes);
        EXPECT_EQ(dmtest::child_names(dmtest::object(table.c_str())), c.children);
        // The key is the last of device_values().
        EXPECT_EQ(device_values().back(), c.key);
        EXPECT_EQ(cwmp::rpc::device_task_counts().reboot, 0);
    }
}

}  // namespace
