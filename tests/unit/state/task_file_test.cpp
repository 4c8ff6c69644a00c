// The task file's bytes, both ways.
#include "state/task_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cwmp::state::TaskKind;
namespace tf = cwmp::state::task_file;

// Four bytes, most significant first, as the file's task count; count(0xffffffffu) gives all four
// bytes set, which decode takes as a negative count and answers with NoTask.
std::string count(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// One 268-byte record holding `name` (which may lack a NUL when it fills
// the field), optionally with bytes behind the NUL.
std::string record(const std::string& name, const std::string& after_nul = "") {
    std::string r = name;
    // A name of 256 characters or more fills the name field, so neither a NUL nor the after_nul
    // bytes are added and the name is read without a terminator.
    if (r.size() < 256) {
        r += '\0';
        r += after_nul;
    }
    // Pads with NULs, or cuts, to exactly 268 bytes; whatever follows the name's NUL is padding
    // that decode ignores, as the "reserved and padding bytes ignored" case checks.
    r.resize(268, '\0');
    return r;
}

TEST(TaskFileBytes, Encode) {
    EXPECT_EQ(tf::encode({}), "");  // an empty queue is a zero-length file

    const std::vector<TaskKind> one = {TaskKind::Reboot};
    // Reboot is written under the name dev_reboot, after a count of 1.
    EXPECT_EQ(tf::encode(one), count(1) + record("dev_reboot"));

    const std::vector<TaskKind> all = {TaskKind::Upload, TaskKind::Download, TaskKind::Diagnostic,
                                       TaskKind::FactoryReset, TaskKind::Reboot};
    const std::string bytes = tf::encode(all);
    // 4 + 5 * 268 = 1344: the count, then one fixed-size record per task in the order given.
    ASSERT_EQ(bytes.size(), 4u + 5 * 268);
    EXPECT_EQ(bytes, count(5) + record("trf_upload") + record("trf_download") + record("dev_diagnostic") +
                         record("factory_reset") + record("dev_reboot"));
}

TEST(TaskFileBytes, Decode) {
    struct Case {
        const char* what;
        std::string bytes;
        tf::Status status;
        std::vector<TaskKind> kinds;
        std::string bad_name;
    };
    const std::string reboot = record("dev_reboot");
    // The cases follow decode's order of checks: fewer than four bytes is NoCount; a zero or
    // negative count is NoTask whatever follows; then each counted record must be whole
    // (ShortRecord) and name a known kind, matched case for case (UnknownKind, naming the bad
    // field); bytes after the counted records are never looked at.
    const Case cases[] = {
        {"empty file", "", tf::Status::NoCount, {}, ""},
        {"count cut short", std::string("\0\0\0", 3), tf::Status::NoCount, {}, ""},
        {"count 0", count(0), tf::Status::NoTask, {}, ""},
        {"count 0 with a record behind it", count(0) + reboot, tf::Status::NoTask, {}, ""},
        {"negative count", count(0xffffffffu) + reboot, tf::Status::NoTask, {}, ""},
        {"one record", count(1) + reboot, tf::Status::Tasks, {TaskKind::Reboot}, ""},
        {"file order kept", count(3) + record("factory_reset") + record("dev_diagnostic") + reboot, tf::Status::Tasks,
         {TaskKind::FactoryReset, TaskKind::Diagnostic, TaskKind::Reboot}, ""},
        {"bytes after the counted records ignored", count(1) + reboot + record("trf_upload"), tf::Status::Tasks,
         {TaskKind::Reboot}, ""},
        {"reserved and padding bytes ignored", count(1) + record("dev_reboot", "junk"), tf::Status::Tasks,
         {TaskKind::Reboot}, ""},
        {"record cut short", count(1) + reboot.substr(0, 267), tf::Status::ShortRecord, {}, ""},
        {"count larger than the file", count(0x7fffffffu) + reboot, tf::Status::ShortRecord, {}, ""},
        {"second record unknown", count(2) + reboot + record("dev_format"), tf::Status::UnknownKind, {},
         "dev_format"},
        {"kind with a different case", count(1) + record("DEV_REBOOT"), tf::Status::UnknownKind, {}, "DEV_REBOOT"},
        {"name field without NUL", count(1) + record(std::string(256, 'a')), tf::Status::UnknownKind, {},
         std::string(256, 'a')},
    };
    for (const Case& c : cases) {
        // All three fields are checked for every case, so a failed decode must also leave kinds
        // empty even when earlier records were good, and a successful one must leave bad_name
        // empty.
        const tf::Decoded d = tf::decode(c.bytes);
        EXPECT_EQ(d.status, c.status) << c.what;
        EXPECT_EQ(d.kinds, c.kinds) << c.what;
        EXPECT_EQ(d.bad_name, c.bad_name) << c.what;
    }
}

TEST(TaskFileBytes, RoundTrip) {
    const std::vector<TaskKind> kinds = {TaskKind::Upload, TaskKind::Diagnostic, TaskKind::FactoryReset,
                                         TaskKind::Download, TaskKind::Reboot};
    // The order differs from the Encode test, so a decode that sorted or regrouped kinds would
    // fail here.
    const tf::Decoded d = tf::decode(tf::encode(kinds));
    EXPECT_EQ(d.status, tf::Status::Tasks);
    EXPECT_EQ(d.kinds, kinds);
}

}  // namespace
