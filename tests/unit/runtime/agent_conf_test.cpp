/*
 * Tests the thirteen-line agent.conf text file and the store behind it. init_agent_conf rebuilds
 * the file and fr.conf from the store. get_agent_conf parses the file into an agent_conf_record
 * and takes some of its fields from the store, and set_agent_conf writes a record back and stores
 * its reboot state. parse_agent_conf and format_agent_conf carry the text rules on their own. The
 * fixture points both files into a temporary directory and drops the cached configuration before
 * and after each test, because that cache outlives a single test.
 */
#include "runtime/agent_conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "base/store.h"
#include "runtime/global_res.h"
#include "temp_dir.h"

using cwmp::test::read_file;
using cwmp::test::write_file;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class AgentConfTest : public testing::Test {
protected:
    void SetUp() override {
        agent_conf_path = dir.file("agent.conf");
        fr_conf_path = dir.file("fr.conf");
        cwmp::runtime::invalidate_agent_conf_cache();
    }
    void TearDown() override { cwmp::runtime::invalidate_agent_conf_cache(); }

    void seed_store() {
        using namespace cwmp::store;
        Session s;
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.write_text(kAcsUrl, "http://127.0.0.1:7547/acs", 0));
        ASSERT_TRUE(s.write_text(kAcsUsername, "cpe-user", 0));
        // The trailing blank in the password checks that values reach the file unchanged.
        ASSERT_TRUE(s.write_text(kAcsPassword, "cpe secret ", 0));
        ASSERT_TRUE(s.write_u16(kPeriodicEnable, 1, 0));
        ASSERT_TRUE(s.write_i32(kPeriodicInterval, 300, 0));
        ASSERT_TRUE(s.write_text(kExtraText, "extra", 0));
        ASSERT_TRUE(s.write_i32(kConnReqPort, 30005, 0));
        ASSERT_TRUE(s.write_text(kConnReqUsername, "cr-user", 0));
        ASSERT_TRUE(s.write_text(kConnReqPassword, "cr-pass", 0));
        ASSERT_TRUE(s.write_i32(kRebootPending, 1, 1));
        ASSERT_TRUE(s.write_text(kRebootCommandKey, "key-1", 0));
        ASSERT_TRUE(s.write_i32(kFactoryResetFlag, 1, 1));
    }

    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

TEST_F(AgentConfTest, InitRebuildsFileFromStore) {
    seed_store();
    // An older file with other content and open permissions is replaced.
    write_file(agent_conf_path, "old\n");
    ::chmod(agent_conf_path.c_str(), 0644);
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path),
              "http://127.0.0.1:7547/acs\ncpe-user\ncpe secret \n1\n300\n0000-00-00T00:00:00\nextra\n30005\n"
              "cr-user\ncr-pass\n3\nkey-1\n1\n");
    struct stat st {};
    ASSERT_EQ(::stat(agent_conf_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(fr_conf_path), "1\n");
}

TEST_F(AgentConfTest, EmptyStoreGivesEmptyLinesAndZeros) {
    ASSERT_EQ(init_agent_conf(), 0);
    EXPECT_EQ(read_file(agent_conf_path), "\n\n\n0\n0\n0000-00-00T00:00:00\n\n0\n\n\n3\n\n0\n");
    EXPECT_EQ(read_file(fr_conf_path), "0\n");
}

// The record starts zeroed, so fields past the file's fifth line stay empty or 0, while store
// values replace the file's user and password.
TEST_F(AgentConfTest, ShortFileLeavesLaterFieldsClearedAndStoreValuesOverlay) {
    seed_store();
    write_file(agent_conf_path, "http://acs/\nfile-user\nfile-pass\n1\n60\n");
    agent_conf_record c{};
    // get_agent_conf prints to stdout; the output is captured and dropped.
    CaptureStdout();
    ASSERT_EQ(get_agent_conf(&c), 0);
    GetCapturedStdout();
    EXPECT_STREQ(c.acs_url, "http://acs/");
    EXPECT_EQ(c.periodic_enable, 1);
    EXPECT_EQ(c.periodic_interval, 60);
    EXPECT_STREQ(c.periodic_time, "");
    EXPECT_EQ(c.ser_port, 0);
    EXPECT_EQ(c.max_try_time, 0);
    // Lines 2, 3, 12 and 13 come from the store.
    EXPECT_STREQ(c.acs_username, "cpe-user");
    EXPECT_STREQ(c.acs_password, "cpe secret ");
    EXPECT_STREQ(c.reboot_cmd_key, "key-1");
    EXPECT_EQ(c.flag_reboot, 1);
}

