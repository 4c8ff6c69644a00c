/*
 * Tests the logger. Each line is a 24-character time text, then ",file[line](function): " and the
 * message, written to the log file, to stderr, to both or to neither according to log_out_mode.
 * When the file passes log_size it is rotated to the backup name before the message. LogSite
 * filters messages by log_module and def_level. The fixture resets the logger and these globals
 * before each test and restores the defaults after, because they are shared by the whole process.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "main/init.h"
#include "runtime/global_res.h"
#include "session/auth.h"
#include "session/comm.h"
#include "session/httparser.h"
#include "session/qbuf.h"
#include "state/changed_params.h"
#include "state/event_list.h"
#include "temp_dir.h"

using cwmp::test::read_file;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// "Wed Dec 16 07:34:27 2026": the 24-character time text of a log line.
bool is_time_text(const std::string& s) {
    if (s.size() != 24) return false;
    const std::string shape = "aaa aaa dd dd:dd:dd dddd";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = s[i];
        switch (shape[i]) {
        case 'a': if (!std::isalpha(static_cast<unsigned char>(c))) return false; break;
        // Position 8 may be a blank because the day of the month is padded, so a single-digit day
        // with its leading blank still passes.
        case 'd': if (!std::isdigit(static_cast<unsigned char>(c)) && !(i == 8 && c == ' ')) return false; break;
        default: if (c != shape[i]) return false; break;
        }
    }
    return true;
}

// Two call sites, one with module 7 and one with module 0, used by CallSiteFilter.
constexpr cwmp::LogSite kEvent{7, "event.c"};
constexpr cwmp::LogSite kStart{0, "cpe_agent.c"};

class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        cwmp::reset_logger_for_tests();
        log_file_path = dir.file("cpe.log");
        log_file_bak = dir.file("cpe.log.bak");
        def_level = 4;
        log_module = 0;
        log_out_mode = 1;
        log_size = 30;
    }
    void TearDown() override {
        cwmp::reset_logger_for_tests();
        def_level = 4;
        log_module = 0;
        log_out_mode = 0;
        log_size = 30;
    }
    cwmp::test::TempDir dir;
};

TEST_F(LoggerTest, MessageBeforeInitPrintsNoticeAndFails) {
    CaptureStdout();
    // Without init_logger nothing is written: the notice goes to stdout under the logger's own
    // header, and the call returns -1.
    const int rc = logger(4, "x.c", 1, "f", "hello\n");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(is_time_text(out.substr(0, 24))) << out;
    EXPECT_EQ(out.substr(24),
              ",logger.c[72](logger):log file has not been open, must initial logger before use LOG(...)\n");
}

TEST_F(LoggerTest, HeaderFormat) {
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(logger(1, "handler.c", 123, "handle_x", "value %d\n", 42), 0);
    const std::string text = read_file(log_file_path);
    EXPECT_TRUE(is_time_text(text.substr(0, 24))) << text;
    EXPECT_EQ(text.substr(24), ",handler.c[123](handle_x): value 42\n");
}

TEST_F(LoggerTest, OutputModes) {
    struct Case {
        int mode;
        bool to_stderr;
        bool to_file;
    };
    // Mode 0 is stderr only, 1 file only, 2 both and 3 neither; the logger is reset and the file
    // removed each round so a message from an earlier round cannot count.
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}, Case{3, false, false}}) {
        cwmp::reset_logger_for_tests();
        std::filesystem::remove(log_file_path);
        ASSERT_EQ(init_logger(), 0);
        log_out_mode = c.mode;
        CaptureStderr();
        EXPECT_EQ(logger(4, "a.c", 1, "f", "mode-message\n"), 0);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err.find("mode-message") != std::string::npos, c.to_stderr) << c.mode;
        EXPECT_EQ(read_file(log_file_path).find("mode-message") != std::string::npos, c.to_file) << c.mode;
    }
}

// With size 0 the file is rotated before each message, so the backup is replaced each time: after
// three messages it holds second, first is gone, and the current file holds only third.
TEST_F(LoggerTest, SizeZeroRotatesBeforeEveryMessage) {
    ASSERT_EQ(init_logger(), 0);
    log_size = 0;
    EXPECT_EQ(logger(4, "a.c", 1, "f", "first\n"), 0);
    EXPECT_EQ(logger(4, "a.c", 1, "f", "second\n"), 0);
    EXPECT_EQ(logger(4, "a.c", 1, "f", "third\n"), 0);
    const std::string bak = read_file(log_file_bak);
    const std::string cur = read_file(log_file_path);
    EXPECT_NE(bak.find("second"), std::string::npos);
    EXPECT_EQ(bak.find("first"), std::string::npos);
    EXPECT_NE(cur.find("third"), std::string::npos);
    EXPECT_EQ(cur.find("second"), std::string::npos);
}

// Mode 3 writes nothing, but the rotation still runs, moving kept to the backup and leaving the
// current file empty.
TEST_F(LoggerTest, SilentModeStillRotates) {
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(logger(4, "a.c", 1, "f", "kept\n"), 0);
    log_out_mode = 3;
    log_size = 0;
    EXPECT_EQ(logger(4, "a.c", 1, "f", "dropped\n"), 0);
    EXPECT_NE(read_file(log_file_bak).find("kept"), std::string::npos);
    EXPECT_EQ(read_file(log_file_path), "");
}

TEST_F(LoggerTest, FailedRenameKeepsLoggingToTheFile) {
    ASSERT_EQ(init_logger(), 0);
    EXPECT_EQ(logger(4, "a.c", 1, "f", "one\n"), 0);
    // A directory in the backup's place makes the rename fail.
    std::filesystem::create_directory(log_file_bak);
    std::filesystem::create_directory(log_file_bak + "/x");
    log_size = 0;
    CaptureStdout();
    // With the rename failing, the message is lost, -1 is returned and a notice goes to stdout;
    // afterwards logging goes on in the same file, which still holds one.
    EXPECT_EQ(logger(4, "a.c", 1, "f", "lost\n"), -1);
    EXPECT_NE(GetCapturedStdout().find("logger.c[81](logger):"), std::string::npos);
    std::filesystem::remove_all(log_file_bak);
    log_size = 30;
    EXPECT_EQ(logger(4, "a.c", 1, "f", "after\n"), 0);
    const std::string text = read_file(log_file_path);
    EXPECT_NE(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
}

TEST_F(LoggerTest, CallSiteFilter) {
    ASSERT_EQ(init_logger(), 0);
    struct Case {
        int module_filter;
        int level;
        bool event_written;
        bool start_written;
    };
    // Module 0 lets every module through, and a message is written when its level is at or below
    // def_level, so level 4 is hidden under 3 and level 1 is shown under 1.
    const Case cases[] = {
        {0, 4, true, true},
        {7, 4, true, false},   // module 7 only: start-up messages are not written
        {9, 4, false, false},
        {0, 3, false, false},  // level 4 messages above the threshold
    };
    for (const Case& c : cases) {
        log_module = c.module_filter;
        def_level = c.level;
        EXPECT_EQ(kEvent.enabled(4), c.event_written) << c.module_filter << "/" << c.level;
        EXPECT_EQ(kStart.enabled(4), c.start_written) << c.module_filter << "/" << c.level;
    }
    log_module = 0;
    def_level = 1;
    EXPECT_TRUE(kEvent.enabled(1));
}

// Messages of the real modules carry the numbers of the module table, so a
// filter set to a module shows its messages and no other filter does.
TEST_F(LoggerTest, RealCallSitesCarryTheirModuleNumbers) {
    ASSERT_EQ(init_logger(), 0);
    ::setenv("CPE_ROOT", dir.dir().c_str(), 1);  // no device plug-in there
    struct Case {
        int module;
        const char* file;
        const char* message;
        std::function<void()> trigger;
    };
    const Case cases[] = {
        {1, "auth.c", "The digest response string is", [] {
             digest_auth_record rec;
             std::string out;
             (void)get_digest_auth_info(rec, out);
         }},
        {3, "CLI.c", "Add node InternetGatewayDevice.X into changed_param_name_list success", [] {
             (void)add_changed_param("InternetGatewayDevice.X");
             cwmp::state::clear_changed_params();
         }},
        {4, "comm.c", "The acs ip is 127.0.0.1", [] { (void)cwmp::session::load_acs_connection("http://127.0.0.1:7547/acs"); }},
        {6, "TRF_param.c", "wrong parameter path", [] { (void)param_search("InternetGatewayDevice..X"); }},
        {7, "event.c", "device function library is not loaded", [] { (void)dev_func("narv_first_install"); }},
        {7, "event.c", "node 1 BOOT already exists in event_list", [] {
             (void)add_event("1 BOOT", "");
             (void)add_event("1 BOOT", "");
             cwmp::state::clear_events();
         }},
        {8, "httparser.c", "Receive cookie data is", [] {
             (void)parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nContent-Length: 0\r\n\r\n");
             cwmp::session::reset_http_state();
         }},
        {9, "init.c", "libnarv.so", [this] {
             conf_dir = dir.dir();
             log_dir = dir.dir();
             (void)init_cpe();
         }},
        {11, "global_res.c", "Mutex try_time initialization success", [] { (void)init_try_time(); }},
        {11, "qbuf.c", "node count : ", [] { buf_queue_display(empty_qbuf_list); }},
        {12, "logger.c", "received parameter value", [] { (void)set_logger(4, 1, 0, log_module.load()); }},
    };
    // Counts log lines whose header names the file and whose text holds the message; a last line
    // with no line feed is taken whole, since substr stops at the end of the text.
    auto count = [&](const Case& c) {
        const std::string text = read_file(log_file_path);
        const std::string header = std::string(",") + c.file + "[";
        std::size_t n = 0;
        for (std::size_t pos = 0; (pos = text.find(header, pos)) != std::string::npos; ++pos) {
            const auto eol = text.find('\n', pos);
            if (text.substr(pos, eol - pos).find(c.message) != std::string::npos) ++n;
        }
        return n;
    };
    // Each case must add a line under its own module number, then add none when the filter is set
    // to a number no module uses; counts are compared before and after, so lines left by earlier
    // cases do not matter.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.message);
        log_module = c.module;
        const std::size_t before = count(c);
        c.trigger();
        const std::size_t shown = count(c);
        EXPECT_GT(shown, before);
        log_module = c.module == 2 ? 5 : 2;  // numbers no module uses
        c.trigger();
        EXPECT_EQ(count(c), shown);
    }
    ::unsetenv("CPE_ROOT");
}

TEST_F(LoggerTest, SetLoggerKeepsSizeWhenZero) {
    ASSERT_EQ(init_logger(), 0);
    log_size = 30;
    // A size of 0 leaves log_size as it was, while the level, mode and module are taken as given.
    EXPECT_EQ(set_logger(2, 1, 0, 7), 0);
    EXPECT_EQ(def_level.load(), 2);
    EXPECT_EQ(log_out_mode.load(), 1);
    EXPECT_EQ(log_size.load(), 30);
    EXPECT_EQ(log_module.load(), 7);
    EXPECT_EQ(set_logger(4, 1, 64, 0), 0);
    EXPECT_EQ(log_size.load(), 64);
    // set_logger logs the values it took, under an "after modified parameter value" line.
    EXPECT_NE(read_file(log_file_path).find("after modified parameter value\nlevel=4 mode=1 log_size= 64 module=0\n"),
              std::string::npos);
}

}  // namespace
