/*
 * Checks how the agent takes the ACS's InformResponse and what the Inform it builds contains. The
 * first test feeds each response through get_head_method, process_soap_head and
 * process_inform_resp, in that order. It then checks MaxEnvelopes, the retry counter, inform_flag
 * and the event list. The InformBuild fixture loads a small data-model tree on the fake plug-in
 * and builds Informs with init_inform. It reads the Name/Value pairs back out of the serialised
 * XML and follows the changed-parameter list until an InformResponse is accepted.
 */
#include "rpc/inform.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "state/changed_params.h"
#include "state/event_list.h"

namespace {

// The ACS's InformResponse with the given arguments; an empty id leaves the Header out.
std::string response(const std::string& id, const std::string& args) {
    std::string head = id.empty() ? "" : "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">" + id + "</cwmp:ID></soap-env:Header>";
    return "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">" + head +
           "<soap-env:Body><cwmp:InformResponse>" + args + "</cwmp:InformResponse></soap-env:Body></soap-env:Envelope>";
}

TEST(InformResponse, MaxEnvelopesAndIdRules) {
    struct Case {
        const char* what;
        std::string id;
        std::string args;
        int result;
        int max_envelopes;
    };
    // MaxEnvelopes 0 and a missing element both become 1, but an empty element is refused. An ID
    // other than inform, or none, is refused too, and a refused response changes neither the retry
    // count nor the event list.
    const Case cases[] = {
        {"five", "inform", "<MaxEnvelopes>5</MaxEnvelopes>", 0, 5},
        {"zero taken as one", "inform", "<MaxEnvelopes>0</MaxEnvelopes>", 0, 1},
        {"missing taken as one", "inform", "", 0, 1},
        {"empty element rejected", "inform", "<MaxEnvelopes></MaxEnvelopes>", -1, 0},
        {"wrong ID rejected", "1234", "<MaxEnvelopes>1</MaxEnvelopes>", -1, 0},
        {"no header rejected", "", "<MaxEnvelopes>1</MaxEnvelopes>", -1, 0},
    };
    for (const Case& c : cases) {
        // Each case starts with one BOOT event marked sent, as it is once an Inform has carried
        // it; an accepted response empties the list and a refused one leaves it.
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(add_event("1 BOOT", ""), 0);
        {
            std::lock_guard lk(event_list_lock);
            event_list_head.front().sent = 1;
        }
        // Values away from the defaults, so that acceptance resetting inform_retry to 0 and
        // setting inform_flag to 1 can be seen.
        inform_retry = 3;
        inform_flag = 0;
        // get_head_method parses the message into envelope_table.p[0]; process_soap_head runs
        // first so that process_inform_resp has the header's ID to check.
        ASSERT_EQ(get_head_method(response(c.id, c.args)), 0) << c.what;
        process_soap_head(envelope_table.p[0].head);
        EXPECT_EQ(process_inform_resp(envelope_table.p[0].method), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(ACS_MAX_ENVELOPES.load(), c.max_envelopes) << c.what;
            EXPECT_EQ(inform_retry.load(), 0) << c.what;
            EXPECT_EQ(inform_flag.load(), 1) << c.what;
            EXPECT_TRUE(cwmp::state::snapshot_events().empty()) << c.what;  // delivered
            EXPECT_EQ(have_soap_head, 0) << c.what;
        } else {
            EXPECT_EQ(inform_retry.load(), 3) << c.what;
            EXPECT_EQ(cwmp::state::snapshot_events().size(), 1u) << c.what;
        }
        // Frees the parsed message before the next case parses another.
        cwmp::rpc::drop_xmltop();
    }
    // Leaves the globals as later tests expect them.
    inform_retry = 0;
    cwmp::state::clear_events();
}

// The Inform built from a small tree on the stand-in plug-in, which reads
// every text parameter as "str:<locate>" and every integer as 42.
class InformBuild : public dmtest::DataModelTest {
protected:
    // The interval is an integer parameter, read as 42; ProvisioningCode is among the nine fixed
    // Inform parameters; the passphrase and the password are secrets.
    static constexpr const char* kInterval = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
    static constexpr const char* kPassphrase = "InternetGatewayDevice.WLAN.KeyPassphrase";
    static constexpr const char* kPassword = "InternetGatewayDevice.ManagementServer.Password";
    static constexpr const char* kProvisioning = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";

