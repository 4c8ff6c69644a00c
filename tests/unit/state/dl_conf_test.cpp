// The download state record: one store item written whole, its two states,
// the attempts at a pending download, a record that does not check, the
// form of earlier versions, and the outcome reported at start-up, which
// stays until the ACS has settled it.
#include "state/dl_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/store.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"
#include "temp_dir.h"

namespace {

namespace store = cwmp::store;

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
    static std::vector<unsigned char> item() {
        store::Session st;
        auto b = st.read_bytes(store::kDownloadRecord, 8192, 4);
        while (!b.empty() && b.back() == 0) b.pop_back();
        return b;
    }
    static void seed_old(std::uint32_t field, std::string_view text) {
        store::Session st;
        ASSERT_TRUE(st.write_text(store::download_state(field), text, 0));
    }
    static void seed_old_int(std::uint32_t field, std::int32_t v) {
        store::Session st;
        ASSERT_TRUE(st.write_i32(store::download_state(field), v, 0));
    }
    static std::string old_text(std::uint32_t field) {
        store::Session st;
        return st.read_text(store::download_state(field), 256, 4);
    }
    static const TR_tran_comp& reported() {
        return *dynamic_cast<const TR_tran_comp*>(cpe_req_list_head.front().req_param_struct.get());
    }
    cwmp::test::TempDir dir;
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

TR_tran_comp outcome(std::int64_t start = 1700000000, std::int64_t complete = 1700000042) {
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, "fw-2024");
    r.fault_struct.fault_code = 9010;
    cwmp::text::copy(r.fault_struct.fault_string, "Download failure");
    r.start_time = start;
    r.complete_time = complete;
    return r;
}

TR_download args() {
    TR_download dl;
    cwmp::text::copy(dl.command_key, "fw-1");
    cwmp::text::copy(dl.password, "file-secret");
    cwmp::text::copy(dl.url, "http://h/fw.img");
    dl.file_size = 4096;
    return dl;
}

TEST_F(DownloadStateTest, StatesAndTheirRecords) {
    EXPECT_EQ(write_dl_conf(dl_conf_path, 1, TR_download{}), -1);
    EXPECT_EQ(write_dl_conf(dl_conf_path, 0, outcome()), -1);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), -1);

    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, args()), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);
    TR_download dl;
    ASSERT_EQ(read_dl_conf(dl_conf_path, dl), 0);
    EXPECT_EQ(std::string(dl.password), "file-secret");
    EXPECT_EQ(std::string(dl.url), "http://h/fw.img");
    EXPECT_EQ(dl.file_size, 4096u);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);  // reading keeps it
    TR_tran_comp none;
    EXPECT_EQ(read_dl_conf(dl_conf_path, none), -1);

    // The outcome replaces the arguments whole, the file server's password
    // with them; times past 2038 stay as they are.
    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome(2224713600, 2224713642)), 0);
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 1);
    TR_tran_comp back;
    ASSERT_EQ(read_dl_conf(dl_conf_path, back), 0);
    EXPECT_EQ(std::string(back.command_key), "fw-2024");
    EXPECT_EQ(back.fault_struct.fault_code, 9010);
    EXPECT_EQ(std::string(back.fault_struct.fault_string), "Download failure");
    EXPECT_EQ(back.start_time, 2224713600);
    EXPECT_EQ(back.complete_time, 2224713642);
    const auto bytes = item();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("file-secret"), std::string::npos);
}

// A pending download is tried at most kMaxDownloadAttempts times; each
// attempt is counted before it begins, so one that never ends (a power cut,
// a crash) still counts. Then it is reported as failed.
TEST_F(DownloadStateTest, AttemptsAreCountedAndUsedUp) {
    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, args()), 0);
    for (int i = 0; i < cwmp::state::kMaxDownloadAttempts; ++i) {
        TR_download dl;
        ASSERT_TRUE(cwmp::state::begin_download_attempt(dl)) << i;
        EXPECT_EQ(std::string(dl.command_key), "fw-1");
        EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);
    }
    TR_download dl;
    EXPECT_FALSE(cwmp::state::begin_download_attempt(dl));
    TR_tran_comp failed;
    ASSERT_EQ(read_dl_conf(dl_conf_path, failed), 0);
    EXPECT_EQ(std::string(failed.command_key), "fw-1");
    EXPECT_EQ(failed.fault_struct.fault_code, 9010);
    EXPECT_EQ(failed.start_time, 0);  // not known
    EXPECT_FALSE(cwmp::state::begin_download_attempt(dl));  // nothing pending any more
}

