/*
 * Checks the global runtime helpers. init_conf_path validates conf_dir and log_dir and builds the
 * file paths from them, and dev_get_cur_time reads the injectable clock. post_signal refuses an
 * empty thread id, and reset_sys_sem clears the per-session semaphores. Each test sets the globals
 * it reads.
 */
#include "runtime/global_res.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/sys.h"
#include "runtime/global_res.h"
#include "temp_dir.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(InitConfPath, DirectoryRules) {
    cwmp::test::TempDir tmp;
    const std::string good = tmp.dir();
    struct Case {
        std::string conf;
        std::string log;
        int result;
        const char* message;
    };
    // A directory must start and end with a slash and must exist: "/etc" and "etc/" fail the shape
    // check, and a missing directory fails to open.
    const Case cases[] = {
        {good, good, 0, ""},
        {"/", "/", 0, ""},
        {"", good, -1, "the path of configure file directory should be /dir/.\n"},
        {"/etc", good, -1, "the path of configure file directory should be /dir/.\n"},
        {"etc/", good, -1, "the path of configure file directory should be /dir/.\n"},
        {good + "missing/", good, -1, "can not open directory: "},
        {good, "/tmp", -1, "the path of log file directory should be /dir/.\n"},
        {good, good + "missing/", -1, "can not open directory: "},
        // Too long for the path names: refused with the shape message.
        {"/" + std::string(240, 'a') + "/", good, -1,
         "the path of configure file directory should be /dir/.\n"},
    };
    // Only the start of the output is compared, so a directory error may go on with the path, and
    // the empty message of a passing case matches any output.
    for (const Case& c : cases) {
        conf_dir = c.conf;
        log_dir = c.log;
        CaptureStdout();
        EXPECT_EQ(init_conf_path(), c.result) << c.conf << " " << c.log;
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
    }
    // With log_dir "/" the file names are appended directly, giving /cpe.log.
    conf_dir = good;
    log_dir = "/";
    ASSERT_EQ(init_conf_path(), 0);
    EXPECT_EQ(agent_conf_path, good + "agent.conf");
    EXPECT_EQ(param_conf_path[1], good + "param_tr181.xml");
    EXPECT_EQ(task_conf_path, good + "tasklist_conf.conf");
    EXPECT_EQ(log_file_path, "/cpe.log");
    EXPECT_EQ(log_file_bak, "/cpe.log.bak");
}

class TimeZone {
public:
    // tzset makes the C library take up the new TZ.
    explicit TimeZone(const char* tz) : env_("TZ", tz) { tzset(); }
    ~TimeZone() { tzset(); }

private:
    cwmp::test::ScopedEnv env_;
};

TEST(DevGetCurTime, UtcWhateverTheTimeZone) {
    // Every time the agent sends (CurrentTime, transfer times) comes from
    // this clock, and the ACS reads them as UTC.
    for (const std::int64_t instant : {std::int64_t{1277942400}, std::int64_t{2224713600}}) {  // 2010, 2040
        // The fake clock lives only in this loop body, so set_clock(nullptr) must run before it
        // goes out of scope.
        cwmp::sys::FakeClock fake(instant);
        cwmp::sys::set_clock(&fake);
        for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
            TimeZone tz(zone);
            EXPECT_EQ(dev_get_cur_time(), instant) << zone;
        }
        cwmp::sys::set_clock(nullptr);
    }
}

TEST(PostSignal, NullThreadFails) { EXPECT_EQ(post_signal(pthread_t{}, SIGUSR1), -1); }

TEST(ResetSysSem, SessionSemaphoresBackToZero) {
    SEM_SEND.post();
    SEM_RECV.post();
    SEM_HANDLER_ABORT.post();
    SEM_INFORM.post();
    // Each semaphore was posted once; only the session ones return to 0, and SEM_INFORM is reset
    // by hand afterwards because it is global.
    EXPECT_EQ(reset_sys_sem(), 0);
    EXPECT_EQ(SEM_SEND.value(), 0u);
    EXPECT_EQ(SEM_RECV.value(), 0u);
    EXPECT_EQ(SEM_HANDLER_ABORT.value(), 0u);
    EXPECT_EQ(SEM_INFORM.value(), 1u);  // not a per-session semaphore
    SEM_INFORM.reset(0);
}

}  // namespace
