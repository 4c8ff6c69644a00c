#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "runtime/global_res.h"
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
        case 'd': if (!std::isdigit(static_cast<unsigned char>(c)) && !(i == 8 && c == ' ')) return false; break;
        default: if (c != shape[i]) return false; break;
        }
    }
    return true;
}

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

TEST_F(LoggerTest, SetLoggerKeepsSizeWhenZero) {
    ASSERT_EQ(init_logger(), 0);
    log_size = 30;
    EXPECT_EQ(set_logger(2, 1, 0, 7), 0);
    EXPECT_EQ(def_level.load(), 2);
    EXPECT_EQ(log_out_mode.load(), 1);
    EXPECT_EQ(log_size.load(), 30);
    EXPECT_EQ(log_module.load(), 7);
    EXPECT_EQ(set_logger(4, 1, 64, 0), 0);
    EXPECT_EQ(log_size.load(), 64);
    EXPECT_NE(read_file(log_file_path).find("after modified parameter value\nlevel=4 mode=1 log_size= 64 module=0\n"),
              std::string::npos);
}

}  // namespace
