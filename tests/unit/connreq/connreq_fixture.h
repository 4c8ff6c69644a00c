// Common ground of the connection-request tests: a temporary CPE_ROOT with
// agent.conf (the connection-request credentials) and stun.conf, the log in
// a file the test reads, an empty event list, and a clock whose waits are a
// hundredth of the agent's time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/sys.h"
#include "connreq/udp.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"
#include "temp_dir.h"

namespace crtest {

// The user name and password that every SetUp writes to agent.conf. A test that needs another ACS
// URL passes them back to write_agent_conf.
inline const std::string kUser = "cr-user-name-longer-than-ten";
inline const std::string kPassword = "Circle Of Life";

// Agent time runs 100 times faster than real time.
class FastClock final : public cwmp::sys::Clock {
public:
    // Agent seconds are base_ plus a hundred times the real time since construction, truncated to
    // whole seconds. For example, 1.5 real seconds after start, now() returns base_ + 150.
    std::int64_t now() override {
        const auto real = std::chrono::steady_clock::now() - start_;
        return base_ + std::chrono::duration_cast<std::chrono::seconds>(real * 100).count();
    }
    // A requested sleep of 10 s blocks for 100 ms, and real() scales a socket wait the same way,
    // so 1000 ms becomes 10 ms.
    void sleep(std::chrono::microseconds d) override { std::this_thread::sleep_for(d / 100); }
    std::chrono::milliseconds real(std::chrono::milliseconds d) override { return d / 100; }

private:
    std::int64_t base_ = 1267679167;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class ConnReqTest : public ::testing::Test {
protected:
    // The logging globals are set before init_logger() reads them. The agent.conf cache is dropped
    // before the file is written, so the test's credentials are read afresh.
    void SetUp() override {
        agent_conf_path = dir.file("agent.conf");
        stun_conf_path = dir.file("stun.conf");
        log_file_path = dir.file("cpe.log");
        log_file_bak = dir.file("cpe.log.bak");
        def_level = 4;
        log_out_mode = 1;
        log_module = 0;
        log_size = 1 << 20;
        ASSERT_EQ(init_logger(), 0);
        cwmp::runtime::invalidate_agent_conf_cache();
        write_agent_conf(kUser, kPassword);
        cwmp::state::clear_events();
        SEM_INFORM.reset(0);
        time_stamp.clear();
        last_message_id.reset();
        // The clock is installed last and removed first in TearDown, because it is a member that
        // is destroyed with the fixture.
        cwmp::sys::set_clock(&clock);
    }

    void TearDown() override {
        cwmp::sys::set_clock(nullptr);
        cwmp::reset_logger_for_tests();
        cwmp::state::clear_events();
        SEM_INFORM.reset(0);
        cwmp::runtime::invalidate_agent_conf_cache();
    }

    void write_agent_conf(const std::string& user, const std::string& password,
                          const std::string& acs_url = "http://127.0.0.1:7547/acs") {
        // The record is zeroed and each strncpy stops one byte short of its field, so every field
        // ends in a NUL and longer values are cut.
        agent_conf_record c{};
        std::strncpy(c.acs_url, acs_url.c_str(), sizeof c.acs_url - 1);
        std::strncpy(c.conn_req_username, user.c_str(), sizeof c.conn_req_username - 1);
        std::strncpy(c.conn_req_password, password.c_str(), sizeof c.conn_req_password - 1);
        ASSERT_TRUE(cwmp::file::write_atomic(agent_conf_path, cwmp::runtime::format_agent_conf(c), 0600));
    }

    std::string log() const { return cwmp::file::read_all(log_file_path).value_or(""); }
    // The message must follow "): " in the log, so it matches only where a message begins, not in
    // the middle of another one.
    bool logged(const std::string& message) const { return log().find("): " + message) != std::string::npos; }

    // Whether "6 CONNECTION REQUEST" is queued.
    static bool connection_request_queued() {
        for (const auto& e : cwmp::state::snapshot_events())
            if (std::string(e.event_code) == "6 CONNECTION REQUEST") return true;
        return false;
    }

    cwmp::test::TempDir dir;
    // It is built from dir's path, so dir must stay declared before it.
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
    FastClock clock;
};

}  // namespace crtest
