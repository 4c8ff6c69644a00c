#include "runtime/global_res.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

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
    for (const Case& c : cases) {
        conf_dir = c.conf;
        log_dir = c.log;
        CaptureStdout();
        EXPECT_EQ(init_conf_path(), c.result) << c.conf << " " << c.log;
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
    }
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
    explicit TimeZone(const char* tz) : env_("TZ", tz) { tzset(); }
    ~TimeZone() { tzset(); }

private:
    cwmp::test::ScopedEnv env_;
};

TEST(DevGetCurTime, LocalWallClockCountedAsUtc) {
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::int64_t winter = 1262304000;  // 2010-01-01T00:00:00Z
    const std::int64_t summer = 1277942400;  // 2010-07-01T00:00:00Z
    EXPECT_EQ(cwmp::runtime::local_seconds(winter), winter + 3600);
    EXPECT_EQ(cwmp::runtime::local_seconds(summer), summer + 7200);
    const std::int64_t summer_2040 = 2224713600;  // past 2038 also on 32-bit processors
    EXPECT_EQ(cwmp::runtime::local_seconds(summer_2040), summer_2040 + 7200);

    TimeZone utc("UTC0");
    EXPECT_EQ(cwmp::runtime::local_seconds(summer), summer);
}

TEST(DevGetCurTime, WestOfGreenwich) {
    TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    const std::int64_t summer = 1277942400;
    EXPECT_EQ(cwmp::runtime::local_seconds(summer), summer - 4 * 3600);
}

TEST(PostSignal, NullThreadFails) { EXPECT_EQ(post_signal(pthread_t{}, SIGUSR1), -1); }

TEST(ResetSysSem, SessionSemaphoresBackToZero) {
    SEM_SEND.post();
    SEM_RECV.post();
    SEM_HANDLER_ABORT.post();
    SEM_INFORM.post();
    EXPECT_EQ(reset_sys_sem(), 0);
    EXPECT_EQ(SEM_SEND.value(), 0u);
    EXPECT_EQ(SEM_RECV.value(), 0u);
    EXPECT_EQ(SEM_HANDLER_ABORT.value(), 0u);
    EXPECT_EQ(SEM_INFORM.value(), 1u);  // not a per-session semaphore
    SEM_INFORM.reset(0);
}

}  // namespace