TEST_F(AgentConfTest, StoreIsReadAgainAfterSet) {
    seed_store();
    ASSERT_EQ(init_agent_conf(), 0);
    agent_conf_record c{};
    CaptureStdout();
    ASSERT_EQ(get_agent_conf(&c), 0);
    {
        cwmp::store::Session s;
        ASSERT_TRUE(s.write_text(cwmp::store::kAcsUsername, "changed-user", 0));
    }
    agent_conf_record again{};
    ASSERT_EQ(get_agent_conf(&again), 0);
    EXPECT_STREQ(again.acs_username, "cpe-user");  // cached until the next set
    // Setting the unchanged old record is enough for the next read to get changed-user, so that
    // field comes from the store and not from the record passed to set_agent_conf.
    ASSERT_EQ(set_agent_conf(&c), 0);
    ASSERT_EQ(get_agent_conf(&again), 0);
    GetCapturedStdout();
    EXPECT_STREQ(again.acs_username, "changed-user");
}

TEST_F(AgentConfTest, SetStoresRebootStateInStore) {
    ASSERT_EQ(init_agent_conf(), 0);
    agent_conf_record c{};
    CaptureStdout();
    ASSERT_EQ(get_agent_conf(&c), 0);
    GetCapturedStdout();
    c.flag_reboot = 1;
    std::strcpy(c.reboot_cmd_key, "reboot-42");
    ASSERT_EQ(set_agent_conf(&c), 0);
    cwmp::store::Session s;
    // Both fields set in the record are read back from the store after set_agent_conf.
    EXPECT_EQ(s.read_i32(cwmp::store::kRebootPending, 1), 1);
    EXPECT_EQ(s.read_text(cwmp::store::kRebootCommandKey, 33, 4), "reboot-42");
}

TEST_F(AgentConfTest, MissingFileFails) {
    agent_conf_record c{};
    CaptureStdout();
    EXPECT_EQ(get_agent_conf(&c), -1);
    // The failure message names the full path of agent.conf.
    EXPECT_EQ(GetCapturedStdout(), "File " + agent_conf_path + " not exist\n");
}

TEST(AgentConfText, ParseRules) {
    agent_conf_record c{};
    // Long lines are cut to their field; lines after the 13th and text after
    // the last line feed are ignored.
    std::string text = std::string(300, 'u') + "\n\n\n7\n-5\n" + std::string(40, 't') +
                       "\nx\n8080\n\n\n9\nk\n1\nextra line\nno line feed";
    // The 300-character line is cut to 255 and the 40-character time to 23, and numbers are taken
    // as written with no range check: enable 7, interval -5.
    cwmp::runtime::parse_agent_conf(text, c);
    EXPECT_EQ(std::strlen(c.acs_url), 255u);
    EXPECT_EQ(c.periodic_enable, 7);
    EXPECT_EQ(c.periodic_interval, -5);
    EXPECT_EQ(std::strlen(c.periodic_time), 23u);
    EXPECT_EQ(c.ser_port, 8080);
    EXPECT_EQ(c.max_try_time, 9);
    EXPECT_STREQ(c.reboot_cmd_key, "k");
    EXPECT_EQ(c.flag_reboot, 1);

    // Only "a" ends in a line feed, so "b" is dropped, and every other field, set by the previous
    // parse, is cleared.
    cwmp::runtime::parse_agent_conf("a\nb", c);
    EXPECT_STREQ(c.acs_url, "a");
    EXPECT_STREQ(c.acs_username, "");

    EXPECT_EQ(cwmp::runtime::format_agent_conf(c), "a\n\n\n0\n0\n\n\n0\n\n\n0\n\n0\n");
}

}  // namespace