    void SetUp() override {
        DataModelTest::SetUp();
        // Keeps the fixture's text before <tree>, with its slots, and puts a small tree after it;
        // every string parameter reads through fake_str and the interval through fake_int.
        const auto fixture_file = cwmp::file::read_all(dmtest::fixture("param.xml"));
        ASSERT_TRUE(fixture_file);
        const std::string& f = *fixture_file;
        const auto tree_at = f.find("<tree>");
        ASSERT_NE(tree_at, std::string::npos);
        const auto s = [](const char* name) {
            return std::string("<param name=\"") + name + "\" type=\"string\" rw=\"1\" dev_func=\"fake_str\"/>";
        };
        write_conf("param.xml",
                   f.substr(0, tree_at) + "<tree><obj name=\"InternetGatewayDevice\" rw=\"0\">" + s("WANAddress") +
                       "<obj name=\"DeviceInfo\" rw=\"0\">" + s("SpecVersion") + s("HardwareVersion") +
                       s("SoftwareVersion") + s("Description") + s("Customerid") + s("ProvisioningCode") +
                       "</obj><obj name=\"ManagementServer\" rw=\"0\">" + s("ConnectionRequestURL") +
                       s("ParameterKey") + s("Password") +
                       "<param name=\"PeriodicInformInterval\" type=\"unsignedInt\" rw=\"1\" dev_func=\"fake_int\"/>"
                       "</obj><obj name=\"WLAN\" rw=\"0\">" + s("KeyPassphrase") + s("SSID") +
                       "</obj></obj></tree></TR069>\n");
        // The slots of the second file win: the same ones.
        write_conf("param_tr181.xml", f.substr(0, tree_at) +
                                          "<tree><obj name=\"Device\" rw=\"0\">" + s("RootDataModelVersion") +
                                          "</obj></tree></TR069>\n");
        // The plug-in is installed before the tree is built, and FAKE_WAN_NAME names the parameter
        // the built Inform puts at index 8, the last of the fixed ones.
        ASSERT_TRUE(install_plugin());
        set_env("FAKE_WAN_NAME", "InternetGatewayDevice.WANAddress");
        ASSERT_EQ(init_object_tree(), 0) << log();
        ASSERT_EQ(init_changed_param_name_list(), 0);
        cwmp::state::clear_events();
    }
    void TearDown() override {
        cwmp::rpc::drop_xmlroot();
        cwmp::rpc::drop_xmltop();
        cwmp::state::clear_changed_params();
        cwmp::state::clear_events();
        DataModelTest::TearDown();
    }

    // The (Name, Value) pairs of the Inform that init_inform builds now.
    std::vector<std::pair<std::string, std::string>> build() const {
        // Starts a document, builds the Inform into it, then serialises and drops it; the text is
        // scanned for each <Name> and the <Value> after it, and no FaultCode may appear anywhere
        // in it.
        std::vector<std::pair<std::string, std::string>> out;
        EXPECT_NE(gen_xml_header(), nullptr);
        EXPECT_EQ(init_inform(), 0);
        const auto wire = cwmp::rpc::serialise_xmlroot();
        cwmp::rpc::drop_xmlroot();
        EXPECT_TRUE(wire);
        if (!wire) return out;
        EXPECT_EQ(wire->find("<FaultCode>"), std::string::npos) << *wire << log();
        // Returns the text between open and close, searching from pos, and leaves pos at close
        // rather than after it; "\x01" marks no further match. For <Value xsi:type="x">42</Value>
        // the first call stops at the '>' after the type, and the second starts there, giving 42.
        auto between = [&](std::size_t& pos, const std::string& open, const std::string& close) {
            const auto a = wire->find(open, pos);
            if (a == std::string::npos) return std::string("\x01");
            const auto b = wire->find(close, a);
            pos = b;
            return wire->substr(a + open.size(), b - a - open.size());
        };
        for (std::size_t pos = 0;;) {
            const std::string name = between(pos, "<Name>", "</Name>");
            if (name == "\x01") break;
            const std::string value_tag = between(pos, "<Value", ">");
            std::string value;
            // Tag text ending in '/' is a self-closing <Value .../>, read as an empty value; this
            // is how a secret appears.
            if (value_tag.empty() || value_tag.back() != '/') value = between(pos, ">", "</Value>");
            out.emplace_back(name, value);
        }
        return out;
    }

