#include "session/event.h"
#include "state/event_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/store.h"
#include "base/sys.h"
#include "rpc/soapgen.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "temp_dir.h"

namespace {

class EventListTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(init_event_list(), 0); }
    void TearDown() override {
        cwmp::state::clear_events();
        cwmp::sys::set_clock(nullptr);
    }
    static void mark_all_sent() {
        std::lock_guard lk(event_list_lock);
        for (auto& e : event_list_head) e.sent = 1;
    }
    static std::string codes() {
        std::string s;
        for (const auto& e : cwmp::state::snapshot_events())
            s += std::string(e.event_code) + "(" + e.command_key + "," + std::to_string(e.sent) + ");";
        return s;
    }
};

TEST_F(EventListTest, OneEntryPerCodeAndFirstKeyKept) {
    ASSERT_EQ(add_event("4 VALUE CHANGE", ""), 0);
    ASSERT_EQ(add_event("4 VALUE CHANGE", ""), 0);
    ASSERT_EQ(add_event("M Download", "first"), 0);
    ASSERT_EQ(add_event("M Download", "second"), 0);
    EXPECT_EQ(codes(), "4 VALUE CHANGE(,0);M Download(first,0);");
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(EventListTest, CodesAndKeysAreCutToTheirFields) {
    // A command key keeps 32 characters, whatever their width in bytes.
    const std::pair<std::string, std::string> keys[] = {
        {std::string(40, 'k'), std::string(32, 'k')},
        {repeat("\xE2\x82\xAC", 40), repeat("\xE2\x82\xAC", 32)},          // three bytes each
        {repeat("\xF0\x9F\x98\x80", 33), repeat("\xF0\x9F\x98\x80", 32)},  // four bytes each
    };
    for (const auto& [key, kept] : keys) {
        cwmp::state::clear_events();
        ASSERT_EQ(add_event(std::string(80, 'c').c_str(), key.c_str()), 0);
        const auto events = cwmp::state::snapshot_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::string(events[0].event_code), std::string(64, 'c'));
        EXPECT_EQ(std::string(events[0].command_key), kept);
    }
}

TEST_F(EventListTest, RequeuedSentEntryIsRearmedAndSurvivesTheCleanUp) {
    ASSERT_EQ(add_event("1 BOOT", ""), 0);
    ASSERT_EQ(add_event("2 PERIODIC", ""), 0);
    mark_all_sent();
    EXPECT_EQ(check_event(), -1);  // everything is in an unanswered Inform
    ASSERT_EQ(add_event("2 PERIODIC", ""), 0);
    EXPECT_EQ(check_event(), 0);
    EXPECT_EQ(modify_event_list(), 0);
    EXPECT_EQ(codes(), "2 PERIODIC(,0);");
}

TEST_F(EventListTest, EmptyListIsNotDue) { EXPECT_EQ(check_event(), -1); }

TEST_F(EventListTest, RetryWaitsTheIntervalWithoutHoldingTheList) {
    cwmp::sys::FakeClock clock(1000);
    cwmp::sys::set_clock(&clock);
    retry_interval = 11;
    ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
    mark_all_sent();  // even a sent retry entry makes the session due
    EXPECT_EQ(check_event(), 0);
    EXPECT_EQ(clock.now(), 1011);
    EXPECT_TRUE(event_list_lock.try_lock());
    event_list_lock.unlock();
}