// A record that does not check (cut, garbled, of an unknown kind) is
// reported once as a failed transfer, never half-read.
TEST_F(DownloadStateTest, ARecordThatDoesNotCheckIsReportedAsFailedOnce) {
    auto good = [] {
        store::Session st;
        ASSERT_TRUE(st.write(store::kDownloadRecord, {}, 0));
    };
    std::vector<std::vector<unsigned char>> bad;
    {
        ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome()), 0);
        auto whole = item();
        auto cut = whole;
        cut.resize(cut.size() / 2);
        auto flipped = whole;
        flipped[12] ^= 0x40;
        bad = {cut, flipped, {'D', 'L', 'R', '1', 0xFF, 0xFF, 0xFF, 0xFF}, {'X'}};
    }
    for (const auto& b : bad) {
        good();
        {
            store::Session st;
            ASSERT_TRUE(st.write(store::kDownloadRecord, b, 0));
        }
        (void)init_request();
        cwmp::state::clear_events();
        EXPECT_EQ(flag_dl_conf(dl_conf_path), -1);
        ASSERT_EQ(init_download_phase2(), 0);
        ASSERT_EQ(cpe_req_list_head.size(), 1u);
        EXPECT_EQ(reported().fault_struct.fault_code, 9002);
        EXPECT_EQ(std::string(reported().fault_struct.fault_string), "Internal error");
        EXPECT_EQ(reported().start_time, 0);
        cwmp::state::download_outcome_settled();
        (void)init_request();
        EXPECT_EQ(init_download_phase2(), 0);
        EXPECT_TRUE(cpe_req_list_head.empty());  // once
    }
}

// The record of an earlier version (eleven items, the state first) is
// carried over at the first look; one torn by a cut after its state write
// (an outcome's state over a download's arguments) is not read as an
// outcome with a fault code made of text bytes.
TEST_F(DownloadStateTest, TheFormOfEarlierVersionsIsCarriedOver) {
    seed_old(0, "0");
    seed_old(1, "old-key");
    seed_old_int(5, 2048);
    seed_old(6, "old-secret");
    seed_old(9, "http://h/old.img");
    TR_download dl;
    ASSERT_EQ(read_dl_conf(dl_conf_path, dl), 0);
    EXPECT_EQ(std::string(dl.command_key), "old-key");
    EXPECT_EQ(std::string(dl.url), "http://h/old.img");
    EXPECT_EQ(std::string(dl.password), "old-secret");
    EXPECT_EQ(dl.file_size, 2048u);
    EXPECT_EQ(old_text(0), "-1");
    EXPECT_EQ(old_text(6), "");

    {
        store::Session st;
        ASSERT_TRUE(st.write(store::kDownloadRecord, {}, 0));
    }
    seed_old(0, "1");          // the outcome's state ...
    seed_old(4, "file.img");   // ... over the arguments' FileType
    ASSERT_EQ(init_download_phase2(), 0);
    ASSERT_EQ(cpe_req_list_head.size(), 1u);
    EXPECT_EQ(reported().fault_struct.fault_code, 9002);
}

TEST_F(DownloadStateTest, OutcomeIsReportedUntilSettled) {
    EXPECT_EQ(init_download_phase2(), 0);  // nothing stored
    EXPECT_TRUE(cpe_req_list_head.empty());

    ASSERT_EQ(write_dl_conf(dl_conf_path, 1, outcome()), 0);
    ASSERT_EQ(init_download_phase2(), 0);
    ASSERT_EQ(cpe_req_list_head.size(), 1u);
    EXPECT_EQ(std::string(cpe_req_list_head.front().req_name), "TransferComplete");
    EXPECT_EQ(std::string(reported().command_key), "fw-2024");
    EXPECT_TRUE(reported().from_download_state);
    const auto events = cwmp::state::snapshot_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::string(events[0].event_code), "M Download");
    EXPECT_EQ(std::string(events[0].command_key), "fw-2024");
    EXPECT_EQ(std::string(events[1].event_code), "7 TRANSFER COMPLETE");
    EXPECT_EQ(std::string(events[1].command_key), "");
    // A restart before the ACS answered reports it again.
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 1);

    cwmp::state::download_outcome_settled();
    EXPECT_EQ(flag_dl_conf(dl_conf_path), -1);
    (void)init_request();
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_TRUE(cpe_req_list_head.empty());

    // A deferred download stored meanwhile is not touched by the settling.
    ASSERT_EQ(write_dl_conf(dl_conf_path, 0, args()), 0);
    cwmp::state::download_outcome_settled();
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);
    EXPECT_EQ(init_download_phase2(), 0);
    EXPECT_TRUE(cpe_req_list_head.empty());
}

}  // namespace
