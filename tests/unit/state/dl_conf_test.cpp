// The download state record: its two states, and the outcome reported at
// start-up, which stays in the store until the ACS has settled it.
#include "state/dl_conf.h"

#include <gtest/gtest.h>

#include <string>

#include "base/store.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "temp_dir.h"

namespace {

class DownloadStateTest : public testing::Test {
protected:
    void SetUp() override {
        dl_conf_path = dir.file("dl.conf");
        (void)init_request();
        cwmp::state::clear_events();
    }
    void TearDown() override {
        (void)init_request();
        cwmp::state::clear_events();
    }
    static std::string state() {
        cwmp::store::Session st;
        return st.read_text(cwmp::store::download_state(0), 6, 4);
    }
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

TR_tran_comp outcome() {
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, "fw-2024");
    r.fault_struct.fault_code = 9010;
    cwmp::text::copy(r.fault_struct.fault_string, "Download failure");
    r.start_time = 1700000000;
    r.complete_time = 1700000042;
    return r;
}

TEST_F(DownloadStateTest, StatesAndTheirRecords) {
    EXPECT_EQ(write_dl_conf(dl_conf_path, 1, TR_download{}), -1);
    EXPECT_EQ(write_dl_conf(dl_conf_path, 0, outcome()), -1);
    EXPECT_EQ(state(), "");

    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome()), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 1);
    TR_tran_comp back;
    EXPECT_EQ(read_dl_conf(dl_conf_path, back), 0);
    EXPECT_EQ(std::string(back.command_key), "fw-2024");
    EXPECT_EQ(back.fault_struct.fault_code, 9010);
    EXPECT_EQ(std::string(back.fault_struct.fault_string), "Download failure");
    EXPECT_EQ(back.start_time, 1700000000);
    EXPECT_EQ(back.complete_time, 1700000042);
    EXPECT_EQ(state(), "-1");  // read once
}

// The file server's password stays in the store only while its download
// has not run: reading the arguments, or storing the outcome, clears it.
TEST_F(DownloadStateTest, PasswordClearedOnceTheArgumentsAreUsed) {
    auto password = [] {
        cwmp::store::Session st;
        return st.read_text(cwmp::store::download_state(6), 256, 4);
    };
    TR_download dl;
    cwmp::text::copy(dl.command_key, "fw-1");
    cwmp::text::copy(dl.password, "file-secret");
    cwmp::text::copy(dl.url, "http://h/fw.img");

    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, dl), 0);
    EXPECT_EQ(password(), "file-secret");
    TR_download back;
    EXPECT_EQ(read_dl_conf(dl_conf_path, back), 0);
    EXPECT_EQ(std::string(back.password), "file-secret");
    EXPECT_EQ(std::string(back.url), "http://h/fw.img");
    EXPECT_EQ(password(), "");

    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, dl), 0);
    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome()), 0);
    EXPECT_EQ(password(), "");
}

TEST_F(DownloadStateTest, OutcomeIsReportedUntilSettled) {
    EXPECT_EQ(init_download_phase2(), 0);  // nothing stored
    EXPECT_TRUE(cpe_req_list_head.empty());

    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome()), 0);
    ASSERT_EQ(init_download_phase2(), 0);
    ASSERT_EQ(cpe_req_list_head.size(), 1u);
    const auto* rec = dynamic_cast<const TR_tran_comp*>(cpe_req_list_head.front().req_param_struct.get());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(std::string(cpe_req_list_head.front().req_name), "TransferComplete");
    EXPECT_EQ(std::string(rec->command_key), "fw-2024");
    EXPECT_TRUE(rec->from_download_state);
    const auto events = cwmp::state::snapshot_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::string(events[0].event_code), "M Download");
    EXPECT_EQ(std::string(events[0].command_key), "fw-2024");
    EXPECT_EQ(std::string(events[1].event_code), "7 TRANSFER COMPLETE");
    EXPECT_EQ(std::string(events[1].command_key), "");
    // A restart before the ACS answered reports it again.
    EXPECT_EQ(state(), "1");

    cwmp::state::download_outcome_settled();
    EXPECT_EQ(state(), "-1");
    (void)init_request();
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_TRUE(cpe_req_list_head.empty());

    // A deferred download stored meanwhile is not touched by the settling.
    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, TR_download{}), 0);
    cwmp::state::download_outcome_settled();
    EXPECT_EQ(state(), "0");
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_TRUE(cpe_req_list_head.empty());
}

}  // namespace
