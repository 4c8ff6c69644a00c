// What the router must notice when its files change between two calls of
// one process: it keeps them cached and re-checks only what changed.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "narv_fixture.h"

namespace narv_test {
namespace {

namespace fs = std::filesystem;

const char* const kNtp = "igd_time_NTPServer1";
const std::string kNtpKey = "InternetGatewayDevice.Time.NTPServer1";

struct ChangeCase {
    const char* name;
    std::function<void(class NarvChange&)> before;  // before the first calls
    std::function<void(class NarvChange&)> change;  // between the calls
    std::function<void(class NarvChange&)> check;   // the next calls see it
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class NarvChange : public Narv, public ::testing::WithParamInterface<ChangeCase> {
public:
    using Narv::fn;
    using Narv::inject;
    using Narv::journal;
    using Narv::path;
    using Narv::read_text;
    using Narv::state;
    std::string dir() const { return path("/var/lib/narv"); }
    // Replaces the state file whole, as a writer that renames a temporary does.
    void replace_state(const std::string& text) {
        spit(dir() + "/state.new", text);
        fs::rename(dir() + "/state.new", dir() + "/state");
    }
    std::string state_text() const { return slurp(dir() + "/state"); }
};

void edit_ntp_in_place(NarvChange& t, const std::string& value) {
    std::string text = t.state_text();
    const auto at = text.find(kNtpKey + "=");
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find('\n', at);
    text.replace(at, end - at, kNtpKey + "=" + value);
    spit(t.dir() + "/state", text);  // truncates and writes the same file
}

const ChangeCase kCases[] = {
    {"StateReplacedByRename", nullptr,
     [](NarvChange& t) {
         std::string text = t.state_text();
         text.replace(text.find("ntp.example.net"), 15, "ntp.renamed.example");
         t.replace_state(text);
     },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp).second, "ntp.renamed.example"); }},
    {"StateRewrittenInPlaceWithTheSameSize", nullptr,
     [](NarvChange& t) { edit_ntp_in_place(t, "ntp.example.org"); },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp).second, "ntp.example.org"); }},
    {"StateRemoved", nullptr, [](NarvChange& t) { fs::remove(t.dir() + "/state"); },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp).second, "pool.ntp.org"); }},
    {"FailFileCreated", nullptr, [](NarvChange& t) { t.inject("igd_time_NTPServer1=-3\n"); },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp).first, -3); }},
    {"FailFileEditedInPlace", [](NarvChange& t) { t.inject("igd_wlan_Channel=-1\n"); },
     [](NarvChange& t) { t.inject("igd_time_NTPServer1=-4\n"); },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp).first, -4); }},
    {"FailFileRemoved", [](NarvChange& t) { t.inject("igd_time_NTPServer1:0=-5\n"); },
     [](NarvChange& t) { fs::remove(t.dir() + "/fail"); },
     [](NarvChange& t) { EXPECT_EQ(t.read_text(kNtp), std::make_pair(0, std::string("ntp.example.net"))); }},
    {"JournalMovedAside", nullptr,
     [](NarvChange& t) { fs::rename(t.dir() + "/journal", t.dir() + "/journal.old"); },
     [](NarvChange& t) {
         t.read_text(kNtp);
         EXPECT_EQ(t.journal().size(), 1u);
         const std::string old = slurp(t.dir() + "/journal.old");
         EXPECT_EQ(std::count(old.begin(), old.end(), '\n'), 2);
     }},
    {"JournalRemoved", nullptr, [](NarvChange& t) { fs::remove(t.dir() + "/journal"); },
     [](NarvChange& t) {
         t.read_text(kNtp);
         ASSERT_EQ(t.journal().size(), 1u);
         EXPECT_EQ(t.journal()[0], "igd_time_NTPServer1 op=0 loc=0,0,0,0 result=0 value=ntp.example.net");
     }},
    {"JournalGrownPastItsLimitByAnotherWriter", nullptr,
     [](NarvChange& t) {
         std::ofstream(t.dir() + "/journal", std::ios::binary | std::ios::app) << std::string(4 * 1024 * 1024, 'x');
     },
     [](NarvChange& t) {
         t.read_text(kNtp);
         EXPECT_EQ(t.journal().size(), 1u);
         EXPECT_GT(fs::file_size(t.dir() + "/journal.1"), 4u * 1024 * 1024);
     }},
    {"DirectoryRemovedAndMadeAgain", nullptr,
     [](NarvChange& t) {
         fs::remove_all(t.dir());
         t.inject("igd_time_NTPServer1=-6\n");  // makes the directory again
     },
     [](NarvChange& t) {
         EXPECT_EQ(t.read_text(kNtp).first, -6);
         fs::remove(t.dir() + "/fail");
         EXPECT_EQ(t.read_text(kNtp).second, "pool.ntp.org");
         // The new directory is followed as the old one was.
         edit_ntp_in_place(t, "ntp.again.example");
         EXPECT_EQ(t.read_text(kNtp).second, "ntp.again.example");
         t.inject("igd_time_NTPServer1=-7\n");
         EXPECT_EQ(t.read_text(kNtp).first, -7);
         EXPECT_EQ(t.journal().size(), 4u);
     }},
    {"DirectoryRemoved", nullptr, [](NarvChange& t) { fs::remove_all(t.dir()); },
     [](NarvChange& t) {
         EXPECT_EQ(t.read_text(kNtp).second, "pool.ntp.org");
         EXPECT_EQ(t.state()[kNtpKey], "pool.ntp.org");
         EXPECT_EQ(t.journal().size(), 1u);
     }},
};

TEST_P(NarvChange, TheNextCallSeesIt) {
    const ChangeCase& c = GetParam();
    if (c.before) c.before(*this);
    // The write leaves the state cached as written; the read then finds
    // every file unchanged.
    write_text(kNtp, "ntp.example.net");
    read_text(kNtp);
    c.change(*this);
    c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Files, NarvChange, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Calls for another root move the watch there; coming back, the files of the
// first root are checked afresh, whatever happened to them meanwhile.
TEST_F(Narv, FilesOfARootLeftMeanwhileAreCheckedOnReturn) {
    EXPECT_EQ(write_text(kNtp, "ntp.example.net"), 0);
    const std::string first = root_;
    std::string other = (fs::temp_directory_path() / "narv_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    setenv("CPE_ROOT", other.c_str(), 1);
    EXPECT_EQ(read_text(kNtp).second, "pool.ntp.org");
    spit(first + "/var/lib/narv/fail", "igd_time_NTPServer1:1=-8\n");
    edit_state({{kNtpKey, "ntp.meanwhile.example"}});  // path() still names the first root
    fs::rename(first + "/var/lib/narv/journal", first + "/var/lib/narv/journal.old");
    EXPECT_EQ(read_text(kNtp).second, "pool.ntp.org");
    setenv("CPE_ROOT", first.c_str(), 1);
    EXPECT_EQ(read_text(kNtp).second, "ntp.meanwhile.example");
    EXPECT_EQ(write_text(kNtp, "x"), -8);
    EXPECT_EQ(journal().size(), 2u);
    fs::remove_all(other);
}

// The agent checks that every descriptor it holds is closed on exec.
TEST_F(Narv, TheChangeWatchIsClosedOnExec) {
    read_text(kNtp);
    int watches = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
        ++watches;
        const int fd = std::stoi(e.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(watches, 1);
}

}  // namespace
}  // namespace narv_test
