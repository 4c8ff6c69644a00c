// Reboot, FactoryReset, ScheduleInform, and the ACS's answers to the agent's
// own requests (TransferCompleteResponse, faults), through the dispatch on
// the answers' bytes; the TransferComplete envelope byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/store.h"
#include "base/sys.h"
#include "base/text.h"
#include "rpc/factory_reset.h"
#include "rpc/scheduleinform.h"
#include "rpc/transfercomplete.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "session/event.h"
#include "soap_fixture.h"
#include "state/cpe_req_list.h"
#include "state/cpe_task_list.h"
#include "state/dl_conf.h"
#include "state/event_list.h"
#include "temp_dir.h"

namespace {

// The fixed start of every envelope the agent serialises, up to the text of cwmp:ID. Expected
// answers are compared byte for byte, so a change to the generator's XML declaration, namespace
// list or attribute order shows up in every equality in this file.
constexpr const char* kWireStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">";
// Closes the ID and the header and opens the Body with its encodingStyle; the ID text goes between
// this and kWireStart.
constexpr const char* kBodyStart =
    "</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The whole expected reply for an ID and a body, ending in the newline the serialiser writes;
// wire("r-1", "<cwmp:RebootResponse/>") is the exact reply to a Reboot sent with ID r-1.
std::string wire(const std::string& id, const std::string& body) {
    return kWireStart + id + kBodyStart + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

// The agent's own fault: faultcode is always Client and faultstring CWMP fault, with the CWMP code
// (printed in decimal) and its text under detail.
std::string fault_body(int code, const std::string& text) {
    return "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
           "<FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>" + text +
           "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>";
}

// A message of the ACS: one envelope with the given ID (none: no header).
std::string message(const std::string& id, const std::string& method) {
    // An empty id leaves the Header out altogether, so a message with no header can be tested
    // apart from one with another ID.
    const std::string head =
        id.empty() ? "" : "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">" + id + "</cwmp:ID></soap-env:Header>";
    // The ACS side is written with the lower-case soap-env prefix while the agent writes SOAP-ENV,
    // so the parser is tested on a prefix its own output never uses.
    return "<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">" + head + "<soap-env:Body>" + method +
           "</soap-env:Body></soap-env:Envelope>";
}

// A fault sent by the ACS; the code is a string so a case can send an empty FaultCode, and the
// FaultString is the same for every code.
std::string acs_fault(const std::string& code) {
    return "<soap-env:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail>"
           "<cwmp:Fault><FaultCode>" + code + "</FaultCode><FaultString>Retry request</FaultString></cwmp:Fault>"
           "</detail></soap-env:Fault>";
}

// Runs each test against a fresh temporary directory given to the agent as CPE_ROOT, with the
// configuration files inside it and the Reboot, ScheduleInform and TransferComplete handlers
// registered.
class DeviceMethods : public soaptest::SoapTest {
protected:
    void SetUp() override {
        SoapTest::SetUp();
        // The paths are set and the cache dropped before init_agent_conf, so the record it reads
        // or writes is the one in this test's directory and not one cached by an earlier test.
        agent_conf_path = dir.file("agent.conf");
        fr_conf_path = dir.file("fr.conf");
        dl_conf_path = dir.file("dl.conf");
        task_conf_path = dir.file("tasklist_conf.conf");
        cwmp::runtime::invalidate_agent_conf_cache();
        ASSERT_EQ(init_agent_conf(), 0);
        cwmp::rpc::register_reboot_methods();
        cwmp::rpc::register_schedule_inform();
        cwmp::rpc::register_transfer_complete();
        clear_lists();
    }
    // Puts back the global state that would outlive the fixture: the real clock, an empty
    // TransferComplete request builder, and no cached agent configuration.
    void TearDown() override {
        clear_lists();
        cwmp::sys::set_clock(nullptr);
        cwmp::state::set_request_builder("TransferComplete", {});
        cwmp::runtime::invalidate_agent_conf_cache();
        SoapTest::TearDown();
    }
    // Resets the shared lists and counters between cases of one test; the limit of 3 tries set
    // here is what the 8005 case below counts up to.
    static void clear_lists() {
        (void)init_task_list();
        (void)init_request();
        cwmp::state::clear_events();
        set_max_try_time(3);
        inform_retry = 0;
    }
    static std::vector<std::string> tasks() {
        std::vector<std::string> out;
        for (const TR_task& t : cpe_task_list_head) out.emplace_back(t.task_name);
        return out;
    }
    // Waits (real time) until the event list holds `code`.
    static std::vector<event_node> wait_for_event(const std::string& code) {
        // Polls a snapshot every 5 ms for up to 10 s, since the scheduled Inform adds its events
        // from another thread. The whole snapshot is returned so callers can check order and
        // count; on timeout a failure is recorded and an empty list returned, so the caller's size
        // check stops the case.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            auto events = cwmp::state::snapshot_events();
            for (const event_node& e : events)
                if (code == e.event_code) return events;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no event " << code;
        return {};
    }
    // Puts a TransferComplete on the request list, sent (in flight).
    static void owe_transfer(const std::string& key, bool sent = true) {
        // add_req queues the record; when sent, a reply document is started and insert_request
        // puts the newest entry into it, and the document is then dropped since only the list
        // matters here. An ASSERT in this helper leaves only the helper, not the test.
        auto rec = std::make_unique<TR_tran_comp>();
        cwmp::text::copy(rec->command_key, key);
        ASSERT_EQ(add_req("TransferComplete", std::move(rec)), 0);
        if (sent) {
            ASSERT_NE(gen_xml_header(), nullptr);
            ASSERT_EQ(insert_request(cpe_req_list_head.back()), 0);
            cwmp::rpc::drop_xmlroot();
        }
    }
    // One "key/tries" string per request in list order, "?" for an entry that is not a
    // TransferComplete record; after one 8005 for key a the front reads "a/1".
    static std::vector<std::string> owed() {
        std::vector<std::string> out;
        for (const cpe_req_node& n : cpe_req_list_head) {
            const auto* rec = dynamic_cast<const TR_tran_comp*>(n.req_param_struct.get());
            out.push_back(std::string(rec != nullptr ? rec->command_key : "?") + "/" + std::to_string(n.try_count));
        }
        return out;
    }

    // Members are built in declaration order, so dir exists before root reads its path; root sets
    // CPE_ROOT for the life of the fixture.
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

TEST_F(DeviceMethods, Reboot) {
    struct Case {
        const char* what;
        std::string args;
        bool ok;
        std::string key;
    };
    // An empty CommandKey is accepted and stored empty, and a 40-character key is stored cut to
    // 32; a missing CommandKey element is refused with 9002 and no task is queued.
    const Case cases[] = {
        {"with a command key", "<CommandKey>reboot-1</CommandKey>", true, "reboot-1"},
        {"an empty command key", "<CommandKey></CommandKey>", true, ""},
        {"a key cut to 32 characters", "<CommandKey>" + std::string(40, 'k') + "</CommandKey>", true,
         std::string(32, 'k')},
        {"no command key", "", false, ""},
    };
    for (const Case& c : cases) {
        // Each case starts with empty lists so tasks() sees only the task this Reboot queued.
        clear_lists();
        const std::string out = answer(message("r-1", "<cwmp:Reboot>" + c.args + "</cwmp:Reboot>"));
        // Read after the answer, so it holds what the Reboot stored.
        agent_conf_record conf{};
        ASSERT_EQ(get_agent_conf(&conf), 0);
        if (c.ok) {
            EXPECT_EQ(out, wire("r-1", "<cwmp:RebootResponse/>")) << c.what;
            EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"}) << c.what;
            EXPECT_EQ(conf.flag_reboot, 1) << c.what;
            EXPECT_EQ(std::string(conf.reboot_cmd_key), c.key) << c.what;
            // The persisted flag and key must agree with the in-memory record, since the next
            // start reads them from the store and not from conf.
            cwmp::store::Session st;  // what the next start reads
            EXPECT_EQ(st.read_i32(cwmp::store::kRebootPending, 1), 1) << c.what;
            EXPECT_EQ(st.read_text(cwmp::store::kRebootCommandKey, 33, 4), c.key) << c.what;
        } else {
            EXPECT_EQ(out, wire("r-1", fault_body(9002, "Internal error"))) << c.what;
            EXPECT_TRUE(tasks().empty()) << c.what;
        }
        // Cleared in both branches so the next case does not start with a reboot already pending.
        conf.flag_reboot = 0;
        ASSERT_EQ(set_agent_conf(&conf), 0);
    }
}

TEST_F(DeviceMethods, FactoryResetQueuesItsTask) {
    ASSERT_EQ(add_task_list("dev_reboot"), 0);
    EXPECT_EQ(answer(message("f-1", "<cwmp:FactoryReset/>")), wire("f-1", "<cwmp:FactoryResetResponse/>"));
    // The task queued beforehand ends up second: factory_reset is put ahead of what is already
    // queued, not after it.
    EXPECT_EQ(tasks(), (std::vector<std::string>{"factory_reset", "dev_reboot"}));
}

TEST_F(DeviceMethods, ScheduleInformArguments) {
    // The fake clock starts at a fixed second; SEM_INFORM is emptied so each wait below consumes
    // only the post made for its own case.
    cwmp::sys::FakeClock clock(1700000000);
    cwmp::sys::set_clock(&clock);
    SEM_INFORM.reset(0);
    struct Case {
        const char* what;
        std::string args;
        const char* key;  // nullptr: answered with 9003
    };
    // The delay must be plain digits within 0..2147483647. The limit is on the value, not the
    // length, so forty zeros and a 7 read as 7. A sign, a unit, empty text or a value past the
    // limit gets 9003, and so does a missing delay or key; other elements are skipped and the
    // order of elements does not matter.
    const Case cases[] = {
        {"delay 0", "<DelaySeconds>0</DelaySeconds><CommandKey>k0</CommandKey>", "k0"},
        {"key first, other elements skipped", "<X_Other>1</X_Other><CommandKey>k1</CommandKey><DelaySeconds>5</DelaySeconds>",
         "k1"},
        {"the largest delay", "<DelaySeconds>2147483647</DelaySeconds><CommandKey>max</CommandKey>", "max"},
        {"leading zeros beyond 32 characters", "<DelaySeconds>" + std::string(40, '0') + "7</DelaySeconds><CommandKey>z</CommandKey>",
         "z"},
        {"an empty key", "<DelaySeconds>1</DelaySeconds><CommandKey></CommandKey>", ""},
        {"a sign", "<DelaySeconds>-5</DelaySeconds><CommandKey>k</CommandKey>", nullptr},
        {"a unit", "<DelaySeconds>10s</DelaySeconds><CommandKey>k</CommandKey>", nullptr},
        {"one past the largest", "<DelaySeconds>2147483648</DelaySeconds><CommandKey>k</CommandKey>", nullptr},
        {"far too large", "<DelaySeconds>99999999999999999999</DelaySeconds><CommandKey>k</CommandKey>", nullptr},
        {"an empty delay", "<DelaySeconds></DelaySeconds><CommandKey>k</CommandKey>", nullptr},
        {"no command key", "<DelaySeconds>1</DelaySeconds>", nullptr},
        {"no delay", "<CommandKey>k</CommandKey>", nullptr},
        {"no arguments", "", nullptr},
    };
    for (const Case& c : cases) {
        clear_lists();
        const std::string out = answer(message("s-1", "<cwmp:ScheduleInform>" + c.args + "</cwmp:ScheduleInform>"));
        if (c.key == nullptr) {
            EXPECT_EQ(out, wire("s-1", fault_body(9003, "Invalid arguments"))) << c.what;
            continue;
        }
        EXPECT_EQ(out, wire("s-1", "<cwmp:ScheduleInformResponse/>")) << c.what;
        // The scheduled session reports both events; the clock is a fake one
        // that moves when slept on.
        const auto events = wait_for_event("M ScheduleInform");
        // Exactly two events: 3 SCHEDULED with an empty key first, then M ScheduleInform carrying
        // the request's key.
        ASSERT_EQ(events.size(), 2u) << c.what;
        EXPECT_EQ(std::string(events[0].event_code), "3 SCHEDULED") << c.what;
        EXPECT_EQ(std::string(events[0].command_key), "") << c.what;
        EXPECT_EQ(std::string(events[1].command_key), c.key) << c.what;
        EXPECT_TRUE(SEM_INFORM.wait_for(std::chrono::seconds(10))) << c.what;  // and a session is asked for
    }
}

// Two timers for the same 30 s delay leave a single M ScheduleInform in the list next to the 3
// SCHEDULED event; which key it keeps depends on the order the timers run, so either is accepted.
TEST_F(DeviceMethods, TwoScheduleInformsWithTheSameDelayGiveOneEvent) {
    cwmp::sys::FakeClock clock(1700000000);
    cwmp::sys::set_clock(&clock);
    SEM_INFORM.reset(0);
    ASSERT_EQ(process_delay_time(30, "first"), 0);
    ASSERT_EQ(process_delay_time(30, "second"), 0);
    // Both timers have added theirs once two posts of SEM_INFORM arrived.
    ASSERT_TRUE(SEM_INFORM.wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(SEM_INFORM.wait_for(std::chrono::seconds(10)));
    const auto events = cwmp::state::snapshot_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::string(events[1].event_code), "M ScheduleInform");
    const std::string key = events[1].command_key;
    EXPECT_TRUE(key == "first" || key == "second") << key;
}

// Built without the fixture: gen_xml_header starts a document whose ID is transfercomplete, and
// gen_tran_comp_method adds the body. Times are written in UTC without a zone suffix, a time of 0
// becomes the unknown time with Z, empty texts become empty elements, and markup in the fault text
// is escaped. The last case uses seconds above 2147483647, so the time must be formatted from a
// 64-bit value.
TEST(TransferCompleteEnvelope, Bytes) {
    struct Case {
        const char* what;
        std::string key;
        int code;
        std::string text;
        std::int64_t start, complete;
        std::string body;
    };
    // In the first two cases the times are 42 seconds apart, and the two elements differ by
    // exactly 42 seconds, down to the seconds field.
    const Case cases[] = {
        {"success: code 0 and an empty FaultString", "fw-1", 0, "", 1700000000, 1700000042,
         "<cwmp:TransferComplete><CommandKey>fw-1</CommandKey><FaultStruct><FaultCode>0</FaultCode><FaultString/>"
         "</FaultStruct><StartTime>2023-11-14T22:13:20</StartTime><CompleteTime>2023-11-14T22:14:02</CompleteTime>"
         "</cwmp:TransferComplete>"},
        {"failure with escaped text and an empty key", "", 9010, "Download <failure> & more", 1700000000, 1700000042,
         "<cwmp:TransferComplete><CommandKey/><FaultStruct><FaultCode>9010</FaultCode>"
         "<FaultString>Download &lt;failure&gt; &amp; more</FaultString></FaultStruct>"
         "<StartTime>2023-11-14T22:13:20</StartTime><CompleteTime>2023-11-14T22:14:02</CompleteTime>"
         "</cwmp:TransferComplete>"},
        // An ACS refuses empty times ("Missing or invalid XML node"): what
        // is not known is sent as the unknown time.
        {"failure with no times known", "k", 9002, "Internal error", 0, 0,
         "<cwmp:TransferComplete><CommandKey>k</CommandKey><FaultStruct><FaultCode>9002</FaultCode>"
         "<FaultString>Internal error</FaultString></FaultStruct>"
         "<StartTime>0001-01-01T00:00:00Z</StartTime><CompleteTime>0001-01-01T00:00:00Z</CompleteTime>"
         "</cwmp:TransferComplete>"},
        {"past 2038", "k", 0, "", 2224713600, 2224713601,
         "<cwmp:TransferComplete><CommandKey>k</CommandKey><FaultStruct><FaultCode>0</FaultCode><FaultString/>"
         "</FaultStruct><StartTime>2040-07-01T00:00:00</StartTime><CompleteTime>2040-07-01T00:00:01</CompleteTime>"
         "</cwmp:TransferComplete>"},
    };
    for (const Case& c : cases) {
        TR_tran_comp r;
        cwmp::text::copy(r.command_key, c.key);
        r.fault_struct.fault_code = c.code;
        cwmp::text::copy(r.fault_struct.fault_string, c.text);
        r.start_time = c.start;
        r.complete_time = c.complete;
        // Each case starts its own document and drops it at the end, so one case's body never
        // carries into the next.
        ASSERT_NE(gen_xml_header(), nullptr);
        ASSERT_EQ(gen_tran_comp_method(r), 0) << c.what;
        EXPECT_EQ(cwmp::rpc::serialise_xmlroot(), wire("transfercomplete", c.body)) << c.what;
        cwmp::rpc::drop_xmlroot();
    }
}

TEST_F(DeviceMethods, AnswersToTransferCompleteFirstInFirstOut) {
    const std::string tcr = "<cwmp:TransferCompleteResponse/>";
    struct Answer {
        std::string id;
        std::string method;
        int result;
        std::vector<std::string> owed_after;  // key/try count
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> owed;  // key, sent
        std::vector<Answer> answers;
    };
    // Answers are matched to the oldest sent TransferComplete, and rc -1 means the session ends.
    // An 8005 raises the front entry's tries by one until it stands at max_try_time (3), and the
    // next 8005 drops it: a/1, a/2, a/3, then gone. Any other code drops the entry at once. A
    // fault under the Inform's ID, an answer under another ID or none, or a fault with no usable
    // code leaves the list untouched.
    const Case cases[] = {
        {"responses settle the oldest sent entry",
         {{"a", true}, {"b", true}},
         {{"transfercomplete", tcr, 0, {"b/0"}}, {"transfercomplete", tcr, 0, {}}}},
        {"a response while nothing is in flight ends the session",
         {{"a", false}},
         {{"transfercomplete", tcr, -1, {"a/0"}}}},
        {"a response with another ID ends the session",
         {{"a", true}},
         {{"x-1", tcr, -1, {"a/0"}}, {"", tcr, -1, {"a/0"}}}},
        {"8005 retried up to max_try_time, then dropped",
         {{"a", true}, {"b", true}},
         {{"transfercomplete", acs_fault("8005"), 0, {"a/1", "b/0"}},
          {"transfercomplete", acs_fault("8005"), 0, {"a/2", "b/0"}},
          {"transfercomplete", acs_fault("8005"), 0, {"a/3", "b/0"}},
          {"transfercomplete", acs_fault("8005"), 0, {"b/0"}}}},
        {"another fault drops the entry", {{"a", true}, {"b", true}},
         {{"transfercomplete", acs_fault("8003"), 0, {"b/0"}}}},
        {"a fault for the Inform leaves requests alone", {{"a", true}},
         {{"inform", acs_fault("8003"), 0, {"a/0"}}}},
        {"8005 with an unknown ID ends the session", {{"a", true}},
         {{"x-1", acs_fault("8005"), -1, {"a/0"}}}},
        {"a fault without a usable code ends the session", {{"a", true}},
         {{"transfercomplete", "<soap-env:Fault><faultcode>Client</faultcode></soap-env:Fault>", -1, {"a/0"}},
          {"transfercomplete", acs_fault(""), -1, {"a/0"}}}},
    };
    for (const Case& c : cases) {
        clear_lists();
        // Entries are queued in the listed order, so the first is the oldest; an entry queued
        // unsent is not in flight.
        for (const auto& [key, sent] : c.owed) owe_transfer(key, sent);
        for (const Answer& a : c.answers) {
            // Starts at 0, so a case that expects -1 shows that answer set it.
            int rc = 0;
            (void)answer(message(a.id, a.method), &rc);
            EXPECT_EQ(rc, a.result) << c.what;
            EXPECT_EQ(owed(), a.owed_after) << c.what;
        }
    }
}

TEST_F(DeviceMethods, RetryFaultForTheInformSendsItAgain) {
    // Starting at 2 lets the step to 3 be told apart from a reset to 0 or a fresh count of 1.
    inform_retry = 2;
    const std::string out = answer(message("inform", acs_fault("8005")));
    EXPECT_EQ(inform_retry.load(), 3);
    // Without a device the Inform is its 9002 stand-in; it goes out under
    // the Inform's ID.
    EXPECT_NE(out.find(">inform</cwmp:ID>"), std::string::npos) << out;
}

TEST_F(DeviceMethods, SettledDownloadOutcomeLeavesTheStore) {
    // write_dl_conf stores a pending outcome for key fw with flag 1, and init_download_phase2
    // turns it into a queued TransferComplete. insert_request then sends it, and the ACS's
    // response removes it from the list and leaves flag_dl_conf reading -1, so the outcome is no
    // longer in the store.
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, "fw");
    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, r), 0);
    ASSERT_EQ(init_download_phase2(), 0);
    ASSERT_NE(gen_xml_header(), nullptr);
    ASSERT_EQ(insert_request(cpe_req_list_head.front()), 0);
    cwmp::rpc::drop_xmlroot();
    int rc = -1;
    (void)answer(message("transfercomplete", "<cwmp:TransferCompleteResponse/>"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(cpe_req_list_head.empty());
    EXPECT_EQ(flag_dl_conf(dl_conf_path), -1);
}

}  // namespace
