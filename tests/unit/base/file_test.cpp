// Atomic rewrites and their temporaries: a rewrite that dies half-way leaves
// the old file and no copy of the new content (the files hold passwords).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/file.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cwmp::test::in_child;
namespace file = cwmp::file;
using cwmp::test::read_file;
using cwmp::test::TempDir;
using cwmp::test::write_file;

std::set<std::string> names_in(const TempDir& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
}

// A file size limit makes the writer die inside its write of the new
// content, as a crash or a kill would: the old file stays, and nothing of the
// new content is left on disk.
TEST(WriteAtomic, WriterDyingInTheWriteLeavesOnlyTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("agent.conf");
    ASSERT_TRUE(file::write_atomic(path, std::string_view("old\n"), 0600));
    const std::string secret(8192, 'p');
    const int status = in_child([&] {
        const rlimit no_core{0, 0};
        const rlimit small{64, 64};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        (void)file::write_atomic(path, secret, 0600);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"agent.conf"});
}

// Killed at random moments: the file is always one whole version, and once
// the start-up sweep ran no temporary is left.
TEST(WriteAtomic, WritersKilledAtRandomMomentsLeaveAWholeFile) {
    TempDir dir;
    const std::string path = dir.file("agent.conf");
    const std::string a(65536, 'a');
    const std::string b(65536, 'b');
    ASSERT_TRUE(file::write_atomic(path, a, 0600));
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) (void)file::write_atomic(path, (i % 2) != 0 ? a : b, 0600);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string now = read_file(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
    (void)file::remove_stale_temporaries(path);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"agent.conf"});
}

TEST(WriteAtomic, ReplacesWithTheGivenModeOrFailsLeavingNothing) {
    TempDir dir;
    const std::string path = dir.file("f");
    const mode_t old_mask = ::umask(077);
    for (const unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(file::write_atomic(path, "v" + std::to_string(mode), mode));
        EXPECT_EQ(read_file(path), "v" + std::to_string(mode));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
    ::umask(old_mask);

    errno = 0;
    EXPECT_FALSE(file::write_atomic(dir.file("missing/f"), std::string_view("x")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"f"});
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheTemporariesOfThatFile) {
    TempDir dir;
    const std::string path = dir.file("agent.conf");
    const struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"agent.conf", false},
        {"agent.conf.tmpQ1w2E3", true},  // left between naming and renaming
        {"agent.conf.tmp", true},        // fixed name of older versions
        {"agent.conf.tmp.123.4", true},
        {"agent.confX", false},
        {"aagent.conf.tmpQ1w2E3", false},
        {"fr.conf.tmpQ1w2E3", false},
    };
    for (const auto& c : cases) write_file(dir.file(c.name), "password");
    fs::create_directory(dir.file("agent.conf.tmpdir"));
    fs::create_symlink("agent.conf", dir.file("agent.conf.tmplink"));

    EXPECT_EQ(file::remove_stale_temporaries(path), 3);
    std::set<std::string> expected{"agent.conf.tmpdir", "agent.conf.tmplink"};
    for (const auto& c : cases) {
        if (!c.removed) expected.insert(c.name);
    }
    EXPECT_EQ(names_in(dir), expected);
    EXPECT_EQ(file::remove_stale_temporaries(dir.file("missing/agent.conf")), 0);
}

}  // namespace
