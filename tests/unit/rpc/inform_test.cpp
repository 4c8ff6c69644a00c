#include "rpc/inform.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "session/event.h"

namespace {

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
    const Case cases[] = {
        {"five", "inform", "<MaxEnvelopes>5</MaxEnvelopes>", 0, 5},
        {"zero taken as one", "inform", "<MaxEnvelopes>0</MaxEnvelopes>", 0, 1},
        {"missing taken as one", "inform", "", 0, 1},
        {"empty element rejected", "inform", "<MaxEnvelopes></MaxEnvelopes>", -1, 0},
        {"wrong ID rejected", "1234", "<MaxEnvelopes>1</MaxEnvelopes>", -1, 0},
        {"no header rejected", "", "<MaxEnvelopes>1</MaxEnvelopes>", -1, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(init_event_list(), 0);
        ASSERT_EQ(add_event("1 BOOT", ""), 0);
        {
            std::lock_guard lk(event_list_lock);
            event_list_head.front().sent = 1;
        }
        inform_retry = 3;
        inform_flag = 0;
        ASSERT_EQ(get_head_method(response(c.id, c.args)), 0) << c.what;
        process_soap_head(envelope_table.p[0].head);
        EXPECT_EQ(process_inform_resp(envelope_table.p[0].method), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(ACS_MAX_ENVELOPES.load(), c.max_envelopes) << c.what;
            EXPECT_EQ(inform_retry.load(), 0) << c.what;
            EXPECT_EQ(inform_flag.load(), 1) << c.what;
            EXPECT_TRUE(cwmp::session::snapshot_events().empty()) << c.what;  // delivered
            EXPECT_EQ(have_soap_head, 0) << c.what;
        } else {
            EXPECT_EQ(inform_retry.load(), 3) << c.what;
            EXPECT_EQ(cwmp::session::snapshot_events().size(), 1u) << c.what;
        }
        cwmp::rpc::drop_xmltop();
    }
    inform_retry = 0;
    cwmp::session::clear_events();
}

}  // namespace