TEST_F(EventListTest, AConnectionRequestEndsTheRetryWait) {
    // Already queued when the wait would begin: no wait at all.
    {
        cwmp::sys::FakeClock clock(1000);
        cwmp::sys::set_clock(&clock);
        retry_interval = 600;
        ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
        ASSERT_EQ(add_event("6 CONNECTION REQUEST", ""), 0);
        EXPECT_EQ(check_event(), 0);
        EXPECT_EQ(clock.now(), 1000);
        cwmp::sys::set_clock(nullptr);
    }
    // Arriving during the wait: it ends then. Agent time runs 100 times
    // faster than real time here, and the wait is 100000 s of it.
    struct Fast final : cwmp::sys::Clock {
        std::int64_t now() override { return 1000; }
        void sleep(std::chrono::microseconds d) override { std::this_thread::sleep_for(d / 100); }
        std::chrono::milliseconds real(std::chrono::milliseconds d) override { return d / 100; }
    };
    static Fast fast;  // outlives a wait that a failed test leaves running
    cwmp::sys::set_clock(&fast);
    cwmp::state::clear_events();
    retry_interval = 100000;
    ASSERT_EQ(add_event("M RETRY CONNECT", ""), 0);
    mark_all_sent();
    auto done = std::make_shared<std::promise<int>>();
    auto result = done->get_future();
    std::thread([done] { done->set_value(check_event()); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(add_event("6 CONNECTION REQUEST", ""), 0);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the retry wait went on after the connection request";
    EXPECT_EQ(result.get(), 0);
}

TEST(FirstPeriodicTime, Table) {
    struct Case {
        std::int64_t now, t, iv, expected;
    };
    const Case cases[] = {
        {1000, 1000, 60, 1000},   // reference time is now
        {1000, 1060, 60, 1000},   // exactly one interval ahead: at once
        {1000, 1120, 60, 1060},   // exactly two intervals ahead: after one interval
        {1000, 1030, 60, 1030},   // less than one interval ahead
        {1000, 1150, 60, 1030},   // more: brought back into (now, now + iv]
        {1000, 880, 60, 1000},    // in the past, landing on now
        {1000, 890, 60, 1010},    // in the past
        {1000, 999, 60, 1059},
        {1000, 0, 86400, 86400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cwmp::session::first_periodic_time(c.now, c.t, c.iv), c.expected)
            << c.now << " " << c.t << " " << c.iv;
}

// What the session cycle and the periodic timer run on comes from the agent
// configuration: periodic settings, retry limit, the reboot state.
TEST(InitIv, TakesTheSettingsFromTheAgentConfiguration) {
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root("CPE_ROOT", dir.path().string());
    agent_conf_path = dir.file("agent.conf");
    struct Case {
        const char* what;
        const char* periodic_time;
        int rc;
        std::int64_t reference;
    };
    const Case cases[] = {
        {"unset reference time", "0000-00-00T00:00:00", 0, strtimetosec("2001-01-01T00:00:00")},
        {"given reference time", "2020-02-29T12:00:00", 0, strtimetosec("2020-02-29T12:00:00")},
        {"reference time past 2038", "2040-07-01T00:00:00", 0, 2224713600},
        {"unreadable reference time", "yesterday", -1, 0},
    };
    for (const Case& c : cases) {
        {
            cwmp::store::Session store;
            ASSERT_TRUE(store.write_i32(cwmp::store::kRebootPending, 1, 1));
            ASSERT_TRUE(store.write_text(cwmp::store::kRebootCommandKey, "key-9", 0));
        }
        cwmp::runtime::invalidate_agent_conf_cache();
        cwmp::test::write_file(agent_conf_path, std::string("http://127.0.0.1/acs\nu\np\n1\n300\n") +
                                                    c.periodic_time + "\n\n0\n\n\n7\nkey-9\n1\n");
        set_g_period_time(0);
        ASSERT_EQ(init_iv(), c.rc) << c.what;
        if (c.rc != 0) continue;
        EXPECT_EQ(get_g_period_enable(), 1) << c.what;
        EXPECT_EQ(get_g_period_iv(), 300) << c.what;
        EXPECT_EQ(get_g_period_time(), c.reference) << c.what;
        EXPECT_EQ(get_max_try_time(), 7) << c.what;
        EXPECT_EQ(flag_reboot.load(), 1) << c.what;
        EXPECT_STREQ(reboot_cmd_key, "key-9") << c.what;
    }
    cwmp::runtime::invalidate_agent_conf_cache();
    set_g_period_enable(0);
    set_max_try_time(3);
    flag_reboot = 0;
    reboot_cmd_key[0] = '\0';
}

// Past 2038 the periodic instants still follow the reference time: the
// device's clock (through the clock seam) and the reference both beyond
// 32 bits. A reference cut to 32 bits would put the first instant at
// another hour of the day.
TEST(PeriodicTime, FirstInstantPast2038) {
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root("CPE_ROOT", dir.path().string());
    agent_conf_path = dir.file("agent.conf");
    cwmp::runtime::invalidate_agent_conf_cache();
    // Every 7 hours from 2040-07-01T00:00:00; now is 2040-06-30T23:00:00.
    cwmp::test::write_file(agent_conf_path, "http://127.0.0.1/acs\nu\np\n1\n25200\n2040-07-01T00:00:00\n\n0\n\n\n3\n\n0\n");
    cwmp::sys::FakeClock clock(2224710000);
    cwmp::sys::set_clock(&clock);
    ASSERT_EQ(init_iv(), 0);
    EXPECT_EQ(dev_get_cur_time(), 2224710000);
    EXPECT_EQ(cwmp::session::first_periodic_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv()),
              2224713600);
    // A day later the instants keep their phase: the next is 2040-07-02T04:00:00.
    clock.advance(86400);
    EXPECT_EQ(cwmp::session::first_periodic_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv()),
              2224713600 + 4 * 25200);
    cwmp::sys::set_clock(nullptr);
    cwmp::runtime::invalidate_agent_conf_cache();
    set_g_period_enable(0);
    set_g_period_iv(0);
    set_g_period_time(0);
    flag_reboot = 0;
}

}  // namespace