    static std::vector<std::string> names_after_fixed(const std::vector<std::pair<std::string, std::string>>& p) {
        std::vector<std::string> out;
        // The first nine entries are the fixed parameters every Inform carries; the changed ones
        // follow from index 9.
        for (std::size_t i = 9; i < p.size(); ++i) out.push_back(p[i].first);
        return out;
    }

    // The ACS accepts the Inform.
    static void accept() {
        // The same path as the first test, with ID inform and MaxEnvelopes 1, so the response is
        // accepted.
        const std::string text =
            "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">"
            "inform</cwmp:ID></soap-env:Header><soap-env:Body><cwmp:InformResponse><MaxEnvelopes>1"
            "</MaxEnvelopes></cwmp:InformResponse></soap-env:Body></soap-env:Envelope>";
        ASSERT_EQ(get_head_method(text), 0);
        process_soap_head(envelope_table.p[0].head);
        ASSERT_EQ(process_inform_resp(envelope_table.p[0].method), 0);
        cwmp::rpc::drop_xmltop();
    }
};

// An Inform built again (after a 401, or after a session that failed)
// carries every changed parameter again; the list empties only when the ACS
// accepts an Inform, and a change noted after the Inform was built stays.
TEST_F(InformBuild, EveryRebuiltInformCarriesTheChangesUntilOneIsAccepted) {
    ASSERT_EQ(add_changed_param(kInterval), 0);
    ASSERT_EQ(add_changed_param(kProvisioning), 0);  // one of the fixed nine: listed there only
    const std::vector<std::string> expected{kInterval};

    // Ten entries: the nine fixed ones, with ProvisioningCode at index 5 read through fake_str,
    // then the interval read as 42; the changed ProvisioningCode is not listed a second time.
    const auto first = build();
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first[5], std::make_pair(std::string(kProvisioning), std::string("str:0.0.0.0")));
    EXPECT_EQ(first[8].first, "InternetGatewayDevice.WANAddress");
    EXPECT_EQ(names_after_fixed(first), expected);
    EXPECT_EQ(first[9].second, "42");

    // The ACS challenges; the same value changes once more meanwhile.
    ASSERT_EQ(add_changed_param(kInterval), 0);
    const auto second = build();
    EXPECT_EQ(names_after_fixed(second), expected);  // carried again, and once

    const auto third = build();  // and once more, after a failed session
    EXPECT_EQ(names_after_fixed(third), expected);

    ASSERT_EQ(add_changed_param(kPassphrase), 0);  // too late for the Inform being answered
    accept();
    // Only the change noted after the last build survives acceptance, and the next Inform carries
    // it alone.
    const auto left = cwmp::state::snapshot_changed_params();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(left[0].name, kPassphrase);
    EXPECT_EQ(names_after_fixed(build()), std::vector<std::string>{kPassphrase});
}

// Secrets read as empty: the Inform never carries one, whatever the device
// function returned.
TEST_F(InformBuild, SecretsAreSentEmpty) {
    ASSERT_EQ(add_changed_param(kPassphrase), 0);
    ASSERT_EQ(add_changed_param(kPassword), 0);
    ASSERT_EQ(add_changed_param("InternetGatewayDevice.WLAN.SSID"), 0);
    // Twelve entries: the nine fixed ones, then the three changes in the order they were noted;
    // the two secrets have empty values and the SSID carries what fake_str read.
    const auto params = build();
    ASSERT_EQ(params.size(), 12u);
    EXPECT_EQ(params[9], std::make_pair(std::string(kPassphrase), std::string()));
    EXPECT_EQ(params[10], std::make_pair(std::string(kPassword), std::string()));
    EXPECT_EQ(params[11], std::make_pair(std::string("InternetGatewayDevice.WLAN.SSID"), std::string("str:0.0.0.0")));
}

}  // namespace
